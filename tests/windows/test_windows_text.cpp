// The console's styled text on Windows: display widths and line breaks through utf8proc built
// from Debian's sources with MinGW, and outside text made inert, as on every platform.
#include <gtest/gtest.h>

#include "console/text.h"
#include "text_cases.h"

namespace nerio::console {
namespace {

TEST(WindowsText, WidthsAndLineBreaksAsEverywhere) {
    for (const auto& [text, width] : testing::cell_width_cases()) EXPECT_EQ(cell_width(text), width) << text;
    for (const auto& c : testing::wrap_cases()) {
        std::vector<std::string> lines;
        for (const auto& line : wrap(Text(c.text), c.width)) lines.push_back(line.plain());
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    EXPECT_EQ(Text("a\x1b[2Jb").plain(), "a\u241b[2Jb") << "an escape from outside is shown, not obeyed";
}

}  // namespace
}  // namespace nerio::console
