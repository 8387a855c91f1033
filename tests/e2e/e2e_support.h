#pragma once
// Running the real program (the build against the local release service) in a temporary Nerio
// installation.

#include <filesystem>
#include <functional>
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

}  // namespace nerio::testing
