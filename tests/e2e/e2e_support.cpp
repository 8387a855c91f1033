/*
 * Starts the updater as a separate process, captures what it prints and how it ends, and builds
 * the installations, zips and release data that such runs need. Piped runs go through
 * run_program_as, which puts unshare and a shell script in front of the program; the terminal run
 * builds the same command line but forks on a pseudo-terminal. Both get their status from
 * wait_status, which kills a child that outlives its deadline. A run that must die at a chosen
 * moment adds a watcher thread, which finds the program in /proc and signals it through a pidfd.
 * TwoReleases::publish has to come before a run that asks the service for the release.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

// POSIX leaves this declaration to the program. run_in_terminal copies the list to make the
// child's environment.
extern char** environ;

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into `storage`, which must stay alive and unchanged until exec. All strings
// are added before the first pointer is taken, because growth of the vector moves them, and the
// characters of short ones with them.
std::vector<char*> argv_of(const std::filesystem::path& program, std::vector<std::string>& storage,
                           const std::vector<std::string>& args) {
    storage.clear();
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // exec finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    return argv;
}

// Polls so that the wait can be bounded. The child is looked at before the clock, so one that has
// already ended gives its real status even when the deadline has passed. A child ended by a signal
// gives -1, and so does one that is still running too late: it is killed and then reaped, so that
// no zombie is left.
int wait_status(pid_t pid, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

namespace {

// As root, a PID namespace; otherwise, or for a child that gives up root or its limits first, the
// same inside a user namespace that maps only the user it runs as (Debian allows these to every
// user).
std::vector<std::string> namespace_words(bool unprivileged) {
    std::vector<std::string> words{"/usr/bin/unshare"};
    if (unprivileged) words.insert(words.end(), {"--user", "--map-current-user"});
    // unshare itself stays outside the new PID namespace and only its children enter it, hence
    // --fork. --mount-proc gives them a /proc that shows the namespace's own processes.
    // --kill-child ends the namespace's first process when unshare dies, so the SIGKILL from
    // wait_status takes everything in the namespace along.
    words.insert(words.end(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
    return words;
}

// Tries it out by running `true` in such a namespace, so a missing unshare, a kernel setting and a
// lack of rights all count as unavailable. The words are joined without quoting, which works
// because none of them holds a space or a shell character.
bool namespace_works(bool unprivileged) {
    std::string command;
    for (const auto& word : namespace_words(unprivileged)) command += word + " ";
    return std::system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

// Tried once per process, when the static is first reached. The user is asked first, so a run that
// is not root starts no command here.
bool root_namespaces() {
    static const bool available = ::geteuid() == 0 && namespace_works(false);
    return available;
}

// Tried separately from the root kind, because a root run still needs this one for children that
// change their user or limits.
bool user_namespaces() {
    static const bool available = namespace_works(true);
    return available;
}

std::vector<std::string> prefix_for(bool unprivileged, const std::filesystem::path& stand_in,
                                    const std::filesystem::path& record) {
    auto words = namespace_words(unprivileged);
    // The script's text, not its path: a run as another user may not reach the source folder.
    static const std::string script = read_file(std::string(NERIO_TEST_SOURCE_DIR) + "/tests/e2e/in_pid_namespace.sh");
    words.insert(words.end(), {"/bin/sh", "-c", script, "in_pid_namespace.sh", stand_in.string(), record.string()});
    return words;
}

// Every program of the end-to-end tests runs in a namespace of its own: one that could reach the
// closing sequence outside one would end the machine's Nerio.exe. Where none can be made, the
// whole test program is skipped, and says why.
class NamespaceGuard : public ::testing::Environment {
public:
    void SetUp() override {
        if (!pid_namespaces_available()) {
            GTEST_SKIP() << "no PID namespace can be made here (neither as root nor in a user namespace): "
                            "the program's closing of Nerio.exe would reach the machine's processes";
        }
    }
};
// The call runs during static initialisation, before main, and the variable exists only to make it
// happen. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kNamespaceGuard =
    ::testing::AddGlobalTestEnvironment(new NamespaceGuard);

}  // namespace

bool pid_namespaces_available() { return root_namespaces() || user_namespaces(); }

std::vector<std::string> pid_namespace_prefix(const std::filesystem::path& stand_in,
                                              const std::filesystem::path& record) {
    // An empty prefix makes run_program_as start the program directly. Otherwise the plain kind is
    // preferred, and the user namespace is taken when the test is not root or the plain kind did
    // not work.
    if (!pid_namespaces_available()) return {};
    return prefix_for(!root_namespaces(), stand_in, record);
}

namespace {

// Declared ahead of its body because the public wrappers come first. The default for `kill_when`
// belongs to this declaration and may not be repeated at the definition.
RunResult run_program_as(const std::vector<std::string>& prefix, const std::filesystem::path& program,
                         const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::string& input, int timeout_seconds, const std::function<void()>& in_child,
                         const std::function<bool()>& kill_when = {});

// The namespace a run needs: a child that changes its user or limits first makes its namespace
// after that, as whoever it has become.
std::vector<std::string> prefix_of_run(const std::function<void()>& in_child) {
    if (!in_child) return pid_namespace_prefix();
    // Throws instead of falling back to another kind of run, so a test with such a child cannot
    // run outside a namespace unnoticed.
    if (!user_namespaces()) throw std::runtime_error("no user namespace for a run that changes its user or limits");
    // The user kind even as root: by the time unshare starts, `in_child` may have given up the
    // rights that a plain namespace needs.
    return prefix_for(true, {}, {});
}

}  // namespace

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::string& input, int timeout_seconds,
                      const std::function<void()>& in_child) {
    return run_program_as(prefix_of_run(in_child), program, args, cwd, input, timeout_seconds, in_child);
}

RunResult run_program_until(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, const std::function<bool()>& kill_when,
                            int timeout_seconds) {
    return run_program_as(pid_namespace_prefix(), program, args, cwd, "", timeout_seconds, {}, kill_when);
}

std::optional<NerioRun> run_beside_nerio(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd, const std::string& input) {
    if (!pid_namespaces_available()) return std::nullopt;
    TempDir bin;
    // A copy (never a link to the system's sleep) run from the installation's own folder: the
    // closing sequence ends only this installation's Nerio.exe.
    const auto stand_in = program.parent_path() / "Nerio.exe";
    // Overwriting lets one installation serve several runs. copy_file takes the permissions along,
    // so the copy can be executed.
    std::filesystem::copy_file("/bin/sleep", stand_in, std::filesystem::copy_options::overwrite_existing);
    NerioRun run;
    run.result = run_program_as(pid_namespace_prefix(stand_in, bin / "record"), program, args, cwd, input, 120, {});
    // Read while `bin` still exists, as its folder goes away with it. Newlines at the end are
    // dropped so that callers can compare with the bare word.
    run.nerio = read_file(bin / "record");
    while (!run.nerio.empty() && run.nerio.back() == '\n') run.nerio.pop_back();
    return run;
}

std::optional<RunResult> run_beside_unending_nerio(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& cwd) {
    if (!pid_namespaces_available()) return std::nullopt;
    const auto stand_in = program.parent_path() / "Nerio.exe";
    std::filesystem::copy_file("/bin/sh", stand_in, std::filesystem::copy_options::overwrite_existing);
    auto prefix = prefix_for(!root_namespaces(), {}, {});
    // The namespace's first process is the installation's Nerio.exe itself.
    *std::find(prefix.begin(), prefix.end(), "/bin/sh") = stand_in.string();
    return run_program_as(prefix, program, args, cwd, "", 120, {});
}

namespace {

// Writes the input on one thread while this one drains both outputs: a program blocked on a full
// output pipe would otherwise stop reading its input, and both sides would wait for good. An
// output ends only when every process holding its write end has closed it, so a detached child
// that inherited it keeps the loop going, up to the time limit.
RunResult run_program_as(const std::vector<std::string>& prefix, const std::filesystem::path& program,
                         const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::string& input, int timeout_seconds, const std::function<void()>& in_child,
                         const std::function<bool()>& kill_when) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the parent's ends out of the program; the copies that dup2 makes as 0, 1
    // and 2 do not carry the flag. A program that held the write end of its own standard input
    // would never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> storage;
    std::vector<std::string> all_args;
    std::filesystem::path executable = program;
    if (!prefix.empty()) {
        // unshare becomes what is executed, and the program moves into its arguments: first the
        // rest of the prefix, then the program's path, then `args`.
        executable = prefix.front();
        all_args.assign(prefix.begin() + 1, prefix.end());
        all_args.push_back(program.string());
    }
    all_args.insert(all_args.end(), args.begin(), args.end());
    // Made before the fork, since other threads may be running. The child of such a process may
    // make only async-signal-safe calls until exec, which rules out allocating memory.
    auto argv = argv_of(executable, storage, all_args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // 127 is also what a shell gives for a command it cannot find. _exit leaves out the exit
        // handlers and the flushing of buffers that were copied from the test process.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        // Comes after the pipes and the folder are set up, so these still use the old user's
        // rights. A new user or limit carries over exec into unshare and the program.
        if (in_child) in_child();
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Owns the pipe's write end and a copy of the input; closing that end is what tells the
    // program its input is over. SIGPIPE is ignored, for the whole process, so that a program
    // which ends without reading makes the write fail instead of ending the tests.
    std::thread feeder([fd = in_pipe[1], input] {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input.size()) {
            // A write may take only part of what it is given, so `done` moves on by what went
            // through. An error ends the feeding quietly, as a program need not read all its
            // input.
            const auto n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    RunResult result;
    auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0 && Clock::now() < deadline) {
        if (kill_when && kill_when()) {
            deadline = Clock::now();  // killed below, with everything it started
            break;
        }
        // The bound lets the deadline and `kill_when` be looked at while the program is silent. A
        // timeout or an interrupted call simply starts the next pass.
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone and whose data is used up may report POLLHUP alone. It
            // has to be read too, or poll would return at once over and over without the output
            // ever counting as closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[8192];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Zero is the end of the output. It can arrive only because the parent closed its own
            // copies of the write ends after the fork.
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll passes over negative descriptors, so a finished output can stay in the
                // array, and the cleanup after the loop knows not to close it again.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Outputs that are both closed do not mean the process has ended; it gets what is left of the
    // time limit. After `kill_when` the deadline is now, so the kill follows almost at once.
    result.status = wait_status(pid, deadline);
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // Joined only after the child is gone: a feeder blocked on a full pipe is let go when the last
    // reader has closed its end.
    feeder.join();
    return result;
}

}  // namespace

namespace {

// The process of `comm` (as the kernel shortens it) whose working folder is `folder`, as a pidfd:
// a signal through it reaches that process and never one that took its id since. -1 when none
// runs (a process that has ended has no working folder any more).
int open_program(const std::string& comm, const std::filesystem::path& folder) {
    // The kernel's cwd link names a resolved absolute path, so `folder` must be canonical to
    // compare equal. A process that vanishes during the look gives no name or an empty path, and
    // so does not match.
    const auto matches = [&](const std::filesystem::path& proc) {
        std::ifstream in(proc / "comm");
        std::string name;
        std::error_code ec;
        return std::getline(in, name) && name == comm &&
               std::filesystem::read_symlink(proc / "cwd", ec) == folder;
    };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only the entries of /proc made up wholly of digits are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            continue;
        if (!matches(entry.path())) continue;
        // The number comes from the test's own /proc, which also lists processes inside child
        // namespaces under ids valid here. That is what lets the test reach into the program's
        // namespace.
        const int fd = ::pidfd_open(static_cast<pid_t>(std::stol(name)), 0);
        if (fd < 0) continue;
        // The id may have been let go and taken again between the look and the open.
        if (matches(entry.path())) return fd;
        ::close(fd);
    }
    return -1;
}

// Waits until the process of `fd` ends or `bound` passes; true when it has ended.
bool ended_within(int fd, std::chrono::microseconds bound) {
    const auto until = Clock::now() + bound;
    while (true) {
        // Worked out anew each round, so interruptions by signals do not lengthen the wait. It is
        // held at zero or above, as ppoll refuses a negative time.
        const auto left =
            std::max(std::chrono::microseconds(0),
                     std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()));
        // For example, 1500250 microseconds become 1 second and 500250000 nanoseconds. poll counts
        // whole milliseconds, too coarse for the 200 microseconds used below.
        const timespec wait{static_cast<time_t>(left.count() / 1000000),
                            static_cast<long>(left.count() % 1000000) * 1000};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, &wait, nullptr);
        // A pidfd becomes readable when its process ends.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// The watcher and the calling thread both write to `run`, but to different members: the watcher
// sets the times and `killed`, the caller sets `result`. The watcher's members may be read only
// after the join.
std::optional<KilledRun> run_killed_after(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd,
                                          std::optional<std::chrono::microseconds> kill_after,
                                          bool beside_nerio, const std::function<bool()>& anchor) {
    if (!pid_namespaces_available()) return std::nullopt;
    TempDir bin;
    const auto stand_in =
        beside_nerio ? program.parent_path() / "Nerio.exe" : std::filesystem::path();
    const auto record = beside_nerio ? bin / "record" : std::filesystem::path();
    KilledRun run;
    std::atomic<bool> over{false};
    std::thread watcher([&] {
        // The kernel keeps at most 15 characters of a process name, so a longer file name has to
        // be cut the same way to match.
        const auto comm = program.filename().string().substr(0, 15);
        const auto folder = std::filesystem::canonical(cwd);
        int fd = -1;
        // Seen once it runs, however long a loaded machine takes to start it; the run's end (the
        // program never started) ends the look.
        while (fd < 0 && !over) {
            fd = open_program(comm, folder);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (fd < 0) return;
        // Times count from the moment the program was found, not from its start. Looks are at
        // least half a millisecond apart, so `lived` can come out a little short.
        const auto seen = Clock::now();
        const auto since_seen = [&] {
            return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - seen);
        };
        bool ended = false;
        if (anchor) {
            // As long as the run's own time limit. The 200 microsecond wait for the program's end
            // doubles as the pause between two questions to the anchor.
            const auto bound = seen + std::chrono::seconds(120);
            bool held = false;
            // The anchor first: a watcher that a loaded machine left asleep past the program's
            // end still sees what it left.
            while (!(held = anchor()) &&
                   !(ended = ended_within(fd, std::chrono::microseconds(200))) &&
                   Clock::now() < bound) {
            }
            // Left unset when the program ended or the bound passed first; the condition below
            // then makes no kill.
            if (held) run.anchored = since_seen();
        }
        // The last test waits out `kill_after` and lets the kill go ahead only if the program
        // still runs. With an anchor that held 2000 microseconds after the program was seen and a
        // `kill_after` of 5000, the kill comes at about 7000.
        if (!ended && kill_after && (!anchor || run.anchored) && !ended_within(fd, *kill_after)) {
            run.lived = since_seen();
            run.killed = ::pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0;
        } else {
            (void)ended_within(fd, std::chrono::seconds(120));
            run.lived = since_seen();
        }
        ::close(fd);
    });
    // The watcher has to be joined on the throwing path too, since destroying a joinable thread
    // ends the whole process. `over` is set first because a watcher that has not found the program
    // stops only on that.
    try {
        run.result =
            run_program_as(pid_namespace_prefix(stand_in, record), program, args, cwd, "", 120, {});
    } catch (...) {
        over = true;
        watcher.join();
        throw;
    }
    over = true;
    watcher.join();
    if (beside_nerio) {
        run.nerio = read_file(record);
        while (!run.nerio.empty() && run.nerio.back() == '\n') run.nerio.pop_back();
    }
    return run;
}

RunResult run_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::vector<std::string>& answers,
                          const std::vector<std::string>& prompt_markers, int timeout_seconds) {
    // In a namespace of its own like every run: a terminal run reaches the closing sequence too.
    auto words = pid_namespace_prefix();
    // Taken before the first word is erased below; unshare is executed, and the program follows as
    // one of its arguments.
    const std::filesystem::path executable = words.empty() ? program : std::filesystem::path(words.front());
    if (!words.empty()) {
        words.erase(words.begin());
        words.push_back(program.string());
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> storage;
    auto argv = argv_of(executable, storage, words);
    // The environment is made before forking: the child may only exec.
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
        // Drops the inherited TERM so that the one added below stands alone. The comparison
        // includes the equals sign, so a name such as TERMINFO is kept.
        if (std::strncmp(*e, "TERM=", 5) != 0) env_storage.emplace_back(*e);
    }
    env_storage.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    // 40 rows and 100 columns, with no pixel size. A fixed width keeps line breaks and bars
    // independent of the terminal that the tests are started from.
    winsize size{40, 100, 0, 0};
    // The new terminal becomes the child's standard input, output and error, so `err` stays empty.
    // It is also its controlling terminal, which is what turns a typed "\x03" into an interrupt
    // signal.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    RunResult result;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    std::size_t answered = 0;
    std::size_t seen_prompts = 0;
    while (Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const auto n = ::read(master, buffer, sizeof buffer);
            // Linux reports the closed far side as an error rather than as an end of file, so both
            // leave the loop.
            if (n <= 0) break;  // the program has ended and closed the terminal
            result.out.append(buffer, static_cast<std::size_t>(n));
        }
        // Count the prompts shown so far; answer the next one.
        std::size_t count = 0;
        // The whole output is searched again on each pass, so a marker split between two reads is
        // found once its rest has come.
        for (const auto& marker : prompt_markers) {
            for (auto at = result.out.find(marker); at != std::string::npos; at = result.out.find(marker, at + 1)) {
                ++count;
            }
        }
        // At most one answer goes out per pass, however many new markers it brought.
        if (count > seen_prompts) {
            seen_prompts = count;
            if (answered < answers.size()) {
                // The prompt's text can arrive before the program has begun to read; the pause
                // gives it time to get there.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                const auto& answer = answers[answered++];
                if (answer == "\x04") {
                    // End of input at this prompt.
                    termios t{};
                    ::tcgetattr(master, &t);
                    // The terminal's own settings say which character ends the input, so it is
                    // asked for instead of assumed.
                    const char eof = static_cast<char>(t.c_cc[VEOF]);
                    if (::write(master, &eof, 1) != 1) break;
                } else if (::write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
                    break;
                }
            }
        }
    }
    result.status = wait_status(pid, deadline);
    ::close(master);
    return result;
}

std::string strip_ansi(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips from the escape to the sequence's final byte, which lies between '@' and '~'. In
        // "\x1b[32mok" the inner loop stops at 'm', the outer loop's step passes it, and "ok"
        // remains.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            continue;
        }
        // Frames drawn over one another on a terminal line come out one after the other, so a
        // search can find text from any of them.
        if (text[i] == '\r') continue;
        out.push_back(text[i]);
    }
    return out;
}

Installation::Installation() {
    // The kernel names a process after the path that was executed, not after the link's target, so
    // open_program finds it under the link's name.
    std::filesystem::create_symlink(std::filesystem::path(NERIO_TEST_BIN_DIR) / "nerio-updater-local", program());
}

void Installation::link_seven_zip() const {
    std::filesystem::create_directories(dir() / "tools");
    // Creating a link that exists already throws, so this can be called once per installation.
    std::filesystem::create_symlink("/usr/bin/7zz", dir() / "tools/7z.exe");
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir stage;
    for (const auto& [name, content] : files) write_file(stage / "content" / name, content);
    // Adding "." from inside the folder keeps the archive's names relative to it. The zip is
    // written beside that folder, so it does not pack itself.
    const std::string command = "cd '" + (stage / "content").string() + "' && 7zz a -tzip -bso0 -bsp0 '" +
                                (stage / "out.zip").string() + "' . >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("7zz failed");
    return read_file(stage / "out.zip");
}

std::size_t expect_found(const std::string& text, const std::string& needle) {
    const auto at = text.find(needle);
    // A non-fatal check, because GoogleTest's fatal ones cannot be used in a function that returns
    // a value. The test goes on, and the missing text is on record even if an order check with
    // npos happens to hold.
    EXPECT_NE(at, std::string::npos) << "missing: " << needle << "\n--- in ---\n" << text;
    return at;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // One step of a linear congruential generator, with unsigned overflow as the modulus. The top
    // byte is used because the low bits of such a generator repeat after few steps.
    for (auto& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

namespace {

// Raw text rather than generated JSON, so that line ends, spacing and the order of keys are fixed
// to the byte. version_after fills in PROXY and 4.0.0.
const std::string kInstalledVersion =
    "{\r\n    \"version\": \"4.0.0\",\r\n    \"名称\": \"诺瑞奥\",\r\n    \"channel\": "
    "\"stable\",\r\n"
    "    \"Proxys\": [\r\n        \"PROXY\"\r\n    ],\r\n    \"Announcement\": []\r\n}";

}  // namespace

void TwoReleases::publish(bool bound, long long filesize) {
    std::vector<std::pair<std::string, std::string>> listed(new_files.begin(), new_files.end());
    listed.insert(listed.end(), package_only.begin(), package_only.end());
    // Replaces only what goes into the zip. hash.json and the mirror still follow `new_files`, so
    // package and manifest can be made to disagree.
    if (package_files) listed.assign(package_files->begin(), package_files->end());
    package = make_zip(listed);
    // The package has to be made before the replies, which carry its digest and size.
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    local.put("mirrorchyan.json",
              R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                  sha256_hex(package) + R"(", "filesize": )" +
                  std::to_string(filesize < 0 ? static_cast<long long>(package.size()) : filesize) +
                  R"(, "release_note": "notes"}}})");
    local.put("resources/api.json",
              R"({"sha256": ")" + (bound ? sha256_hex(package) : std::string(64, '0')) + "\"}");
    Json manifest = Json::object();
    // Files of `package_only` reach neither the manifest nor the mirror, so the package is the
    // only place to get them.
    for (const auto& [name, content] : new_files) {
        manifest[name] = sha256_hex(content);
        local.put("mirror/" + name, content);
    }
    local.put("resources/hash.json", manifest.dump());
    local.put("resources/announcement.json", "{}");
}

void TwoReleases::install_old(const Installation& at) const {
    for (const auto& [name, content] : old_files) at.write(name, content);
    // Written after `old_files`, so this and globals.json win over entries of the same names.
    at.write("version.json", version_after("4.0.0"));
    at.write("data/globals.json", "{}");
}

std::string TwoReleases::version_after(const std::string& version) const {
    std::string text = kInstalledVersion;
    // The search minds case, so it passes over the key "Proxys" and finds the value.
    text.replace(text.find("PROXY"), 5, local.origin() + "/proxy/p1/");
    // The first 4.0.0 is the version field, which stands ahead of the proxy address filled in
    // above.
    text.replace(text.find("4.0.0"), 5, version);
    return text;
}

std::vector<std::string> TwoReleases::mirror_requests() {
    std::vector<std::string> out;
    for (const auto& r : local->requests()) {
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for the prefix.
        if (r.rfind("/Nerio/", 0) == 0) out.push_back(r);
    }
    return out;
}

}  // namespace nerio::testing
