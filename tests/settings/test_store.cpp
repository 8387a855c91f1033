/*
 * Runs the settings getters and setters against real files in a temporary working folder:
 * version.json holds the version, channel and proxies, data/globals.json the CDK. A typical test
 * writes a file, calls a setter or getter, then compares the bytes on disk, the value read back
 * and the captured log. The in-memory temp_settings stands in when a file is missing or a value is
 * unusable, so several tests first seed it with values that show where a result came from.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "const/constants.h"
#include "settings/settings.h"
#include "test_support.h"
#include "util/platform/fs.h"
#include "util/remote/local_version.h"

namespace nerio {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::write_file;
using Strings = std::vector<std::string>;

// temp_settings outlives a single test, so it is reset on both sides; otherwise a channel or CDK
// left in memory would change the fallbacks the next test sees.
class Store : public ::testing::Test {
  protected:
    void SetUp() override { temp_settings.reset(); }
    void TearDown() override { temp_settings.reset(); }

    // Must be declared before cwd, whose initialiser reads dir.path(); members are destroyed in
    // reverse, so the folder also outlasts cwd.
    testing::TempDir dir;
    testing::ScopedCwd cwd{dir.path()};
    LogCapture log;
};

TEST_F(Store, WithoutNerioFilesEverythingLivesInMemory) {
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
    EXPECT_EQ(get_proxys(), (Strings{std::string(DEFAULT_PROXY), ""}));
    EXPECT_EQ(get_channel(), "stable");
    EXPECT_EQ(get_local_version(), "0.0.0");
    EXPECT_FALSE(can_save_settings());

    set_channel("beta");
    EXPECT_TRUE(set_mirrorchyan_cdk("秘密-CDK"));
    set_proxys({"https://p/"});
    EXPECT_EQ(get_channel(), "beta");
    EXPECT_EQ(get_mirrorchyan_cdk(), "秘密-CDK");
    EXPECT_EQ(get_proxys(), Strings{"https://p/"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file may be created";
    // Keeping values in memory is a normal mode, not a failure, so it logs nothing.
    EXPECT_TRUE(log.records().empty());
}

// The CDK goes to disk only when globals.json itself exists; neither the data folder nor a
// version.json is enough, and the setter still reports success.
TEST_F(Store, DataFolderWithoutGlobalsKeepsTheCdkInMemory) {
    std::filesystem::create_directory(dir / "data");
    write_file(dir / "version.json", "{}");
    EXPECT_TRUE(set_mirrorchyan_cdk("abc"));
    EXPECT_EQ(get_mirrorchyan_cdk(), "abc");
    EXPECT_FALSE(can_save_settings());
    EXPECT_FALSE(std::filesystem::exists(dir / "data/globals.json"));
}

// Once the file exists and parses, a missing member means its plain default, not the seeded memory
// value: the CDK is empty, the channel "stable", and the proxies an empty list rather than the
// DEFAULT_PROXY pair.
TEST_F(Store, AbsentMemberDoesNotFallBackToMemory) {
    temp_settings.set_mirrorchyan_cdk("in-memory");
    temp_settings.set_channel("beta");
    write_file(dir / "data/globals.json", R"({"other": 1})");
    write_file(dir / "version.json", R"({"version": "4.1.0"})");
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
    EXPECT_EQ(get_proxys(), Strings{});
    EXPECT_EQ(get_channel(), "stable");
    EXPECT_EQ(get_local_version(), "4.1.0");
    EXPECT_TRUE(can_save_settings());
}

TEST_F(Store, ReadsProxysOfEveryShape) {
    // Marks the fallback, so that an empty list read from the file can be told from a value that
    // was refused.
    temp_settings.set_proxys({"memory/"});
    const struct {
        const char* member;
        Strings expected;
    } cases[] = {
        {R"("Proxys": ["https://a/", "", "https://b/"])", {"https://a/", "", "https://b/"}},
        {R"("Proxys": [])", {}},
        {R"("Proxys": "")", {}},
        {R"("Proxys": "https://x/")", {"memory/"}},
        {R"("Proxys": ["a", 1])", {"memory/"}},
        {R"("Proxys": null)", {"memory/"}},
        {R"("Proxys": {"a": "b"})", {"memory/"}},
    };
    // An empty string counts as an empty list, but any other string falls back, and one wrong
    // element refuses the whole list: ["a", 1] gives "memory/", not "a".
    for (const auto& c : cases) {
        write_file(dir / "version.json", std::string("{") + c.member + "}");
        EXPECT_EQ(get_proxys(), c.expected) << c.member;
    }
}

// Unlike an absent member, one of the wrong type does fall back to memory. The version has no
// seeded value here, so the number 4.1 reads as "0.0.0".
TEST_F(Store, MembersOfOtherTypesFallBack) {
    temp_settings.set_channel("beta");
    temp_settings.set_mirrorchyan_cdk("memory");
    write_file(dir / "version.json", R"({"version": 4.1, "channel": ["beta"]})");
    write_file(dir / "data/globals.json", R"({"mirrorchyanCDK": 12})");
    EXPECT_EQ(get_local_version(), "0.0.0");
    EXPECT_EQ(get_channel(), "beta");
    EXPECT_EQ(get_mirrorchyan_cdk(), "memory");
}

TEST_F(Store, BrokenVersionFileFallsBackAndIsLeftAlone) {
    temp_settings.set_channel("memory-channel");
    // Each content fails in its own way: bad syntax, a byte order mark, an array at the root, a
    // broken UTF-8 sequence (C3 needs a continuation byte and 28 is none), no text at all, and
    // nesting 100000 deep, which must not exhaust the stack.
    const std::string broken[] = {
        "{not json",
        "\xEF\xBB\xBF{\"version\": \"4.1.0\", \"channel\": \"beta\"}",
        "[\"version\", \"4.1.0\"]",
        "{\"version\": \"\xC3\x28\"}",
        "",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const auto& content : broken) {
        write_file(dir / "version.json", content);
        EXPECT_EQ(get_local_version(), "0.0.0");
        EXPECT_EQ(get_channel(), "memory-channel");
        EXPECT_EQ(get_proxys(), (Strings{std::string(DEFAULT_PROXY), ""}));

        set_channel("beta");
        set_proxys({"x"});
        EXPECT_EQ(read_file(dir / "version.json"), content) << "the file must stay byte for byte";
        // A failed setter does not put its value in memory either, or this would now read "beta".
        EXPECT_EQ(get_channel(), "memory-channel");
        const auto errors = log.messages("error");
        // Only the last two records are compared, channel then proxies as the setters ran, so
        // earlier rounds do not matter. The assert also keeps size() - 2 from wrapping around
        // below zero.
        ASSERT_GE(errors.size(), 2u);
        EXPECT_EQ(errors[errors.size() - 2].rfind("设置更新通道失败: ", 0), 0u)
            << errors[errors.size() - 2];
        EXPECT_EQ(errors.back().rfind("设置系统代理失败: ", 0), 0u) << errors.back();
    }
    // Nothing is left beside the file either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(Store, SetChannelRewritesTheWholeFileInNerioLayout) {
    write_file(dir / "version.json",
               "{\n  \"version\": \"4.0.0\",\n  \"名字\": \"诺瑞奥 ✨\",\n  \"Announcement\": [],\n"
               "  \"nested\": {\"weight\": 1.10, \"big\": 123456789012345678901234567890}\n}\n");
    ::chmod((dir / "version.json").c_str(), 0640);
    // The file has no channel yet, so the member is added at the end. The rewrite also turns LF
    // and two-space indents into Nerio's layout while 1.10 and the 30-digit number keep their
    // digits.
    set_channel("beta");
    EXPECT_EQ(read_file(dir / "version.json"),
              "{\r\n"
              "    \"version\": \"4.0.0\",\r\n"
              "    \"名字\": \"诺瑞奥 ✨\",\r\n"
              "    \"Announcement\": [],\r\n"
              "    \"nested\": {\r\n"
              "        \"weight\": 1.10,\r\n"
              "        \"big\": 123456789012345678901234567890\r\n"
              "    },\r\n"
              "    \"channel\": \"beta\"\r\n"
              "}");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "version.json").c_str(), &info), 0);
    // The mask drops the file type bits; the 0640 set before the rewrite has to survive it.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(get_channel(), "beta");

    // An existing member keeps its place.
    set_proxys({"https://p/", ""});
    // channel was added before Proxys, so changing its value must leave it in front.
    set_channel("stable");
    const auto text = read_file(dir / "version.json");
    EXPECT_LT(text.find("\"channel\": \"stable\""), text.find("\"Proxys\""));
    EXPECT_NE(text.find("\"Proxys\": [\r\n        \"https://p/\",\r\n        \"\"\r\n    ]"),
              std::string::npos);
    EXPECT_TRUE(log.records().empty());
}

// If the rewrite replaced the link with a plain file, the real file would keep its old content;
// both checks are needed to rule that out.
TEST_F(Store, WritesThroughASymbolicLink) {
    write_file(dir / "real/version.json", R"({"version": "1.0"})");
    std::filesystem::create_symlink("real/version.json", dir / "version.json");
    set_channel("beta");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "version.json"));
    EXPECT_NE(read_file(dir / "real/version.json").find("\"channel\": \"beta\""),
              std::string::npos);
}

// The path exists but cannot be read as a file: the getter falls back quietly, while the setter
// logs exactly one error and leaves the folder in place.
TEST_F(Store, VersionFileThatIsAFolderFailsTheSetter) {
    std::filesystem::create_directory(dir / "version.json");
    EXPECT_EQ(get_local_version(), "0.0.0");
    set_channel("beta");
    ASSERT_EQ(log.messages("error").size(), 1u);
    EXPECT_EQ(log.messages("error")[0].rfind("设置更新通道失败: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "version.json"));
}

TEST_F(Store, CdkIsStoredProtectedAndReadBack) {
    write_file(dir / "data/globals.json",
               "{\"theme\": \"暗色\", \"mirrorchyanCDK\": \"\", \"n\": 1}");
    for (const std::string cdk : {"plain-ascii-CDK", "中文密钥🔑", " spaced ", "a\"quote\\"}) {
        EXPECT_TRUE(set_mirrorchyan_cdk(cdk));
        EXPECT_EQ(get_mirrorchyan_cdk(), cdk);
        const auto text = read_file(dir / "data/globals.json");
        EXPECT_EQ(text.find(cdk), std::string::npos) << "the CDK must never be stored in clear";
        // The rfind from position 0 is a starts-with test: theme stays first and the CDK keeps its
        // place in the file.
        EXPECT_EQ(text.rfind("{\r\n    \"theme\": \"暗色\",\r\n    \"mirrorchyanCDK\": \"", 0), 0u)
            << text;
        // 19 is the length of the searched text, quotes, colon and space included, so start is the
        // first character of the stored value, which runs to the next quote.
        const auto start = text.find("\"mirrorchyanCDK\": \"") + 19;
        const auto stored = text.substr(start, text.find('"', start) - start);
        EXPECT_EQ(stored.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
    // An empty CDK is stored as an empty string rather than in protected form, and the members
    // around it are unchanged.
    EXPECT_TRUE(set_mirrorchyan_cdk(""));
    EXPECT_EQ(
        read_file(dir / "data/globals.json"),
        "{\r\n    \"theme\": \"暗色\",\r\n    \"mirrorchyanCDK\": \"\",\r\n    \"n\": 1\r\n}");
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
}

TEST_F(Store, ACdkThatCannotBeProtectedKeepsTheStoredOneAndSaysWhy) {
    write_file(dir / "data/globals.json", R"({"mirrorchyanCDK": ""})");
    ASSERT_TRUE(set_mirrorchyan_cdk("OLD-CDK"));
    const auto before = read_file(dir / "data/globals.json");
    {
        // Lives only in this block, so the write after it can fail for another reason than the
        // key.
        const testing::DamagedKey damaged;
        std::string why;
        EXPECT_FALSE(set_mirrorchyan_cdk("NEW-CDK", &why));
        EXPECT_NE(why.find("加密密钥已损坏"), std::string::npos) << why;
        EXPECT_EQ(read_file(dir / "data/globals.json"), before) << "the stored CDK is never erased";
        ASSERT_EQ(log.messages("error").size(), 1u);
        // The caller's reason and the logged one are the same text, and the new CDK must not
        // appear in it.
        EXPECT_EQ(log.messages("error")[0], "设置 MirrorChyan CDK 失败: " + why);
        EXPECT_EQ(log.messages("error")[0].find("NEW-CDK"), std::string::npos);
        // Clearing needs no key, and a write that fails is told as well.
        EXPECT_TRUE(set_mirrorchyan_cdk(""));
    }
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
    std::filesystem::remove(dir / "data/globals.json");
    // A folder under the file's name makes the write itself fail, and the reason must still reach
    // the caller.
    std::filesystem::create_directory(dir / "data/globals.json");
    std::string why;
    EXPECT_FALSE(set_mirrorchyan_cdk("X", &why));
    EXPECT_FALSE(why.empty());
}

TEST_F(Store, ForeignOrDamagedCdkReadsAsNone) {
    // This value is well-formed Base64 and the next is not; both read as no CDK instead of raising
    // an error.
    write_file(dir / "data/globals.json", R"({"mirrorchyanCDK": "bm90IHByb3RlY3RlZA=="})");
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
    write_file(dir / "data/globals.json", R"({"mirrorchyanCDK": "%%%"})");
    EXPECT_EQ(get_mirrorchyan_cdk(), "");
}

// A writer killed during a rewrite leaves its hidden temporary behind; the next rewrite of the
// same file sweeps it, and nothing else.
TEST_F(Store, ARewriteSweepsTheTemporariesOfKilledWritersOnly) {
    write_file(dir / "version.json", R"({"channel": "stable"})");
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // old backdates the file by an hour; swept says whether the rewrite must remove it. Removal
    // takes the exact name pattern, enough age and no lock held by a writer.
    struct Case {
        std::string name;
        bool old;
        bool swept;
    };
    const Case cases[] = {
        {".version.json.abcd1234.part", true, true},  // a killed writer's
        {".version.json.0z9y8x7w.part", true, true},
        {".version.json.abcd5678.part", false, false},  // just made: may be a live writer's
        {".version.json.ABCD1234.part", true, false},   // not our alphabet
        {".version.json.abcd123.part", true, false},    // not our length
        {".version.json.abcd1234.part.bak", true, false},
        {"version.json.abcd1234.part", true, false},   // not hidden
        {".globals.json.abcd1234.part", true, false},  // another file's
        {".version.json.held1234.part", true, false},  // its writer still holds it
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "partial");
        // Set after the write, which would otherwise refresh the time.
        if (c.old) std::filesystem::last_write_time(dir / c.name, old_time);
    }
    // The name and age both match, but a folder is not a writer's temporary and must stay.
    std::filesystem::create_directory(dir / ".version.json.dir12345.part");
    std::filesystem::last_write_time(dir / ".version.json.dir12345.part", old_time);
    // An flock belongs to this open file description, so a second open conflicts with it even
    // within one process. The file is old and well named, so the lock alone saves it, and it must
    // be held until set_channel returns.
    const int held = ::open((dir / ".version.json.held1234.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    set_channel("beta");
    ::close(held);
    EXPECT_EQ(get_channel(), "beta");
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.swept) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".version.json.dir12345.part"));
    EXPECT_TRUE(log.records().empty());

    // The target's own name may contain dots, and an empty target name matches nothing.
    EXPECT_TRUE(detail::is_temporary_of(".a.b.c.12345678.part", "a.b.c"));
    EXPECT_FALSE(detail::is_temporary_of(".a.12345678.part", ""));
}

}  // namespace
}  // namespace nerio
