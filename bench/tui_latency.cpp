// The terminal UI's responsiveness measured on a pseudo-terminal of 100x32, to the millisecond
// (tmux's capture takes about 20 ms a poll, too coarse for these figures):
//   tui_latency PROGRAM DIR [--busy]
// runs PROGRAM in DIR and prints
//   - the time from start to the first frame with the welcome line;
//   - key to screen: "l" (the log panel hidden or shown), from the key's write to the end of
//     the frame it causes (the output then pauses), median and worst of 20;
//   - a bare Esc: the integrity screen back to home, same measure, 10 times;
// Each key is checked for its effect in the frame it caused (the panel's last line gone or back,
// the home screen back): a key that changed nothing is reported and fails the run, and is never
// counted as fast.
//   - the CPU the program uses over 5 s while idle.
// With --busy it presses Enter first (an update whose pre-check digests the package in temp/)
// and measures "l" while that runs.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Output {
    std::mutex mutex;
    std::string text;
    Clock::time_point last_byte = Clock::now();
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until the output after `from` contains `needle`; returns the offset of its end.
bool wait_for(Output& out, std::size_t from, const std::string& needle, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(out.mutex);
            if (out.text.size() > from && out.text.find(needle, from) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// The time from `start` to the end of the output that follows it: the last byte before the
// output has paused for 15 ms.
double until_quiet(Output& out, std::size_t from, Clock::time_point start) {
    const auto deadline = start + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(out.mutex);
        if (out.text.size() > from && Clock::now() - out.last_byte > std::chrono::milliseconds(15)) {
            return ms(out.last_byte - start);
        }
    }
    return -1;
}

// Whether the output after `from` shows `needle` (or, with `present` false, does not).
bool shows(Output& out, std::size_t from, const std::string& needle, bool present) {
    std::lock_guard lock(out.mutex);
    const bool found = out.text.size() > from && out.text.find(needle, from) != std::string::npos;
    return found == present;
}

std::size_t size_of(Output& out) {
    std::lock_guard lock(out.mutex);
    return out.text.size();
}

std::string summary(std::vector<double> v) {
    if (v.empty()) return "no key had its effect";
    std::sort(v.begin(), v.end());
    char line[96];
    std::snprintf(line, sizeof line, "median %.1f ms, worst %.1f ms", v[v.size() / 2], v.back());
    return line;
}

long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tui_latency PROGRAM DIR [--busy]\n");
        return 2;
    }
    const bool busy = argc > 3 && std::strcmp(argv[3], "--busy") == 0;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 32;
    int master = -1;
    const auto started = Clock::now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return 1;
    if (pid == 0) {
        if (chdir(argv[2]) != 0) _exit(127);
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    Output out;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[65536];
        while (!stop) {
            const auto n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock(out.mutex);
            out.text.append(buffer, static_cast<std::size_t>(n));
            out.last_byte = Clock::now();
        }
    });
    const auto key = [&](const char* bytes) {
        const auto at = size_of(out);
        const auto sent = Clock::now();
        if (write(master, bytes, std::strlen(bytes)) < 0) std::perror("write");
        return std::make_pair(at, sent);
    };

    if (!wait_for(out, 0, "欢迎使用")) return 1;
    std::printf("first frame: %.1f ms\n", ms(out.last_byte - started));
    wait_for(out, 0, "获取成功");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int failed = 0;
    if (busy) {
        key("\x1b[Z");  // Shift+Tab: the update button comes before the focused section header
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        key("\r");
        if (!wait_for(out, 0, "检测到已有下载的更新包")) return 1;
    }
    std::vector<double> keys;
    for (int i = 0; i < 20; ++i) {
        const auto [at, sent] = key("l");
        const double took = until_quiet(out, at, sent);
        // Even presses hide the panel (its last line goes), odd ones show it again.
        const bool frame = took >= 0 && wait_for(out, at, "欢迎使用", std::chrono::seconds(2));
        if (frame && (i % 2 == 1 ? wait_for(out, at, "获取成功", std::chrono::seconds(2)) : shows(out, at, "获取成功", false))) {
            keys.push_back(took);
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("key to screen%s: %s (%d of 20 without their effect)\n", busy ? " while the package is digested" : "",
                summary(keys).c_str(), failed);
    if (busy) {
        const auto tail = [&] {
            std::lock_guard lock(out.mutex);
            return out.text.substr(out.text.size() > 4000 ? out.text.size() - 4000 : 0);
        }();
        std::printf("(the digest %s at the end)\n", tail.find("正在校验") != std::string::npos ? "was still running" : "had ended");
    } else {
        std::vector<double> escapes;
        for (int i = 0; i < 10; ++i) {
            auto [at, sent] = key("i");
            wait_for(out, at, "开始检查");
            until_quiet(out, at, sent);
            std::tie(at, sent) = key("\x1b");
            const double took = until_quiet(out, at, sent);
            // On a busy machine a frame may reach us in pieces: its effect is awaited apart.
            if (took >= 0 && wait_for(out, at, "欢迎使用", std::chrono::seconds(2))) {
                escapes.push_back(took);
            } else {
                ++failed;
            }
        }
        std::printf("bare Esc: %s (%zu of 10 with their effect)\n", summary(escapes).c_str(), escapes.size());
        const long t0 = cpu_ticks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long t1 = cpu_ticks(pid);
        std::printf("idle CPU over 5 s: %.2f %%\n", static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 5.0 * 100.0);
    }
    stop = true;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    reader.join();
    return failed == 0 ? 0 : 1;
}
