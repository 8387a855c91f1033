// The integrity and settings screens' flows through recording fakes.
#include <gtest/gtest.h>

#include "component/integrity_screen.h"
#include "component/settings_screen.h"
#include "const/constants.h"
#include "const/paths.h"
#include "e2e_support.h"
#include "fake_view.h"
#include "settings/settings.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

// Presses the buttons and keys of two screens directly, then checks what reached the fake view,
// the fake shell, the local service's files and the disk. An integrity test publishes a manifest,
// runs check(), and may then run repair(), which works on the names that the check found failing.
// Both helpers wait for the screen's tasks, so the assertions after them see finished work. The
// settings tests call their handlers without waiting, and the presence of the two settings files
// in the working directory decides whether a change is stored or only held for the run.
class Integrity : public ::testing::Test {
  protected:
    void SetUp() override { set_app_path(app.path()); }
    void manifest(const std::string& json) { local.put("resources/hash.json", json); }
    void check() {
        screen.on_check_pressed();
        screen.wait_for_tasks();
    }
    void repair() {
        screen.on_download_pressed();
        screen.wait_for_tasks();
    }
    TempDir app;   // the application folder
    TempDir work;  // the working directory, elsewhere
    // Relative names resolve against this folder, which differs from the application folder set in
    // SetUp, so the tests can tell the two apart.
    ScopedCwd cwd{work.path()};
    LocalService local{true};
    FakeUi ui;
    FakeView view{ui.mutex};
    FakeApp shell{ui.mutex};
    FakeProcesses processes;
    // Declared last because it holds references to the fakes above: members are built in
    // declaration order and destroyed in reverse, so the screen goes first.
    IntegrityScreen screen{view, shell, ui, &processes};
};

TEST_F(Integrity, EmptyManifestPasses) {
    manifest("{}");
    check();
    EXPECT_EQ(view.markdown["check-result"], "所有文件完整性检查均通过！");
    EXPECT_EQ(view.texts["progress-label"], "检查完成");
    // The first number is the total. An empty manifest gives a known total of zero, which is not
    // the same as an absent optional.
    EXPECT_EQ(view.progress["check-progress"].first, 0u);
    EXPECT_FALSE(view.shown("download-missing-button"));
    EXPECT_TRUE(view.available["check-button"]);
}

TEST_F(Integrity, ManifestThatIsAnArrayInterrupts) {
    manifest("[1, 2]");
    check();
    EXPECT_EQ(view.markdown["check-result"], "**检查失败**: Invalid hash data format");
    EXPECT_EQ(view.texts["progress-label"], "检查中断");
    EXPECT_TRUE(view.stopped.count("check-progress")) << "no estimate left running";
}

TEST_F(Integrity, ChecksUnderTheWorkingDirectoryAndRepairsInOrder) {
    write_file(work / "good.txt", "good");
    write_file(work / "changed.txt", "changed");
    write_file(app.path() / "missing_[x]+.dll",
               "in the application folder, not the working directory");
    std::string upper = sha256_hex("good");
    // toupper is defined only for values that fit an unsigned char (or EOF), hence the inner cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest(Json{
        {"good.txt", sha256_hex("good")},
        {"changed.txt", sha256_hex("original")},
        {"missing_[x]+.dll", sha256_hex("new")},
        {"caps.txt",
         upper}}.dump());
    write_file(work / "caps.txt", "good");
    check();
    // Failures keep the manifest's order; sorted by name, caps.txt would come first. The repair
    // below relies on this, since the name it refuses has to be the last.
    EXPECT_EQ(screen.inconsistent_files(),
              (std::vector<std::string>{"changed.txt", "missing_[x]+.dll", "caps.txt"}));
    // Names are escaped for markdown, so the underscore, brackets, plus and dots show as plain
    // characters.
    EXPECT_EQ(
        view.markdown["check-result"],
        "以下文件完整性检查未通过:\n\n- changed\\.txt\n- missing\\_\\[x\\]\\+\\.dll\n- caps\\.txt");
    EXPECT_TRUE(view.shown("download-missing-button"));
    // All four names count as done, the three failing ones included.
    EXPECT_EQ(view.progress["check-progress"],
              (std::pair<std::optional<std::uint64_t>, std::uint64_t>{4u, 4u}));

    local.put("mirror/changed.txt", "original");
    local.put("mirror/missing_[x]+.dll", "new");
    local.put("mirror/caps.txt", "good");
    processes.running = {{7, "Nerio.exe"}};
    repair();
    EXPECT_EQ(processes.killed_ids(), std::vector<long long>{7})
        << "Nerio.exe is closed before the repair";
    EXPECT_EQ(read_file(work / "changed.txt"), "original");
    EXPECT_EQ(read_file(work / "missing_[x]+.dll"), "new");
    // A digest in capitals matches nowhere, the repair's own check included: that file (the last)
    // is refused and stays as it was; the others are repaired.
    EXPECT_EQ(view.texts["progress-label"].rfind("下载失败: ", 0), 0u) << view.texts["progress-label"];
    EXPECT_NE(view.texts["progress-label"].find("caps.txt"), std::string::npos);
    EXPECT_EQ(read_file(work / "caps.txt"), "good");
    EXPECT_TRUE(view.available["download-missing-button"]);

    // A check with no failure after one with failures: the button stays, pressing it does nothing.
    manifest(R"({"good.txt": ")" + sha256_hex("good") + R"("})");
    check();
    EXPECT_TRUE(view.shown("download-missing-button"));
    // The button is still visible, so an unchanged event count is what shows that the press
    // returned without touching the view.
    const auto before = view.events.size();
    repair();
    EXPECT_EQ(view.events.size(), before);
}

TEST_F(Integrity, FolderOrOutsideNameInterruptsTheCheck) {
    std::filesystem::create_directories(work / "folder.dll");
    manifest(R"({"folder.dll": "00"})");
    check();
    // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(
        view.markdown["check-result"].rfind("**检查失败**: 这是文件夹，不是文件（cannot read", 0),
        0u)
        << view.markdown["check-result"];
    EXPECT_EQ(view.texts["progress-label"], "检查中断");
    // The bar stays where the check stopped, without an estimate of the time left.
    EXPECT_EQ(view.progress["check-progress"],
              (std::pair<std::optional<std::uint64_t>, std::uint64_t>{1, 0}));
    EXPECT_TRUE(view.stopped.count("check-progress"));

    // after.txt does not exist and would be listed as failing if the check went on past the
    // outside name. The empty list shows that neither name was recorded.
    manifest(R"({"../escape.txt": "00", "after.txt": "00"})");
    check();
    EXPECT_NE(view.markdown["check-result"].find("路径超出应用目录"), std::string::npos)
        << view.markdown["check-result"];
    EXPECT_TRUE(screen.inconsistent_files().empty());
}

TEST_F(Integrity, AFailingDownloadStopsAtThatName) {
    // None of the three files exists yet, so the check lists them all. Only b.txt is left off the
    // mirror, which puts the failure between two names that could be fetched.
    manifest(
        Json{{"a.txt", sha256_hex("a")}, {"b.txt", sha256_hex("b")}, {"c.txt", sha256_hex("c")}}
            .dump());
    check();
    local.put("mirror/a.txt", "a");
    local.put("mirror/c.txt", "c");
    // Capturing starts after the check, so only the repair's messages are counted.
    testing::LogCapture log;
    repair();
    EXPECT_EQ(read_file(work / "a.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(work / "c.txt")) << "later names are not attempted";
    EXPECT_EQ(
        view.texts["progress-label"].rfind("下载失败: 服务器返回 404，文件不存在（HTTP 404", 0), 0u)
        << view.texts["progress-label"];
    EXPECT_TRUE(view.stopped.count("check-progress"));
    EXPECT_TRUE(view.available["download-missing-button"]);
    const auto errors = log.messages("error");
    // ASSERT rather than EXPECT, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("下载失败: ", 0), 0u);
    EXPECT_TRUE(screen.on_key("escape"));
    EXPECT_TRUE(shell.has("mode home"));
}

class Settings : public ::testing::Test {
  protected:
    // temp_settings outlives a single test, so it is cleared on both sides to keep one test's
    // changes out of the next.
    void SetUp() override { temp_settings.reset(); }
    void TearDown() override { temp_settings.reset(); }
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    FakeUi ui;
    FakeView view{ui.mutex};
    FakeApp shell{ui.mutex};
    SettingsScreen screen{view, shell};
};

TEST_F(Settings, WithoutNerioFilesTheTitleSaysChangesAreTemporary) {
    const auto initial = SettingsScreen::read_settings();
    EXPECT_EQ(initial.title, "设置选项 由于未安装Nerio，对设置的修改是临时的");
    EXPECT_EQ(initial.proxys, (std::vector<std::string>{std::string(DEFAULT_PROXY), ""}));
    EXPECT_TRUE(initial.stable_on);
    EXPECT_FALSE(initial.beta_on);
    view.inputs["cdk-input"] = " typed as is ";
    screen.on_key("ctrl+s");
    screen.on_radio_set_changed("beta");
    EXPECT_EQ(get_mirrorchyan_cdk(), " typed as is ");
    EXPECT_EQ(get_channel(), "beta");
    // The getters return the new values while the folder stays empty, so nothing was written
    // there.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(view.events.empty()) << "the screen shows nothing after saving";
}

TEST_F(Settings, WithNerioFilesChangesAreStoredAtOnce) {
    write_file(dir / "version.json", R"({"channel": "nightly", "Proxys": []})");
    write_file(dir / "data/globals.json", "{}");
    const auto initial = SettingsScreen::read_settings();
    EXPECT_EQ(initial.title, "设置选项");
    // A stored empty list is returned as it is, not replaced by the default entries.
    EXPECT_TRUE(initial.proxys.empty());
    EXPECT_FALSE(initial.stable_on || initial.beta_on) << "another stored channel turns neither on";
    screen.on_radio_set_changed("stable");
    // Only the channel changes: the other key and the key order survive, and the file is written
    // with CRLF and four-space indents.
    EXPECT_EQ(read_file(dir / "version.json"),
              "{\r\n    \"channel\": \"stable\",\r\n    \"Proxys\": []\r\n}");
    view.inputs["cdk-input"] = "NEW-CDK";
    screen.on_key("ctrl+s");
    EXPECT_EQ(get_mirrorchyan_cdk(), "NEW-CDK");
    // The getter returns the CDK, yet its plain text is not in the file.
    EXPECT_EQ(read_file(dir / "data/globals.json").find("NEW-CDK"), std::string::npos);
    view.inputs["cdk-input"] = "";
    screen.action_save_settings();
    EXPECT_NE(read_file(dir / "data/globals.json").find("\"mirrorchyanCDK\": \"\""),
              std::string::npos);
    EXPECT_TRUE(screen.on_key("escape"));
    EXPECT_TRUE(shell.has("mode home"));
    std::vector<std::string> keys;
    for (const auto& b : SettingsScreen::key_bindings()) keys.push_back(b.key + ":" + b.text);
    EXPECT_EQ(keys, (std::vector<std::string>{"escape:返回", "ctrl+s:保存设置"}));
}

TEST_F(Settings, ACdkThatCannotBeProtectedIsToldAndTheStoredOneKept) {
    write_file(dir / "version.json", R"({"channel": "stable"})");
    write_file(dir / "data/globals.json", "{}");
    // Has to succeed before the key is damaged, or there would be no stored CDK to keep.
    ASSERT_TRUE(set_mirrorchyan_cdk("OLD-CDK"));
    // A named object, so it lasts to the end of the test; an unnamed temporary would be gone
    // before the save.
    const DamagedKey damaged;
    const auto before = read_file(dir / "data/globals.json");
    view.inputs["cdk-input"] = "NEW-CDK";
    screen.on_key("ctrl+s");
    EXPECT_EQ(read_file(dir / "data/globals.json"), before);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].rfind("error toast CDK 保存失败: 加密密钥已损坏或无法读取: ", 0), 0u)
        << shell.events[0];
}

}  // namespace
}  // namespace nerio::testing
