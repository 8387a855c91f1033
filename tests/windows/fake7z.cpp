// A stand-in for 7z.exe: records, in args.txt beside itself (UTF-8), its arguments one per line,
// then "cwd=" and its working directory, then "wrote=" and what became of nerio-updater.exe in
// that folder: it writes "written by 7-Zip" over it, as an extraction that brings a new updater
// does ("yes", "absent", or the system's error code).
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string overwrite_updater() {
    HANDLE f = CreateFileW(L"nerio-updater.exe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? "absent" : std::to_string(code);
    }
    const char text[] = "written by 7-Zip";
    DWORD written = 0;
    const bool ok = WriteFile(f, text, sizeof text - 1, &written, nullptr) && SetEndOfFile(f);
    const DWORD code = GetLastError();
    CloseHandle(f);
    return ok ? "yes" : std::to_string(code);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    dir = dir.substr(0, dir.find_last_of(L"\\/"));
    std::string text;
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    text += "cwd=" + utf8(cwd) + "\n";
    text += "wrote=" + overwrite_updater() + "\n";
    const std::wstring tmp = dir + L"\\args.tmp";
    HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(tmp.c_str(), (dir + L"\\args.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}
