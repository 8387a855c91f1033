#include "util/platform/own_program.h"

namespace nerio {

// A running program's file can be replaced here: nothing to set aside.
bool set_own_program_aside(std::string& /*why_not*/) { return true; }
bool is_own_program(const std::filesystem::path& /*path*/) { return false; }
bool move_own_program_aside(std::string& /*why_not*/) { return true; }
void restore_own_program() {}
void remove_own_program_leftover() {}

}  // namespace nerio
