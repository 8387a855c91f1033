/*
 * Checks version parsing and ordering together: the ordering and spelling tables go through cmp,
 * which parses both texts before comparing them. Malformed texts are given to the parser alone.
 * is_newer_version takes raw text, so its test also covers how a parse failure reaches the caller.
 */
#include <gtest/gtest.h>

#include "util/base/error.h"
#include "util/remote/version_order.h"

namespace nerio {
namespace {

int cmp(const char* a, const char* b) {
    const auto va = Version::parse(a);
    const auto vb = Version::parse(b);
    EXPECT_TRUE(va.has_value()) << a;
    EXPECT_TRUE(vb.has_value()) << b;
    // EXPECT_TRUE does not leave the function, so this guard keeps an empty optional from being
    // dereferenced; 99 also fails an equality check.
    if (!va || !vb) return 99;
    return compare_versions(*va, *vb);
}

TEST(VersionOrder, AscendingChain) {
    // Neighbours differ by one rule where possible: a numeric local part ranks above a textual one
    // (+abc.1 < +1), and an epoch outranks any release (4.10.0 < 1!0.0.0.dev0).
    const std::vector<std::string> ordered = {
        "0.0.0",         "3.9",     "4.0.0.dev1",       "4.0.0a1.dev1", "4.0.0a1",
        "4.0.0a1.post1", "4.0.0b2", "4.0.0rc1",         "4.0.0",        "4.0.0+abc",
        "4.0.0+abc.1",   "4.0.0+1", "4.0.0.post1.dev1", "4.0.0.post1",  "4.0.1",
        "4.9.9",         "4.10.0",  "1!0.0.0.dev0",     "1!0.1",
    };
    // Both directions are checked, so a comparison that ignores its argument order fails.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_LT(cmp(ordered[i].c_str(), ordered[i + 1].c_str()), 0)
            << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(cmp(ordered[i + 1].c_str(), ordered[i].c_str()), 0)
            << ordered[i + 1] << " > " << ordered[i];
    }
}

TEST(VersionOrder, EqualSpellings) {
    // The last pair has 23 digits, more than a 64-bit integer holds.
    const std::pair<const char*, const char*> same[] = {
        {"V4.0", "4.0.0"},
        {"4.0.0A1", "4.0.0a1"},
        {"4.0.0alpha1", "4.0.0a1"},
        {"4.0.0-beta.2", "4.0.0b2"},
        {"4.0.0c1", "4.0.0rc1"},
        {"4.0.0pre1", "4.0.0rc1"},
        {"4.0.0preview1", "4.0.0rc1"},
        {"4.0.0-1", "4.0.0.post1"},
        {"4.0.0rev1", "4.0.0.post1"},
        {"4.0.0r", "4.0.0.post0"},
        {"4.0.0.dev", "4.0.0.dev0"},
        {"  v4.0.0  ", "4.0.0"},
        {"0!4.0", "4.0"},
        {"04.00.01", "4.0.1"},
        {"4.0.0a.", "4.0.0a0"},
        {"4.0.0a..dev", "4.0.0a0.dev0"},
        {"4.0+ABC", "4.0+abc"},
        {"4.0+1.2", "4.0+1-2"},
        {"4.0+01", "4.0+1"},
        {"99999999999999999999999.0", "99999999999999999999999"},
    };
    for (const auto& [a, b] : same) EXPECT_EQ(cmp(a, b), 0) << a << " == " << b;
}

TEST(VersionOrder, NotVersions) {
    // A trailing separator is refused after the release (4.0.0-), though 4.0.0a. above reads as
    // a0.
    for (const char* text :
         {"", "未知", "v", "4.0.0-", "4..0", "4.0.0+", "4.0.0+a..b", "4.0 beta", "latest", "4.0.0_",
          "1.0.0-rc.1+", "4.0.0a1b2", ".4", "4.0.0-dev-1x"}) {
        EXPECT_FALSE(Version::parse(text).has_value()) << '"' << text << '"';
    }
}

TEST(VersionOrder, IsNewerNamesTheBadText) {
    EXPECT_TRUE(is_newer_version("v4.1.0", "4.0.0"));
    EXPECT_FALSE(is_newer_version("4.0.0", "4.0.0"));
    EXPECT_FALSE(is_newer_version("3.9", "4.0.0"));
    try {
        is_newer_version("未知", "4.0.0");
        FAIL() << "expected an error";
    } catch (const NerioError& ex) {
        EXPECT_NE(std::string(ex.what()).find("未知"), std::string::npos);
    }
    // A bad second argument throws too.
    EXPECT_THROW(is_newer_version("4.0.0", "garbage"), NerioError);
}

}  // namespace
}  // namespace nerio
