#include <windows.h>

#include "app.h"
#include "console/terminal.h"

namespace nerio {

void take_control_keys() {
    // Ctrl+C reaches the UI as a key instead of ending the process; the loop gives the console's
    // modes back at its end.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode) != 0) ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
}

void watch_end_signals(std::function<void(int signal)> /*on_signal*/) {}

bool interactive_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> full_screen_unavailable() {
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0) return std::nullopt;  // not a console
    if (console::is_terminal(stdout)) return std::nullopt;
    return "此控制台不支持全屏界面（需要 Windows 10 1703 或更新版本）。请改用命令行：nerio-updater update、check 或 settings。";
}

}  // namespace nerio
