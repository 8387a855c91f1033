// The arrows between the folders of src/ (cmake/layers.txt): the tree keeps them, and the check
// finds each kind of fault in a small tree made for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "layers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nerio::layers::check_layers;
using nerio::layers::parse_rules;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty text here, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Shared by the tests below. It has a full comment line, a trailing comment, a folder that may
// include nothing, and "." for files directly in the root.
const auto kRules = parse_rules(R"(
# a comment
base:
low:  base        # trailing comment
high: low base
.:    high low base
)");

struct Tree {
    nerio::testing::TempDir dir;
    void file(const std::string& name, const std::string& text) {
        const auto path = dir.path() / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before check_layers reads the tree.
        std::ofstream(path) << text;
    }
};

// True when some fault line contains `part`.
bool names(const std::vector<std::string>& faults, const std::string& part) {
    for (const auto& f : faults)
        if (f.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(Layers, TheSourceTreeKeepsEveryArrow) {
    const fs::path root = NERIO_TEST_SOURCE_DIR;
    const auto faults = check_layers(root / "src", parse_rules(read(root / "cmake/layers.txt")));
    // Each fault becomes a failure of its own, so one run lists them all.
    for (const auto& f : faults) ADD_FAILURE() << f;
}

TEST(Layers, RulesAreReadWithCommentsAndTheRootFolder) {
    // Four rules: the comment line adds none. The assertion ends the test on a wrong count, before
    // the lookups with at(), which throw on a missing key.
    ASSERT_EQ(kRules.size(), 4u);
    EXPECT_TRUE(kRules.at("base").empty());
    EXPECT_EQ(kRules.at("low"), (std::set<std::string>{"base"}));
    EXPECT_EQ(kRules.at("."), (std::set<std::string>{"high", "low", "base"}));
}

TEST(Layers, EachKindOfFaultIsFound) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected;  // "" : no fault
    };
    // The expected text is a part of one fault line, and it counts lines from 1: in the second
    // case the forbidden include stands under <vector>, hence "low/b.cpp:2". The cycle case also
    // holds an include from base to low, which kRules does not allow, so its fault need not be the
    // only one or the first.
    const std::vector<Case> cases{
        {"an allowed arrow",
         {{"base/a.h", "int a();\n"},
          {"low/b.cpp", "#include \"base/a.h\"\n"},
          {"main.cpp", "#include \"low/b.h\"\n"}},
         ""},
        {"an include against the arrows",
         {{"high/h.h", "int h();\n"}, {"low/b.cpp", "#include <vector>\n#include \"high/h.h\"\n"}},
         "low/b.cpp:2: low may not include high/h.h (high)"},
        {"a cycle of allowed-looking arrows",
         {{"base/a.h", "#include \"low/b.h\"\n"}, {"low/b.h", "#include \"base/a.h\"\n"}},
         "closes a cycle"},
        {"a detail name used outside its folder",
         {{"low/b.h", "namespace detail {\nint helper(int x);\n}  // namespace detail\n"},
          {"high/c.cpp", "int f() { return detail::helper(1); }\n"}},
         "high/c.cpp:1: uses detail::helper of low"},
        {"a detail name used in its own folder",
         {{"low/b.h", "namespace detail {\nint helper(int x);\n}\n"},
          {"low/b.cpp", "int g = detail::helper(2);\n"}},
         ""},
        {"a folder no rule names",
         {{"stray/x.cpp", "int x;\n"}},
         "stray/x.cpp:1: in a folder that no rule names"},
        {"an include of a file outside src/ (generated, a system header)",
         {{"base/a.cpp", "#include \"nerio_version.h\"\n#include <string>\n"}},
         ""},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, so files of one case cannot cause faults in the next.
        Tree tree;
        for (const auto& [name, text] : c.files) tree.file(name, text);
        const auto faults = check_layers(tree.dir.path(), kRules);
        if (c.expected.empty()) {
            EXPECT_TRUE(faults.empty()) << c.what << ": " << (faults.empty() ? "" : faults.front());
        } else {
            // Other faults may stand beside the expected one. When this fails the list may also be
            // empty, so front() is called only after a check.
            EXPECT_TRUE(names(faults, c.expected))
                << c.what << ": " << faults.size() << " faults"
                << (faults.empty() ? "" : ", first: " + faults.front());
        }
    }
}
