// The package check against the reply's digest or api.json's.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "const/paths.h"
#include "download_support.h"
#include "settings/settings.h"
#include "sha256_known_answers.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/download/batch_download.h"
#include "util/download/download.h"
#include "util/download/resume.h"
#include "util/platform/digest.h"
#include "util/update/package.h"

namespace nerio {
namespace {

using namespace nerio::testing;  // the shared helpers of the download tests

// Each test gets a fresh fixture, with its own temporary application folder and its own local
// service, so packages and recorded requests do not carry over from one test to the next.
class PackageCheck : public ::testing::Test {
  protected:
    // Members are constructed before SetUp runs, so the folder exists when the application path is
    // pointed at it.
    void SetUp() override { set_app_path(app.path()); }
    testing::TempDir app;
    LocalService local{true};
    // The SHA-256 of the three bytes "abc", which the tests write as the package.
    const std::string abc_digest =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // An empty `sha` stands for a record without a digest, which sends hash_check to api.json.
    VersionResponseData with_sha(std::string sha) {
        VersionResponseData d;
        d.sha256 = std::move(sha);
        return d;
    }
};

TEST_F(PackageCheck, UsesTheRecordsDigestWithoutARequest) {
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    EXPECT_TRUE(hash_check(with_sha(abc_digest)));
    std::string upper = abc_digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The comparison is exact: the right digest in capitals does not pass.
    EXPECT_FALSE(hash_check(with_sha(upper)));
    // Still 64 hex digits, with the first changed from b to 0: well formed but wrong.
    EXPECT_FALSE(hash_check(with_sha("0" + abc_digest.substr(1))));
    std::filesystem::remove(TEMP_DOWNLOAD_FILE);
    EXPECT_FALSE(hash_check(with_sha(abc_digest)));
    // Failed checks count here too: neither a mismatch nor a missing package makes hash_check ask
    // api.json once the record has a digest.
    EXPECT_TRUE(local->requests().empty());
}

// A package that passes its check takes with it what an abandoned download left beside it.
TEST_F(PackageCheck, APassingPackageRemovesALeftoverPartial) {
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    write_file(partial_data_path(TEMP_DOWNLOAD_FILE), "ab");
    write_partial_state(TEMP_DOWNLOAD_FILE, {"v4.0.9 github", "\"e\"", 3, {{0, 2}}});
    EXPECT_FALSE(hash_check(with_sha("0" + abc_digest.substr(1))));
    EXPECT_TRUE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)))
        << "a failing package changes nothing";
    // The package is the same as in the failed check and just the digest differs, so the removal
    // follows from the pass.
    EXPECT_TRUE(hash_check(with_sha(abc_digest)));
    EXPECT_FALSE(std::filesystem::exists(partial_data_path(TEMP_DOWNLOAD_FILE)));
    EXPECT_FALSE(std::filesystem::exists(partial_state_path(TEMP_DOWNLOAD_FILE)));
}

TEST_F(PackageCheck, FallsBackToApiJson) {
    local.put("resources/api.json", R"({"sha256": ")" + abc_digest + R"("})");
    EXPECT_FALSE(hash_check(with_sha(""))) << "no package";
    write_file(TEMP_DOWNLOAD_FILE, "abc");
    EXPECT_TRUE(hash_check(with_sha("")));
    // Two calls, two requests: the digest is asked for even when there is no package, and it is
    // not kept between calls.
    EXPECT_EQ(local->requests(),
              (std::vector<std::string>{"/resources/api.json", "/resources/api.json"}));

    local.put("resources/api.json", R"({"other": 1})");
    // A JSON object without the digest is a failed check, while a reply that is no object, no JSON
    // or not there at all throws.
    EXPECT_FALSE(hash_check(with_sha("")));
    for (const char* bad : {"[1]", "not json"}) {
        local.put("resources/api.json", bad);
        EXPECT_THROW(hash_check(with_sha("")), NerioError) << bad;
    }
    std::filesystem::remove(local.root() / "resources/api.json");
    EXPECT_THROW(hash_check(with_sha("")), NerioError);
}

}  // namespace
}  // namespace nerio
