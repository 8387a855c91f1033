// HTTP(S) on Windows: libcurl with Schannel against the local release service, which runs beside
// Wine (test-windows.sh starts it and names it in NERIO_TEST_ORIGIN, https://localhost:PORT, and
// NERIO_TEST_UNTRUSTED_ORIGIN, the same files under a certificate of another CA). The body of
// /Nerio/big.bin has the SHA-256 in NERIO_TEST_BIG_SHA256.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/base/error.h"
#include "util/platform/digest.h"
#include "util/remote/http.h"

namespace {

// An unset variable reads as "", since building a std::string from a null pointer is undefined;
// the tests' assertions on an empty origin then name the cause.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Hashes and counts the body piece by piece as it arrives, so the content is checked without being
// kept in memory.
struct DigestSink final : nerio::HttpSink {
    nerio::HttpResponseHead head;
    nerio::Digest digest{"sha256"};
    std::uint64_t bytes = 0;
    bool on_head(const nerio::HttpResponseHead& h) override {
        head = h;
        return true;
    }
    bool on_body(std::string_view b) override {
        digest.update(b);
        bytes += b.size();
        return true;
    }
};

// The total timeout turns a stalled transfer into a failure instead of a hung test run.
nerio::HttpRequest request(const std::string& url) {
    nerio::HttpRequest r;
    r.url = url;
    r.total_timeout = std::chrono::seconds(30);
    return r;
}

TEST(WindowsHttp, FetchesAFileOverSchannelWhole) {
    ASSERT_FALSE(env("NERIO_TEST_ORIGIN").empty());
    DigestSink sink;
    const auto head = nerio::http_get(request(env("NERIO_TEST_ORIGIN") + "/Nerio/big.bin"), sink);
    EXPECT_EQ(head.status, 200);
    // A missing header becomes "", which equals no decimal count, so it fails here too.
    EXPECT_EQ(sink.head.header("content-length").value_or(""), std::to_string(sink.bytes));
    EXPECT_EQ(sink.digest.hex_final(), env("NERIO_TEST_BIG_SHA256"));
}

TEST(WindowsHttp, AsksForARange) {
    DigestSink sink;
    auto r = request(env("NERIO_TEST_ORIGIN") + "/Nerio/big.bin");
    // Both ends of a byte range are included: 1999 - 1000 + 1 = 1000 bytes.
    r.headers.emplace_back("Range", "bytes=1000-1999");
    const auto head = nerio::http_get(r, sink);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(sink.bytes, 1000u);
    // rfind with position 0 matches only at the very start, so this is a prefix test; the total
    // size after the slash is left open.
    EXPECT_EQ(head.header("content-range").value_or("").rfind("bytes 1000-1999/", 0), 0u);
}

TEST(WindowsHttp, StatusesAndCertificatesFailWithTheirReason) {
    DigestSink missing;
    try {
        nerio::http_get(request(env("NERIO_TEST_ORIGIN") + "/Nerio/no-such-file"), missing);
        // Reached only when http_get returns without throwing; FAIL also leaves the test at once.
        FAIL() << "a missing file must fail";
    } catch (const nerio::NerioError& ex) {
        EXPECT_NE(std::string(ex.what()).find("HTTP 404"), std::string::npos) << ex.what();
    }
    ASSERT_FALSE(env("NERIO_TEST_UNTRUSTED_ORIGIN").empty());
    DigestSink untrusted;
    try {
        nerio::http_get(request(env("NERIO_TEST_UNTRUSTED_ORIGIN") + "/Nerio/big.bin"), untrusted);
        FAIL() << "a certificate of another CA must fail";
    } catch (const nerio::NerioError& ex) {
        // Schannel's verdict, through curl.
        EXPECT_NE(std::string(ex.what()).find("CERT_TRUST_IS_PARTIAL_CHAIN"), std::string::npos)
            << ex.what();
    }
    // The sink counts in on_body alone, so zero shows that the refusal came before any content was
    // handed over.
    EXPECT_EQ(untrusted.bytes, 0u)
        << "not a byte from a server whose certificate does not check out";
}

}  // namespace
