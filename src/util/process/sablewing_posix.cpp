#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "const/paths.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"

extern char** environ;

namespace nerio {
namespace {

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A process held through a pidfd: once opened, the descriptor names that process and no other,
// and its id cannot pass to another process while the descriptor shows it alive.
class PidfdProcess final : public HeldProcess {
  public:
    PidfdProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~PidfdProcess() override { ::close(fd_); }
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;

    std::optional<std::filesystem::path> image_path() override {
        char target[PATH_MAX];
        const auto n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target,
                                  sizeof target - 1);
        if (n <= 0) return std::nullopt;
        // Read after the descriptor was opened: still alive now, the id was still its own then.
        if (::pidfd_send_signal(fd_, 0, nullptr, 0) != 0) return std::nullopt;
        std::string exe(target, static_cast<std::size_t>(n));
        // The file was replaced while the process ran (an earlier extraction): still its path.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
            exe.resize(exe.size() - kDeleted.size());
        return std::filesystem::path(exe);
    }

    bool terminate() override { return ::pidfd_send_signal(fd_, SIGKILL, nullptr, 0) == 0; }

    bool wait_for_exit(std::chrono::milliseconds bound) override {
        // The descriptor turns readable when the process ends (a zombie has ended).
        pollfd entry{fd_, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int r = ::poll(&entry, 1,
                                 static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }

  private:
    pid_t pid_;
    int fd_;
};

// The process table of /proc. A process's name is its `comm`; the kernel cuts that to 15 bytes,
// so a name of that length is completed from the executable's path or the first argument.
class ProcTable final : public ProcessTable {
  public:
    std::vector<long long> list() override {
        std::vector<long long> pids;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return pids;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.empty() || !std::all_of(name.begin(), name.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            pids.push_back(std::stoll(std::string(name)));
        }
        ::closedir(dir);
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    std::optional<std::string> name(long long pid) override {
        const std::string base = "/proc/" + std::to_string(pid);
        const auto stat = read_small(base + "/stat");
        if (!stat) return std::nullopt;
        const auto close = stat->rfind(')');
        if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
        const char state = (*stat)[close + 2];
        if (state == 'Z' || state == 'X') return std::nullopt;  // ended, not yet reaped
        auto comm = read_small(base + "/comm");
        if (!comm) return std::nullopt;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (comm->size() < 15) return comm;
        char target[PATH_MAX];
        const auto n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::string exe(target, static_cast<std::size_t>(n));
            if (exe.size() > 10 && exe.substr(exe.size() - 10) == " (deleted)")
                exe.resize(exe.size() - 10);
            const auto full = base_name(exe);
            if (starts_with(full, *comm)) return full;
        }
        if (const auto cmdline = read_small(base + "/cmdline"); cmdline && !cmdline->empty()) {
            const auto full = base_name(cmdline->c_str());
            if (starts_with(full, *comm)) return full;
        }
        return comm;
    }

    bool kill(long long pid) override {
        // Never 0 or a negative id: those address whole process groups.
        if (pid <= 0 || pid > INT_MAX) return false;
        return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }

    std::unique_ptr<HeldProcess> open(long long pid, std::string& why_not) override {
        if (pid <= 0 || pid > INT_MAX) {
            why_not = "no such process";
            return nullptr;
        }
        const int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
        if (fd < 0) {
            why_not = std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<PidfdProcess>(static_cast<pid_t>(pid), fd);
    }
};

bool spawn(const char* program, std::vector<std::string> args, bool search_path, bool new_session) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    // The started program gets an empty signal mask and default dispositions: the command line
    // blocks SIGINT in every thread (a watcher takes it) and ignores SIGPIPE, and neither may
    // pass on to 7-Zip, which must stay interruptible.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (posix_spawnattr_setsigmask(&attr, &none) != 0 ||
        posix_spawnattr_setsigdefault(&attr, &defaults) != 0 ||
        posix_spawnattr_setflags(&attr, flags) != 0) {
        posix_spawnattr_destroy(&attr);
        return false;
    }
    pid_t pid = 0;
    const int rc = search_path ? ::posix_spawnp(&pid, program, nullptr, &attr, argv.data(), environ)
                               : ::posix_spawn(&pid, program, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

}  // namespace

bool detail::same_image(const std::filesystem::path& image, const std::filesystem::path& expected) {
    // A Nerio.exe that is itself a link to another program (the system's sleep, say) is not this
    // installation's program, and its processes are not ours.
    struct stat link {};
    if (::lstat(expected.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return false;
    // One file, however its folder is reached (a link, a bind mount): its device and inode.
    struct stat a {
    }, b{};
    if (::stat(image.c_str(), &a) == 0 && ::stat(expected.c_str(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    // Either gone: the kernel's image path (every link resolved) against the folder's.
    std::error_code ec;
    const auto folder = std::filesystem::canonical(expected.parent_path(), ec);
    return image == (ec ? expected : folder / expected.filename());
}

std::unique_ptr<ProcessTable> make_system_process_table() { return std::make_unique<ProcTable>(); }

void Sablewing::touch(long long pid) { make_system_process_table()->kill(pid); }

bool Sablewing::life(const std::string& path, bool shell) {
    if (shell) return spawn("/bin/sh", {"sh", "-c", path}, false, false);
    // Without the shell the whole text names the program, as on every POSIX system.
    return spawn(path.c_str(), {path}, true, false);
}

namespace detail {

bool start_extraction(const std::filesystem::path& tool, const std::filesystem::path& package,
                      const std::string& /*launch_line*/, const ExclusiveLock* /*update_lock*/) {
    // Each argument single-quoted so that no path can add anything to the command; a session of
    // its own so that the extraction outlives the updater and its terminal. 7-Zip writes into its
    // working directory: the application folder, as on Windows, wherever the updater was started
    // from (nothing runs when it cannot be entered).
    std::error_code ec;
    const auto folder = std::filesystem::absolute(APP_PATH, ec);
    if (ec) return false;
    const auto log = std::filesystem::absolute(package, ec).parent_path() / "extract.log";
    if (ec) return false;
    std::filesystem::create_directories(log.parent_path(), ec);
    const std::string line = "cd " + single_quoted(folder.string()) + " && " +
                             single_quoted(std::filesystem::absolute(tool, ec).string()) + " x " +
                             single_quoted(std::filesystem::absolute(package, ec).string()) +
                             " -y </dev/null >>" + single_quoted(log.string()) + " 2>&1";
    return spawn("/bin/sh", {"sh", "-c", line}, false, true);
}

}  // namespace detail
}  // namespace nerio
