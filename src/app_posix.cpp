#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app.h"

namespace nerio {
namespace {

// Whether a stop can be resumed: SIGTSTP was not ignored when the program started (a shell
// without job control ignores it for its children).
std::atomic<bool> g_job_control{false};

}  // namespace

void take_control_keys() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    // Ctrl+C and Ctrl+\ arrive as keys; Ctrl+S and Ctrl+Q too (no flow control, which would
    // freeze the screen). Ctrl+Z keeps its meaning: the terminal stops the job.
    mode.c_lflag |= ISIG;
    mode.c_cc[VINTR] = _POSIX_VDISABLE;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void watch_outside_requests(std::function<void(OutsideRequest)> on_request) {
    struct sigaction found {};
    ::sigaction(SIGTSTP, nullptr, &found);
    g_job_control = found.sa_handler != SIG_IGN;
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGHUP, SIGINT, SIGTSTP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, on_request = std::move(on_request)] {
        while (true) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            if (received == SIGTSTP) {
                on_request({OutsideRequest::Kind::suspend, 0});
            } else if (received == SIGINT) {
                on_request({OutsideRequest::Kind::interrupt, 0});
            } else {
                on_request({OutsideRequest::Kind::end, 128 + received});
            }
        }
    }).detach();
}

bool interactive_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

bool can_suspend() { return g_job_control; }

void suspend_process() {
    if (!g_job_control) return;
    // SIGTSTP with its default action, sent to this thread, where it is blocked until the mask
    // opens: the process stops right there (the watcher never sees this one) and goes on here
    // when the job is continued.
    struct sigaction stop {
    }, before{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &before);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::pthread_kill(::pthread_self(), SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &before, nullptr);
}

std::optional<std::string> full_screen_unavailable() { return std::nullopt; }

}  // namespace nerio
