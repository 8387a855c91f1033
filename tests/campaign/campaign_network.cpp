// Network faults against the real program: every fault ends in the documented message, status 0,
// no partial file where a good one stood, and no wait beyond the documented limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "e2e_support.h"
#include "util/download/download.h"
#include "util/base/error.h"
#include "util/base/json_text.h"
#include "util/remote/remote.h"

namespace nerio::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Any value counts, even an empty one: only an unset variable selects the short campaign.
bool full_campaign() { return std::getenv("NERIO_CAMPAIGN_FULL") != nullptr; }

// The values are used as indexes into `ops` in describe() and `paths` in the test, so a new or
// moved entry must be changed in both arrays too.
enum class Operation { query, manifest, package, repair };

struct Fault {
    std::string name;
    FaultRule rule;
    bool documents_only = false;  // a fault of JSON documents (media type, JSON, size)
    bool slow = false;            // waits out a 60-second limit: full campaign only
};

// The rules are made without a path prefix; the test sets it from the operation, so one list
// serves all four.
std::vector<Fault> faults() {
    std::vector<Fault> out;
    const auto add = [&](std::string name, auto shape, bool documents_only = false, bool slow = false) {
        FaultRule r;
        shape(r);
        out.push_back({std::move(name), r, documents_only, slow});
    };
    add("status404", [](FaultRule& r) { r.status = 404; });
    add("status500", [](FaultRule& r) { r.status = 500; });
    add("status503", [](FaultRule& r) { r.status = 503; });
    add("cutWithLength", [](FaultRule& r) { r.cut_after_bytes = 40; });
    // Without a length the end of the connection looks like the normal end of the body, so the cut
    // shows only in the content: JSON that does not parse, or a digest that does not match.
    add("cutWithoutLength", [](FaultRule& r) { r.cut_after_bytes = 40; r.no_content_length = true; });
    // This and the next rule stand on both sides of the limit: ten redirects are followed and the
    // operation succeeds, eleven are an error.
    add("redirects10", [](FaultRule& r) { r.redirects = 10; });
    add("redirects11", [](FaultRule& r) { r.redirects = 11; });
    add("redirectLoop", [](FaultRule& r) { r.redirect_loop = true; });
    add("wrongMediaType", [](FaultRule& r) { r.content_type = "text/html"; }, true);
    add("invalidJson", [](FaultRule& r) { r.body = "{\"not\": json"; }, true);
    // 100u << 20 is 104857600 blanks between two brackets. That is valid JSON, so the parser has
    // no reason to refuse it and the size has to.
    add("hundredMegabytes", [](FaultRule& r) { r.body = "[" + std::string(100u << 20, ' ') + "]"; }, true);
    // Ten bytes arrive and then nothing for 75 seconds, longer than the 60-second limit, so the
    // client has to give up before the server goes on.
    add("headersThenStall", [](FaultRule& r) { r.stall_after_bytes = 10; r.stall_ms = 75000; }, false, true);
    add("neverAnswers", [](FaultRule& r) { r.hang = true; }, false, true);
    return out;
}

struct Case {
    Operation op;
    Fault fault;
};

// Gives names such as "Query_status404". GoogleTest accepts only letters, digits and underscores
// in a parameter's name, so the fault names must keep to these.
std::string describe(const Case& c) {
    static const char* ops[] = {"Query", "Manifest", "Package", "Repair"};
    return std::string(ops[static_cast<int>(c.op)]) + "_" + c.fault.name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return describe(info.param); }

// GoogleTest finds this through the namespace of Case, so it must stay beside it; otherwise a
// failure would print the raw bytes of the parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

// Of the 13 faults, the two document operations take all, which makes 26. Package and repair leave
// out the three for documents only and, outside the full campaign, the two slow ones: 8 each. That
// is 42 cases, or 46 in the full campaign.
std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto op : {Operation::query, Operation::manifest, Operation::package, Operation::repair}) {
        const bool document = op == Operation::query || op == Operation::manifest;
        for (const auto& fault : faults()) {
            if (fault.documents_only && !document) continue;
            // Documents have a total limit of 10 s: their stalls are quick to prove.
            if (fault.slow && !document && !full_campaign()) continue;
            out.push_back({op, fault});
        }
    }
    return out;
}

class NetworkFaults : public ::testing::TestWithParam<Case> {
protected:
    // Everything an operation needs is served correctly, so a failure comes from the rule that the
    // test adds. The installed data/config.json differs from the manifest's digest, which gives
    // --repair a file to replace, and "Proxys" leads the package download through /proxy/p/ on the
    // same service.
    void SetUp() override {
        package = make_zip({{"Nerio.exe", std::string(20000, 'n')}});
        local.put("releases/v4.1.0/NerioSuite_v4.1.0.zip", package);
        local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0", "sha256": ")" +
                                          sha256_hex(package) + R"(", "release_note": "notes"}}})");
        local.put("resources/announcement.json", R"({"Announcement": [], "Proxys": []})");
        local.put("resources/hash.json", Json{{"data/config.json", sha256_hex(std::string(5000, 'g'))}}.dump());
        local.put("mirror/data/config.json", std::string(5000, 'g'));
        install.write("version.json", R"({"version": "4.0.0", "Proxys": [")" + local.origin() + R"(/proxy/p/"]})");
        install.write("data/config.json", "the stale file that stood before");
    }
    LocalService local{true};
    Installation install;
    std::string package;
};

TEST_P(NetworkFaults, EndsInTheDocumentedMessage) {
    const auto& c = GetParam();
    static const char* paths[] = {"/api/", "/resources/hash.json", "/proxy/", "/Nerio/"};
    FaultRule rule = c.fault.rule;
    // Only requests under this prefix meet the fault. For the package, the version query before it
    // still succeeds, so the download itself is what fails.
    rule.path_prefix = paths[static_cast<int>(c.op)];
    local->set_faults({rule});
    const bool repair = c.op == Operation::manifest || c.op == Operation::repair;
    const auto started = Clock::now();
    const auto r = install.run(repair ? std::vector<std::string>{"check", "--repair"} : std::vector<std::string>{"update"});
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    // Joins wrapped lines, so that a message is found wherever it was broken. This is also why the
    // package's message below is followed directly by the blanks and the bullet of the next line.
    std::erase(out, '\n');
    const std::string& f = c.fault.name;
    const bool followed = f == "redirects10";
    switch (c.op) {
        case Operation::query:
            EXPECT_NE(out.find(followed ? "最新版本: v4.1.0" : "❌ 获取版本信息失败: "), std::string::npos) << r.out;
            // The time is measured around the whole run of the program, not around one request, so
            // the bound must cover the announcement as well.
            EXPECT_LT(took, 20s) << "one request of 10 s and the announcement";
            break;
        case Operation::manifest:
            EXPECT_NE(out.find(followed ? "✅ 步骤1完成" : "❌ 步骤1失败: "), std::string::npos) << r.out;
            EXPECT_LT(took, 15s);
            break;
        case Operation::package:
            if (followed) {
                EXPECT_NE(out.find("✅ 下载完成！"), std::string::npos) << r.out;
            } else {
                // A short body without a length too: its digest tells, and the prefix has failed.
                // The message, each prefix's own cause under it, then the end of the update.
                const auto failed =
                    out.find("❌ 下载失败: 所有代理均无法下载文件，请检查网络连接。   • ");
                EXPECT_NE(failed, std::string::npos) << r.out;
                // The search starts at the first message, so the end of the update must be told
                // after the cause. If the first was not found, `failed` is npos and this check
                // fails too.
                EXPECT_NE(out.find("❌ 下载失败，更新流程终止", failed), std::string::npos) << r.out;
            }
            if (!followed) {
                EXPECT_FALSE(std::filesystem::exists(install / "temp/NerioUpdate.zip"));
            }
            break;
        case Operation::repair:
            // A short body without a length is caught by the manifest's digest before it
            // replaces anything: a failed repair like the others.
            if (followed) {
                EXPECT_NE(out.find("✅ 修复成功: data/config.json"), std::string::npos) << r.out;
            } else {
                EXPECT_NE(out.find("❌ 修复失败: data/config.json → "), std::string::npos) << r.out;
                // The old content must still be there: a repair that cannot finish may not cost
                // the user the file that stood before.
                EXPECT_EQ(install.read("data/config.json"), "the stale file that stood before");
            }
            break;
    }
    // Nothing half-written is left anywhere in the installation.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install.dir())) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        // A .partial file is accepted directly in temp/ and nowhere else, whereas .part is refused
        // in every folder.
        if (entry.path().parent_path() != install / "temp") {
            EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Network, NetworkFaults, ::testing::ValuesIn(cases()), case_name);

// Faults of the whole service: down, or with a certificate that must be refused.
class ServiceFaults : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceFaults, EveryRequestFailsCleanly) {
    Installation install;
    install.write("version.json", R"({"version": "4.0.0"})");
    std::unique_ptr<LocalService> service;
    // For "down" no service is started at all; the other values are handed to the service to
    // choose its certificate.
    if (GetParam() != "down") service = std::make_unique<LocalService>(true, GetParam());
    // The manifest exists on the service, so step 1 cannot fail merely because the document is
    // absent.
    if (service) service->put("resources/hash.json", "{}");
    auto r = install.run({"update"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("❌ 获取版本信息失败: "), std::string::npos) << r.out;
    // The announcement is asked for even after the version query has failed, so both failures must
    // be told in one run.
    EXPECT_NE(r.out.find("❌ 获取公告信息失败: "), std::string::npos) << r.out;
    EXPECT_EQ(install.read("version.json"), R"({"version": "4.0.0"})");
    r = install.run({"check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("❌ 步骤1失败: "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Network, ServiceFaults, ::testing::Values("down", "untrusted", "expired", "wronghost"));

TEST(NetworkEnvironment, AProxyInTheEnvironmentIsIgnored) {
    LocalService local{true};
    Installation install;
    // The installed version equals the published one, apart from its "v", so the run needs only
    // the query and the announcement and no package.
    install.write("version.json", R"({"version": "4.1.0"})");
    local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.1.0"}}})");
    local.put("resources/announcement.json", "{}");
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // The program inherits the three variables, which point to a local port where normally nothing
    // listens: if it obeyed them, its requests would fail. They are removed right after the run,
    // before the checks, so that later tests in this process do not see them.
    const auto r = install.run({"update"});
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_NE(r.out.find("✅ 当前已是最新版本 (4.1.0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✅ 公告信息已更新"), std::string::npos) << r.out;
}

// The transport's own limits, with short limits so that they are quick to prove.
struct Transport {
    std::string name;
    std::function<std::string()> url;
};

TEST(NetworkTransport, FailuresComeWithinTheirLimits) {
    RawHttpServer silent("", true);
    RawHttpServer stalling("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"", true);
    TempDir dir;
    // Three stages at which a request can fail: the connection, the name, and the wait for an
    // answer. A DNS label may have at most 63 bytes, so the one with 70 is invalid everywhere,
    // whatever resolver the machine uses.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"refused", "https://127.0.0.1:9/x"},
        // A label longer than names may have: refused before any server is asked.
        {"unresolvable", "https://" + std::string(70, 'n') + ".invalid/x"},
        {"neverAnswers", silent.url("/x")},
    };
    for (const auto& [name, url] : targets) {
        auto started = Clock::now();
        EXPECT_THROW(get(url, 2s), NerioError) << name;
        // The limit passed in is 2 seconds; the bound of 6 leaves room for a loaded machine and
        // still catches a call that waits without regard to its limit.
        EXPECT_LT(Clock::now() - started, 6s) << name;
        // The clock starts again, so the time spent in get() does not count against the download.
        started = Clock::now();
        EXPECT_THROW(download_file(url, 2s, {}, {}, dir / "f"), NerioError) << name;
        EXPECT_LT(Clock::now() - started, 6s) << name;
        // The rounds share this path, so a file left by one failed download would also be noticed
        // in the rounds after it.
        EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    }
}

}  // namespace
}  // namespace nerio::testing
