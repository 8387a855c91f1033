// Digests of files: known answers, missing files, blocks of every size.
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

// Writes content to disk, hashes the file and compares the result with digests listed beforehand
// or computed from memory by OpenSSL. The default is SHA-256 in lowercase hexadecimal. A path that
// does not exist gives an empty string, while a folder throws.
TEST(Hash, KnownAnswersAndMissingFiles) {
    testing::TempDir dir;
    for (const auto& c : testing::sha256_known_answers()) {
        write_file(dir / "f", c.content);
        EXPECT_EQ(hash_calculate(dir / "f"), c.digest);
    }
    // Large files take the overlapped path; blocks of 1 MiB plus a ragged end.
    for (std::size_t size : {std::size_t(5) << 20, (std::size_t(9) << 20) + 77}) {
        // The second size is 9437261 bytes: nine whole blocks and 77 bytes over.
        const auto content = pattern(size);
        write_file(dir / "big", content);
        unsigned char digest[32];
        // An assertion, because digest holds no defined bytes if this call fails.
        ASSERT_EQ(
            EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
        std::string expected;
        for (unsigned char c : digest) {
            static constexpr char kHex[] = "0123456789abcdef";
            // High half first: byte 0xaf gives "af".
            expected += kHex[c >> 4];
            expected += kHex[c & 15];
        }
        EXPECT_EQ(hash_calculate(dir / "big"), expected) << size;
    }
    EXPECT_EQ(hash_calculate(dir / "missing"), "");
    EXPECT_EQ(hash_calculate(dir / "missing/deeper"), "");
    EXPECT_THROW(hash_calculate(dir.path()), NerioError);
    // The file still holds the content of the last known answer, so this value changes if another
    // entry comes last in that list.
    EXPECT_EQ(hash_calculate(dir / "f", "md5"), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
}  // namespace nerio
