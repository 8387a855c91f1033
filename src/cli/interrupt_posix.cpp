#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "cli/interrupt.h"
#include "util/fs.h"

namespace nerio {

void handle_interrupts(std::vector<console::Console*> consoles) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    // Blocked here, so every thread started later has it blocked too; only the watcher takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    termios saved{};
    const bool have_terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    std::thread([signals, consoles, saved, have_terminal] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        for (auto* console : consoles) console->abort_live();
        if (have_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        remove_unfinished_files();
        std::fflush(stdout);
        ::_exit(0);
    }).detach();
}

}  // namespace nerio
