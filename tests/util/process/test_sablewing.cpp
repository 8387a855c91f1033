#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "const/paths.h"
#include "test_support.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"

extern char** environ;

namespace nerio {
namespace {

using namespace std::chrono_literals;

// A list of processes that the tests make up.
class FakeTable final : public ProcessTable {
  public:
    std::vector<std::pair<long long, std::optional<std::string>>> entries;
    std::vector<long long> killed;
    std::vector<long long> list() override {
        std::vector<long long> ids;
        for (const auto& [id, name] : entries) ids.push_back(id);
        return ids;
    }
    std::optional<std::string> name(long long pid) override {
        for (const auto& [id, name] : entries) {
            if (id == pid) return name;
        }
        return std::nullopt;
    }
    bool kill(long long pid) override {
        killed.push_back(pid);
        return true;
    }
    std::unique_ptr<HeldProcess> open(long long, std::string& why_not) override {
        why_not = "access denied";
        return nullptr;
    }
};

TEST(SablewingRules, TouchKillsTheFirstExactMatchOnly) {
    FakeTable table;
    table.entries = {{10, "nerio.exe"},
                     {11, std::nullopt},
                     {12, "NERIO.EXE"},
                     {13, "Nerio.exe"},
                     {14, "Nerio.exe"}};
    Sablewing::touch(table, "Nerio.exe");
    EXPECT_EQ(table.killed, std::vector<long long>{13});
    table.killed.clear();
    Sablewing::touch(table, "Nerio");
    EXPECT_TRUE(table.killed.empty());
}

TEST(SablewingRules, LookMatchesAPartWithoutRegardToCase) {
    FakeTable table;
    table.entries = {{1, std::nullopt}, {2, "OldNERIO.EXE.bak"}};
    EXPECT_TRUE(Sablewing::look(table, "Nerio.exe"));
    EXPECT_TRUE(Sablewing::look(table, "nerio"));
    EXPECT_FALSE(Sablewing::look(table, "Nerio.exe2"));
    table.entries = {{1, "ÄRGER.EXE"}};
    EXPECT_TRUE(Sablewing::look(table, "ärger")) << "case folding beyond ASCII";
}

// The system's process table seen through a filter: only the processes this test started. Names
// and kills are real; no other process of the machine (a user's own Nerio.exe) is ever touched.
class OwnProcesses final : public ProcessTable {
  public:
    std::vector<long long> list() override {
        std::vector<long long> ids;
        for (const long long pid : system->list()) {
            if (std::find(mine.begin(), mine.end(), pid) != mine.end()) ids.push_back(pid);
        }
        return ids;
    }
    std::optional<std::string> name(long long pid) override { return system->name(pid); }
    bool kill(long long pid) override {
        return std::find(mine.begin(), mine.end(), pid) != mine.end() && system->kill(pid);
    }
    std::unique_ptr<HeldProcess> open(long long pid, std::string& why_not) override {
        if (std::find(mine.begin(), mine.end(), pid) == mine.end()) {
            why_not = "not this test's";
            return nullptr;
        }
        return system->open(pid, why_not);
    }
    std::unique_ptr<ProcessTable> system = make_system_process_table();
    std::vector<long long> mine;
};

// Real processes: copies of sleep under the names the closing sequence looks for, run from the
// installation's folder or from another one.
class Processes : public ::testing::Test {
  protected:
    void SetUp() override { set_app_path(dir.path()); }
    pid_t start(const std::string& name) { return start_in(dir.path(), name); }
    pid_t start_in(const std::filesystem::path& folder, const std::string& name) {
        const auto program = folder / name;
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file("/bin/sleep", program);
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        std::string arg0 = program.string();
        std::string seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        started.push_back(pid);
        table.mine.push_back(pid);
        // Wait until the kernel shows the new name.
        for (int i = 0; i < 200 && !has_name(pid, name); ++i) std::this_thread::sleep_for(5ms);
        return pid;
    }
    static bool has_name(pid_t pid, const std::string& name) {
        return make_system_process_table()->name(pid) == name;
    }
    // True when the child has ended (and reaps it).
    static bool ended(pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    testing::TempDir dir;
    std::vector<pid_t> started;
    OwnProcesses table;
};

TEST_F(Processes, ClosingSequenceEndsEveryInstanceOfThisInstallationsNerioAndWaits) {
    EXPECT_FALSE(Sablewing::look(table, "Nerio.exe"));
    int before = 0, after = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(close_nerio(
        table, [&] { ++before; }, [&] { ++after; }));
    EXPECT_EQ(before + after, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "no wait without Nerio.exe";

    const pid_t first = start("Nerio.exe");
    const pid_t second = start("Nerio.exe");
    const pid_t capitals = start("NERIO.EXE");  // another file here: letter case counts
    EXPECT_TRUE(Sablewing::look(table, "nerio.EXE"));

    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(close_nerio(
        table, [&] { ++before; }, [&] { ++after; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(ended(first));
    EXPECT_TRUE(ended(second)) << "every instance of this installation's Nerio.exe";
    EXPECT_FALSE(ended(capitals));

    // Only another program left: neither an end nor a wait.
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(close_nerio(table));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(ended(capitals));
}

// Another installation's Nerio.exe, and a Nerio.exe in this folder that is only a link to a
// program of the system, are not this installation's: they survive, and are logged; this
// installation's own is ended.
TEST_F(Processes, AnotherInstallationsNerioSurvivesWhileThisOnesIsEnded) {
    testing::TempDir other_installation;
    const pid_t foreign = start_in(other_installation.path(), "Nerio.exe");
    testing::TempDir linked_installation;
    std::filesystem::create_symlink("/bin/sleep", linked_installation / "Nerio.exe");
    const pid_t own = start("Nerio.exe");
    testing::LogCapture log;
    EXPECT_TRUE(close_nerio(table));
    EXPECT_TRUE(ended(own));
    EXPECT_FALSE(ended(foreign)) << "another installation's Nerio.exe is left alone";
    bool logged = false;
    for (const auto& m : log.messages("info"))
        logged |= m.find(std::to_string(foreign)) != std::string::npos;
    EXPECT_TRUE(logged) << "the one left alone is logged";

    set_app_path(linked_installation.path());
    const pid_t linked = start_in(linked_installation.path(), "Nerio.exe");
    EXPECT_FALSE(close_nerio(table))
        << "a link to the system's sleep is not this installation's program";
    EXPECT_TRUE(wait_for_nerio_exit(table, 100ms));
    EXPECT_FALSE(ended(linked));
    EXPECT_FALSE(ended(foreign));
}

TEST_F(Processes, AnInstanceStartedAfterTheClosingIsEndedAndWaitedForBeforeAnyExtraction) {
    const pid_t first = start("Nerio.exe");
    const pid_t other_case = start("nerio.exe");
    EXPECT_TRUE(close_nerio(table));
    EXPECT_TRUE(ended(first));
    const pid_t second = start("Nerio.exe");
    EXPECT_TRUE(wait_for_nerio_exit(table));
    EXPECT_TRUE(ended(second));
    EXPECT_FALSE(ended(other_case)) << "only this installation's Nerio.exe";
    EXPECT_TRUE(wait_for_nerio_exit(table)) << "nothing left: no wait";
}

// A Nerio.exe that cannot be ended (one the system will not let us terminate): the wait ends after
// the bound, and says so.
class FakeHeld final : public HeldProcess {
  public:
    FakeHeld(std::filesystem::path image, int& terminations)
        : image_(std::move(image)), terminations_(terminations) {}
    std::optional<std::filesystem::path> image_path() override { return image_; }
    bool terminate() override {
        ++terminations_;
        return false;
    }
    bool wait_for_exit(std::chrono::milliseconds bound) override {
        std::this_thread::sleep_for(bound);
        return false;
    }

  private:
    std::filesystem::path image_;
    int& terminations_;
};

TEST(NerioExit, ANerioThatWillNotEndStopsTheExtractionAfterTheBound) {
    class Stubborn final : public ProcessTable {
      public:
        std::vector<long long> list() override { return {7}; }
        std::optional<std::string> name(long long) override { return "Nerio.exe"; }
        bool kill(long long) override { return false; }
        std::unique_ptr<HeldProcess> open(long long, std::string&) override {
            return std::make_unique<FakeHeld>(installed_nerio_path(), terminations);
        }
        int terminations = 0;
    } stubborn;
    testing::TempDir app;
    set_app_path(app.path());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_nerio_exit(stubborn, 600ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_GE(stubborn.terminations, 1) << "ended before it is waited for";
}

// A Nerio.exe that something starts again each time it ends (a launcher): the wait keeps one
// deadline for all its rounds and gives up at the bound.
TEST(NerioExit, ANerioThatIsStartedAgainStopsTheWaitAtTheBound) {
    class Obedient final : public HeldProcess {
      public:
        std::optional<std::filesystem::path> image_path() override {
            return installed_nerio_path();
        }
        bool terminate() override { return ended = true; }
        bool wait_for_exit(std::chrono::milliseconds) override {
            if (!ended) return false;
            std::this_thread::sleep_for(1ms);
            return true;
        }
        bool ended = false;
    };
    class Restarted final : public ProcessTable {
      public:
        // A fresh instance after each end, for far longer than the bound (then none).
        std::vector<long long> list() override {
            return ++rounds < 3000 ? std::vector<long long>{rounds} : std::vector<long long>{};
        }
        std::optional<std::string> name(long long) override { return "Nerio.exe"; }
        bool kill(long long) override { return true; }
        std::unique_ptr<HeldProcess> open(long long, std::string&) override {
            return std::make_unique<Obedient>();
        }
        long long rounds = 0;
    } restarted;
    testing::TempDir app;
    set_app_path(app.path());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_nerio_exit(restarted, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_LT(restarted.rounds, 3000);
}

// Two rounds: a Nerio.exe that ends just before the deadline, then one started again that never
// ends. The second gets what is left of the one bound, not a bound of its own: the update is never
// held past the bound.
TEST(NerioExit, OneBoundForAllProcessesNotOneEach) {
    using Clock = std::chrono::steady_clock;
    constexpr auto bound = 1000ms;
    const auto t0 = Clock::now();
    class Late final : public HeldProcess {
      public:
        Late(Clock::time_point ends, bool& ended) : ends_(ends), ended_(ended) {}
        std::optional<std::filesystem::path> image_path() override {
            return installed_nerio_path();
        }
        bool terminate() override { return true; }
        bool wait_for_exit(std::chrono::milliseconds bound) override {
            if (Clock::now() + bound < ends_) {
                std::this_thread::sleep_for(bound);
                return false;
            }
            std::this_thread::sleep_until(ends_);
            return ended_ = true;
        }

      private:
        Clock::time_point ends_;
        bool& ended_;
    };
    class Endless final : public HeldProcess {
      public:
        explicit Endless(std::chrono::milliseconds& given) : given_(given) {}
        std::optional<std::filesystem::path> image_path() override {
            return installed_nerio_path();
        }
        bool terminate() override { return false; }
        bool wait_for_exit(std::chrono::milliseconds bound) override {
            given_ = std::max(given_, bound);
            std::this_thread::sleep_for(bound);
            return false;
        }

      private:
        std::chrono::milliseconds& given_;
    };
    // The first instance until it has ended, then its successor.
    class TwoRounds final : public ProcessTable {
      public:
        explicit TwoRounds(Clock::time_point late_end) : late_end_(late_end) {}
        std::vector<long long> list() override { return {late_ended ? 2 : 1}; }
        std::optional<std::string> name(long long) override { return "Nerio.exe"; }
        bool kill(long long) override { return true; }
        std::unique_ptr<HeldProcess> open(long long pid, std::string&) override {
            if (pid == 1) return std::make_unique<Late>(late_end_, late_ended);
            return std::make_unique<Endless>(given);
        }
        std::chrono::milliseconds given{0};
        bool late_ended = false;

      private:
        Clock::time_point late_end_;
    } table(t0 + bound - 100ms);
    testing::TempDir app;
    set_app_path(app.path());
    EXPECT_FALSE(wait_for_nerio_exit(table, bound));
    EXPECT_LT(Clock::now() - t0, bound + 500ms);
    EXPECT_LE(table.given, 150ms) << "what is left of the bound, not the whole of it";
}

// A Nerio.exe that cannot be opened (another session's, an elevated one) holds no file we know
// of: it is logged and neither ended nor waited for.
TEST(NerioExit, ANerioThatCannotBeOpenedIsLoggedAndNotWaitedFor) {
    FakeTable table;
    table.entries = {{31, "Nerio.exe"}};
    testing::TempDir app;
    set_app_path(app.path());
    testing::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(close_nerio(table));
    EXPECT_TRUE(wait_for_nerio_exit(table));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(table.killed.empty());
    ASSERT_EQ(log.messages("info").size(), 2u);
    EXPECT_NE(log.messages("info")[0].find("31"), std::string::npos);
    EXPECT_NE(log.messages("info")[0].find("access denied"), std::string::npos);
}

TEST_F(Processes, TouchByIdAndLongNames) {
    const std::string long_name = "Nerio-Helper-Process.exe";  // longer than the kernel's 15 bytes
    const pid_t pid = start(long_name);
    EXPECT_EQ(make_system_process_table()->name(pid), long_name);
    EXPECT_TRUE(Sablewing::look(table, "helper-process"));
    Sablewing::touch(table, long_name);
    EXPECT_TRUE(ended(pid));

    // By id: the system's own table (an id names exactly one process, ours).
    const pid_t other = start("Nerio.exe");
    const pid_t bystander = start("Nerio.exe");
    Sablewing::touch(static_cast<long long>(other));
    EXPECT_TRUE(ended(other));
    Sablewing::touch(static_cast<long long>(4194304 + 12345));  // beyond any pid: nothing happens
    EXPECT_FALSE(make_system_process_table()->kill(4194304 + 12345));
    EXPECT_FALSE(ended(bystander)) << "touching an unknown id kills nothing else";
}

TEST(SablewingIds, NeverSignalsAProcessGroup) {
    // Id 0 would address the caller's whole group: run it in a child that is alone in its group.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        Sablewing::touch(0LL);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(SablewingLife, StartsAndNeverWaits) {
    testing::TempDir dir;
    const auto marker = dir / "ran";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Sablewing::life("sleep 1; echo done > '" + marker.string() + "'", true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(Sablewing::life("exit 3", true)) << "only the start counts";
    EXPECT_TRUE(Sablewing::life("true"));
    EXPECT_FALSE(Sablewing::life("/no/such/program"));
    EXPECT_FALSE(Sablewing::life("true --with-args-is-one-name"));
    for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing::read_file(marker), "done\n");
}

// The extraction launch from an application folder whose name holds spaces and shell syntax.
class Extraction : public ::testing::Test {
  protected:
    void SetUp() override {
        app = root / "Nerio app $(touch pwned) 'x'";
        std::filesystem::create_directories(app / "tools");
        set_app_path(app);
    }
    void wait_for(const std::filesystem::path& path) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(20ms);
    }
    testing::TempDir root;
    std::filesystem::path app;
};

TEST_F(Extraction, CommandTextsInBothForms) {
    const std::string a = app.string();
    EXPECT_EQ(extraction_command_text(ToolForm::full_path),
              "\"" + a + "/tools/7z.exe\" x \"" + a + "/temp/NerioUpdate.zip\" -y");
    EXPECT_EQ(extraction_command_text(ToolForm::without_extension),
              "\"" + a + "/tools/7z\" x \"" + a + "/temp/NerioUpdate.zip\" -y");
    EXPECT_EQ(extraction_launch_line(ToolForm::full_path),
              "cmd.exe /c start \"\" " + extraction_command_text(ToolForm::full_path));
    EXPECT_FALSE(extraction_tool_exists());
}

TEST_F(Extraction, RealSevenZipExtractsAfterTheUpdaterHasGone) {
    // A real package made by 7-Zip from a staging folder.
    const auto staging = root / "staging";
    testing::write_file(staging / "Nerio.exe", "new executable");
    testing::write_file(staging / "资源/说明.txt", "新版本");
    std::filesystem::create_directories(app / "temp");
    const std::string make = "cd '" + staging.string() + "' && 7zz a -tzip -bso0 -bsp0 '" +
                             (root / "pkg.zip").string() + "' . >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::filesystem::rename(root / "pkg.zip", app / "temp/NerioUpdate.zip");
    std::filesystem::create_symlink("/usr/bin/7zz", app / "tools/7z.exe");
    ASSERT_TRUE(extraction_tool_exists());

    // The launch is made by a short-lived process, as the updater ends right after it.
    const testing::ScopedCwd cwd(app);
    const pid_t updater = ::fork();
    if (updater == 0) ::_exit(launch_extraction(ToolForm::full_path) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(updater, &status, 0), updater);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // 7-Zip writes its closing words to the log when it is done with every file.
    for (int i = 0; i < 1500; ++i) {
        if (std::filesystem::exists(app / "temp/extract.log") &&
            testing::read_file(app / "temp/extract.log").find("Everything is Ok") !=
                std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(testing::read_file(app / "temp/extract.log").find("Everything is Ok"),
              std::string::npos);
    EXPECT_EQ(testing::read_file(app / "Nerio.exe"), "new executable");
    EXPECT_EQ(testing::read_file(app / "资源/说明.txt"), "新版本");
    EXPECT_TRUE(std::filesystem::exists(app / "temp/extract.log"));
    EXPECT_FALSE(std::filesystem::exists(app / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
}

// The command line blocks SIGINT in every thread and ignores SIGPIPE; a started program must
// inherit neither (7-Zip would ignore Ctrl+C and kill -INT).
class BlockedSignals {
  public:
    BlockedSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
        saved_pipe_ = ::signal(SIGPIPE, SIG_IGN);
        saved_int_ = ::signal(SIGINT, SIG_IGN);
    }
    ~BlockedSignals() {
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        ::signal(SIGPIPE, saved_pipe_);
        ::signal(SIGINT, saved_int_);
    }

  private:
    sigset_t saved_mask_{};
    void (*saved_pipe_)(int) = nullptr;
    void (*saved_int_)(int) = nullptr;
};

// "SigBlk:\t<hex>" and "SigIgn:\t<hex>" of a /proc status text, as numbers.
std::uint64_t signal_field(const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}
constexpr std::uint64_t bit(int signal) { return 1ULL << (signal - 1); }

TEST_F(Extraction, TheToolRunsInASessionOfItsOwnWithExactArgumentsAndDefaultSignals) {
    // A stand-in tool that records its arguments, session and signal state. The shell reads its
    // own masks itself (builtins, no child): read by a child while the shell forks or waits, they
    // would show the signals the shell blocks for that moment, not those it was started with.
    const auto record = root / "record";
    testing::write_file(
        app / "tools/7z.exe",
        "#!/bin/sh\nsleep 0.3\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
        "ps -o sid= -p $$ | tr -d ' '; while read -r line; do case $line in "
        "SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\" ;; esac; done </proc/$$/status; } > '" +
            record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
            "'\n");
    std::filesystem::permissions(app / "tools/7z.exe", std::filesystem::perms::owner_all);
    {
        const BlockedSignals blocked;
        ASSERT_TRUE(launch_extraction(ToolForm::without_extension));
    }
    wait_for(record);
    const auto text = testing::read_file(record);
    const std::string expected_args = "x\n" + (app / "temp/NerioUpdate.zip").string() + "\n-y\n";
    EXPECT_EQ(text.substr(0, expected_args.size()), expected_args);
    const auto sid = std::stol(text.substr(expected_args.size()));
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    EXPECT_EQ(signal_field(text, "SigBlk") & (bit(SIGINT) | bit(SIGPIPE)), 0u) << text;
    EXPECT_EQ(signal_field(text, "SigIgn") & (bit(SIGINT) | bit(SIGPIPE)), 0u) << text;
}

TEST(SablewingLife, StartedProgramsTakeSigintAgain) {
    testing::TempDir dir;
    const auto record = dir / "status";
    {
        const BlockedSignals blocked;
        // The shell hands itself over to grep, which reads its own masks: the shell's own status,
        // read while it forks or waits, shows the signals it blocks for a moment itself.
        ASSERT_TRUE(Sablewing::life(
            "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + record.string() + "'", true));
    }
    std::string text;
    for (int i = 0; i < 500 && text.find("SigIgn") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        if (std::filesystem::exists(record)) text = testing::read_file(record);
    }
    EXPECT_EQ(signal_field(text, "SigBlk") & bit(SIGINT), 0u) << text;
    EXPECT_EQ(signal_field(text, "SigIgn") & (bit(SIGINT) | bit(SIGPIPE)), 0u) << text;
}

}  // namespace
}  // namespace nerio
