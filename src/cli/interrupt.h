#pragma once
// Ctrl+C during a command-line run ends the process at once and quietly with status 0: the live
// display comes down, the cursor and the terminal's input settings come back, and no
// half-written file stays behind.

#include <vector>

#include "console/console.h"

namespace nerio {

// Call on the main thread before any other thread starts: SIGINT is then taken by a watcher
// thread of its own.
void handle_interrupts(std::vector<console::Console*> consoles);

}  // namespace nerio
