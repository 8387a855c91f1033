// nerio-updater.exe end to end under Wine, against the local release service (named localhost): the
// update with a running stand-in Nerio.exe and a stand-in 7z.exe, the check with repair in a folder
// with CJK names and blanks, the settings table and dialogue, and the full-screen UI in tmux.
// scripts/test-windows.sh builds the programs and names them:
//   NERIO_WINDOWS_PROGRAM  nerio-updater-local.exe     NERIO_WINDOWS_FAKE7Z  fake7z.exe
//   NERIO_WINDOWS_SLEEPER  sleeper.exe                 NERIO_WINE            Wine's 64-bit loader
//   NERIO_WINDOWS_HOLDER   holder.exe
// and exports WINEPREFIX for a prefix already made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "tmux_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The path as the Windows program sees it: on drive Z:, with backslashes.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (auto& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// Starts a program detached from the test's pipes (Wine's server, started by the first program
// of a prefix, would hold them open): its Linux process id.
pid_t spawn_quietly(const std::vector<std::string>& args, const fs::path& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

class WindowsProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing setup is a failure, never a quiet pass.
        for (const char* name : {"NERIO_WINDOWS_PROGRAM", "NERIO_WINE", "NERIO_WINDOWS_FAKE7Z",
                                 "NERIO_WINDOWS_SLEEPER", "NERIO_WINDOWS_HOLDER"}) {
            ASSERT_FALSE(env(name).empty())
                << name << " is not set: run by scripts/test-windows.sh";
        }
        // An installation in a folder whose name has CJK characters, blanks, and what a command
        // interpreter would read: %OS% expanded, & and ^ as syntax.
        dir = temp.path() / "Nerio %OS% 100% & ^ 安装 目录";
        fs::create_directories(dir / "tools");
        fs::copy_file(env("NERIO_WINDOWS_PROGRAM"), dir / "nerio-updater.exe");
        fs::copy_file(env("NERIO_WINDOWS_FAKE7Z"), dir / "tools" / "7z.exe");
        origin = "https://localhost:" + std::to_string(local->port());
        write_file(dir / "version.json",
                   "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"stable\",\r\n    "
                   "\"Proxys\": [\r\n        \"" +
                       origin + "/proxy/p/\"\r\n    ]\r\n}");
        write_file(dir / "data/globals.json", "{}");
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  int timeout = 120) {
        std::vector<std::string> all = {(dir / "nerio-updater.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(env("NERIO_WINE"), all, dir, input, timeout);
    }

    std::string read(const fs::path& rel) { return read_file(dir / rel); }

    // The update said why the difference could not be prepared (`reason`: words of it, looked for
    // one by one after the label, since a long line wraps at a blank), took the package route
    // after that, and moved nothing.
    void expect_refused_before_any_move(const RunResult& r,
                                        const std::vector<std::string>& reason) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string flat = r.out;
        std::erase(flat, '\n');
        const auto label =
            flat.find("⚠️  增量更新不可用，改为下载完整更新包:");
        ASSERT_NE(label, std::string::npos) << r.out;
        for (const auto& words : reason)
            EXPECT_NE(flat.find(words, label), std::string::npos) << words << "\n" << r.out;
        EXPECT_LT(label, flat.find("📥 开始下载更新包")) << r.out;
        EXPECT_EQ(r.out.find("增量更新完成"), std::string::npos) << r.out;
        EXPECT_EQ(read("资源 文件/说明 1.txt"), "old text") << "nothing moved";
        EXPECT_FALSE(fs::exists(dir / "temp/NerioUpdate.journal.json"));
        EXPECT_FALSE(fs::exists(dir / "temp/NerioUpdate.files"));
        EXPECT_NE(read("version.json").find("\"version\": \"4.0.0\""), std::string::npos);
    }

    TempDir temp;
    fs::path dir;
    std::string origin;
    LocalService local;  // the build's own: the local program reads its port file
};

// A stand-in Nerio.exe (sleeper.exe) started from `folder`: its Linux process id once the stand-in
// itself tells that it runs.
pid_t start_nerio(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(env("NERIO_WINDOWS_SLEEPER"), folder / "Nerio.exe",
                  fs::copy_options::overwrite_existing);
    const pid_t pid = spawn_quietly({env("NERIO_WINE"), (folder / "Nerio.exe").string()}, folder);
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "Nerio.exe.running"); }, 60s))
        << "the stand-in runs";
    return pid;
}

bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

TEST_F(WindowsProgram,
       UpdateClosesThisNerioOnlyStartsSevenZipDirectlyAndSetsTheRunningUpdaterAside) {
    const std::string package = "PK stand-in package of 4.1.0";
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    local.put("mirrorchyan.json",
              R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                  sha256_hex(package) + R"(", "release_note": "- 更快"}}})");
    const std::string program = read("nerio-updater.exe");
    // This installation's Nerio.exe, and another installation's.
    const pid_t nerio = start_nerio(dir);
    const pid_t foreign = start_nerio(temp.path() / "其他 安装");

    const auto r = run({"update"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"最新版本: v4.1.0", "✅ 下载完成！", "✅ 哈希校验通过",
                             "✅ 已关闭 Nerio.exe", "✅ 已启动解压程序"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(eventually([&] { return ended(nerio); }, 10s))
        << "this installation's Nerio.exe was ended";
    EXPECT_FALSE(ended(foreign)) << "another installation's Nerio.exe runs on";
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
    EXPECT_EQ(read("temp/NerioUpdate.zip"), package);
    // 7-Zip (the stand-in) started directly, in the application folder, with exactly these
    // arguments: the folder's %OS%, & and ^ reach it unchanged.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tools" / "args.txt"); })) << r.out;
    EXPECT_EQ(read("tools/args.txt"), "x\n" + windows_path(dir / "temp" / "NerioUpdate.zip") +
                                          "\n-y\ncwd=" + windows_path(dir) + "\nwrote=yes\n");
    // The running updater went aside; 7-Zip wrote over the copy in its place.
    EXPECT_EQ(read("nerio-updater.exe.old"), program);
    EXPECT_EQ(read("nerio-updater.exe"), "written by 7-Zip");
    // The next start (the real program again) removes the leftover.
    fs::copy_file(env("NERIO_WINDOWS_PROGRAM"), dir / "nerio-updater.exe",
                  fs::copy_options::overwrite_existing);
    const auto again = run({"settings", "--show-only"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "nerio-updater.exe.old"); }, 5s));
}

// Release 4.1.0 by difference: a new updater and a text file change, beside a library of bytes
// that do not compress and do not change, large enough that fetching the updater alone stays
// within half the package. The new updater's bytes.
std::string publish_new_updater(LocalService& local, const fs::path& dir,
                                const std::string& extra_file = {}) {
    const std::string program = read_file(dir / "nerio-updater.exe");
    const std::string updater = program + std::string(64, '\0') + "next";
    std::string library(2 * program.size() + (4u << 20), '\0');
    std::uint32_t seed = 11;
    for (auto& c : library) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    write_file(dir / "lib" / "same.bin", library);
    std::vector<std::pair<std::string, std::string>> entries{{"nerio-updater.exe", updater},
                                                             {"资源 文件/说明 1.txt", "new text"},
                                                             {"lib/same.bin", library}};
    Json listed{{"nerio-updater.exe", sha256_hex(updater)},
                {"资源 文件/说明 1.txt", sha256_hex("new text")}};
    // A new file of the release beside those, when asked for.
    if (!extra_file.empty()) {
        entries.emplace_back(extra_file, "extra");
        listed[extra_file] = sha256_hex("extra");
        local.put("mirror/" + extra_file, "extra");
    }
    const std::string package = make_zip(entries);
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    local.put("mirrorchyan.json",
              R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                  sha256_hex(package) + R"(", "filesize": )" + std::to_string(package.size()) +
                  R"(, "release_note": "- 更快"}}})");
    local.put("resources/api.json", R"({"sha256": ")" + sha256_hex(package) + "\"}");
    local.put("resources/hash.json", listed.dump());
    local.put("mirror/nerio-updater.exe", updater);
    local.put("mirror/资源 文件/说明 1.txt", "new text");
    write_file(dir / "资源 文件" / "说明 1.txt", "old text");  // replaced, not only added
    return updater;
}

// An update by difference whose files include the running updater: it goes aside (a running
// program cannot be written over on Windows) and the new one takes its name; this installation's
// Nerio.exe is closed first, and the installation then says 4.1.0. The same when the updater is
// started through a linked folder while Nerio runs from the real one: both are known by their
// files' identity, not by the spelling of their paths.
TEST_F(WindowsProgram, AnUpdateByDifferenceReplacesTheRunningUpdater) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a linked folder" : "in the folder itself");
        if (through_link) {  // a fresh installation
            fs::remove_all(dir);
            SetUp();
        }
        const std::string program = read("nerio-updater.exe");
        const std::string updater = publish_new_updater(local, dir);
        const pid_t nerio = start_nerio(dir);
        fs::path started_in = dir;
        if (through_link) {
            started_in = temp.path() / "链接 link";
            fs::remove(started_in);
            fs::create_directory_symlink(dir, started_in);
            // version.json a link inside the installation (Wine shows it as a plain file): its
            // target is rewritten, the link stays.
            fs::rename(dir / "version.json", dir / "data" / "version.json.real");
            fs::create_symlink("data/version.json.real", dir / "version.json");
        }
        const auto r =
            run_program(env("NERIO_WINE"), {(started_in / "nerio-updater.exe").string(), "update"},
                        started_in, "", 120);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char* line : {"📦 增量更新: 2 个文件", "✅ 已关闭 Nerio.exe", "✅ 增量更新完成"}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_TRUE(eventually([&] { return ended(nerio); }, 10s))
            << "this installation's Nerio.exe was ended";
        EXPECT_TRUE(read("nerio-updater.exe") == updater) << r.out;
        EXPECT_TRUE(read("nerio-updater.exe.old") == program) << "the running updater went aside";
        EXPECT_EQ(read("资源 文件/说明 1.txt"), "new text");
        EXPECT_NE(read("version.json").find("\"version\": \"4.1.0\""), std::string::npos)
            << read("version.json");
        EXPECT_EQ(fs::is_symlink(dir / "version.json"), through_link) << "a link stays a link";
        EXPECT_FALSE(fs::exists(dir / "temp/NerioUpdate.files"));
        EXPECT_FALSE(fs::exists(dir / "temp/NerioUpdate.zip")) << "no package was fetched";
        // The new updater runs, and its first start removes the old one.
        const auto again = run({"settings", "--show-only"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "nerio-updater.exe.old"); }, 5s));
    }
}

// A file of the release held open by another program (a scanner: reading, sharing nothing but
// reading) through the whole bound: the preparation finds it before anything moves, and the
// package route follows.
TEST_F(WindowsProgram, AFileAnotherProgramHoldsIsFoundBeforeAnythingMoves) {
    const std::string program = read("nerio-updater.exe");
    publish_new_updater(local, dir);
    const auto held = dir / "资源 文件" / "说明 1.txt";
    const auto marker = temp.path() / "held";
    write_file(temp.path() / "hold.txt", windows_path(held) + "\n" + windows_path(marker) + "\n");
    const pid_t holder = spawn_quietly(
        {env("NERIO_WINE"), env("NERIO_WINDOWS_HOLDER"), windows_path(temp.path() / "hold.txt")},
        temp.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << "the holder holds it";
    const auto r = run({"update"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    expect_refused_before_any_move(r, {"1.txt:", "被其他程序占用，无法替换"});
}

// A listed path of MAX_PATH characters or more (LongPathsEnabled is off by default): the
// preparation refuses it before anything moves, and the package route follows.
TEST_F(WindowsProgram, ALongPathIsRefusedBeforeAnythingMoves) {
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(60, static_cast<char>('a' + i)) + "/";
    long_name += "deep.txt";
    publish_new_updater(local, dir, long_name);
    expect_refused_before_any_move(run({"update"}), {"路径过长"});
}

// The repair replaces the running updater itself when the manifest lists it (its new file: the
// program with bytes appended, which still runs); a link inside the installation is not followed
// outside, and CON names the console, not a file.
TEST_F(WindowsProgram, CheckRepairsFilesInFoldersWithCjkNamesAndBlanks) {
    write_file(dir / "资源 文件" / "说明 1.txt", "damaged");
    write_file(dir / "好.txt", "good");
    const std::string updater = read("nerio-updater.exe") + std::string(64, '\0') + "repaired";
    TempDir outside;
    write_file(outside / "secret.txt", "outside");
    fs::create_directory_symlink(outside.path(), dir / "linked");
    local.put("resources/hash.json", Json{{"资源 文件/说明 1.txt", sha256_hex("new text")},
                                          {"好.txt", sha256_hex("good")},
                                          {"nerio-updater.exe", sha256_hex(updater)},
                                          {"linked/secret.txt", sha256_hex("outside")},
                                          {"CON", sha256_hex("")}}
                                         .dump());
    local.put("mirror/资源 文件/说明 1.txt", "new text");
    local.put("mirror/nerio-updater.exe", updater);
    const auto r = run({"check", "--repair"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read("资源 文件/说明 1.txt"), "new text") << r.out;
    EXPECT_EQ(read("好.txt"), "good");
    EXPECT_EQ(read("nerio-updater.exe"), updater) << r.out;
    EXPECT_NE(r.out.find("✅ 修复成功: nerio-updater.exe"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("路径超出应用目录"), std::string::npos) << "the link is not followed:\n"
                                                                 << r.out;
    EXPECT_NE(r.out.find("设备名"), std::string::npos) << "CON is refused:\n" << r.out;
    EXPECT_EQ(read_file(outside / "secret.txt"), "outside");
    const auto second = run({"check"});
    EXPECT_EQ(second.status, 0) << second.out;
    for (const char* text : {"哈希不匹配", "文件缺失"})
        EXPECT_EQ(second.out.find(text), std::string::npos) << second.out;
}

TEST_F(WindowsProgram, SettingsTableAndTheDialogueWithHiddenEntry) {
    auto r = run({"settings", "--show-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"┃ 配置项        ┃ 当前值", "│ Mirror 酱 CDK │ 未设置",
                             "│ 更新通道      │ stable (stable/beta)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // The dialogue on a terminal: option 1, a CDK typed without echo, then save.
    const std::vector<std::string> prompts = {"请输入选项", "请输入新的 Mirror 酱 CDK",
                                              "请输入选项"};
    auto d = run_in_terminal(env("NERIO_WINE"), {(dir / "nerio-updater.exe").string(), "settings"},
                             dir, {"1\r", "WIN-CDK-777\r", "3\r"}, prompts, 120);
    const auto shown = strip_ansi(d.out);
    EXPECT_EQ(d.status, 0) << shown;
    EXPECT_EQ(shown.find("WIN-CDK-777"), std::string::npos) << "the entry is not echoed:\n"
                                                            << shown;
    EXPECT_NE(shown.find("配置已保存"), std::string::npos) << shown;
    EXPECT_EQ(read("data/globals.json").find("WIN-CDK-777"), std::string::npos)
        << "stored encrypted";
    r = run({"settings", "--show-only"});
    EXPECT_NE(r.out.find("***已设置***"), std::string::npos) << r.out;
}

TEST_F(WindowsProgram, TheFullScreenUiShowsBothVersionsAndAnswersItsKeys) {
    local.put(
        "mirrorchyan.json",
        R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": "00", "release_note": "- 说明"}}})");
    // Under Wine only texts are checked, not the layout: Wine's console gives every character one
    // cell (CJK ones take two on a terminal), so its rows come out longer than it thinks and it
    // scrolls. What the program wrote is read from the terminal's stream instead of its screen,
    // from where the last key was sent. Wine's console passes neither a lone Esc nor Ctrl+C from a
    // Unix terminal on as keys: each screen is opened in a run of its own.
    struct Run {
        explicit Run(const fs::path& folder)
            : tui(env("NERIO_WINE"), {(folder / "nerio-updater.exe").string()}, folder, 100, 32,
                  false) {}
        bool shows(const std::string& text, std::chrono::seconds bound) {
            return eventually(
                [&] {
                    return strip_ansi(tui.raw_output().substr(from)).find(text) !=
                           std::string::npos;
                },
                bound);
        }
        void key(const std::string& name) {
            from = tui.raw_output().size();
            tui.send({name});
        }
        TmuxSession tui;
        std::size_t from = 0;
    };
    {
        Run home(dir);
        ASSERT_TRUE(home.shows("已安装的版本: 4.0.0", 60s)) << home.tui.screen();
        EXPECT_TRUE(home.shows("最新的版本: v4.1.0", 30s)) << home.tui.screen();
        home.key("q");
        EXPECT_EQ(home.tui.wait_for_exit(30s), 0) << home.tui.screen();
    }
    for (const auto& [key, text] :
         std::vector<std::pair<std::string, std::string>>{{"s", "设置选项"}, {"i", "开始检查"}}) {
        Run run(dir);
        ASSERT_TRUE(run.shows("最新的版本: v4.1.0", 60s)) << run.tui.screen();
        run.key(key);
        EXPECT_TRUE(run.shows(text, 15s)) << key << "\n" << run.tui.screen();
    }
}

}  // namespace
}  // namespace nerio::testing
