#pragma once
// Ctrl+C during a command-line run ends the process at once and quietly with status 0: the live
// display comes down, the cursor and the terminal's input settings come back, and no
// half-written file stays behind (a package download keeps what it received beside the package,
// to be resumed). A reader that goes away (output piped into `head`) ends it
// the same way.

#include <vector>

#include "console/console.h"

namespace nerio {

// Call on the main thread before any other thread starts: SIGINT is then taken by a watcher
// thread of its own, and SIGPIPE no longer kills the process (a write to a closed pipe fails,
// and the console calls end_quietly).
void handle_interrupts(std::vector<console::Console*> consoles);

// Ends the process as an interrupt does: status 0, nothing left behind. Safe from any thread;
// only the first call acts, later ones wait for the end.
[[noreturn]] void end_quietly();

// For the consoles: the reader of standard output has gone. Ends the process like end_quietly,
// without drawing anything more; returns only when called while the process is ending already
// on this same thread (the output is then simply dropped).
void output_closed();

}  // namespace nerio
