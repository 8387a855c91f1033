#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/interrupt.h"
#include "util/platform/fs.h"

namespace nerio {
namespace {

// Set once by handle_interrupts before any other thread starts, read only afterwards.
std::vector<console::Console*> g_consoles;
termios g_saved_terminal{};
bool g_have_terminal = false;
std::atomic<bool> g_ending{false};
std::atomic<std::thread::id> g_ending_thread{};

// True for the one caller that ends the process; any other waits here for the end.
bool take_the_end() {
    if (!g_ending.exchange(true)) {
        g_ending_thread = std::this_thread::get_id();
        return true;
    }
    if (g_ending_thread.load() == std::this_thread::get_id()) return false;
    while (true) ::pause();
}

[[noreturn]] void finish() {
    if (g_have_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    remove_unfinished_files();
    ::_exit(0);
}

}  // namespace

void end_quietly() {
    if (!take_the_end()) finish();
    for (auto* console : g_consoles) console->abort_live();
    std::fflush(stdout);
    finish();
}

void output_closed() {
    if (!take_the_end()) return;  // ending already, on this thread: drop the output
    finish();
}

void handle_interrupts(std::vector<console::Console*> consoles) {
    g_consoles = std::move(consoles);
    g_have_terminal =
        ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0;
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    // Blocked here, so every thread started later has it blocked too; only the watcher takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        end_quietly();
    }).detach();
}

}  // namespace nerio
