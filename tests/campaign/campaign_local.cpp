// Local faults: a full disk, a read-only installation, folders where files belong, kills in the
// middle of a rewrite, and Ctrl+C at every kind of wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "util/base/json_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so a package
// made from 300000 of them stays well above the 100000-byte limit of the download test.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::mt19937 random(7);
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// Limits the size of any file the program writes; the signal is ignored so that writes fail.
std::function<void()> file_size_limit(rlim_t bytes) {
    // Captures the number by value, because the function runs after file_size_limit has returned.
    // Both the limit and an ignored signal survive exec, so they still hold in the program that is
    // started; a write past the limit then fails with EFBIG instead of killing it.
    return [bytes] {
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
    };
}

std::function<void()> as_nobody() {
    return [] {
        // The group goes first: once the user is no longer root, setgid would be refused. If
        // either call fails the child exits, so the program never runs with root's rights by
        // mistake.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    };
}

void expect_no_part_files(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

// Each test starts with version 4.0.0 installed and v4.1.0 published, with a matching digest, so
// without a fault there is an update to install. The tests then break one local condition and look
// at the messages and at what is left on disk.
class LocalFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        package = make_zip({{"big.bin", noise(300000)}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json",
                  R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                      sha256_hex(package) + R"("}}})");
        local.put("resources/announcement.json", R"({"Announcement": [], "Proxys": []})");
        // The manifest names lib/a.dll, which this set-up puts only on the mirror and not into the
        // installation, so that check --repair has something to fetch.
        local.put("resources/hash.json", Json{{"lib/a.dll", sha256_hex("A")}}.dump());
        local.put("mirror/lib/a.dll", "A");
        install.write("version.json", version_text);
        install.write("data/globals.json", "{\r\n    \"theme\": \"dark\"\r\n}");
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::function<void()>& in_child = {}) {
        return run_program(install.program(), args, install.dir(), input, 120, in_child);
    }
    LocalService local{true};
    // Uses local.origin(), so it must stay declared after `local`: members are initialized in the
    // order of their declaration. The CRLF line ends and the long note make any rewrite of the
    // file visible in a byte comparison.
    const std::string version_text =
        "{\r\n    \"version\": \"4.0.0\",\r\n    \"Proxys\": [\r\n        \"" + local.origin() +
        "/proxy/p/\"\r\n    ],\r\n    \"note\": \"" + std::string(200, 'n') + "\"\r\n}";
    Installation install;
    std::string package;
};

TEST_F(LocalFaults, DiskFullDuringTheDownload) {
    // The limit falls inside the package, which holds 300000 bytes of noise, while the small JSON
    // files stay far below it.
    const auto r = run({"update"}, "", file_size_limit(100000));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("❌ 下载失败: "), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip"));
    expect_no_part_files(install.dir());
}

TEST_F(LocalFaults, DiskFullDuringASettingsWrite) {
    const auto globals = install.read("data/globals.json");
    // The note in version.json alone is 200 characters, so no complete rewrite of that file fits
    // into 64 bytes: the old file must survive a write that breaks off.
    const auto r = run({"settings"}, "2\nbeta\n1\nSOME-CDK\n3\n", file_size_limit(64));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("✅ 配置已保存，退出管理"), std::string::npos);
    EXPECT_EQ(install.read("version.json"), version_text) << "byte for byte as it was";
    EXPECT_EQ(install.read("data/globals.json"), globals);
    expect_no_part_files(install.dir());
}

TEST_F(LocalFaults, ReadOnlyInstallation) {
    // Changing to another user needs root, and root itself would not be stopped by the permission
    // bits set below.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    // What nobody runs and reads is staged where it can reach it, whatever folder the build lies
    // in: the program itself (the local CA already lies in a folder open to every user).
    std::filesystem::remove(install.program());
    // copy_file without an overwrite option fails when the target exists, which is why the program
    // is removed first.
    std::filesystem::copy_file(std::filesystem::path(NERIO_TEST_BIN_DIR) / "nerio-updater-local",
                               install.program());
    std::filesystem::permissions(install.program(), std::filesystem::perms(0755));
    std::filesystem::permissions(install / "data/globals.json",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    // Without write permission on a folder no file can be created, renamed or removed in it, so
    // replacing a file through a new one beside it fails too. The execute bits stay, since without
    // them no path below the folder could be opened.
    for (const auto& dir : {install.dir(), install / "data"}) {
        std::filesystem::permissions(
            dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                     std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    }
    auto r = run({"update"}, "", as_nobody());
    EXPECT_EQ(r.status, 0) << r.err;
    // Long lines wrap at 80 columns in piped output, at a blank: compare with blanks instead.
    const auto flat = [](std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };
    EXPECT_NE(r.out.find("❌ 下载失败: "), std::string::npos) << r.out;
    // The service was reached (the program and its CA were readable): the failure is the folder's.
    bool queried = false;
    for (const auto& request : local->requests())
        queried |= request.find("/api/resources/") != std::string::npos;
    EXPECT_TRUE(queried);
    r = run({"check", "--repair"}, "", as_nobody());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("❌ 修复失败: lib/a.dll → "), std::string::npos) << r.out;
    EXPECT_NE(flat(r.out).find("Permission denied"), std::string::npos) << r.out;
    r = run({"settings"}, "2\nbeta\n3\n", as_nobody());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(install.read("version.json"), version_text);
    // Adds the owner's bits back without clearing the others. The checks above are EXPECTs, which
    // do not leave the test, so a failed one does not skip this.
    std::filesystem::permissions(install.dir(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(install / "data", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
}

TEST_F(LocalFaults, PackagePathIsAFolder) {
    // The inner folder keeps the package path non-empty: a plain remove fails on it, and a file
    // cannot be renamed over it. The run must report both the check and the download as failed and
    // leave the folder as it is.
    std::filesystem::create_directories(install / "temp/NerioUpdate.zip/inside");
    const auto r = run({"update"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("❌ 校验过程出错: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("❌ 下载失败"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(install / "temp/NerioUpdate.zip/inside"));
    expect_no_part_files(install.dir());
}

TEST_F(LocalFaults, VersionJsonIsAFolder) {
    // The published version equals the 0.0.0 that is shown when version.json cannot be read as a
    // file, so there is no newer release to install and the run gets as far as the announcement.
    local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v0.0.0"}}})");
    std::filesystem::remove(install / "version.json");
    std::filesystem::create_directories(install / "version.json");
    auto r = run({"update"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("已安装版本:    0.0.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("❌ 获取公告信息失败: "), std::string::npos) << r.out;
    r = run({"settings"}, "2\nbeta\n3\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(install / "version.json"));
}

// In each round a separate process rewrites version.json in a loop and is killed with SIGKILL,
// which it can neither catch nor clean up after. Whatever the moment, the file must parse and keep
// the members that the loop does not change.
TEST_F(LocalFaults, KilledWhileRewritingLeavesOldOrNewContent) {
    const std::filesystem::path writer =
        std::filesystem::path(NERIO_TEST_BIN_DIR) / "tests/rewrite_loop";
    install.write(
        "version.json",
        R"({"version": "4.0.0", "channel": "stable", "Proxys": ["https://b/"], "Announcement": [1, 2]})");
    // The two values each setting takes, in the layout the writer produces.
    std::set<std::string> seen;
    // The kill times come from a seed that is printed, and taken from NERIO_CAMPAIGN_SEED when
    // set, so that a failing run can be replayed.
    const char* given = std::getenv("NERIO_CAMPAIGN_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    std::cout << "NERIO_CAMPAIGN_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("NERIO_CAMPAIGN_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const int rounds = std::getenv("NERIO_CAMPAIGN_FULL") ? 500 : 60;
    // A file that cannot be opened reads as empty, which the wait below also takes for a change.
    const auto held = [&] {
        std::ifstream in(install / "version.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int round = 0; round < rounds; ++round) {
        const auto before = held();
        const pid_t child = ::fork();
        // If exec fails, _exit keeps the child from going on with the test code. The file then
        // never changes, the wait below runs into its 10-second bound, and the check of `seen` at
        // the end fails.
        if (child == 0) {
            ::execl(writer.c_str(), writer.c_str(), install.dir().c_str(), nullptr);
            ::_exit(127);
        }
        // Killed while it writes, however long a loaded machine takes to start it: once the file
        // has changed (bounded), then at a random moment.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held() == before && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // A delay of 0 to 19999 microseconds, so the kill can come at any stage of a later
        // rewrite.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Read only after waitpid has returned: the writer is gone and the text can no longer
        // change.
        const auto text = install.read("version.json");
        Json value;
        ASSERT_NO_THROW(value = parse_json_text(text)) << "round " << round << ": " << text;
        ASSERT_TRUE(value.is_object());
        EXPECT_EQ(value["version"], "4.0.0");
        EXPECT_EQ(value["Announcement"], Json::array({1, 2}));
        seen.insert(value["channel"].get<std::string>());
    }
    // The file starts with "stable", so a writer that never ran would leave "beta" out and fail
    // here. Both values show that the kills came between real rewrites.
    EXPECT_EQ(seen, (std::set<std::string>{"beta", "stable"}))
        << "the writer got through some rewrites";
}

TEST_F(LocalFaults, CtrlCDuringTheCheckRestoresTheTerminal) {
    // Holding the manifest's headers back for 5 seconds keeps the program waiting in step 1, so
    // that Ctrl+C (byte 3) meets it there.
    FaultRule slow;
    slow.path_prefix = "/resources/hash.json";
    slow.delay_headers_ms = 5000;
    local->set_faults({slow});
    const auto r =
        run_in_terminal(install.program(), {"check"}, install.dir(), {"\x03"}, {"步骤1/3"});
    EXPECT_EQ(r.status, 0);
    // Takes the output from its last escape sequence to the end. It must be exactly the one that
    // shows the cursor, so nothing may be printed after it either.
    EXPECT_EQ(r.out.substr(r.out.rfind("\x1b[")), "\x1b[?25h");
    EXPECT_EQ(strip_ansi(r.out).find("❌"), std::string::npos);
}

}  // namespace
}  // namespace nerio::testing
