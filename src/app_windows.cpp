#include <windows.h>

#include <utility>

#include "app.h"
#include "console/terminal.h"
#include "util/fs.h"

namespace nerio {
namespace {

// Set once by watch_outside_requests before any other thread starts.
std::function<void(OutsideRequest)> g_on_request;

// How long a closed console, a sign-out or a shutdown waits for the UI to end (Windows ends the
// process a few seconds after the handler was called, at the latest when it returns).
constexpr DWORD END_WAIT_MS = 3000;

// Windows runs a console's control handler on a thread of its own. Ctrl+Break ends the UI as
// Ctrl+C does; for the console closing, a sign-out and a shutdown the handler must not return
// before the work is done: the UI is asked to end (the entry then removes the unfinished files and
// ends the process, this thread with it); should that take too long, this thread does it.
BOOL WINAPI on_control(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_on_request({OutsideRequest::Kind::interrupt, 0});
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The statuses of SIGHUP and SIGTERM, as elsewhere.
            g_on_request({OutsideRequest::Kind::end, event == CTRL_CLOSE_EVENT ? 129 : 143});
            ::Sleep(END_WAIT_MS);
            remove_unfinished_files();
            console::restore_console_modes();
            ::ExitProcess(event == CTRL_CLOSE_EVENT ? 129 : 143);
        default:
            return FALSE;
    }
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
}

void suspend_process() {}

bool can_suspend() { return false; }

std::optional<std::string> full_screen_unavailable() {
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0)
        return std::nullopt;  // not a console
    if (console::is_terminal(stdout)) return std::nullopt;
    return "此控制台不支持全屏界面（需要 Windows 10 1703 或更新版本）。请改用命令行：nerio-updater "
           "update、check 或 settings。";
}

}  // namespace nerio
