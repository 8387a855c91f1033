// The terminal UI of the real program, in tmux, against the local release service.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"
#include "settings/settings.h"
#include "tmux_support.h"
#include "util/json_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

class Tui : public ::testing::Test {
protected:
    void SetUp() override {
        package = make_zip({{"Nerio.exe", "Nerio 4.1.0"}, {"资源/说明.txt", "新版本"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                                          sha256_hex(package) +
                                          R"(", "release_note": "# 发布说明\n\n- 更快的启动\n- 新的资源管理器"}}})");
        install.write("version.json", "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"stable\",\r\n    \"Proxys\": [\r\n        \"" +
                                          local.origin() + "/proxy/p/\"\r\n    ]\r\n}");
        install.write("data/globals.json", "{\r\n    \"theme\": \"dark\"\r\n}");
    }
    std::unique_ptr<TmuxSession> start() {
        auto session = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{}, install.dir());
        EXPECT_TRUE(session->wait_for("最新的版本: v4.1.0")) << session->screen();
        return session;
    }
    LocalService local{true};
    Installation install;
    std::string package;
};

TEST_F(Tui, HomeShowsVersionsNotesAndRingsForANewRelease) {
    auto tui = start();
    const auto screen = tui->screen();
    for (const char* text : {"Nerio Updater", "Nerio 更新器 4.0.0", "欢迎使用 Nerio 更新器！作者: ", "已安装的版本: 4.0.0",
                             "更新渠道: GitHub + 代理", "立即更新", "更新内容", "发布说明", "更快的启动", "日志",
                             "| INFO | 正在获取最新版本信息...", "| INFO | 获取成功", "s-设置", "i-文件完整性检查", "q-退出",
                             "r-刷新", "l-显示/隐藏日志"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    }
    EXPECT_NE(screen.find("当前目录: " + install.dir().string()), std::string::npos);
    EXPECT_TRUE(tui->wait_for("有新版本可用！"));
    EXPECT_NE(tui->raw_output().find('\a'), std::string::npos) << "the bell rang";
    // The toast goes by itself.
    EXPECT_TRUE(tui->wait_until_gone("有新版本可用！", 8s));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, LogToggleKeepsTheLinesWrittenMeanwhile) {
    auto tui = start();
    tui->send({"l"});
    EXPECT_TRUE(tui->wait_until_gone("获取成功"));
    tui->send({"r"});  // a refresh writes two more records while the panel is hidden
    std::this_thread::sleep_for(800ms);
    tui->send({"l"});
    ASSERT_TRUE(tui->wait_for("获取成功"));
    const auto screen = tui->screen();
    std::size_t fetched = 0;
    for (auto at = screen.find("| INFO | 获取成功"); at != std::string::npos; at = screen.find("| INFO | 获取成功", at + 1)) ++fetched;
    EXPECT_EQ(fetched, 2u) << screen;
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, PaletteListsItsEntriesAndSwitchesTheme) {
    auto tui = start();
    const auto dark = tui->screen(true);
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Change themes"));
    auto screen = tui->screen();
    for (const char* entry : {"Change themes", "Open settings", "Quit the application", "Show keys and help panel"}) {
        EXPECT_NE(screen.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(screen.find("Hide keys and help panel"), std::string::npos);
    tui->send({"Enter"});  // the first entry
    ASSERT_TRUE(tui->wait_for("nerio-light"));
    tui->type("light");
    std::this_thread::sleep_for(200ms);
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_until_gone("nerio-light"));
    std::this_thread::sleep_for(300ms);
    const auto light = tui->screen(true);
    EXPECT_NE(light.find("48;5;255"), std::string::npos) << "the light theme's background";
    EXPECT_EQ(dark.find("48;5;255"), std::string::npos);

    // The key help panel: shown from the palette, and the next palette offers to hide it.
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Show keys and help panel"));
    tui->type("keys");
    std::this_thread::sleep_for(200ms);
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("命令面板"));
    tui->send({"C-p"});
    EXPECT_TRUE(tui->wait_for("Hide keys and help panel"));
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_until_gone("Hide keys and help panel"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, UpdateDownloadsExtractsAndExitsLeavingTheTerminalUsable) {
    install.link_seven_zip();
    auto tui = start();
    tui->send({"Enter"});  // the update button has the focus once it appears
    EXPECT_EQ(tui->wait_for_exit(20s), 0) << tui->screen();
    for (int i = 0; i < 250 && !(std::filesystem::exists(install / "资源/说明.txt") && install.read("Nerio.exe") == "Nerio 4.1.0"); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("资源/说明.txt"), "新版本");
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0") << "the alternate screen is left";
    EXPECT_EQ(tui->pane_flag("cursor_flag"), "1") << "the cursor is back";
    const auto raw = tui->raw_output();
    EXPECT_NE(raw.find("下载"), std::string::npos);
}

TEST_F(Tui, IntegrityScreenChecksAndRepairs) {
    install.write("good.txt", "good");
    local.put("resources/hash.json", Json{{"good.txt", sha256_hex("good")}, {"lost/新.dll", sha256_hex("new")}}.dump());
    local.put("mirror/lost/新.dll", "new");
    auto tui = start();
    tui->send({"i"});
    ASSERT_TRUE(tui->wait_for("开始检查"));
    EXPECT_NE(tui->screen().find("等待检查:"), std::string::npos);
    EXPECT_NE(tui->screen().find("Esc"), std::string::npos) << tui->screen();
    tui->send({"Enter"});  // the check button has the focus
    ASSERT_TRUE(tui->wait_for("检查完成"));
    ASSERT_TRUE(tui->wait_for("下载缺失文件"));
    EXPECT_EQ(tui->screen().find("以下文件完整性检查未通过"), std::string::npos) << "the section starts collapsed";
    // Expand the result: Tab to the section header, Enter.
    for (int i = 0; i < 6 && tui->screen().find("以下文件完整性检查未通过") == std::string::npos; ++i) {
        tui->send({"Tab"});
        std::this_thread::sleep_for(100ms);
        tui->send({"Enter"});
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(tui->wait_for("以下文件完整性检查未通过")) << tui->screen();
    EXPECT_NE(tui->screen().find("lost/新.dll"), std::string::npos);
    // The download: Shift+Tab back to the download button.
    for (int i = 0; i < 8 && !std::filesystem::exists(install / "lost/新.dll"); ++i) {
        tui->send({"BTab"});
        std::this_thread::sleep_for(100ms);
        tui->send({"Enter"});
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(tui->wait_for("下载完成"));
    EXPECT_EQ(install.read("lost/新.dll"), "new");
    tui->send({"Escape"});
    EXPECT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, SettingsKeepTypedTextSaveWithCtrlSAndStoreTheChannelAtOnce) {
    auto tui = start();
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    EXPECT_EQ(tui->screen().find("由于未安装Nerio"), std::string::npos);
    tui->type("TYPED-CDK-42");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tui->screen().find("TYPED-CDK-42"), std::string::npos) << "the entry is masked";
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    // The palette's "Open settings" comes back to the same screen, the typed text still there.
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Open settings"));
    tui->type("settings");
    std::this_thread::sleep_for(200ms);
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    tui->send({"C-s"});
    std::this_thread::sleep_for(500ms);
    {
        ScopedCwd cwd(install.dir());
        EXPECT_EQ(get_mirrorchyan_cdk(), "TYPED-CDK-42");
    }
    EXPECT_EQ(install.read("data/globals.json").find("TYPED"), std::string::npos);

    // The channel: Tab to "beta" and Space; version.json changes at once.
    for (int i = 0; i < 8 && install.read("version.json").find("\"beta\"") == std::string::npos; ++i) {
        tui->send({"Tab"});
        std::this_thread::sleep_for(100ms);
        tui->send({"Space"});
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(install.read("version.json").find("\"channel\": \"beta\",\r\n"), std::string::npos) << install.read("version.json");
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST(TuiWithoutNerio, SettingsSayChangesAreTemporaryAndWriteNothing) {
    Installation install;
    auto tui = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{}, install.dir());
    ASSERT_TRUE(tui->wait_for("已安装的版本: 0.0.0"));
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项 由于未安装Nerio，对设置的修改是临时的"));
    tui->type("X");
    tui->send({"C-s"});
    std::this_thread::sleep_for(300ms);
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("已安装的版本"));  // an Escape followed at once by a key reads as Alt+key
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(install / "data"));
    EXPECT_FALSE(std::filesystem::exists(install / "version.json"));
}

}  // namespace
}  // namespace nerio::testing
