// A harmless stand-in for Nerio.exe: tells that it runs (a file "<its name>.running" beside it,
// holding its process id), then sleeps for a minute.
#include <windows.h>

#include <string>

int main() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring marker = std::wstring(self) + L".running";
    const std::string pid = std::to_string(GetCurrentProcessId());
    HANDLE f = CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(f);
    Sleep(60000);
    return 0;
}
