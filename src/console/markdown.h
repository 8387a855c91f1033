#pragma once
// Markdown (CommonMark with the GFM tables, strikethrough and autolinks) laid out as styled lines:
// headings, emphasis, inline and block code, lists, quotes, links, rules and tables, paragraphs
// left-aligned and wrapped to the width.

#include <string>

#include "console/console.h"

namespace nerio::console {

class Markdown final : public Renderable {
public:
    explicit Markdown(std::string source) : source_(std::move(source)) {}
    std::vector<Text> render(int width) const override;

private:
    std::string source_;
};

}  // namespace nerio::console
