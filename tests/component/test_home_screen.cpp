// The home screen's flows against the local release service, through a recording fake view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "component/home_screen.h"
#include "const/paths.h"
#include "e2e_support.h"
#include "fake_view.h"
#include "settings/settings.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

// Gives a test an installation folder at version 4.0.0 and a local service that offers 4.1.0, then
// runs the screen against the fakes. The screen works on background tasks, so a test calls the
// _and_wait helpers, or wait_for_tasks after on_key, before it reads the results.
class Home : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_settings.reset();
        set_app_path(app.path());
        package = make_zip({{"Nerio.exe", "4.1.0"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        release("v4.1.0", sha256_hex(package));
        // One file supplies both the installed version and the proxy list. The only proxy is the
        // local service's /proxy/p/, which is why fault rules with the prefix /proxy/ hit the
        // package downloads.
        write_file(app / "version.json",
                   R"({"version": "4.0.0", "Proxys": [")" + local.origin() + R"(/proxy/p/"]})");
    }
    void TearDown() override {
        // Background tasks use the fakes and the temporary folder, so they must end before the
        // members are destroyed.
        screen.wait_for_tasks();
        temp_settings.reset();
    }
    // Overwrites the served description, so the next fetch sees only this release. `extra` is
    // pasted in after the release note as raw JSON and must start with a comma if it isn't empty.
    // The \n in the raw string reaches the file as a JSON escape and becomes a line break when
    // parsed.
    void release(const std::string& version, const std::string& sha,
                 const std::string& extra = "") {
        local.put("mirrorchyan.json",
                  R"({"channels": {"stable": {"version_name": ")" + version + R"(", "sha256": ")" +
                      sha + R"(", "release_note": "# 新版本\n- 改进")" + extra + R"(}},
                                          "cdks": {"OLD-CDK": {"expires": 1000}}})");
    }
    // Writes the same file as release, so whichever was called last decides the answer.
    void reply(const std::string& json) {
        local.put("mirrorchyan.json", R"({"reply": )" + json + "}");
    }
    void mount_and_wait() {
        screen.on_mount();
        screen.wait_for_tasks();
    }
    void press_update_and_wait() {
        screen.on_update_pressed();
        screen.wait_for_tasks();
    }
    // Counts requests whose text contains .zip, whether or not they succeeded, so 0 means that no
    // download was even tried.
    std::size_t package_downloads() {
        std::size_t n = 0;
        for (const auto& r : local->requests()) n += r.find(".zip") != std::string::npos;
        return n;
    }
    // tools/7z.exe as a stand-in that records its arguments.
    void stand_in_tool() {
        // The script writes one argument per line to `ran`, so the file's existence shows that
        // extraction was started and its text shows the command. It must be made executable to be
        // launched in place of the real tool.
        write_file(app / "tools/7z.exe",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (app / "ran").string() + "'\n");
        std::filesystem::permissions(app / "tools/7z.exe", std::filesystem::perms::owner_all);
    }
    bool tool_ran() {
        // Checks every 10 ms for up to 200 rounds, about 2 seconds, and stops as soon as the file
        // exists.
        for (int i = 0; i < 200 && !std::filesystem::exists(app / "ran"); ++i)
            std::this_thread::sleep_for(10ms);
        return std::filesystem::exists(app / "ran");
    }

    // Declaration order matters here: cwd needs app, view and shell borrow ui's mutex, and screen
    // is given the fakes, so it comes last and is destroyed first.
    TempDir app;
    ScopedCwd cwd{app.path()};
    LocalService local{true};
    std::string package;
    FakeUi ui;
    FakeView view{ui.mutex};
    FakeApp shell{ui.mutex};
    FakeProcesses processes;
    // The view is passed twice, once as the screen's view and once as its log.
    HomeScreen screen{view, view, shell, ui, &processes};
};

TEST_F(Home, FirstFetchFindsANewerRelease) {
    mount_and_wait();
    EXPECT_EQ(view.texts["installed-version"], "已安装的版本: 4.0.0");
    EXPECT_EQ(view.texts["latest-version"], "最新的版本: v4.1.0");
    EXPECT_TRUE(view.shown("update-button"));
    EXPECT_EQ(view.markdown["release-note"], "# 新版本\n- 改进");
    // Comparing the whole list also shows that no error toast was raised and that the bell comes
    // first.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"bell", "toast 有新版本可用！"}));
    EXPECT_EQ(view.log_messages(),
              (std::vector<std::string>{"INFO | 正在获取最新版本信息...", "INFO | 获取成功"}));
}

TEST_F(Home, ErrorCodeWithoutVersionNameEndsOnTheFailurePath) {
    reply(R"({"code": 7002, "data": null})");
    mount_and_wait();
    EXPECT_TRUE(shell.has("error toast 填入的 CDK 错误"));
    EXPECT_EQ(view.texts["latest-version"], "最新的版本: 获取失败");
    EXPECT_FALSE(view.shown("update-button"));
    const auto log = view.log_messages();
    // Exactly two lines: the start of the fetch and its failure. Only the beginning of the second
    // is compared, because the error's detail follows the colon.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("ERROR | 获取版本信息时发生错误: ", 0), 0u) << log[1];
}

// A code that comes with a version name is reported but doesn't stop the comparison: v9.0.0 is
// newer than 4.0.0, so the button still appears. In the case above, null data leads to the failure
// text instead.
TEST_F(Home, ErrorCodeWithANewerVersionStillOffersTheUpdate) {
    reply(R"({"code": 8001, "data": {"version_name": "v9.0.0"}})");
    mount_and_wait();
    EXPECT_TRUE(shell.has("error toast 对应架构和系统下的资源不存在"));
    EXPECT_TRUE(view.shown("update-button"));
    EXPECT_EQ(view.texts["latest-version"], "最新的版本: v9.0.0");
}

TEST_F(Home, EqualVersionsOfferNothing) {
    // The release's v4.0.0 equals the installed 4.0.0, so the leading v plays no part in the
    // comparison.
    release("v4.0.0", "");
    mount_and_wait();
    EXPECT_EQ(view.texts["latest-version"], "最新的版本: v4.0.0");
    EXPECT_FALSE(view.shown("update-button"));
    EXPECT_TRUE(shell.events.empty());
    EXPECT_EQ(view.markdown.count("release-note"), 0u);
    // A refresh reads again; a later newer release shows the button, which then stays.
    release("v4.1.0", sha256_hex(package));
    screen.on_key("r");
    screen.wait_for_tasks();
    EXPECT_TRUE(view.shown("update-button"));
    release("v4.0.0", "");
    screen.on_key("r");
    screen.wait_for_tasks();
    EXPECT_TRUE(view.shown("update-button"));
    EXPECT_EQ(view.texts["latest-version"], "最新的版本: v4.0.0");
}

// The button stays shown once a newer release was found; pressed after a refresh that found an
// older one, it must not install that older one.
TEST_F(Home, TheButtonNeverInstallsAReleaseThatIsNotNewer) {
    stand_in_tool();
    mount_and_wait();
    ASSERT_TRUE(view.shown("update-button"));
    // The older package is served with its matching checksum, so a failed file check can't be what
    // explains the refusal.
    const auto older = make_zip({{"Nerio.exe", "3.9.0"}});
    local.put("releases/v3.9.0/NerioSuite_v3.9.0.zip", older);
    release("v3.9.0", sha256_hex(older));
    screen.on_key("r");
    screen.wait_for_tasks();
    ASSERT_EQ(view.texts["latest-version"], "最新的版本: v3.9.0");
    press_update_and_wait();
    EXPECT_EQ(package_downloads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(app / "ran")) << "no extraction";
    EXPECT_FALSE(shell.has("exit"));
    EXPECT_TRUE(shell.has("toast 没有比已安装版本更新的版本，未更新"))
        << ::testing::PrintToString(shell.events);
    EXPECT_TRUE(view.available["update-button"]) << "usable again for a later newer release";
}

TEST_F(Home, WithoutVersionJsonEveryReleaseIsNewer) {
    // The missing version counts as 0.0.0, which is below v4.1.0. The proxy list goes with the
    // file, but that doesn't matter here because nothing is downloaded.
    std::filesystem::remove(app / "version.json");
    mount_and_wait();
    EXPECT_EQ(view.texts["installed-version"], "已安装的版本: 0.0.0");
    EXPECT_TRUE(view.shown("update-button"));
}

TEST_F(Home, ExpiredCdkRewritesTheChannelLine) {
    write_file(app / "data/globals.json", "{}");
    ASSERT_TRUE(set_mirrorchyan_cdk("OLD-CDK"));
    // Before a fetch the line names the channel without a remaining time. The service then gives
    // OLD-CDK an expiry of 1000, a time long past, and the line gains the expired suffix.
    EXPECT_EQ(HomeScreen::update_channel_text(), "更新渠道: Mirror 酱");
    mount_and_wait();
    EXPECT_EQ(view.texts["update-channel"], "更新渠道: Mirror 酱 - CDK 剩余: 已过期");
    for (const auto& line : view.log_lines)
        EXPECT_EQ(line.find("OLD-CDK"), std::string::npos) << line;
}

TEST_F(Home, AMatchingPackageIsReusedAndTheAppExitsAfterTheLaunch) {
    stand_in_tool();
    // The file is placed before the update and its checksum matches the release, so the flow goes
    // on to extraction without requesting the package.
    write_file(TEMP_DOWNLOAD_FILE, package);
    mount_and_wait();
    press_update_and_wait();
    EXPECT_EQ(package_downloads(), 0u);
    EXPECT_TRUE(tool_ran());
    // The tool gets three arguments: x to extract, the package path, and -y to answer yes to its
    // questions.
    EXPECT_EQ(read_file(app / "ran"), "x\n" + TEMP_DOWNLOAD_FILE.string() + "\n-y\n");
    EXPECT_EQ(shell.events.back(), "exit");
    const auto log = view.log_messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO | 检测到已有下载的更新包，正在进行校验..."),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO | 文件校验通过！"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "INFO | 解压更新文件"), log.end());
    EXPECT_FALSE(view.shown("progress-container")) << "no download happened";
}

TEST_F(Home, AFailingPackageIsDownloadedOver) {
    stand_in_tool();
    write_file(TEMP_DOWNLOAD_FILE, "broken");
    mount_and_wait();
    press_update_and_wait();
    EXPECT_EQ(package_downloads(), 1u);
    EXPECT_EQ(read_file(TEMP_DOWNLOAD_FILE), package);
    const auto log = view.log_messages();
    const std::vector<std::string> expected_order = {
        "INFO | 检测到已有下载的更新包，正在进行校验...",
        "INFO | 正在校验文件完整性...",
        "ERROR | 文件校验失败，可能下载的文件已损坏，请重试！",
        "INFO | 开始下载文件: ",
        "INFO | 下载完成！",
        "INFO | 文件校验通过！",
        "INFO | 解压更新文件"};
    // Walks the log once and matches beginnings, since some lines go on with further text. `at`
    // only moves forward, so a line that comes too early counts as missing; after one miss `at` is
    // at the end and the remaining entries fail too.
    std::size_t at = 0;
    for (const auto& want : expected_order) {
        while (at < log.size() && log[at].rfind(want, 0) != 0) ++at;
        EXPECT_LT(at, log.size()) << "missing or out of order: " << want;
    }
    EXPECT_TRUE(view.shown("progress-container"));
    // Total and completed both end at the package's size, so the bar finishes full.
    EXPECT_EQ(view.progress["download-progress"].first, package.size());
    EXPECT_EQ(view.progress["download-progress"].second, package.size());
    EXPECT_EQ(view.texts["progress-label"], "文件校验通过！");
    EXPECT_TRUE(shell.has("toast 下载完成！"));
    EXPECT_TRUE(shell.has("exit"));
    // The record's text form is logged when the download starts.
    bool logged_record = false;
    for (const auto& line : log)
        logged_record |=
            line.rfind("INFO | 开始下载更新包: VersionResponseData(version_name='v4.1.0'", 0) == 0;
    EXPECT_TRUE(logged_record);
}

TEST_F(Home, DownloadWithoutLengthShowsZeroTotal) {
    FaultRule no_length;
    no_length.path_prefix = "/proxy/";
    no_length.no_content_length = true;
    local->set_faults({no_length});
    mount_and_wait();
    press_update_and_wait();
    // Without a Content-Length header the total is recorded as 0, not as empty.
    EXPECT_EQ(view.progress["download-progress"].first, 0u);
    bool final_label = false;
    // The labels are searched in `events` because `texts` keeps just the last one, and the file
    // check that follows a download writes to the same label.
    for (const auto& e : view.events) final_label |= e == "text progress-label=下载完成: 0.00 B";
    EXPECT_TRUE(final_label);
    bool running_label = false;
    for (const auto& e : view.events)
        running_label |= e.rfind("text progress-label=下载中: ", 0) == 0 &&
                         e.find(" / 0.00 B") != std::string::npos;
    EXPECT_TRUE(running_label);
}

TEST_F(Home, SevenZipMissingClosesNerioAllTheSameAndStays) {
    processes.running = {{40, "explorer.exe"}, {41, "Nerio.exe"}, {42, "Nerio.exe"}};
    write_file(TEMP_DOWNLOAD_FILE, package);
    mount_and_wait();
    const auto t0 = std::chrono::steady_clock::now();
    press_update_and_wait();
    // The closing sequence ends the first Nerio.exe and waits 2 seconds; a second one still
    // running is ended and waited for before any extraction.
    EXPECT_EQ(processes.killed_ids(), (std::vector<long long>{41, 42}));
    // Only the lower bound is checked, so a slow machine doesn't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s) << "the 2-second wait after closing";
    EXPECT_TRUE(shell.has("error toast 解压失败"));
    EXPECT_FALSE(shell.has("exit"));
    const auto log = view.log_messages();
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "INFO | 解压工具丢失，请手动解压" + TEMP_DOWNLOAD_FILE.string() + "到当前文件夹"),
        log.end());
    EXPECT_TRUE(view.available["update-button"]) << "available again";
}

TEST_F(Home, FailedDownloadEndsTheFlowWithoutExtraction) {
    FaultRule broken;
    broken.path_prefix = "/proxy/";
    broken.status = 500;
    local->set_faults({broken});
    // With the tool in place, a missing `ran` file shows that extraction was not attempted, rather
    // than that the tool was absent.
    stand_in_tool();
    mount_and_wait();
    press_update_and_wait();
    EXPECT_TRUE(shell.has("toast 下载失败: 所有代理均无法下载文件，请检查网络连接。"));
    EXPECT_TRUE(view.stopped.count("download-progress")) << "no estimate left running";
    EXPECT_EQ(view.texts["progress-label"], "文件校验失败！");
    EXPECT_FALSE(shell.has("exit"));
    EXPECT_FALSE(std::filesystem::exists(app / "ran"));
    EXPECT_TRUE(view.available["update-button"]);
}

TEST_F(Home, KeysAndTheLogToggle) {
    mount_and_wait();
    const auto lines = view.log_lines.size();
    screen.on_key("l");
    EXPECT_FALSE(view.log_shown);
    screen.on_key("r");
    screen.wait_for_tasks();
    screen.on_key("l");
    EXPECT_TRUE(view.log_shown);
    EXPECT_GT(view.log_lines.size(), lines) << "lines written while hidden are kept";
    // on_key returns true for a key the screen handles and false for one it doesn't, such as x.
    // These three keys act through the shell, which records them.
    for (const char* key : {"s", "i", "q"}) EXPECT_TRUE(screen.on_key(key));
    EXPECT_FALSE(screen.on_key("x"));
    EXPECT_TRUE(shell.has("mode settings"));
    EXPECT_TRUE(shell.has("mode integrity"));
    EXPECT_TRUE(shell.has("quit"));
    std::vector<std::string> keys;
    for (const auto& b : HomeScreen::key_bindings()) keys.push_back(b.key + ":" + b.text);
    EXPECT_EQ(keys, (std::vector<std::string>{"s:设置", "i:文件完整性检查", "q:退出", "r:刷新",
                                              "l:显示/隐藏日志"}));
}

// A fixed time zone for the life of the object: remaining times are computed in local time, and a
// daylight-saving change in the machine's own zone would move them by an hour.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied into a string because getenv's pointer can become invalid once
        // setenv changes the variable. TZ belongs to the whole process, so other threads see the
        // change too.
        if (const char* before = std::getenv("TZ")) before_ = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (before_) {
            ::setenv("TZ", before_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // No value means TZ was not set, which differs from set to an empty string: the destructor
    // removes the variable in the first case and puts the empty value back in the second.
    std::optional<std::string> before_;
};

TEST(HomeTexts, SizesAndRemainingTime) {
    const ScopedTimeZone utc("UTC");
    EXPECT_EQ(HomeScreen::_format_size(0), "0.00 B");
    // 1536 / 1024 = 1.5, so units step by 1024 and two decimals are printed.
    EXPECT_EQ(HomeScreen::_format_size(1536), "1.50 KB");
    EXPECT_EQ(HomeScreen::check_remaining_time(1), "已过期");
    // Builds a time 3 days, 5 hours and 10 minutes ahead: 259200 + 18000 + 600 = 277800 seconds
    // from now.
    const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      86400 * 3 + 3600 * 5 + 600;
    const auto text = HomeScreen::check_remaining_time(soon);
    // If the clock moves on a second before the call, 599 seconds are left of the last 600 and
    // round down to 9 minutes, so both texts are accepted.
    EXPECT_TRUE(text == "3天 5小时 9分钟" || text == "3天 5小时 10分钟") << text;
    EXPECT_EQ(HomeScreen::sub_title(), "Nerio 更新器 4.0.0");
}

}  // namespace
}  // namespace nerio::testing
