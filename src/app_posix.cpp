#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "app.h"

namespace nerio {

void take_control_keys() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void watch_end_signals(std::function<void(int signal)> on_signal) {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, on_signal = std::move(on_signal)] {
        while (true) {
            int received = 0;
            if (sigwait(&signals, &received) == 0) on_signal(received);
        }
    }).detach();
}

bool interactive_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::string> full_screen_unavailable() { return std::nullopt; }

}  // namespace nerio
