/*
 * Lists and kills processes through Win32 and starts command lines with CreateProcessW. Text is
 * UTF-8 on the outside and UTF-16 at the system calls, with widen and narrow converting between
 * the two. SnapshotTable's list() stores the names that name() answers from, while kill() goes
 * straight to the system by pid.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>

#include "util/fs.h"
#include "util/nerio_control.h"
#include "util/sablewing.h"

namespace nerio {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The length -1 makes the API count the terminator: "a.exe" gives n = 6 and a string of 5. An n of
// 1 is empty text and 0 a failure; both come back empty.
std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// A Toolhelp32 snapshot taken at each listing; names are the executables' file names.
class SnapshotTable final : public ProcessTable {
public:
    std::vector<long long> list() override {
        names_.clear();
        std::vector<long long> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return pids;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless dwSize is set beforehand.
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            pids.push_back(entry.th32ProcessID);
            names_.emplace_back(entry.th32ProcessID, narrow(entry.szExeFile));
        }
        CloseHandle(snapshot);
        return pids;
    }

    // Knows only the pids of the last list(). A name that narrow() returned empty counts as
    // unknown.
    std::optional<std::string> name(long long pid) override {
        for (const auto& [id, name] : names_) {
            if (id == pid) return name.empty() ? std::nullopt : std::optional<std::string>(name);
        }
        return std::nullopt;
    }

    bool kill(long long pid) override {
        // Must come before the cast to DWORD, which would cut 0x100000004 down to pid 4.
        if (pid <= 0 || pid > 0xffffffffLL) return false;
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr) return false;
        const BOOL ok = TerminateProcess(process, 1);
        CloseHandle(process);
        return ok != FALSE;
    }

private:
    std::vector<std::pair<long long, std::string>> names_;
};

}  // namespace

std::string detail::lower_case(std::string_view text) {
    std::wstring wide = widen(text);
    if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return narrow(wide.c_str());
}

std::unique_ptr<ProcessTable> make_system_process_table() { return std::make_unique<SnapshotTable>(); }

// A new table needs no list() first, because kill() does not use the stored names.
void Sablewing::touch(long long pid) { make_system_process_table()->kill(pid); }

bool Sablewing::life(const std::string& path, bool shell) {
    std::wstring command;
    if (shell) {
        // As the common launchers do it: <ComSpec> /c "<command line>".
        const wchar_t* comspec = _wgetenv(L"ComSpec");
        // The outer pair of quotes is for cmd, which strips it and leaves the quotes inside the
        // command line in place.
        command = std::wstring(comspec && *comspec ? comspec : L"cmd.exe") + L" /c \"" + widen(path) + L"\"";
    } else {
        command = widen(path);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable buffer. True means only
    // that the process started: nothing waits for it, and closing the handles leaves it running.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

namespace detail {

bool start_extraction(const std::filesystem::path& /*tool*/, const std::filesystem::path& /*package*/,
                      const std::string& launch_line) {
    return Sablewing::life(launch_line, true);
}

}  // namespace detail
}  // namespace nerio
