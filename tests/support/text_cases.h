#pragma once
// Display widths and line breaks of the console's text, for the tests of every platform (the
// widths come from utf8proc, which each platform's build links in its own way).

#include <string>
#include <utility>
#include <vector>

namespace nerio::testing {

inline std::vector<std::pair<std::string, int>> cell_width_cases() {
    return {
        {"abc", 3}, {"中文", 4}, {"⚠️", 2}, {"😀", 2}, {"e\u0301", 1}, {"", 0}, {"版本: v4", 8}, {"🗑️  x", 5},
    };
}

struct WrapCase {
    std::string text;
    int width;
    std::vector<std::string> lines;
};

inline std::vector<WrapCase> wrap_cases() {
    return {
        {"hello world foo", 11, {"hello world", "foo"}},
        {"中文字符串测试", 6, {"中文字", "符串测", "试"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"  indented text", 40, {"  indented text"}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {"entry\n", 10, {"entry", ""}},
        {"", 10, {""}},
        {"更新 the 中文 mixed", 8, {"更新 the", "中文", "mixed"}},
    };
}

}  // namespace nerio::testing
