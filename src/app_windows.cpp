#include <windows.h>

#include <thread>
#include <utility>

#include "app.h"
#include "console/terminal.h"
#include "util/platform/fs.h"

namespace nerio {
namespace {

// Set once by watch_outside_requests before any other thread starts.
std::function<void(OutsideRequest)> g_on_request;

// How long a closed console, a sign-out or a shutdown waits for the UI to end (Windows ends the
// process a few seconds after the handler was called, at the latest when it returns).
constexpr DWORD END_WAIT_MS = 3000;

// The console closing, the user signing out, a shutdown: the UI is asked to end (the entry then
// removes the unfinished files and ends the process, this thread with it); should that take too
// long, this thread does it. Windows ends the process once the handler returns.
[[noreturn]] void end_for_good(int status) {
    g_on_request({OutsideRequest::Kind::end, status});
    ::Sleep(END_WAIT_MS);
    remove_unfinished_files();
    console::restore_console_modes();
    ::ExitProcess(static_cast<UINT>(status));
}

// Windows runs a console's control handler on a thread of its own. Ctrl+Break ends the UI as
// Ctrl+C does. A closed console has the status of SIGHUP, a sign-out or shutdown that of SIGTERM,
// as elsewhere.
BOOL WINAPI on_control(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_on_request({OutsideRequest::Kind::interrupt, 0});
            return TRUE;
        case CTRL_CLOSE_EVENT:
            end_for_good(129);
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            end_for_good(143);
        default:
            return FALSE;
    }
}

// A process that has user32.dll loaded (through any library) is not sent CTRL_LOGOFF_EVENT or
// CTRL_SHUTDOWN_EVENT: a hidden window hears of the session's end instead.
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM w_param, LPARAM l_param) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (w_param != FALSE) end_for_good(143);
        return 0;
    }
    return ::DefWindowProcW(window, message, w_param, l_param);
}

void watch_session_end() {
    std::thread([] {
        WNDCLASSW type{};
        type.lpfnWndProc = on_session_message;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.lpszClassName = L"NerioUpdaterSessionEnd";
        if (::RegisterClassW(&type) == 0) return;
        // Top-level and never shown: a message-only window is not told of the session's end.
        if (::CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                              type.hInstance, nullptr) == nullptr) {
            return;
        }
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }).detach();
}

}  // namespace

void take_control_keys() {
    // Ctrl+C reaches the UI as a key instead of ending the process; the loop gives the console's
    // modes back at its end.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode) != 0)
        ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
}

void watch_outside_requests(std::function<void(OutsideRequest)> on_request) {
    g_on_request = std::move(on_request);
    ::SetConsoleCtrlHandler(on_control, TRUE);
    watch_session_end();
}

void suspend_process() {}

bool can_suspend() { return false; }

bool interactive_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> full_screen_unavailable() {
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0)
        return std::nullopt;  // not a console
    if (console::is_terminal(stdout)) return std::nullopt;
    return "此控制台不支持全屏界面（需要 Windows 10 1703 或更新版本）。请改用命令行：nerio-updater "
           "update、check 或 settings。";
}

}  // namespace nerio
