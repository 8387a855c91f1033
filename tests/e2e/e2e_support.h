#pragma once
// Running the real program (the build against the local release service) in a temporary Nerio
// installation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace nerio::testing {

struct RunResult {
    int status = -1;  // the exit status; -1 when killed or timed out
    std::string out;
    std::string err;
};

// True where the tests can give the program a PID namespace of its own (as root, or inside a user
// namespace): its closing sequence then sees only the test's processes, never the machine's.
bool pid_namespaces_available();
// The words that start a command in such a namespace, with an optional stand-in Nerio.exe and
// the file that tells whether it was closed (see in_pid_namespace.sh); empty where unavailable.
std::vector<std::string> pid_namespace_prefix(const std::filesystem::path& stand_in = {},
                                              const std::filesystem::path& record = {});

// Runs the program with `args` in `cwd`, feeding `input` to its standard input (then closed).
// Standard output and error are pipes, so the output is plain text. The program runs in a PID
// namespace of its own (as root a plain one, otherwise inside a user namespace; a test program
// where neither can be made is skipped whole), and the run ends only once whatever it started
// there (the detached extraction) has ended too.
// `in_child` runs in the child just before the namespace is made (limits, user): it may only make
// async-signal-safe calls.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::string& input = "", int timeout_seconds = 60,
                      const std::function<void()>& in_child = {});

// The same without input, killed with everything it started (status -1) as soon as `kill_when`
// holds (asked at least every 100 ms), or at the timeout.
RunResult run_program_until(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, const std::function<bool()>& kill_when,
                            int timeout_seconds = 60);

// The same (in a PID namespace of its own), on a pseudo-terminal (100 columns): `answers` are typed one by one, each once the
// output shows one more of the `prompt_markers` (an answer "\x04" ends the input there, "\x03"
// is Ctrl+C). Returns everything the terminal showed, escape sequences included.
RunResult run_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::vector<std::string>& answers,
                          const std::vector<std::string>& prompt_markers, int timeout_seconds = 60);

// A run beside a running Nerio.exe (a copy of sleep under that name in the program's folder, the
// installation's own Nerio.exe) in a PID namespace of its own; `nerio` is "closed" or "running" as
// the program left it. nullopt where the namespace is unavailable: the caller skips visibly.
struct NerioRun {
    RunResult result;
    std::string nerio;
};
std::optional<NerioRun> run_beside_nerio(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd, const std::string& input = "");

// A run beside this installation's Nerio.exe that no signal ends: it is the first process of the
// run's PID namespace (a copy of the shell under that name, running the program), which the kernel
// keeps from every signal sent inside the namespace. nullopt where the namespace is unavailable.
std::optional<RunResult> run_beside_unending_nerio(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& cwd);

// A run killed with SIGKILL `kill_after` after the program was first seen running, or after
// `anchor` first held while it ran (asked about every 0.2 ms); nullopt: never killed. Only the
// program itself is killed, as a crash would end it: what it started (the detached extraction)
// goes on, and the run ends once that has ended too. With `beside_nerio`, this installation's own
// Nerio.exe (the executable file in the program's folder, as it lies there) runs beside it, as in
// run_beside_nerio. nullopt where the PID namespace is unavailable.
struct KilledRun {
    RunResult result;
    std::string nerio;    // "closed" or "running" as the program left it; "" when not beside Nerio
    bool killed = false;  // false: the program had ended before its moment came
    // From when the program was first seen to its kill or its end (zero when never seen), and to
    // when `anchor` first held (nullopt when it never did while the program ran).
    std::chrono::microseconds lived{0};
    std::optional<std::chrono::microseconds> anchored;
};
std::optional<KilledRun> run_killed_after(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd,
                                          std::optional<std::chrono::microseconds> kill_after,
                                          bool beside_nerio,
                                          const std::function<bool()>& anchor = {});

// The text without terminal escape sequences and carriage returns.
std::string strip_ansi(const std::string& text);

// A Nerio installation in a temporary folder with the program linked into it.
class Installation {
public:
    Installation();
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_.path() / rel; }
    std::filesystem::path program() const { return dir_.path() / "nerio-updater"; }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
        return run_program(program(), args, dir(), input);
    }
    // tools/7z.exe as a link to the system's 7-Zip.
    void link_seven_zip() const;
    void write(const std::filesystem::path& rel, std::string_view bytes) const { write_file(dir() / rel, bytes); }
    std::string read(const std::filesystem::path& rel) const { return read_file(dir() / rel); }

private:
    TempDir dir_;
};

// A zip made by the real 7-Zip from files given as (relative name, content).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

// Expects `needle` in `text` (a test failure showing both otherwise) and gives where it starts
// (npos when missing), for order checks: expect_found(out, "a") < expect_found(out, "b").
std::size_t expect_found(const std::string& text, const std::string& needle);

// Bytes that do not compress, the same for the same `seed`.
std::string noise(std::size_t size, std::uint32_t seed);

// Nerio 4.0.0 as installed and release v4.1.0 on a local release service of its own. `publish`
// puts there the package of `new_files` (with `package_only`, or `package_files` instead), the
// service's reply, api.json, hash.json of `new_files` and each of them on the resource mirror;
// `install_old` lays `old_files` and a version.json of 4.0.0 (its prefix the service's) into an
// installation.
class TwoReleases {
  public:
    using Files = std::map<std::string, std::string>;
    // `bound`: api.json names the package's digest, so that the update by difference may run;
    // otherwise it names another. `filesize`: the reply's size of the package (-1: its own).
    void publish(bool bound = true, long long filesize = -1);
    void install_old(const Installation& at) const;
    // The installed version.json with `version` where it says 4.0.0, byte for byte as the update
    // by difference leaves it.
    std::string version_after(const std::string& version) const;
    // The request targets on the resource mirror.
    std::vector<std::string> mirror_requests();

    LocalService local{true};
    Files old_files, new_files;
    Files package_only;                  // in the package, not in hash.json
    std::optional<Files> package_files;  // the package's files instead of the release's
    std::string package;
};

}  // namespace nerio::testing
