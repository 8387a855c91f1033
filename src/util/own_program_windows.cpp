#include <windows.h>

#include <string>

#include "util/nerio_control.h"

namespace nerio {
namespace {

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

}  // namespace

bool set_own_program_aside() {
    const std::wstring path = own_path();
    if (path.empty()) return false;
    const std::wstring aside = path + L".old";
    // An earlier leftover that could not go yet (its process was still ending) makes room.
    ::DeleteFileW(aside.c_str());
    if (::MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) return false;
    // The program's name holds a copy nobody runs: the extraction may write over it, and an
    // update without a new updater leaves this one in place.
    if (::CopyFileW(aside.c_str(), path.c_str(), FALSE) == 0) {
        ::MoveFileExW(aside.c_str(), path.c_str(), 0);
        return false;
    }
    return true;
}

void remove_own_program_leftover() {
    const std::wstring path = own_path();
    if (!path.empty()) ::DeleteFileW((path + L".old").c_str());
}

}  // namespace nerio
