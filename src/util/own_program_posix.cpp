#include "util/nerio_control.h"

namespace nerio {

// A running program's file can be replaced here: nothing to set aside.
bool set_own_program_aside() { return true; }

void remove_own_program_leftover() {}

}  // namespace nerio
