#pragma once
// Panels and tables, laid out per character width.

#include <optional>
#include <vector>

#include "console/console.h"

namespace nerio::console {

// A rounded box as wide as the console around wrapped text.
class Panel final : public Renderable {
public:
    explicit Panel(Text content, Style border = {}, int pad_y = 1, int pad_x = 1)
        : content_(std::move(content)), border_(border), pad_y_(pad_y), pad_x_(pad_x) {}
    std::vector<Text> render(int width) const override;

private:
    Text content_;
    Style border_;
    int pad_y_;
    int pad_x_;
};

struct Column {
    Column(Text header_text = {}, Align align = Align::left) : header(std::move(header_text)), justify(align) {}
    Text header;
    Align justify = Align::left;
    Style style;
    bool no_wrap = false;
};

class Table final : public Renderable {
public:
    enum class Frame {
        none,        // no lines at all; cells apart by their padding
        heavy_head,  // ┏━┳━┓ ┃ ┡━╇━┩ │ └─┴─┘
    };
    explicit Table(Frame frame = Frame::heavy_head, bool show_header = true, int pad_x = 1,
                   Style header_style = Style::parse("bold"))
        : frame_(frame), show_header_(show_header), pad_x_(pad_x), header_style_(header_style) {}

    Table& add_column(Column column);
    Table& add_row(std::vector<Text> cells);
    Table& title(Text title);
    std::size_t row_count() const { return rows_.size(); }

    std::vector<Text> render(int width) const override;

private:
    std::vector<int> column_widths(int width) const;

    Frame frame_;
    bool show_header_;
    int pad_x_;
    Style header_style_;
    std::optional<Text> title_;
    std::vector<Column> columns_;
    std::vector<std::vector<Text>> rows_;
};

// The longest unbreakable piece of a text, in cells.
int min_cell_width(const Text& text);
// The widest line of a text, in cells.
int max_line_width(const Text& text);

}  // namespace nerio::console
