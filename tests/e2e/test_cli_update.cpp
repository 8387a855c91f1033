// The `update` command of the real program against the local release service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "e2e_support.h"
#include "settings/settings.h"
#include "tmux_support.h"
#include "util/base/json_text.h"
#include "util/base/size_text.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;

const std::string kInstalledVersion =
    "{\r\n    \"version\": \"4.0.0\",\r\n    \"名称\": \"诺瑞奥\",\r\n    \"channel\": \"stable\",\r\n"
    "    \"Proxys\": [\r\n        \"PROXY1\",\r\n        \"PROXY2\"\r\n    ],\r\n    \"Announcement\": []\r\n}";

class UpdateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        package = make_zip({{"Nerio.exe", "Nerio 4.1.0"}, {"资源/说明.txt", "新版本"}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        release("v4.1.0", sha256_hex(package), "# 更新\n\n- 第一项\n- 第二项");
        local.put("resources/announcement.json",
                  R"({"Announcement": [{"t": "公告"}], "Proxys": ["https://fast.example/", ""]})");
        proxies(local.origin() + "/proxy/p1/", local.origin() + "/proxy/p2/");
        install.write("data/globals.json", "{}");
    }
    void release(const std::string& version, const std::string& sha, const std::string& notes,
                 const std::string& extra = "") {
        local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": ")" + version +
                                          R"(", "sha256": ")" + sha + R"(", "release_note": )" +
                                          Json(notes).dump() + extra + R"(}}, "cdks": {"GOOD-CDK-123456": {"expires": 4102444800}, "BAD-CDK-999": {"code": 7002}}})");
    }
    void proxies(const std::string& first, const std::string& second) {
        std::string text = kInstalledVersion;
        text.replace(text.find("PROXY1"), 6, first);
        text.replace(text.find("PROXY2"), 6, second);
        install.write("version.json", text);
    }
    std::vector<std::string> downloads() {
        std::vector<std::string> out;
        for (const auto& r : local->requests()) {
            if (r.find(".zip") != std::string::npos) out.push_back(r);
        }
        return out;
    }

    LocalService local{true};
    Installation install;
    std::string package;
};

TEST_F(UpdateCommand, DownloadsVerifiesClosesNerioAndExtracts) {
    install.link_seven_zip();
    // A running Nerio, in a PID namespace of the test's own so that no other Nerio.exe is seen.
    const auto run = run_beside_nerio(install.program(), {"update"}, install.dir());
    if (!run) GTEST_SKIP() << "closing a running Nerio.exe needs a PID namespace of the test's own (run as root)";
    const auto& r = run->result;
    EXPECT_EQ(r.status, 0) << r.err;
    const auto& out = r.out;
    std::size_t last = 0;
    for (const std::string line :
         {"🚀 Nerio 更新流程 (v4.0.0)", "📌 本地信息", "已安装版本:    4.0.0", "更新渠道:      GitHub + 代理",
          "📡 远程版本信息", "最新版本: v4.1.0", "🎉 发现新版本！", "  当前版本: 4.0.0 → 最新版本: v4.1.0",
          "📄 更新内容", " • 第一项", "\n📥 开始下载更新包: v4.1.0\n", "\n✅ 下载完成！\n", "✅ 哈希校验通过",
          "\n📦 开始解压更新包\n", "✅ 已关闭 Nerio.exe", "\n✅ 已启动解压程序\n", "解压命令: ",
          "💡 提示: 解压完成后请重新启动 Nerio"}) {
        const auto at = expect_found(out, line);
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_EQ(out.find("🎉 更新流程所有步骤完成！"), std::string::npos) << "no closing lines after a launch";
    // The command text: both paths in double quotes, the tool with its extension.
    std::string joined = out;
    for (auto at = joined.find('\n'); at != std::string::npos; at = joined.find('\n', at)) joined.replace(at, 1, " ");
    EXPECT_NE(joined.find("\"" + (install / "tools/7z.exe").string() + "\" x \"" +
                          (install / "temp/NerioUpdate.zip").string() + "\" -y"),
              std::string::npos)
        << out;
    // The run ends once the extraction it started has ended.
    EXPECT_EQ(install.read("资源/说明.txt"), "新版本");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(run->nerio, "closed") << "the running Nerio.exe is closed";
    // The first prefix served.
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_EQ(downloads()[0].rfind("/proxy/p1/", 0), 0u);
}

// Started from another folder, the extraction still writes into the application folder, and
// nothing lands in the working folder.
TEST_F(UpdateCommand, TheExtractionWritesIntoTheApplicationFolderWhereverItIsStarted) {
    install.link_seven_zip();
    TempDir elsewhere;
    const auto r = run_program(install.program(), {"update"}, elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.err;
    expect_found(r.out, "\n✅ 已启动解压程序\n");
    EXPECT_EQ(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("资源/说明.txt"), "新版本");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "Nerio.exe"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "资源"));
}

// This installation's Nerio.exe that will not end stops the extraction: nothing of the
// installation is replaced, and the package stays for the next run.
TEST_F(UpdateCommand, ANerioExeThatCannotBeClosedStopsTheExtraction) {
    install.link_seven_zip();
    const auto r = run_beside_unending_nerio(install.program(), {"update"}, install.dir());
    if (!r) GTEST_SKIP() << "a Nerio.exe beside the program needs a PID namespace of the test's own";
    EXPECT_EQ(r->status, 0) << r->err;
    const auto verified = expect_found(r->out, "✅ 哈希校验通过");
    EXPECT_GT(expect_found(r->out, "❌ Nerio.exe 仍在运行，无法关闭，已取消解压。请关闭 Nerio 后重新运行更新"), verified)
        << r->out << r->err;
    EXPECT_EQ(r->out.find("已启动解压程序"), std::string::npos) << r->out;
    EXPECT_FALSE(std::filesystem::exists(install / "资源/说明.txt")) << "nothing extracted";
    EXPECT_NE(install.read("Nerio.exe"), "Nerio 4.1.0");
    EXPECT_EQ(install.read("temp/NerioUpdate.zip"), package);
}

// On a terminal, a download without a length shows its bytes and a moving bar, never a total of
// "0.00 B"; percentage and time remaining keep their place.
TEST_F(UpdateCommand, OnATerminalAnUnknownSizeShowsBytesAndAMovingBar) {
    FaultRule slow;
    slow.path_prefix = "/proxy/";
    slow.no_content_length = true;
    slow.stall_after_bytes = 100;
    slow.stall_ms = 800;  // long enough for the display to draw a few frames
    local->set_faults({slow});
    const auto r = run_in_terminal(install.program(), {"update"}, install.dir(), {}, {}, 60);
    EXPECT_EQ(r.status, 0);
    const auto shown = strip_ansi(r.out);
    EXPECT_NE(shown.find("下载中: 100.00 B"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(" / 0.00 B"), std::string::npos) << shown;
    // Percentage, speed and time remaining keep their place.
    EXPECT_NE(shown.find("  --% "), std::string::npos) << shown;
    EXPECT_NE(shown.find("B/s -:--:--"), std::string::npos) << shown;
    EXPECT_NE(shown.find("✅ 下载完成！"), std::string::npos) << shown;
}

// A run killed while its download waits keeps what arrived; the next run asks for the rest only.
TEST_F(UpdateCommand, ASecondRunGoesOnWhereAKilledOneStopped) {
    std::string noise(600000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    package = make_zip({{"Nerio.exe", "Nerio 4.1.0"}, {"big.bin", noise}});
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    release("v4.1.0", sha256_hex(package), "notes");
    auto stall = FaultRule::on("/proxy/");
    stall.stall_after_bytes = 300000;
    stall.stall_ms = 30000;
    stall.times = 1;
    local->set_faults({stall});
    const auto partial = install / "temp/NerioUpdate.zip.partial";
    // What the state vouches for: the end of its one range from the start (0 while it names none).
    const auto listed = [&]() -> std::uint64_t {
        try {
            const auto state = parse_json_text(install.read("temp/NerioUpdate.zip.partial.json"));
            const auto& ranges = state.at("ranges");
            if (ranges.size() == 1 && ranges[0].at(0).get<std::uint64_t>() == 0) return ranges[0].at(1).get<std::uint64_t>();
        } catch (const std::exception&) {
        }
        return 0;
    };
    // Killed once what arrives before the stall is written and named in the state (but for the
    // last unwritten block).
    const auto killed = run_program_until(install.program(), {"update"}, install.dir(),
                                          [&] { return listed() >= 300000u - (64u << 10); });
    EXPECT_EQ(killed.status, -1) << "killed while the download waited";
    ASSERT_TRUE(std::filesystem::exists(partial));
    const auto held = listed();
    EXPECT_GE(held, 300000u - (64u << 10)) << "what arrived stays, but for the last unwritten block";
    EXPECT_LE(held, 300000u);
    EXPECT_GE(std::filesystem::file_size(partial), held);
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip"));

    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    // Said as curl -C says it: where the download goes on from.
    const auto resumed =
        expect_found(r.out, "\n继续下载: 已有 " + format_size(static_cast<double>(held)) + " / " +
                               format_size(static_cast<double>(package.size())) + "\n");
    EXPECT_GT(expect_found(r.out, "✅ 下载完成！"), resumed);
    // The last line counts the whole package and, apart, what this run fetched.
    expect_found(r.out, "✅ 下载完成！\n   共 " + format_size(static_cast<double>(package.size())) +
                           "（本次 " + format_size(static_cast<double>(package.size() - held)) +
                           "），用时 ");
    expect_found(r.out, "✅ 哈希校验通过");
    EXPECT_EQ(install.read("temp/NerioUpdate.zip"), package);
    EXPECT_EQ(local.header_of_requests(".zip", "range"), (std::vector<std::string>{"", "bytes=" + std::to_string(held) + "-"}));
}

TEST_F(UpdateCommand, ReusesAMatchingPackageWithoutDownloading) {
    install.write("temp/NerioUpdate.zip", package);
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    const auto a = expect_found(r.out, "\n⚠️  检测到已下载的更新包: " + (install / "temp/NerioUpdate.zip").string());
    const auto b = expect_found(r.out, "✅ 哈希校验通过\n⚠️  直接使用已校验通过的更新包\n");
    EXPECT_LT(a, b);
    EXPECT_TRUE(downloads().empty());
    // No 7-Zip here: the missing tool, the hint and the closing lines; the package stays.
    // Long lines wrap at 80 columns when the output is not a terminal: compare without breaks.
    std::string joined = r.out;
    std::erase(joined, '\n');
    expect_found(joined, "❌ 解压工具缺失: " + (install / "tools/7z.exe").string() + "💡 提示: 请手动解压 " +
                            (install / "temp/NerioUpdate.zip").string() + " 到当前文件夹" + std::string(50, '=') +
                            "🎉 更新流程所有步骤完成！" + std::string(50, '='));
    expect_found(r.out, "\n\n" + std::string(50, '=') + "\n🎉 更新流程所有步骤完成！\n" + std::string(50, '=') + "\n");
    EXPECT_EQ(install.read("temp/NerioUpdate.zip"), package);
}

TEST_F(UpdateCommand, DeletesAMismatchingPackageAndDownloadsAgain) {
    install.write("temp/NerioUpdate.zip", "a partial package");
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "❌ 哈希校验失败（文件可能损坏）\n🗑️  已删除损坏的更新包: " + (install / "temp/NerioUpdate.zip").string());
    expect_found(r.out, "📥 开始下载更新包: v4.1.0");
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_EQ(install.read("temp/NerioUpdate.zip"), package);
}

TEST_F(UpdateCommand, FirstPrefixFailingSecondServing) {
    auto r = FaultRule::on("/proxy/p1/");
    r.status = 404;
    local->set_faults({r});
    const auto result = install.run({"update"});
    EXPECT_EQ(result.status, 0);
    // The last line: the size, the time taken and the mean speed.
    expect_found(result.out, "✅ 下载完成！\n   共 " +
                                format_size(static_cast<double>(package.size())) + "，用时 0:00:");
    EXPECT_NE(result.out.find("/s\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("继续下载"), std::string::npos) << "nothing was held";
    EXPECT_EQ(downloads().size(), 2u);
    EXPECT_EQ(install.read("temp/NerioUpdate.zip"), package);
}

TEST_F(UpdateCommand, EveryProxyFailing) {
    auto r = FaultRule::on("/proxy/");
    r.status = 503;
    local->set_faults({r});
    const auto result = install.run({"update"});
    EXPECT_EQ(result.status, 0);
    const auto failed =
        expect_found(result.out, "\n❌ 下载失败: 所有代理均无法下载文件，请检查网络连接。\n");
    EXPECT_GT(expect_found(result.out, "\n❌ 下载失败，更新流程终止\n"), failed);
    EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip"));
}

// Each prefix's own last failure is listed under the message, in the prefixes' order, each a
// cause in Chinese with its detail; the lines may be wrapped, an address never is.
TEST_F(UpdateCommand, EveryProxyFailingNamesEachPrefixsCause) {
    auto first = FaultRule::on("/proxy/p1/");
    first.status = 503;
    auto second = FaultRule::on("/proxy/p2/");
    second.status = 404;
    local->set_faults({first, second});
    const auto result = install.run({"update"});
    EXPECT_EQ(result.status, 0);
    std::string joined = result.out;
    std::erase(joined, '\n');
    std::erase(joined, ' ');
    const auto at = [&](std::string text) {
        std::erase(text, ' ');
        return expect_found(joined, text);
    };
    const auto failed = at("❌ 下载失败: 所有代理均无法下载文件，请检查网络连接。");
    const auto p1 =
        at("• " + local.origin() +
           "/proxy/p1/ → 服务器返回 503，服务暂时不可用（HTTP 503 Service Unavailable (" +
           local.origin() + "/proxy/p1/");
    const auto p2 =
        at("• " + local.origin() + "/proxy/p2/ → 服务器返回 404，文件不存在（HTTP 404 Not Found (" +
           local.origin() + "/proxy/p2/");
    const auto ended = at("❌ 下载失败，更新流程终止");
    EXPECT_LT(failed, p1);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, ended);
    // An address is never broken across lines when the output is not a terminal.
    for (const std::string prefix : {"/proxy/p1/", "/proxy/p2/"}) {
        EXPECT_NE(result.out.find(local.origin() + prefix + local.origin() + "/"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(UpdateCommand, TheServiceAddressRouteWithACdk) {
    {
        ScopedCwd cwd(install.dir());
        ASSERT_TRUE(set_mirrorchyan_cdk("GOOD-CDK-123456"));
    }
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "更新渠道:      Mirror 酱");
    expect_found(r.out, "Mirror 酱 CDK 剩余时间: ");
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_EQ(downloads()[0].rfind("/mirrorchyan/download/", 0), 0u);
    EXPECT_EQ(r.out.find("GOOD-CDK-123456"), std::string::npos);
    EXPECT_EQ(r.err.find("GOOD-CDK-123456"), std::string::npos);
}

TEST_F(UpdateCommand, ServiceErrorCodeShowsItsRemarkThenRefreshes) {
    {
        ScopedCwd cwd(install.dir());
        ASSERT_TRUE(set_mirrorchyan_cdk("BAD-CDK-999"));
    }
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "\n❌ 版本获取失败: 填入的 CDK 错误\n📢 更新公告信息\n✅ 公告信息已更新\n");
    EXPECT_EQ(r.out.find("BAD-CDK-999"), std::string::npos);
}

TEST_F(UpdateCommand, EmptyVersionNameIsNotAVersion) {
    release("", "", "");
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    const auto a = expect_found(r.out, "最新版本: 未知\n");
    const auto b = expect_found(r.out, "\n❌ 获取版本信息失败: 版本号格式无效（\"未知\" is not a valid version）\n📢 更新公告信息\n");
    EXPECT_LT(a, b);
}

TEST_F(UpdateCommand, EqualVersionsRefreshTheAnnouncementByteForByte) {
    release("v4.0.0", "", "");
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "\n✅ 当前已是最新版本 (4.0.0)\n📢 更新公告信息\n✅ 公告信息已更新\n");
    EXPECT_EQ(install.read("version.json"),
              "{\r\n    \"version\": \"4.0.0\",\r\n    \"名称\": \"诺瑞奥\",\r\n    \"channel\": \"stable\",\r\n"
              "    \"Proxys\": [\r\n        \"https://fast.example/\",\r\n        \"\"\r\n    ],\r\n"
              "    \"Announcement\": [\r\n        {\r\n            \"t\": \"公告\"\r\n        }\r\n    ]\r\n}");
    // A document without the two members empties them.
    local.put("resources/announcement.json", "{}");
    install.run({"update"});
    const auto text = install.read("version.json");
    EXPECT_NE(text.find("\"Proxys\": \"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Announcement\": []"), std::string::npos) << text;
}

TEST_F(UpdateCommand, WithoutVersionJsonNothingIsCreated) {
    std::filesystem::remove(install / "version.json");
    release("v0.0.0", "", "");
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "已安装版本:    0.0.0");
    expect_found(r.out, "✅ 当前已是最新版本 (0.0.0)");
    expect_found(r.out, "❌ 获取公告信息失败: 文件或文件夹不存在（version.json: no such file）");
    EXPECT_FALSE(std::filesystem::exists(install / "version.json"));
}

TEST_F(UpdateCommand, CtrlCDuringTheDownloadRestoresTheTerminalAndKeepsOnlyWhatCanBeResumed) {
    // A package of 400 kB that cannot be compressed, sent at 20 kB/s.
    std::string noise(400000, '\0');
    std::uint32_t state = 12345;
    for (auto& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    package = make_zip({{"big.bin", noise}});
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    release("v4.1.0", sha256_hex(package), "notes");
    FaultRule slow;
    slow.path_prefix = "/proxy/";
    slow.rate_bytes_per_sec = 20000;
    local->set_faults({slow});
    auto r = run_in_terminal(install.program(), {"update"}, install.dir(), {"\x03"}, {"下载中: "});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\x1b[?25l"), std::string::npos) << "the progress display was live";
    EXPECT_EQ(r.out.substr(r.out.rfind("\x1b[")), "\x1b[?25h") << "the cursor comes back last";
    EXPECT_EQ(strip_ansi(r.out).find("❌"), std::string::npos) << "no message on an interrupt";
    // No package appears half-written; what arrived stays beside it, with what resuming needs.
    std::set<std::string> left;
    if (std::filesystem::exists(install / "temp")) {
        for (const auto& entry : std::filesystem::directory_iterator(install / "temp")) {
            left.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ(left, (std::set<std::string>{"NerioUpdate.zip.partial", "NerioUpdate.zip.partial.json"}));
    EXPECT_LT(std::filesystem::file_size(install / "temp/NerioUpdate.zip.partial"), package.size());
}

// Started from another folder, the local information names the working folder beside the
// program's: that is where version.json was looked for.
TEST_F(UpdateCommand, StartedElsewhereTheWorkingFolderIsNamed) {
    TempDir elsewhere;
    const auto r = run_program(install.program(), {"update"}, elsewhere.path());
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "已安装版本:    0.0.0");
    // The cell may wrap at its blank; the paths themselves never break.
    const auto label =
        expect_found(r.out, "当前目录:      " + install.dir().string() + "（工作目录:");
    EXPECT_LT(label, expect_found(r.out, elsewhere.path().string() + "）"));
    const auto home = install.run({"update"});
    expect_found(home.out, "当前目录:      " + install.dir().string() + " ");
    EXPECT_EQ(home.out.find("工作目录"), std::string::npos) << home.out;
}

// Ctrl+C while the progress line fills the terminal's width: the echoed "^C" must not wrap onto
// the next line and leave the progress line behind when the display is taken down.
TEST_F(UpdateCommand, CtrlCClearsAFullProgressLine) {
    std::string noise(400000, '\0');
    std::uint32_t state = 4242;
    for (auto& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    package = make_zip({{"big.bin", noise}});
    local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
    release("v4.1.0", sha256_hex(package), "notes");
    auto slow = FaultRule::on("/proxy/");
    slow.rate_bytes_per_sec = 20000;
    local->set_faults({slow});
    for (const int width : {60, 97}) {
        TmuxSession session(install.program(), {"update"}, install.dir(), width, 40);
        ASSERT_TRUE(session.wait_for("下载中: ")) << session.screen();
        session.send({"C-c"});
        ASSERT_EQ(session.wait_for_exit(), 0) << session.screen();
        const std::string screen = session.screen();
        EXPECT_EQ(screen.find("下载中"), std::string::npos) << width << ":\n" << screen;
        EXPECT_EQ(screen.find("━"), std::string::npos) << width << ":\n" << screen;
        EXPECT_EQ(screen.find("^"), std::string::npos) << width << ":\n" << screen;
    }
}

TEST(UpdateOffline, ServiceUnreachable) {
    Installation install;
    install.write("version.json", kInstalledVersion);
    const auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    expect_found(r.out, "\n❌ 获取版本信息失败: ");
    expect_found(r.out, "📢 更新公告信息\n❌ 获取公告信息失败: ");
    EXPECT_EQ(install.read("version.json"), kInstalledVersion);
}

TEST(CommandLine, HelpAndSyntaxErrors) {
    Installation install;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"update", "-h"},
                                                  {"check", "--help"}, {"settings", "-h"}}) {
        const auto r = install.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage: Nerio CLI Tool"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("作者: "), std::string::npos);
    }
    const auto top = install.run({"--help"});
    for (const char* text : {"Nerio 辅助工具（CLI 版 v4.0.0）- 支持更新、完整性检查、配置管理",
                             "可用命令：update（更新）、check（完整性检查）、settings（配置管理）, 对每个命令使用 -h 查看详细帮助",
                             "检查并更新 Nerio 到最新版本", "检查 Nerio 文件完整性，支持自动修复",
                             "查看或修改 Nerio 配置（CDK/更新通道等）"}) {
        EXPECT_NE(top.out.find(text), std::string::npos) << text;
    }
    EXPECT_NE(install.run({"check", "-h"}).out.find("自动下载并修复异常文件（无需手动确认）"), std::string::npos);
    EXPECT_NE(install.run({"settings", "-h"}).out.find("仅显示当前配置，不进入交互修改模式"), std::string::npos);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update", "-r"}, {"bogus"}, {"--bogus"}, {"update", "extra"},
          {"check", "--show-only"}, {"settings", "--repair"}, {"update", "check"},
          // A flag takes no value, not even the one it would have.
          {"settings", "--show-only=false"}, {"settings", "--show-only=true"}, {"settings", "--show-only=1"},
          {"check", "--repair=0"}, {"check", "--repair=true"}, {"check", "--repair="}, {"check", "--repair=yes"},
          {"--help=x"}, {"--help="}, {"update", "--help=x"}, {"check", "--help=1"}}) {
        const auto r = install.run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args.back();
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("Usage: Nerio CLI Tool"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
    }
}

// Without a sub-command and without a terminal there is nobody to show the full-screen UI to:
// a line and the help on the error stream, status 2, and the process ends (the run is killed,
// status -1, should it wait).
TEST(CommandLine, WithoutATerminalNoSubcommandEndsWithTheHelp) {
    Installation install;
    const auto r = run_program(install.program(), {}, install.dir(), "", 10);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("全屏界面需要在终端中运行（标准输入和输出都须是终端）", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.find("\n\nNerio 辅助工具")) << "one line, then the help";
    EXPECT_NE(r.err.find("Usage: Nerio CLI Tool"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no escape code";
}

// The help says where to start the program and what it does to a running Nerio.
TEST(CommandLine, HelpTellsTheWorkingFolderTheUiAndWhatIsClosed) {
    Installation install;
    const auto top = install.run({"--help"}).out;
    for (const char* text : {"不带子命令运行时打开全屏界面", "请在 Nerio 的文件夹中运行",
                             "工作目录读取", "check --repair 修复前都会关闭正在运行的 Nerio.exe",
                             "temp/NerioUpdate.zip，解压后仍保留"}) {
        EXPECT_NE(top.find(text), std::string::npos) << text << "\n" << top;
    }
    EXPECT_NE(install.run({"check", "-h"}).out.find("修复前会关闭正在运行的 Nerio.exe"),
              std::string::npos);
    EXPECT_NE(install.run({"update", "-h"}).out.find("解压前会关闭正在运行的 Nerio.exe"),
              std::string::npos);
}

// The help into a pipe whose reader has gone already: the process ends as every run whose reader
// goes away does, with status 0, never of SIGPIPE.
TEST(CommandLine, HelpIntoAClosedPipe) {
    Installation install;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"update", "-h"}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // no reader at all, from the start
        const std::string program = install.program().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[1]);
            ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status)) << args.back() << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args.back();
    }
}

}  // namespace
}  // namespace nerio::testing
