#include <windows.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/platform/fs.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// Names the running program may be moved to: "<name>.old", then "<name>.1.old" ... when an
// earlier one cannot go yet (a second updater still runs from it, a scanner holds it).
constexpr int kAsideNames = 10;
std::wstring aside_name(const std::wstring& path, int n) {
    return n == 0 ? path + L".old" : path + L"." + std::to_wstring(n) + L".old";
}

std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out =
        text ? path_to_utf8(std::filesystem::path(text)) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::mutex g_aside_mutex;
std::wstring g_aside;  // where move_own_program_aside put the running program

// The file's identity (its volume's serial number and its index there); `follow`: a link as
// the name is followed to its target. nullopt when it cannot be opened for its attributes.
std::optional<std::pair<DWORD, std::uint64_t>> file_identity(const std::filesystem::path& path,
                                                             bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(file, &info);
    ::CloseHandle(file);
    if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber,
                     (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The running program's file as the process started: taken once, before anything can have set
// it aside (a copy then bears its name, and that copy is not the running program).
const std::optional<std::pair<DWORD, std::uint64_t>> g_own_identity =
    file_identity(own_path(), true);

}  // namespace

bool is_own_program(const std::filesystem::path& path) {
    // One file, however it is reached (a junction, subst, a mapped drive, a folder link): its
    // identity, never the spelling of its path. A name that is itself a link to the program is not
    // the program's file: a rename replaces the link.
    const auto named = file_identity(path, false);
    return g_own_identity && named && *g_own_identity == *named;
}

bool move_own_program_aside(std::string& why_not) {
    const std::wstring path = own_path();
    if (path.empty()) {
        why_not = "the program's own path is unknown";
        return false;
    }
    std::lock_guard lock(g_aside_mutex);
    DWORD last = ERROR_SUCCESS;
    for (int n = 0; n < kAsideNames; ++n) {
        const auto aside = aside_name(path, n);
        // An earlier leftover makes room when it can; one still held keeps its name.
        if (!::DeleteFileW(aside.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) continue;
        if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
            g_aside = aside;
            return true;
        }
        last = ::GetLastError();
        if (last != ERROR_ALREADY_EXISTS && last != ERROR_FILE_EXISTS) break;
    }
    why_not = last == ERROR_SUCCESS ? "every name for the old program is held" : error_text(last);
    return false;
}

void restore_own_program() {
    std::lock_guard lock(g_aside_mutex);
    if (g_aside.empty()) return;
    if (::MoveFileExW(g_aside.c_str(), own_path().c_str(), 0)) g_aside.clear();
}

bool set_own_program_aside(std::string& why_not) {
    const std::wstring path = own_path();
    if (path.empty()) {
        why_not = "the program's own path is unknown";
        return false;
    }
    // The copy is made first, beside the program under a temporary name: the program's name is
    // never missing for longer than the two renames, which no interrupt can come between.
    const std::filesystem::path program(path);
    const auto copy = program.parent_path() / ("." + path_to_utf8(program.filename()) + "." +
                                               detail::random_suffix() + ".part");
    if (!::CopyFileW(path.c_str(), copy.c_str(), TRUE)) {
        why_not = error_text(::GetLastError());
        return false;
    }
    detail::track_unfinished(copy, true);
    bool done = false;
    detail::without_interrupt([&] {
        if (!move_own_program_aside(why_not)) return;
        if (::MoveFileExW(copy.c_str(), path.c_str(), 0)) {
            done = true;
            return;
        }
        why_not = error_text(::GetLastError());
        restore_own_program();
    });
    if (!done) ::DeleteFileW(copy.c_str());
    detail::track_unfinished(copy, false);
    return done;
}

void remove_own_program_leftover() {
    const std::wstring path = own_path();
    if (path.empty()) return;
    for (int n = 0; n < kAsideNames; ++n) ::DeleteFileW(aside_name(path, n).c_str());
}

}  // namespace nerio
