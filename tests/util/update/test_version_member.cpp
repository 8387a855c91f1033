// The installed version after an update by difference: only the "version" member's text changes.
#include <gtest/gtest.h>

#include "test_support.h"
#include "util/base/json_text.h"
#include "util/update/version_member.h"

namespace nerio::testing {
namespace {

TEST(SetVersionMember, ChangesOnlyTheMembersTextWhereItCan) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // "" : rewritten in Nerio's layout, checked by value
    };
    const std::vector<Case> cases = {
        {"Nerio's layout, other members around it",
         "{\r\n    \"名称\": \"诺瑞奥\",\r\n    \"version\": \"4.0.0\",\r\n    \"n\": 1.10\r\n}",
         "{\r\n    \"名称\": \"诺瑞奥\",\r\n    \"version\": \"v4.1.0\",\r\n    \"n\": 1.10\r\n}"},
        {"a compact file with a nested \"version\" first and escapes before",
         R"({"a":{"version":"x"},"s":"q\"version\":\"y","version" : "4.0.0","b":[{"version":"z"}]})",
         R"({"a":{"version":"x"},"s":"q\"version\":\"y","version" : "v4.1.0","b":[{"version":"z"}]})"},
        {"no version member", "{\"channel\": \"stable\"}", ""},
        {"a version that is not a text", "{\"version\": 4, \"channel\": \"stable\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "version.json", c.before);
        set_version_member(dir / "version.json", "v4.1.0");
        const auto written = read_file(dir / "version.json");
        if (!c.after.empty()) {
            EXPECT_EQ(written, c.after);
        } else {
            Json expected = parse_json_text(c.before);
            expected["version"] = "v4.1.0";
            EXPECT_EQ(parse_json_text(written), expected);
            EXPECT_EQ(written, dump_nerio_layout(expected));
        }
    }
    // No file at all: one with the version alone.
    TempDir dir;
    set_version_member(dir / "version.json", "v4.1.0");
    EXPECT_EQ(parse_json_text(read_file(dir / "version.json")), Json({{"version", "v4.1.0"}}));
    // A file that is not JSON is left as it was.
    write_file(dir / "version.json", "not json");
    EXPECT_THROW(set_version_member(dir / "version.json", "v4.1.0"), std::exception);
    EXPECT_EQ(read_file(dir / "version.json"), "not json");
}

}  // namespace
}  // namespace nerio::testing
