// nerio-updater.exe end to end under Wine, against the local release service (named localhost): the update with a running stand-in Nerio.exe and a stand-in 7z.exe, the
// check with repair in a folder with CJK names and blanks, the settings table and dialogue, and
// the full-screen UI in tmux. scripts/test-windows.sh builds the programs and names them:
//   NERIO_WINDOWS_PROGRAM  nerio-updater-local.exe     NERIO_WINDOWS_FAKE7Z  fake7z.exe
//   NERIO_WINDOWS_SLEEPER  sleeper.exe                 NERIO_WINE            Wine's 64-bit loader
// and exports WINEPREFIX for a prefix already made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "tmux_support.h"
#include "util/json_text.h"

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
        if (env("NERIO_WINDOWS_PROGRAM").empty() || env("NERIO_WINE").empty()) {
            GTEST_SKIP() << "run by scripts/test-windows.sh";
        }
        // An installation in a folder whose name has CJK characters and blanks.
        dir = temp.path() / "Nerio 安装 目录";
        fs::create_directories(dir / "tools");
        fs::copy_file(env("NERIO_WINDOWS_PROGRAM"), dir / "nerio-updater.exe");
        fs::copy_file(env("NERIO_WINDOWS_FAKE7Z"), dir / "tools" / "7z.exe");
        origin = "https://localhost:" + std::to_string(local->port());
        write_file(dir / "version.json", "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"stable\",\r\n    \"Proxys\": [\r\n        \"" +
                                             origin + "/proxy/p/\"\r\n    ]\r\n}");
        write_file(dir / "data/globals.json", "{}");
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "", int timeout = 120) {
        std::vector<std::string> all = {(dir / "nerio-updater.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(env("NERIO_WINE"), all, dir, input, timeout);
    }

    std::string read(const fs::path& rel) { return read_file(dir / rel); }

    TempDir temp;
    fs::path dir;
    std::string origin;
    LocalService local;  // the build's own: the local program reads its port file
};

TEST_F(WindowsProgram, UpdateClosesNerioStartsSevenZipAndSetsTheRunningUpdaterAside) {
    const std::string package = "PK stand-in package of 4.1.0";
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" + sha256_hex(package) +
                                      R"(", "release_note": "- 更快"}}})");
    // A running Nerio.exe (the stand-in sleeps for a minute).
    fs::copy_file(env("NERIO_WINDOWS_SLEEPER"), dir / "Nerio.exe");
    const pid_t nerio = spawn_quietly({env("NERIO_WINE"), (dir / "Nerio.exe").string()}, dir);
    const auto nerio_ended = [&] { return ::waitpid(nerio, nullptr, WNOHANG) == nerio; };
    std::this_thread::sleep_for(3s);  // Wine starts it
    ASSERT_FALSE(nerio_ended()) << "the stand-in Nerio.exe runs";

    const auto r = run({"update"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"最新版本: v4.1.0", "✅ 下载完成！", "✅ 哈希校验通过", "✅ 已关闭 Nerio.exe", "✅ 已启动解压程序"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(eventually(nerio_ended, 10s)) << "Nerio.exe was ended";
    EXPECT_EQ(read("temp/NerioUpdate.zip"), package);
    // 7-Zip (the stand-in) started through cmd.exe with exactly these arguments.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tools" / "args.txt"); })) << r.out;
    EXPECT_EQ(read("tools/args.txt"), "x\n" + windows_path(dir / "temp" / "NerioUpdate.zip") + "\n-y\n");
    // The running updater went aside; its name holds a copy the extraction could write over.
    ASSERT_TRUE(fs::exists(dir / "nerio-updater.exe.old"));
    ASSERT_TRUE(fs::exists(dir / "nerio-updater.exe"));
    EXPECT_EQ(fs::file_size(dir / "nerio-updater.exe"), fs::file_size(dir / "nerio-updater.exe.old"));
    std::ofstream(dir / "nerio-updater.exe", std::ios::binary | std::ios::app) << "";  // writable
    // The next start removes the leftover.
    const auto again = run({"settings", "--show-only"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "nerio-updater.exe.old"); }, 5s));
}

TEST_F(WindowsProgram, CheckRepairsFilesInFoldersWithCjkNamesAndBlanks) {
    write_file(dir / "资源 文件" / "说明 1.txt", "damaged");
    write_file(dir / "好.txt", "good");
    local.put("resources/hash.json",
              Json{{"资源 文件/说明 1.txt", sha256_hex("new text")}, {"好.txt", sha256_hex("good")}}.dump());
    local.put("mirror/资源 文件/说明 1.txt", "new text");
    const auto r = run({"check", "--repair"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read("资源 文件/说明 1.txt"), "new text") << r.out;
    EXPECT_EQ(read("好.txt"), "good");
    const auto second = run({"check"});
    EXPECT_EQ(second.status, 0) << second.out;
}

TEST_F(WindowsProgram, SettingsTableAndTheDialogueWithHiddenEntry) {
    auto r = run({"settings", "--show-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"┃ 配置项        ┃ 当前值", "│ Mirror 酱 CDK │ 未设置", "│ 更新通道      │ stable (stable/beta)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // The dialogue on a terminal: option 1, a CDK typed without echo, then save.
    const std::vector<std::string> prompts = {"请输入选项", "请输入新的 Mirror 酱 CDK", "请输入选项"};
    auto d = run_in_terminal(env("NERIO_WINE"), {(dir / "nerio-updater.exe").string(), "settings"}, dir,
                             {"1\r", "WIN-CDK-777\r", "3\r"}, prompts, 120);
    const auto shown = strip_ansi(d.out);
    EXPECT_EQ(d.status, 0) << shown;
    EXPECT_EQ(shown.find("WIN-CDK-777"), std::string::npos) << "the entry is not echoed:\n" << shown;
    EXPECT_NE(shown.find("配置已保存"), std::string::npos) << shown;
    EXPECT_EQ(read("data/globals.json").find("WIN-CDK-777"), std::string::npos) << "stored encrypted";
    r = run({"settings", "--show-only"});
    EXPECT_NE(r.out.find("***已设置***"), std::string::npos) << r.out;
}

TEST_F(WindowsProgram, TheFullScreenUiShowsBothVersionsAndAnswersItsKeys) {
    local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": "00", "release_note": "- 说明"}}})");
    // Under Wine only texts are checked, not the layout: Wine's console gives every character one
    // cell (CJK ones take two on a terminal), so its rows come out longer than it thinks and it
    // scrolls. What the program wrote is read from the terminal's stream instead of its screen,
    // from where the last key was sent. Wine's console passes neither a lone Esc nor Ctrl+C from a
    // Unix terminal on as keys: each screen is opened in a run of its own.
    struct Run {
        explicit Run(const fs::path& folder)
            : tui(env("NERIO_WINE"), {(folder / "nerio-updater.exe").string()}, folder, 100, 32, false) {}
        bool shows(const std::string& text, std::chrono::seconds bound) {
            return eventually([&] { return strip_ansi(tui.raw_output().substr(from)).find(text) != std::string::npos; }, bound);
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
    for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{{"s", "设置选项"}, {"i", "开始检查"}}) {
        Run run(dir);
        ASSERT_TRUE(run.shows("最新的版本: v4.1.0", 60s)) << run.tui.screen();
        run.key(key);
        EXPECT_TRUE(run.shows(text, 15s)) << key << "\n" << run.tui.screen();
    }
}

}  // namespace
}  // namespace nerio::testing
