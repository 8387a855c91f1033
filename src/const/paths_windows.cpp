#include <windows.h>

#include <string>

#include "const/paths.h"

namespace nerio {

std::filesystem::path executable_path_as_started(std::string_view /*argv0*/) {
    // The module's own path is the path the process was created with; it is already absolute.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::filesystem::current_path() / "nerio-updater.exe";
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace nerio
