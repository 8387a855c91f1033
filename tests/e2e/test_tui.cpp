// The terminal UI of the real program, in tmux, against the local release service.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "settings/settings.h"
#include "tmux_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

class Tui : public ::testing::Test {
  protected:
    void SetUp() override {
        package = make_zip({{"Nerio.exe", "Nerio 4.1.0"}, {"资源/说明.txt", "新版本"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json",
                  R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                      sha256_hex(package) +
                      R"(", "release_note": "# 发布说明\n\n- 更快的启动\n- 新的资源管理器"}}})");
        install.write("version.json",
                      "{\r\n    \"version\": \"4.0.0\",\r\n    \"channel\": \"stable\",\r\n    "
                      "\"Proxys\": [\r\n        \"" +
                          local.origin() + "/proxy/p/\"\r\n    ]\r\n}");
        install.write("data/globals.json", "{\r\n    \"theme\": \"dark\"\r\n}");
    }
    std::unique_ptr<TmuxSession> start() {
        auto session = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{},
                                                     install.dir());
        EXPECT_TRUE(session->wait_for("最新的版本: v4.1.0")) << session->screen();
        return session;
    }
    std::size_t package_requests() {
        std::size_t n = 0;
        for (const auto& r : local->requests())
            n += r.find("NerioSuite_v4.1.0.zip") != std::string::npos;
        return n;
    }
    std::size_t version_queries() {
        std::size_t n = 0;
        for (const auto& r : local->requests()) n += r.find("/api/resources/") != std::string::npos;
        return n;
    }
    // Once the refresh that followed a test's keys has reached the service, an update started by
    // those keys would have asked for the package before it: none was, and the UI quits cleanly.
    void expect_no_package_after_the_refresh(TmuxSession& tui);
    LocalService local{true};
    Installation install;
    std::string package;
};

// Waits, within a generous bound, for a condition the test cannot see on the screen.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

void Tui::expect_no_package_after_the_refresh(TmuxSession& tui) {
    ASSERT_TRUE(eventually([&] { return version_queries() == 2; }));
    EXPECT_TRUE(eventually([&] { return occurrences(tui.screen(), "| INFO | 获取成功") == 2; }))
        << tui.screen();
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(tui.screen().find("开始下载更新包"), std::string::npos) << tui.screen();
    tui.send({"q"});
    EXPECT_EQ(tui.wait_for_exit(), 0);
}

TEST_F(Tui, HomeShowsVersionsNotesAndRingsForANewRelease) {
    auto tui = start();
    const auto screen = tui->screen();
    for (const char* text : {"Nerio Updater", "Nerio 更新器 4.0.0",
                             "欢迎使用 Nerio 更新器！作者: ", "已安装的版本: 4.0.0",
                             "更新渠道: GitHub + 代理", "立即更新", "更新内容", "发布说明",
                             "更快的启动", "日志", "| INFO | 正在获取最新版本信息...",
                             "| INFO | 获取成功", " s  设置 ", " i  文件完整性检查 ", " q  退出 ",
                             " r  刷新 ", " l  显示/隐藏日志 ", " ^p  命令面板 "}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    }
    EXPECT_NE(screen.find("当前目录: " + install.dir().string()), std::string::npos);
    EXPECT_TRUE(tui->wait_for("有新版本可用！"));
    // tmux copies the output to the test's file a little later than it shows it.
    EXPECT_TRUE(eventually([&] { return tui->raw_output().find('\a') != std::string::npos; }, 5s))
        << "the bell rang";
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
    ASSERT_TRUE(eventually([&] { return version_queries() == 2; }));
    tui->send({"l"});
    EXPECT_TRUE(eventually([&] { return occurrences(tui->screen(), "| INFO | 获取成功") == 2; }))
        << tui->screen();
    tui->send({"C-c"});  // quits like "q", and the terminal is given back
    EXPECT_EQ(tui->wait_for_exit(), 0);
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0");
}

TEST_F(Tui, PaletteListsItsEntriesAndSwitchesTheme) {
    auto tui = start();
    const auto dark = tui->screen(true);
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Change themes"));
    auto screen = tui->screen();
    for (const char* entry :
         {"Change themes", "Open settings", "Quit the application", "Show keys and help panel"}) {
        EXPECT_NE(screen.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(screen.find("Hide keys and help panel"), std::string::npos);
    tui->send({"Enter"});  // the first entry
    ASSERT_TRUE(tui->wait_for("nerio-light"));
    tui->type("light");
    ASSERT_TRUE(tui->wait_until_gone("nerio-dark")) << "the filter leaves the one theme";
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_until_gone("nerio-light"));
    EXPECT_TRUE(eventually([&] { return tui->screen(true).find("48;5;255") != std::string::npos; }))
        << "the light theme's background";
    EXPECT_EQ(dark.find("48;5;255"), std::string::npos);

    // The key help panel: shown from the palette, and the next palette offers to hide it.
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Show keys and help panel"));
    tui->type("keys");
    ASSERT_TRUE(tui->wait_until_gone("Change themes")) << "the filter leaves the one entry";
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
    // The focus stays where it was when the button appears (on the notes' header); the button
    // comes before it.
    tui->send({"BTab", "Enter"});
    EXPECT_EQ(tui->wait_for_exit(20s), 0) << tui->screen();
    // The extraction goes on after the program has ended: its log says when 7-Zip is done.
    EXPECT_TRUE(eventually(
        [&] {
            return std::filesystem::exists(install / "temp/extract.log") &&
                   install.read("temp/extract.log").find("Everything is Ok") != std::string::npos;
        },
        30s));
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("资源/说明.txt"), "新版本");
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0") << "the alternate screen is left";
    EXPECT_EQ(tui->pane_flag("cursor_flag"), "1") << "the cursor is back";
    const auto raw = tui->raw_output();
    EXPECT_NE(raw.find("下载"), std::string::npos);
}

// With a manifest that describes the release, the update fetches only the changed files: the
// log, the progress bar and a toast tell it, the installed version is the new one at once, and
// the UI stays open (nothing has to replace the running updater).
TEST_F(Tui, AnUpdateByDifferenceTellsItsStepsAndShowsTheNewVersion) {
    // A package large enough beside the two small files that fetching them alone is worth it: a
    // library that does not change, of bytes that do not compress.
    std::string library(400000, '\0');
    std::uint32_t seed = 7;
    for (auto& c : library) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    install.write("lib/same.dll", library);
    package = make_zip(
        {{"Nerio.exe", "Nerio 4.1.0"}, {"资源/说明.txt", "新版本"}, {"lib/same.dll", library}});
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    local.put("mirrorchyan.json",
              R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                  sha256_hex(package) + R"("}}})");
    local.put("resources/api.json", R"({"sha256": ")" + sha256_hex(package) + "\"}");
    local.put("resources/hash.json", R"({"Nerio.exe": ")" + sha256_hex("Nerio 4.1.0") +
                                         R"(", "资源/说明.txt": ")" + sha256_hex("新版本") + "\"}");
    local.put("mirror/Nerio.exe", "Nerio 4.1.0");
    local.put("mirror/资源/说明.txt", "新版本");
    install.write("Nerio.exe", "Nerio 4.0.0");
    auto tui = start();
    tui->send({"BTab", "Enter"});
    EXPECT_TRUE(tui->wait_for("✅ 增量更新完成，请重新启动 Nerio")) << tui->screen();
    EXPECT_TRUE(tui->wait_for("已安装的版本: 4.1.0")) << tui->screen();
    const auto screen = tui->screen();
    EXPECT_NE(screen.find("| INFO | 增量更新: 2 个文件，共 20.00 B"), std::string::npos) << screen;
    EXPECT_NE(screen.find("增量更新完成"), std::string::npos) << screen;
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("资源/说明.txt"), "新版本");
    // The reply gives no size: the package's directory was read from its end (a suffix range),
    // its body never.
    EXPECT_EQ(package_requests(), 1u);
    EXPECT_EQ(local.header_of_requests(".zip", "range"), std::vector<std::string>{"bytes=-262144"});
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip"));
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip.partial"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, IntegrityScreenChecksAndRepairs) {
    install.write("good.txt", "good");
    local.put("resources/hash.json",
              Json{{"good.txt", sha256_hex("good")}, {"lost/新.dll", sha256_hex("new")}}.dump());
    local.put("mirror/lost/新.dll", "new");
    auto tui = start();
    tui->send({"i"});
    ASSERT_TRUE(tui->wait_for("开始检查"));
    EXPECT_NE(tui->screen().find("等待检查:"), std::string::npos);
    EXPECT_NE(tui->screen().find("Esc"), std::string::npos) << tui->screen();
    tui->send({"Enter"});  // the check button has the focus
    ASSERT_TRUE(tui->wait_for("检查完成"));
    ASSERT_TRUE(tui->wait_for("下载缺失文件"));
    EXPECT_EQ(tui->screen().find("以下文件完整性检查未通过"), std::string::npos)
        << "the section starts collapsed";
    // Expand the result: the focus is on the check button; the download button, then the
    // section header follow it.
    tui->send({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(tui->wait_for("以下文件完整性检查未通过")) << tui->screen();
    EXPECT_NE(tui->screen().find("lost/新.dll"), std::string::npos);
    // The download: Shift+Tab back from the section header to the download button.
    tui->send({"BTab", "Enter"});
    EXPECT_TRUE(tui->wait_for("下载完成")) << tui->screen();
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
    std::string masks;
    for (int i = 0; i < 12; ++i) masks += "•";
    ASSERT_TRUE(tui->wait_for(masks))
        << "the entry shows one mask per character: " << tui->screen();
    EXPECT_EQ(tui->screen().find("TYPED-CDK-42"), std::string::npos) << "the entry is masked";
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    // The palette's "Open settings" comes back to the same screen, the typed text still there.
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Open settings"));
    tui->type("settings");
    ASSERT_TRUE(tui->wait_until_gone("Change themes")) << "the filter leaves the one entry";
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    tui->send({"C-s"});
    const auto stored_cdk = [&] {
        ScopedCwd cwd(install.dir());
        return get_mirrorchyan_cdk();
    };
    EXPECT_TRUE(eventually([&] { return stored_cdk() == "TYPED-CDK-42"; })) << stored_cdk();
    EXPECT_EQ(install.read("data/globals.json").find("TYPED"), std::string::npos);

    // The channel, on a fresh visit (the entry has the focus): Tab to the radio set, down to
    // "beta", then Space; version.json changes at once.
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    tui->send({"Tab", "Down", "Space"});
    EXPECT_TRUE(eventually([&] {
        return install.read("version.json").find("\"channel\": \"beta\",\r\n") != std::string::npos;
    })) << install.read("version.json");
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST(TuiWithoutNerio, SettingsSayChangesAreTemporaryAndWriteNothing) {
    Installation install;
    auto tui =
        std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{}, install.dir());
    ASSERT_TRUE(tui->wait_for("已安装的版本: 0.0.0"));
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项 由于未安装Nerio，对设置的修改是临时的"));
    tui->type("X");
    tui->send({"C-s", "Escape"});  // in this order, and the Escape followed by nothing
    ASSERT_TRUE(
        tui->wait_for("已安装的版本"));  // an Escape followed at once by a key reads as Alt+key
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(install / "data"));
    EXPECT_FALSE(std::filesystem::exists(install / "version.json"));
}

}  // namespace
}  // namespace nerio::testing

namespace nerio::testing {
namespace {

// The row of the screen that shows `text` (with its colour codes when asked), or empty.
std::string row_with(const std::string& screen, const std::string& text) {
    std::size_t start = 0;
    while (start < screen.size()) {
        const auto end = screen.find('\n', start);
        const auto row =
            screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (row.find(text) != std::string::npos) return row;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// The 256-colour background in force where `text` starts on a screen captured with its colours
// (tmux carries attributes across rows and writes only changes); -1 for the terminal's default.
int background_of(const std::string& screen, const std::string& text) {
    const auto at = screen.find(text);
    if (at == std::string::npos) return -2;
    const auto set = screen.rfind("48;5;", at);
    const auto reset = std::max(
        screen.rfind("\x1b[0m", at) == std::string::npos ? 0 : screen.rfind("\x1b[0m", at) + 1,
        screen.rfind("\x1b[49m", at) == std::string::npos ? 0 : screen.rfind("\x1b[49m", at) + 1);
    if (set == std::string::npos || (reset != 0 && reset - 1 > set)) return -1;
    return std::stoi(screen.substr(set + 5, 3));
}

int row_index(const std::string& screen, const std::string& text) {
    int index = 0;
    std::size_t start = 0;
    while (start < screen.size()) {
        const auto end = screen.find('\n', start);
        if (screen.substr(start, end - start).find(text) != std::string::npos) return index;
        if (end == std::string::npos) break;
        start = end + 1;
        ++index;
    }
    return -1;
}

TEST_F(Tui, AfterTheirPaletteClosesKeysReachOnlyTheSettingsScreen) {
    auto tui = start();
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Change themes"));
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_until_gone("Change themes"));
    tui->type("ABC");
    EXPECT_TRUE(tui->wait_for("•••")) << "the entry has the focus again: " << tui->screen();
    // Tab and Enter stay on the settings screen: the hidden home screen's update button hears
    // nothing, so no package is asked for.
    tui->send({"Tab", "Enter"});
    EXPECT_FALSE(tui->exit_status().has_value());
    EXPECT_NE(tui->screen().find("设置选项"), std::string::npos);
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    // A refresh after the keys: once its query has reached the service, an update started by
    // them would have asked for the package before it.
    tui->send({"r"});
    expect_no_package_after_the_refresh(*tui);
}

TEST_F(Tui, APaletteOnAFiveRowTerminalOpensAndTheUiAnswers) {
    auto tui = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{},
                                             install.dir(), 60, 5);
    ASSERT_TRUE(tui->wait_for("Nerio Updater"));
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("命令面板")) << tui->screen();
    EXPECT_TRUE(tui->wait_for("Change themes")) << tui->screen();
    tui->send({"Down"});
    EXPECT_TRUE(tui->wait_for("Open settings"))
        << "the list follows its selection: " << tui->screen();
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_until_gone("Open settings"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(5s), 0);
}

TEST_F(Tui, SixtyByFifteenKeepsTheLogPanelOffTheLabelsAndReachesTheChannel) {
    auto tui = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{},
                                             install.dir(), 60, 15);
    ASSERT_TRUE(tui->wait_for("最新的版本: v4.1.0"));
    ASSERT_TRUE(tui->wait_for("立即更新"));
    const auto screen = tui->screen();
    const int log_top = row_index(screen, "╭ 日志");
    for (const char* text : {"欢迎使用 Nerio 更新器！作者: Nerio Team", "已安装的版本: 4.0.0",
                             "最新的版本: v4.1.0", "更新渠道: GitHub + 代理", "立即更新"}) {
        const int row = row_index(screen, text);
        EXPECT_GE(row, 0) << text << "\n" << screen;
        if (log_top >= 0) {
            EXPECT_LT(row, log_top) << text << "\n" << screen;
        }
        EXPECT_EQ(row_with(screen, text).find("│"), row_with(screen, text).find("│ 立即更新"))
            << screen;
    }
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项"));
    tui->send({"Tab", "Down", "Space"});
    EXPECT_TRUE(eventually([&] {
        return install.read("version.json").find("\"channel\": \"beta\",\r\n") != std::string::npos;
    })) << tui->screen();
    EXPECT_TRUE(tui->wait_for("beta"));
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, ALightThemeReachesLabelsAndButtonAtOnce) {
    auto tui = start();
    ASSERT_TRUE(tui->wait_for("立即更新"));
    EXPECT_EQ(background_of(tui->screen(true), "已安装的版本"), 235) << "dark first";
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Change themes"));
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("nerio-light"));
    tui->type("light");
    ASSERT_TRUE(tui->wait_until_gone("nerio-dark"));
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_until_gone("nerio-light"));
    // The very next frame, without any other key: the labels, the button's row and the notes.
    for (const char* text : {"已安装的版本", "更新渠道", "立即更新", "更快的启动"}) {
        EXPECT_TRUE(eventually([&] { return background_of(tui->screen(true), text) == 255; }, 3s))
            << text << ": " << background_of(tui->screen(true), text);
    }
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, AnIntegrityFailureShowsItsAddressWithoutEscapes) {
    // No hash.json at the resource address: the service answers 404.
    auto tui = start();
    tui->send({"i"});
    ASSERT_TRUE(tui->wait_for("开始检查"));
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("检查中断"));
    tui->send({"Tab", "Enter"});  // the section's header follows the check button
    ASSERT_TRUE(tui->wait_for("检查失败")) << tui->screen();
    EXPECT_NE(tui->screen().find("/resources/hash.json"), std::string::npos) << tui->screen();
    EXPECT_EQ(tui->screen().find('\\'), std::string::npos) << tui->screen();
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

TEST_F(Tui, AnErrorCodeWithANewerVersionShowsBothToastsTogether) {
    local.put(
        "mirrorchyan.json",
        R"({"reply": {"code": 8001, "msg": "no such resource", "data": {"version_name": "v4.1.0",
        "release_note": "- 说明"}}})");
    auto tui =
        std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{}, install.dir());
    ASSERT_TRUE(tui->wait_for("最新的版本: v4.1.0"));
    EXPECT_TRUE(eventually(
        [&] {
            const auto screen = tui->screen();
            return screen.find("对应架构和系统下的资源不存在") != std::string::npos &&
                   screen.find("有新版本可用！") != std::string::npos;
        },
        3s))
        << tui->screen();
    EXPECT_TRUE(tui->wait_until_gone("对应架构和系统下的资源不存在", 8s));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
}

// The body's rows drawn in reverse video: how the focus is marked.
// (tmux writes the attribute alone, "ESC[7m", or with others, "ESC[1;7m".)
bool focus_marked(const std::string& coloured_row) {
    for (auto at = coloured_row.find("\x1b["); at != std::string::npos;
         at = coloured_row.find("\x1b[", at + 1)) {
        const auto end = coloured_row.find('m', at);
        if (end == std::string::npos) break;
        std::istringstream parameters(coloured_row.substr(at + 2, end - at - 2));
        std::vector<int> codes;
        for (std::string p; std::getline(parameters, p, ';');)
            codes.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == 38 || codes[i] == 48) {
                i += i + 1 < codes.size() && codes[i + 1] == 5 ? 2 : 4;  // a colour's own numbers
            } else if (codes[i] == 7) {
                return true;
            }
        }
    }
    return false;
}

// Focus on the log panel, then the panel hidden: the focus moves at once to something visible,
// and Enter acts on nothing unseen (no package is asked for).
TEST_F(Tui, AHiddenLogPanelTakesTheFocusAlong) {
    auto tui = start();
    ASSERT_TRUE(tui->wait_for("立即更新"));
    ASSERT_TRUE(tui->wait_for("| INFO | 获取成功"));
    // The section header has the focus from the start; Tab goes to the notes, then the log.
    for (int i = 0; i < 4 && !focus_marked(row_with(tui->screen(true), "| INFO | 获取成功")); ++i) {
        const auto before = tui->screen(true);
        tui->send({"Tab"});
        ASSERT_TRUE(eventually([&] { return tui->screen(true) != before; }, 5s))
            << "each Tab shows where the focus went";
    }
    ASSERT_TRUE(focus_marked(row_with(tui->screen(true), "| INFO | 获取成功")))
        << "the log shows its focus";
    tui->send({"l"});
    ASSERT_TRUE(tui->wait_until_gone("获取成功"));
    EXPECT_TRUE(
        eventually([&] { return tui->screen(true).find("\x1b[7m") != std::string::npos; }, 5s))
        << "a focus is shown";
    EXPECT_FALSE(focus_marked(row_with(tui->screen(true), "立即更新")))
        << "on the notes, just above the panel, not the button";
    tui->send({"Enter", "l", "r"});
    expect_no_package_after_the_refresh(*tui);
}

TEST_F(Tui, CtrlCQuitsWhileThePaletteIsOpen) {
    auto tui = start();
    tui->send({"C-p"});
    ASSERT_TRUE(tui->wait_for("Change themes"));
    tui->send({"C-c"});
    EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0");
}

// A key for the focused button scrolled out of view brings it back and starts nothing.
TEST_F(Tui, EnterOnTheButtonScrolledAwayStartsNothing) {
    auto tui = std::make_unique<TmuxSession>(install.program(), std::vector<std::string>{},
                                             install.dir(), 60, 15);
    ASSERT_TRUE(tui->wait_for("最新的版本: v4.1.0"));
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"BTab"});
    ASSERT_TRUE(
        eventually([&] { return focus_marked(row_with(tui->screen(true), "立即更新")); }, 5s))
        << tui->screen();
    tui->send({"NPage"});
    ASSERT_TRUE(tui->wait_until_gone("立即更新")) << tui->screen();
    tui->send({"Enter"});
    ASSERT_TRUE(tui->wait_for("立即更新")) << "brought back: " << tui->screen();
    tui->send({"r", "End"});  // the log panel in view
    expect_no_package_after_the_refresh(*tui);
}

// Sends `signal` to the program in the pane (the pane's shell started it, maybe through a helper).
void signal_program(TmuxSession& tui, const std::filesystem::path& program, int signal) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
    }
    std::vector<int> todo = {std::stoi(tui.pane_flag("pane_pid"))};
    const auto wanted = std::filesystem::canonical(program);
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        for (int child : children[pid]) todo.push_back(child);
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == wanted)
            ::kill(pid, signal);
    }
}

// SIGTERM during a download: the status says so (128 + 15), the terminal is given back, and no
// frame is drawn onto the normal screen after it.
TEST_F(Tui, ASignalDuringADownloadEndsWithItsStatusAndNothingDrawnAfter) {
    FaultRule slow;
    slow.path_prefix = "/proxy/";
    slow.stall_after_bytes = 100;
    slow.stall_ms = 60000;
    local->set_faults({slow});
    auto tui = start();
    tui->send({"BTab", "Enter"});
    ASSERT_TRUE(tui->wait_for("下载中: 100.00 B")) << tui->screen();
    signal_program(*tui, install.program(), SIGTERM);
    EXPECT_EQ(tui->wait_for_exit(), 128 + SIGTERM);
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0");
    EXPECT_EQ(tui->pane_flag("cursor_flag"), "1");
    const auto screen = tui->screen();
    for (const char* frame_text : {"Nerio Updater", "立即更新", "日志", "下载中"}) {
        EXPECT_EQ(screen.find(frame_text), std::string::npos) << frame_text << "\n" << screen;
    }
}

// SIGINT from outside ends the UI as Ctrl+C does: quietly, with status 0 (SIGTERM keeps 143).
TEST_F(Tui, SigintFromOutsideEndsQuietlyWithZero) {
    auto tui = start();
    signal_program(*tui, install.program(), SIGINT);
    EXPECT_EQ(tui->wait_for_exit(), 0);
    EXPECT_EQ(tui->pane_flag("alternate_on"), "0");
    EXPECT_EQ(tui->pane_flag("cursor_flag"), "1");
}

// Pasted text through the terminal's own bracketed paste: on the focused update button (the
// space would press it), on the channel radio set (the space would switch to "beta"), and into
// the CDK entry ending in ESC (the UI then still answers its keys). Nothing is downloaded or
// stored; the entry holds the text.
TEST_F(Tui, APastePressesNothingAndReachesTheEntryWhole) {
    auto tui = start();
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"BTab"});
    ASSERT_TRUE(
        eventually([&] { return focus_marked(row_with(tui->screen(true), "立即更新")); }, 5s))
        << tui->screen();
    tui->paste("my cdk 123\n");
    tui->send({"s"});
    ASSERT_TRUE(tui->wait_for("设置选项")) << "the paste has ended: keys act";
    const auto version_json = install.read("version.json");
    tui->send({"Tab"});
    ASSERT_TRUE(eventually([&] { return focus_marked(row_with(tui->screen(true), "stable")); }, 5s))
        << tui->screen();
    tui->paste(" j k \t\n");
    tui->send({"BTab"});
    ASSERT_TRUE(
        eventually([&] { return !focus_marked(row_with(tui->screen(true), "stable")); }, 5s))
        << tui->screen();
    tui->paste("中文 ab\x1b");
    ASSERT_TRUE(tui->wait_for("┃•••••")) << "one mask per pasted character: " << tui->screen();
    tui->send({"C-s"});
    const auto stored_cdk = [&] {
        ScopedCwd cwd(install.dir());
        return get_mirrorchyan_cdk();
    };
    EXPECT_TRUE(eventually([&] { return stored_cdk() == "中文 ab"; })) << stored_cdk();
    EXPECT_EQ(install.read("version.json"), version_json) << "the channel was not switched";
    EXPECT_EQ(package_requests(), 0u);
    tui->send({"Escape"});
    ASSERT_TRUE(tui->wait_for("立即更新"));
    tui->send({"q"});
    EXPECT_EQ(tui->wait_for_exit(), 0);
    EXPECT_EQ(package_requests(), 0u);
}

// Ctrl+Z at a shell with job control: the UI gives the terminal back and stops; after "fg" it
// takes the keys again (Ctrl+S does not freeze the screen, Ctrl+C is a key) and at its end leaves
// the terminal's settings exactly as it found them.
TEST_F(Tui, CtrlZSuspendsAndFgResumesWithTheKeysOfTheUi) {
    TmuxSession shell("/bin/bash", {"--norc", "--noprofile", "-i"}, install.dir(), 100, 32, false);
    const auto tty = shell.pane_flag("pane_tty");
    const auto settings = [&] {
        FILE* pipe = ::popen(("stty -a -F " + tty + " 2>&1").c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        if (pipe != nullptr) ::pclose(pipe);
        return out;
    };
    const auto the_ui_keys = [&] {
        const auto now = settings();
        return now.find("intr = <undef>") != std::string::npos &&
               now.find("-ixon") != std::string::npos && now.find("-isig") == std::string::npos;
    };
    ASSERT_TRUE(shell.wait_for("bash-")) << shell.screen();
    shell.type("stty -g > before; " + install.program().string());
    shell.send({"Enter"});
    ASSERT_TRUE(shell.wait_for("最新的版本: v4.1.0")) << shell.screen();
    EXPECT_TRUE(eventually(the_ui_keys)) << settings();

    shell.send({"C-z"});
    ASSERT_TRUE(shell.wait_for("Stopped")) << shell.screen();
    EXPECT_EQ(shell.pane_flag("alternate_on"), "0");
    EXPECT_EQ(shell.pane_flag("mouse_any_flag"), "0");
    EXPECT_EQ(shell.screen().find("Nerio Updater"), std::string::npos) << shell.screen();

    shell.type("fg");
    shell.send({"Enter"});
    ASSERT_TRUE(shell.wait_for("最新的版本: v4.1.0")) << shell.screen();
    EXPECT_EQ(shell.pane_flag("alternate_on"), "1");
    ASSERT_TRUE(eventually(the_ui_keys)) << settings();
    shell.send({"C-s", "s"});
    EXPECT_TRUE(shell.wait_for("设置选项")) << "Ctrl+S froze nothing: " << shell.screen();
    shell.send({"C-c"});
    ASSERT_TRUE(shell.wait_until_gone("设置选项")) << shell.screen();
    shell.type("echo status=$?; stty -g > after; cmp -s before after && echo terminal-as-found");
    shell.send({"Enter"});
    EXPECT_TRUE(shell.wait_for("status=0")) << shell.screen();
    EXPECT_TRUE(shell.wait_for("terminal-as-found")) << shell.screen();
}

}  // namespace
}  // namespace nerio::testing
