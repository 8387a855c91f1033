#include <windows.h>
// After windows.h, which defines the types they use.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "const/paths.h"
#include "util/platform/fs.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"

namespace nerio {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = text ? narrow(text) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A process held by its handle: the image read, the termination and the wait all go through it,
// so a process id that ended and was given to another program meanwhile is never hit.
// Held with query rights (and synchronize where granted) alone: an elevated Nerio, or one of
// another session, is still read and recognised; the right to end it is asked only to end it
// (by id: the id is not given to another process while this handle holds it).
class HandleProcess final : public HeldProcess {
  public:
    HandleProcess(HANDLE handle, bool can_wait) : handle_(handle), can_wait_(can_wait) {}
    ~HandleProcess() override { CloseHandle(handle_); }
    HandleProcess(const HandleProcess&) = delete;
    HandleProcess& operator=(const HandleProcess&) = delete;

    std::optional<std::filesystem::path> image_path() override {
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        if (!QueryFullProcessImageNameW(handle_, 0, path.data(), &size)) return std::nullopt;
        path.resize(size);
        return std::filesystem::path(path);
    }

    bool terminate() override {
        HANDLE ending = OpenProcess(PROCESS_TERMINATE, FALSE, GetProcessId(handle_));
        if (ending == nullptr) return false;
        const BOOL ok = TerminateProcess(ending, 1);
        CloseHandle(ending);
        return ok != FALSE;
    }

    bool wait_for_exit(std::chrono::milliseconds bound) override {
        const auto ms = std::clamp<long long>(bound.count(), 0, INFINITE - 1);
        if (can_wait_) return WaitForSingleObject(handle_, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
        // Without the right to wait: its exit code, looked at every 50 ms until the bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            DWORD code = 0;
            if (GetExitCodeProcess(handle_, &code) && code != STILL_ACTIVE) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Sleep(50);
        }
    }

  private:
    HANDLE handle_;
    bool can_wait_;
};

// A Toolhelp32 snapshot taken at each listing; names are the executables' file names.
class SnapshotTable final : public ProcessTable {
  public:
    std::vector<long long> list() override {
        names_.clear();
        std::vector<long long> pids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return pids;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more;
             more = Process32NextW(snapshot, &entry)) {
            pids.push_back(entry.th32ProcessID);
            names_.emplace_back(entry.th32ProcessID, narrow(entry.szExeFile));
        }
        CloseHandle(snapshot);
        return pids;
    }

    std::optional<std::string> name(long long pid) override {
        for (const auto& [id, name] : names_) {
            if (id == pid) return name.empty() ? std::nullopt : std::optional<std::string>(name);
        }
        return std::nullopt;
    }

    bool kill(long long pid) override {
        if (pid <= 0 || pid > 0xffffffffLL) return false;
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr) return false;
        const BOOL ok = TerminateProcess(process, 1);
        CloseHandle(process);
        return ok != FALSE;
    }

    std::unique_ptr<HeldProcess> open(long long pid, std::string& why_not) override {
        if (pid <= 0 || pid > 0xffffffffLL) {
            why_not = "no such process";
            return nullptr;
        }
        const auto id = static_cast<DWORD>(pid);
        bool can_wait = true;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
        if (process == nullptr) {
            can_wait = false;
            process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        }
        if (process == nullptr) {
            why_not = error_text(GetLastError());
            return nullptr;
        }
        return std::make_unique<HandleProcess>(process, can_wait);
    }

  private:
    std::vector<std::pair<long long, std::string>> names_;
};

}  // namespace

namespace {

// The path in its full, long form (8.3 names expanded), for comparing.
std::wstring comparable(const std::filesystem::path& path) {
    std::wstring full(32768, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path.wstring();
    full.resize(n);
    std::wstring long_form(32768, L'\0');
    n = GetLongPathNameW(full.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
    if (n == 0 || n >= long_form.size()) return full;
    long_form.resize(n);
    return long_form;
}

// The file's identity: its volume's serial number and its index there; nullopt when it cannot
// be opened for its attributes.
std::optional<std::pair<DWORD, std::uint64_t>> file_identity(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber,
                     (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

bool detail::same_image(const std::filesystem::path& image, const std::filesystem::path& expected) {
    // One file, however it is reached (a junction, subst, a mapped drive, a link): its identity.
    // Only where either cannot be opened do the paths' texts decide.
    const auto a_id = file_identity(image), b_id = file_identity(expected);
    if (a_id && b_id) return *a_id == *b_id;
    const auto a = comparable(image);
    const auto b = comparable(expected);
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::unique_ptr<ProcessTable> make_system_process_table() {
    return std::make_unique<SnapshotTable>();
}

void Sablewing::touch(long long pid) { make_system_process_table()->kill(pid); }

bool Sablewing::life(const std::string& path, bool shell) {
    std::wstring command;
    if (shell) {
        // As the common launchers do it: <ComSpec> /c "<command line>".
        const wchar_t* comspec = _wgetenv(L"ComSpec");
        command = std::wstring(comspec && *comspec ? comspec : L"cmd.exe") + L" /c \"" +
                  widen(path) + L"\"";
    } else {
        command = widen(path);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

namespace detail {

bool start_extraction(const std::filesystem::path& tool, const std::filesystem::path& package,
                      const std::string& /*launch_line*/, const ExclusiveLock* update_lock) {
    // 7-Zip is started directly, never through cmd.exe: an interpreter would expand %NAME% and
    // read & and ^ in the installation's path. Both paths stand in double quotes (a Windows path
    // holds none); each ends in a file name, so no backslash comes right before a quote.
    const std::wstring tool_path = std::filesystem::path(tool).make_preferred().wstring();
    std::wstring line = L"\"" + tool_path + L"\" x \"" +
                        std::filesystem::path(package).make_preferred().wstring() + L"\" -y";
    const std::wstring folder = std::filesystem::path(APP_PATH).make_preferred().wstring();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A console of its own (its window shows 7-Zip's progress and outcome), a process group of
    // its own (a Ctrl+C in the updater's console does not reach it), and outside the updater's
    // job where the job allows it, so that it outlives the updater.
    DWORD flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
    // It inherits the update lock and nothing else (the handle list): the lock's file stays open
    // without sharing until 7-Zip ends, so no second update starts while it writes. Where the
    // list cannot be made, nothing is inherited and the lock ends with the updater.
    HANDLE lock = update_lock ? reinterpret_cast<HANDLE>(update_lock->native_handle()) : nullptr;
    std::vector<unsigned char> list_memory;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    BOOL inherit = FALSE;
    if (lock && SetHandleInformation(lock, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_memory.resize(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
        if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &lock,
                                          sizeof lock, nullptr, nullptr)) {
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
                inherit = TRUE;
            } else {
                DeleteProcThreadAttributeList(list);
                list = nullptr;
            }
        } else {
            list = nullptr;
        }
    }
    bool started = false;
    for (const DWORD breakaway : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
        if (CreateProcessW(tool_path.c_str(), line.data(), nullptr, nullptr, inherit,
                           flags | breakaway, nullptr, folder.c_str(), &startup.StartupInfo,
                           &info)) {
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            started = true;
            break;
        }
        if (GetLastError() != ERROR_ACCESS_DENIED) break;  // a job that forbids breaking away
    }
    if (list) DeleteProcThreadAttributeList(list);
    // No later child of the updater inherits it.
    if (lock) SetHandleInformation(lock, HANDLE_FLAG_INHERIT, 0);
    return started;
}

}  // namespace detail
}  // namespace nerio
