#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/interrupt.h"
#include "console/terminal.h"
#include "util/platform/fs.h"

namespace nerio {
namespace {

// Set once by handle_interrupts before any other thread starts, read only afterwards.
std::vector<console::Console*> g_consoles;
HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_saved_input_mode = 0;
bool g_have_console = false;
std::atomic<bool> g_ending{false};
std::atomic<std::thread::id> g_ending_thread{};

bool take_the_end() {
    if (!g_ending.exchange(true)) {
        g_ending_thread = std::this_thread::get_id();
        return true;
    }
    if (g_ending_thread.load() == std::this_thread::get_id()) return false;
    while (true) ::Sleep(INFINITE);
}

[[noreturn]] void finish() {
    if (g_have_console) ::SetConsoleMode(g_input, g_saved_input_mode);
    console::restore_console_modes();
    remove_unfinished_files();
    ::ExitProcess(0);
}

// Windows runs a console's control handler on a thread of its own: the process ends from there.
BOOL WINAPI on_control(DWORD event) {
    // A sign-out and a shutdown end a command as closing its console does.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        end_quietly();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void end_quietly() {
    if (!take_the_end()) finish();
    for (auto* console : g_consoles) console->abort_live();
    std::fflush(stdout);
    finish();
}

void output_closed() {
    if (!take_the_end()) return;
    finish();
}

void handle_interrupts(std::vector<console::Console*> consoles) {
    g_consoles = std::move(consoles);
    g_input = ::GetStdHandle(STD_INPUT_HANDLE);
    g_have_console = ::GetConsoleMode(g_input, &g_saved_input_mode) != 0;
    ::SetConsoleCtrlHandler(on_control, TRUE);
}

}  // namespace nerio
