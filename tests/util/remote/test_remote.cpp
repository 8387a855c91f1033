/*
 * Exercises fetching JSON over HTTP and building the update service's version record from it,
 * against a server run by the test itself. A test puts files on that server, or sets a fault rule
 * that alters the answer for a path, then calls get or get_remote_version and checks the value or
 * the error text. Many checks guard what errors may reveal: they name the address but leave out
 * its query, which can hold a CDK. The version tests also run in a temporary directory, because
 * the query is built from files found there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "const/constants.h"
#include "settings/settings.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/remote/remote.h"

namespace nerio {
namespace {

using testing::FaultRule;
using testing::LocalService;

// Catches NerioError only; an exception of another type escapes and GoogleTest reports it. If
// nothing is thrown, the failure is recorded without stopping the test and the result is empty, so
// a caller's check that some text is absent cannot hide the missing error.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const NerioError& ex) {
        return ex.what();
    }
    ADD_FAILURE() << "expected a NerioError";
    return {};
}

class Get : public ::testing::Test {
  protected:
    LocalService local{false};
    std::string doc_url = local.url("/resources/doc.json");
    void SetUp() override { local.put("resources/doc.json", R"({"a": 1})"); }
};

TEST_F(Get, MediaTypeAndCharsetRules) {
    // These four bytes must be converted to the six UTF-8 bytes of the same two characters before
    // parsing, or the comparison with the expected text fails.
    const std::string gbk_body = "{\"t\": \"\xD6\xD0\xCE\xC4\"}";  // "中文" in GBK
    const struct {
        std::optional<std::string> content_type;
        std::string body;
        // A JSON null is a value and differs from nullopt, so the empty and blank bodies are
        // expected to succeed with null.
        std::optional<Json> expected;  // nullopt: the call fails
    } cases[] = {
        {"application/json", R"({"a": 1})", Json{{"a", 1}}},
        {"application/json; charset=utf-8", R"([1, "中文"])", Json::array({1, "中文"})},
        {"Application/JSON ; Charset=\"UTF-8\"", "true", Json(true)},
        {"application/problem+json", R"({"title": "x"})", Json{{"title", "x"}}},
        {"application/json; charset=gbk", gbk_body, Json{{"t", "中文"}}},
        {"application/json", "", Json(nullptr)},
        {"application/json", " \r\n\t ", Json(nullptr)},
        {"text/plain", R"({"a": 1})", std::nullopt},
        {"application/jsonp", R"({"a": 1})", std::nullopt},
        {"", R"({"a": 1})", std::nullopt},
        {"application/json", "{\"a\": ", std::nullopt},
        {"application/json", "\xEF\xBB\xBF{}", std::nullopt},
        {"application/json; charset=no-such-charset", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = FaultRule::on("/resources/doc.json");
        r.content_type = c.content_type;
        r.body = c.body;
        local->set_faults({r});
        if (c.expected) {
            EXPECT_EQ(get(doc_url), *c.expected) << c.content_type.value_or("(none)");
        } else {
            const auto text = error_of([&] { get(doc_url); });
            // The address must appear whichever step failed: media type, charset or parsing.
            EXPECT_NE(text.find(doc_url), std::string::npos) << text;
        }
    }
}

TEST_F(Get, StatusOf400OrAboveFailsNamingIt) {
    for (int status : {404, 500, 503}) {
        auto r = FaultRule::on("/resources/doc.json");
        r.status = status;
        local->set_faults({r});
        const auto text = error_of([&] { get(doc_url + "?cdk=SECRET-CDK"); });
        EXPECT_NE(text.find(std::to_string(status)), std::string::npos) << text;
        EXPECT_EQ(text.find("SECRET-CDK"), std::string::npos) << text;
        // With no question mark left, the whole query is gone and not just the CDK's value.
        EXPECT_EQ(text.find('?'), std::string::npos) << text;
    }
    local->set_faults({});
    // This 404 comes from a path that was never put on the server, not from a rule, and its reason
    // phrase is checked too.
    EXPECT_NE(error_of([&] { get(local.url("/resources/missing.json")); }).find("404 Not Found"),
              std::string::npos);
}

TEST_F(Get, FollowsTenRedirectsButNotEleven) {
    auto r = FaultRule::on("/resources/doc.json");
    r.redirects = 10;
    local->set_faults({r});
    EXPECT_EQ(get(doc_url), (Json{{"a", 1}}));
    r.redirects = 11;
    local->set_faults({r});
    EXPECT_FALSE(error_of([&] { get(doc_url); }).empty());
    // Cleared so that the endless loop alone causes the next failure, not the eleven redirects set
    // above.
    r.redirects = 0;
    r.redirect_loop = true;
    local->set_faults({r});
    EXPECT_FALSE(error_of([&] { get(doc_url); }).empty());
}

// A document asked for over HTTPS never follows a redirect to plain HTTP (curl refuses the
// protocol before connecting).
TEST_F(Get, NeverFollowsARedirectFromHttpsToHttp) {
    auto r = FaultRule::on("/resources/doc.json");
    r.redirect_to = "http://127.0.0.1:1/resources/doc.json";
    local->set_faults({r});
    const auto error = error_of([&] { get(doc_url); });
    // The wording separates a refused protocol from a failed connection to port 1, which would
    // also raise an error.
    EXPECT_NE(error.find("\"http\" not supported"), std::string::npos) << error;
}

TEST_F(Get, TheTimeLimitCoversTheBody) {
    auto r = FaultRule::on("/resources/doc.json");
    r.stall_after_bytes = 2;
    r.stall_ms = 4000;
    local->set_faults({r});
    const auto started = std::chrono::steady_clock::now();
    const auto text = error_of([&] { get(doc_url, std::chrono::seconds(1)); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // The stall lasts 4 seconds and the limit is 1, so finishing within 3 shows that the call gave
    // up during the body instead of waiting for the rest. The slack allows for a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(Get, RefusesABodyOverTheBound) {
    auto r = FaultRule::on("/resources/doc.json");
    // 17 MiB of spaces between brackets is still valid JSON for an empty array, so only the size
    // can make it fail.
    r.body = "[" + std::string(17 << 20, ' ') + "]";
    // Without a Content-Length the size is unknown in advance, so the bound has to hold for the
    // bytes received as well as for an announced length.
    for (bool with_length : {true, false}) {
        r.no_content_length = !with_length;
        local->set_faults({r});
        EXPECT_NE(error_of([&] { get(doc_url); }).find("larger than 16 MiB"), std::string::npos);
    }
}

TEST_F(Get, IgnoresProxyVariables) {
    // The address set below has no proxy behind it, so a request that obeyed one of these
    // variables would fail. libcurl reads the variable for plain HTTP in lower case only.
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
    const auto value = get(doc_url);
    for (const char* name : names) ::unsetenv(name);
    EXPECT_EQ(value, (Json{{"a", 1}}));
}

TEST(GetTransport, FailuresAreOneLineAndNameTheAddressWithoutQuery) {
    // Nothing listens on port 9 of loopback; a label longer than names may have (63 bytes) is
    // refused by the resolver before it asks any server, so no slow resolver makes this flaky.
    for (const std::string& url : {std::string("https://127.0.0.1:9/doc.json?cdk=SECRET"),
                                   "https://" + std::string(70, 'n') + ".invalid/x?cdk=SECRET"}) {
        const auto text = error_of([&] { get(url); });
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_NE(text.find(url.substr(0, url.find('?'))), std::string::npos) << text;
    }
}

TEST(GetTransport, VerifiesCertificates) {
    for (const char* cert : {"untrusted", "expired", "wronghost"}) {
        LocalService local(false, cert);
        local.put("resources/doc.json", "{}");
        const auto text = error_of([&] { get(local.url("/resources/doc.json")); });
        // error_of already records a failure when the call succeeds; this check adds which
        // certificate was accepted.
        EXPECT_FALSE(text.empty()) << cert;
    }
    // The same document over the default certificate must load, which shows that the failures
    // above come from the certificates and not from the server or the path.
    LocalService trusted(false);
    trusted.put("resources/doc.json", "{}");
    EXPECT_EQ(get(trusted.url("/resources/doc.json")), Json::object());
}

class RemoteVersion : public ::testing::Test {
  protected:
    // temp_settings outlives the fixture, so it is reset on both sides to keep one test's settings
    // out of the next.
    void SetUp() override { temp_settings.reset(); }
    void TearDown() override { temp_settings.reset(); }
    testing::TempDir dir;
    // Declared after dir because it is built from dir's path; members are destroyed in reverse
    // order, so it also goes first.
    testing::ScopedCwd cwd{dir.path()};
    LocalService local{true};
    // The text is pasted in unparsed, so it must be valid JSON by itself: null becomes {"reply":
    // null}.
    void reply(const std::string& json) {
        local.put("mirrorchyan.json", R"({"reply": )" + json + "}");
    }
};

TEST_F(RemoteVersion, BuildsTheRecordsFromTheReply) {
    reply(R"({"code": 7002, "msg": "bad cdk", "data": null})");
    auto body = get_remote_version();
    EXPECT_EQ(body.code, 7002);
    EXPECT_EQ(body.msg, "bad cdk");
    // Null data is accepted and gives a record of defaults, unlike data that is text or a list,
    // which must fail.
    EXPECT_EQ(body.data, VersionResponseData{});

    reply(R"({"data": {"version_name": "v4.1.0", "version_number": 41, "url": "https://x/p.zip",
                       "sha256": "ab", "channel": "stable", "os": "win", "arch": "x64",
                       "update_type": "full", "filesize": 123, "cdk_expired_time": 1700000000,
                       "release_note": "# 新版本", "extra": [1, 2]}})");
    body = get_remote_version();
    // This reply has no code or msg, so both take their defaults, and the unknown member "extra"
    // is ignored.
    EXPECT_EQ(body.code, 0);
    EXPECT_EQ(body.msg, "");
    EXPECT_EQ(body.data.version_name, "v4.1.0");
    EXPECT_EQ(body.data.version_number, 41);
    EXPECT_EQ(body.data.url, "https://x/p.zip");
    EXPECT_EQ(body.data.sha256, "ab");
    EXPECT_EQ(body.data.filesize, 123);
    EXPECT_EQ(body.data.cdk_expired_time, 1700000000);
    EXPECT_EQ(body.data.release_note, "# 新版本");

    // Members of other types leave their defaults; a code of another type counts as none.
    reply(
        R"({"code": "7002", "data": {"version_name": 4.1, "cdk_expired_time": "soon", "sha256": null}})");
    body = get_remote_version();
    EXPECT_EQ(body.code, 0);
    EXPECT_EQ(body.data, VersionResponseData{});
}

// A reply of the wrong shape fails, and its text never shows the CDK of the query (the address is
// named without its query).
TEST_F(RemoteVersion, FailsOnRepliesOfTheWrongShape) {
    // The run with a CDK comes second because the stored CDK stays in place for the rest of the
    // test.
    for (const bool with_cdk : {false, true}) {
        if (with_cdk) {
            std::filesystem::create_directories(dir / "data");
            testing::write_file(dir / "data/globals.json", "{}");
            ASSERT_TRUE(set_mirrorchyan_cdk("SECRET-CDK-42"));
        }
        for (const char* bad :
             {"[1, 2]", R"({"code": 0, "data": "text"})", R"({"data": [1]})", "null"}) {
            reply(bad);
            const auto text = error_of([] { get_remote_version(); });
            EXPECT_NE(text.find("the update service's"), std::string::npos) << bad << ": " << text;
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << bad << ": " << text;
            EXPECT_NE(text.find("/api/resources/NerioSuite/latest"), std::string::npos) << text;
        }
    }
}

TEST_F(RemoteVersion, QueryCarriesEncodedValuesAndNoErrorShowsTheCdk) {
    testing::write_file(dir / "version.json", R"({"version": "4.0.0 β", "channel": "be&ta"})");
    std::filesystem::create_directories(dir / "data");
    testing::write_file(dir / "data/globals.json", "{}");
    ASSERT_TRUE(set_mirrorchyan_cdk("SECRET+CDK&x=1"));
    reply(R"({"code": 0, "data": null})");
    get_remote_version();
    const auto requests = local->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The version gains a leading "v", and reserved characters are escaped: a bare "&" would end
    // the cdk value early, and a bare "+" may be read as a space.
    EXPECT_EQ(
        requests[0],
        "/api/resources/NerioSuite/latest?current_version=v4.0.0%20%CE%B2&cdk=SECRET%2BCDK%26x%3D1"
        "&user_agent=NerioUpdater&channel=be%26ta");

    auto r = FaultRule::on("/api/");
    r.status = 500;
    local->set_faults({r});
    const auto text = error_of([] { get_remote_version(); });
    EXPECT_NE(text.find("500"), std::string::npos);
    // "SECRET" has no character that needs escaping, so this search would find the CDK in both its
    // raw and its encoded form.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(RemoteVersion, WithoutNerioFilesAsksForVersionZeroOnTheStableChannel) {
    local.put("mirrorchyan.json", R"({"channels": {"stable": {"version_name": "v4.2.0"}}})");
    const auto body = get_remote_version();
    EXPECT_EQ(body.data.version_name, "v4.2.0");
    // With no CDK stored the parameter is still sent, with an empty value.
    EXPECT_EQ(local->requests().at(0),
              "/api/resources/NerioSuite/"
              "latest?current_version=v0.0.0&cdk=&user_agent=NerioUpdater&channel=stable");
}

TEST(VersionResponseDataText, ReadsLikeTheRecord) {
    VersionResponseData data;
    data.version_name = "v4.1.0";
    data.release_note = "# 标题\n- it's\t\"quoted\" \\ \x01";
    data.url = "it's";
    data.filesize = 5;
    // Quoting follows Python's repr: text with only a single quote is wrapped in double quotes,
    // while text with both kinds keeps single quotes and escapes the inner one.
    EXPECT_EQ(
        data.to_string(),
        "VersionResponseData(version_name='v4.1.0', version_number=0, url=\"it's\", sha256='', "
        "channel='', os='', arch='', update_type='', filesize=5, cdk_expired_time=0, "
        "release_note='# 标题\\n- it\\'s\\t\"quoted\" \\\\ \\x01')");
    // Unprintable characters are escaped by size, U+00A0 with two hex digits and U+200B with four,
    // while the printable emoji stays as it is.
    EXPECT_EQ(quoted_text("\u00a0\u200b😀"), "'\\xa0\\u200b😀'");
}

}  // namespace
}  // namespace nerio
