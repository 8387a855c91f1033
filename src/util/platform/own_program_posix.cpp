#include <sys/stat.h>

#include "util/platform/own_program.h"

namespace nerio {

// A running program's file can be replaced here: nothing to set aside.
bool set_own_program_aside(std::string& /*why_not*/) { return true; }
bool move_own_program_aside(std::string& /*why_not*/) { return true; }
void restore_own_program() {}
void remove_own_program_leftover() {}

bool is_own_program(const std::filesystem::path& path) {
    // One file, however its folder is reached (a link, a bind mount): its device and inode. A name
    // that is itself a link to the program is not the program's file: a rename replaces the link.
    struct stat own {
    }, named{};
    if (::stat("/proc/self/exe", &own) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(named.st_mode) && own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

}  // namespace nerio
