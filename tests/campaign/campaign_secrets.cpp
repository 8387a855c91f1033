// Secrets: with a recognisable CDK stored, run every command and the faults, and search
// everything the program wrote. The CDK appears nowhere; the protection key is private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "encryption/codec.h"
#include "encryption/user_key.h"
#include "e2e_support.h"
#include "settings/settings.h"
#include "tmux_support.h"
#include "util/base/json_text.h"
#include "util/base/url.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

const std::string kCdk = "CDK-7f3a9c-SECRET";

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        package = make_zip({{"Nerio.exe", "4.1.0"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                                          sha256_hex(package) + R"(", "release_note": "notes"}},
                                          "cdks": {")" + kCdk + R"(": {"expires": 4102444800}}})");
        local.put("resources/announcement.json", R"({"Announcement": [], "Proxys": []})");
        local.put("resources/hash.json", Json{{"a.dll", sha256_hex("A")}}.dump());
        local.put("mirror/a.dll", "A");
        install.write("version.json", R"({"version": "4.0.0", "Proxys": []})");
        install.write("data/globals.json", "{}");
        ScopedCwd cwd(install.dir());
        ASSERT_TRUE(set_mirrorchyan_cdk(kCdk));
        ASSERT_EQ(get_mirrorchyan_cdk(), kCdk);
    }
    // Everything the program wrote: its outputs and every file of the installation.
    void expect_secret_nowhere(const std::string& what, const std::string& output) {
        for (const auto& form : {kCdk, percent_encode(kCdk)}) {
            EXPECT_EQ(output.find(form), std::string::npos) << what << " shows the CDK";
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install.dir())) {
            if (!entry.is_regular_file()) continue;
            const auto text = read_file(entry.path());
            EXPECT_EQ(text.find(kCdk), std::string::npos) << what << ": " << entry.path();
        }
    }
    LocalService local{true};
    Installation install;
    std::string package;
};

TEST_F(Secrets, CommandsNeverShowTheCdk) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"update"}, ""}, {{"check", "--repair"}, ""}, {{"settings", "--show-only"}, ""}, {{"settings"}, "2\nbeta\n3\n"},
        {{"bogus-command"}, ""}};
    for (const auto& [args, input] : runs) {
        const auto r = install.run(args, input);
        expect_secret_nowhere(args[0], r.out + r.err);
    }
}

TEST_F(Secrets, FaultsNeverShowTheCdk) {
    for (const int status : {404, 500, 503}) {
        FaultRule r;
        r.path_prefix = "/";
        r.status = status;
        local->set_faults({r});
        const auto result = install.run({"update"});
        // The cause first, the status's detail after it.
        const auto failed = result.out.find("❌ 获取版本信息失败: 服务器返回 " + std::to_string(status) + "，");
        EXPECT_NE(failed, std::string::npos) << result.out;
        EXPECT_NE(result.out.find("（HTTP " + std::to_string(status), failed), std::string::npos) << result.out;
        expect_secret_nowhere("status " + std::to_string(status), result.out + result.err);
    }
    FaultRule cut;
    cut.path_prefix = "/mirrorchyan/download/";
    cut.cut_after_bytes = 10;
    local->set_faults({cut});
    const auto r = install.run({"update"});
    EXPECT_NE(r.out.find("❌ 下载失败: "), std::string::npos) << r.out;
    expect_secret_nowhere("cut download", r.out + r.err);
}

TEST_F(Secrets, TheTerminalUiAndItsLogNeverShowTheCdk) {
    install.link_seven_zip();
    FaultRule broken;
    broken.path_prefix = "/mirrorchyan/download/";
    broken.status = 500;
    local->set_faults({broken});
    TmuxSession tui(install.program(), {}, install.dir());
    ASSERT_TRUE(tui.wait_for("最新的版本: v4.1.0"));
    tui.send({"BTab", "Enter"});  // to the update button and press: its download fails and is logged with the record's text
    ASSERT_TRUE(tui.wait_for("文件校验失败"));
    tui.send({"s"});
    ASSERT_TRUE(tui.wait_for("设置选项"));
    // The entry holds the stored CDK once it shows a mask for each of its characters: only then
    // has the screen drawn whatever it would show of it.
    std::string masks;
    for (std::size_t i = 0; i < std::string_view(kCdk).size(); ++i) masks += "•";
    ASSERT_TRUE(tui.wait_for(masks)) << tui.screen();
    const auto screen = tui.screen();
    tui.send({"Escape"});
    ASSERT_TRUE(tui.wait_for("立即更新"));
    tui.send({"q"});
    EXPECT_EQ(tui.wait_for_exit(), 0);
    expect_secret_nowhere("terminal UI", tui.raw_output() + screen);
}

TEST(SecretsKey, TheProtectionKeyIsPrivateFromItsCreation) {
    TempDir home;
    const mode_t before = ::umask(0);  // even with a permissive umask
    const UserKeyProtector protector(home / "a/b/protection.key");
    ASSERT_TRUE(protector.protect("x", std::nullopt, std::nullopt).has_value());
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat((home / "a/b/protection.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home / "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The key the program uses (the test build's own), once made, is private too.
    ASSERT_FALSE(win_encryptor("x").empty());
    const auto key = UserKeyProtector::default_key_file();
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nerio::testing
