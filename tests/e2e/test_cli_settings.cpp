// The `settings` command of the real program: the table, and the dialogue on a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "const/constants.h"
#include "e2e_support.h"
#include "settings/settings.h"

namespace nerio::testing {
namespace {

const std::vector<std::string> kPrompts = {"请输入选项", "请输入新的 Mirror 酱 CDK", "请选择更新通道"};

class SettingsCommand : public ::testing::Test {
protected:
    void nerio_files() {
        install.write("version.json", "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"stable\",\r\n    \"Proxys\": []\r\n}");
        install.write("data/globals.json", "{\r\n    \"theme\": \"dark\"\r\n}");
    }
    RunResult dialogue(const std::vector<std::string>& answers) {
        auto r = run_in_terminal(install.program(), {"settings"}, install.dir(), answers, kPrompts);
        r.out = strip_ansi(r.out);
        return r;
    }
    std::string stored_cdk() {
        ScopedCwd cwd(install.dir());
        return get_mirrorchyan_cdk();
    }
    std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    Installation install;
};

TEST_F(SettingsCommand, ShowOnlyPrintsTheTableAndAsksNothing) {
    auto r = install.run({"settings", "--show-only"});
    EXPECT_EQ(r.status, 0);
    for (const std::string& text : std::vector<std::string>{"⚙️ Nerio 配置管理", "┃ 配置项        ┃ 当前值", "│ Mirror 酱 CDK │ 未设置",
                                   "│ 更新通道      │ stable (stable/beta)", "│ 代理列表      │ " + std::string(DEFAULT_PROXY)}) {
        expect_found(r.out, text);
    }
    // The direct download (the empty prefix) is an empty line under the default prefix.
    expect_found(r.out, std::string(DEFAULT_PROXY) + " │\n│               │");
    EXPECT_EQ(r.out.find("请输入选项"), std::string::npos);

    nerio_files();
    {
        ScopedCwd cwd(install.dir());
        ASSERT_TRUE(set_mirrorchyan_cdk("VISIBLE-NEVER-42"));
    }
    r = install.run({"settings", "-s"});
    expect_found(r.out, "│ Mirror 酱 CDK │ ***已设置***");
    expect_found(r.out, "│ 代理列表      │ 无");
    EXPECT_EQ(r.out.find("VISIBLE-NEVER-42"), std::string::npos);
}

TEST_F(SettingsCommand, EnterAloneSavesAndLeaves) {
    nerio_files();
    const auto r = dialogue({"\r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "请选择操作（输入编号）:\n1. 修改 Mirror 酱 CDK\n2. 切换更新通道\n3. 保存配置并退出\n请输入选项 (3): ");
    expect_found(r.out, "✅ 配置已保存，退出管理");
}

TEST_F(SettingsCommand, InvalidAnswersAskAgainHoweverOften) {
    nerio_files();
    const auto r = dialogue({"4\r", "a\r", "1 2\r", "   \r", " 3 \r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "请输入可用选项之一"), 4u) << r.out;
    EXPECT_EQ(count(r.out, "请输入选项 (3): "), 5u);
    expect_found(r.out, "✅ 配置已保存，退出管理");
}

TEST_F(SettingsCommand, HiddenCdkEntryTrimmedStoredAndCleared) {
    nerio_files();
    auto r = dialogue({"1\r", "  SECRET-CDK-777  \r", "3\r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "请输入新的 Mirror 酱 CDK（为空则清空）: ");
    expect_found(r.out, "✅ CDK 已更新: ***已设置***");
    EXPECT_EQ(r.out.find("SECRET-CDK-777"), std::string::npos) << "typed characters are not echoed";
    EXPECT_EQ(stored_cdk(), "SECRET-CDK-777");
    EXPECT_EQ(install.read("data/globals.json").find("SECRET"), std::string::npos);

    r = dialogue({" 1\r", "\r", "\r"});
    expect_found(r.out, "✅ CDK 已更新: 未设置");
    EXPECT_EQ(stored_cdk(), "");
    EXPECT_NE(install.read("data/globals.json").find("\"mirrorchyanCDK\": \"\""), std::string::npos);
}

TEST_F(SettingsCommand, ChannelChoicesAreExactAndStoredAtOnce) {
    nerio_files();
    auto r = dialogue({"2\r", "BETA\r", "beta\r", "3\r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "请选择更新通道 [stable/beta] (stable): ");
    EXPECT_EQ(count(r.out, "请输入可用选项之一"), 1u);
    expect_found(r.out, "✅ 更新通道已切换为: beta");
    EXPECT_EQ(install.read("version.json"),
              "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"beta\",\r\n    \"Proxys\": []\r\n}");

    // Enter alone keeps the stored channel, whatever it is, and still writes and confirms it.
    install.write("version.json", R"({"channel": "nightly"})");
    r = dialogue({"2\r", "\r", "3\r"});
    expect_found(r.out, "请选择更新通道 [stable/beta] (nightly): ");
    expect_found(r.out, "✅ 更新通道已切换为: nightly");
    EXPECT_EQ(install.read("version.json"), "{\r\n    \"channel\": \"nightly\"\r\n}");
}

TEST_F(SettingsCommand, EndOfInputAtAnyPromptEndsQuietly) {
    nerio_files();
    const auto before = install.read("version.json");
    for (const std::vector<std::string>& answers : {std::vector<std::string>{"\x04"}, {"1\r", "\x04"}, {"2\r", "\x04"}}) {
        const auto r = dialogue(answers);
        EXPECT_EQ(r.status, 0) << answers.size();
        EXPECT_EQ(r.out.find("✅"), std::string::npos) << r.out;
        // The question keeps its line: the shell's prompt comes on the next one.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n') << r.out;
        EXPECT_EQ(r.out.substr(r.out.rfind(": ")), ": \n") << r.out;
    }
    EXPECT_EQ(install.read("version.json"), before);
    EXPECT_EQ(stored_cdk(), "");
    // A closed input (not a terminal) ends the same way.
    const auto piped = install.run({"settings"}, "");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.substr(piped.out.rfind("请输入选项")), "请输入选项 (3): \n");
}

TEST_F(SettingsCommand, CtrlCAtAPromptEndsQuietlyWithStatusZero) {
    nerio_files();
    for (const std::vector<std::string>& answers : {std::vector<std::string>{"\x03"}, {"1\r", "\x03"}}) {
        const auto r = dialogue(answers);
        EXPECT_EQ(r.status, 0);
        // Nothing more is printed after the question but the end of its line (and the
        // terminal's own echo of ^C where echo is on).
        const auto rest = r.out.substr(r.out.rfind(": ") + 2);
        EXPECT_TRUE(rest == "\n" || rest == "^C\n") << r.out;
    }
    EXPECT_EQ(stored_cdk(), "");
}

TEST_F(SettingsCommand, WithoutNerioFilesChangesLiveInMemory) {
    const auto r = dialogue({"2\r", "beta\r", "1\r", "abc\r", "3\r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "✅ 更新通道已切换为: beta");
    expect_found(r.out, "✅ CDK 已更新: ***已设置***");
    EXPECT_FALSE(std::filesystem::exists(install / "version.json"));
    EXPECT_FALSE(std::filesystem::exists(install / "data"));
    // Said once, before the first question, naming the files that are missing.
    EXPECT_EQ(count(r.out,
                    "⚠️  本次修改的设置不会保存: 工作目录中没有 Nerio 的 "
                    "data/globals.json、version.json"),
              1u)
        << r.out;
    EXPECT_LT(r.out.find("本次修改的设置不会保存"), r.out.find("请输入选项"));
}

// With Nerio's files in the working folder nothing is said; with one of them only, what that
// one would have kept.
TEST_F(SettingsCommand, TheWarningNamesOnlyWhatWillNotBeSaved) {
    nerio_files();
    auto r = dialogue({"3\r"});
    EXPECT_EQ(r.out.find("不会保存"), std::string::npos) << r.out;
    std::filesystem::remove(install / "data/globals.json");
    r = dialogue({"3\r"});
    EXPECT_EQ(count(r.out,
                    "⚠️  本次修改的CDK不会保存: 工作目录中没有 Nerio 的 "
                    "data/globals.json，"),
              1u)
        << r.out;
    // Only the table, nothing to change: nothing to warn about.
    const auto shown = install.run({"settings", "--show-only"});
    EXPECT_EQ(shown.out.find("不会保存"), std::string::npos) << shown.out;
}

TEST_F(SettingsCommand, ACdkThatCannotBeProtectedIsToldAndTheStoredOneKept) {
    nerio_files();
    {
        ScopedCwd cwd(install.dir());
        ASSERT_TRUE(set_mirrorchyan_cdk("OLD-CDK-1"));
    }
    const auto before = install.read("data/globals.json");
    const DamagedKey damaged;
    const auto r = dialogue({"1\r", "NEW-CDK-2\r", "3\r"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "❌ CDK 保存失败: 加密密钥已损坏或无法读取: ");
    EXPECT_EQ(r.out.find("✅ CDK 已更新"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NEW-CDK-2"), std::string::npos);
    EXPECT_EQ(install.read("data/globals.json"), before) << "the stored CDK is never erased";
}

// A reader that goes away (`settings --show-only | head -1`): the program ends quietly with
// status 0 instead of being killed by SIGPIPE.
TEST_F(SettingsCommand, AClosedPipeEndsQuietly) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody will read: every write fails
    const auto program = install.program().string();
    const auto dir = install.dir().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execl(program.c_str(), program.c_str(), "settings", "--show-only", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace nerio::testing
