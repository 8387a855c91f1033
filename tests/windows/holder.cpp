// A stand-in for a scanner or an indexer. Its one argument names a UTF-8 text file of two lines:
// the file to hold, then a file to make once it is held. It holds the first open for reading,
// shared for reading only (no other program may write, rename or delete it meanwhile), makes the
// second, then sleeps for a minute.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

namespace {

std::wstring wide(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    HANDLE list = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (list == INVALID_HANDLE_VALUE) return 2;
    char buffer[4096];
    DWORD n = 0;
    ReadFile(list, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(list);
    const std::string text(buffer, n);
    const auto line_end = text.find('\n');
    if (line_end == std::string::npos) return 2;
    const std::wstring target = wide(text.substr(0, line_end));
    std::string rest = text.substr(line_end + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    HANDLE marker = CreateFileW(wide(rest).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(marker);
    Sleep(60000);
    CloseHandle(held);
    return 0;
}
