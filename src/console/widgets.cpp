/*
 * Lays out bordered panels and tables as lists of styled lines for a given width in cells. Both
 * renderers break their content with wrap and pad each piece with fit, so the lines of one box
 * come out equally wide and the borders meet. A table first settles its column widths from the
 * measured cells; its title, rules and rows are then all built on those same widths. Rendering
 * changes no members, so one object can be rendered again at another width.
 */
#include "console/widgets.h"

#include <algorithm>

namespace nerio::console {
namespace {

// The box characters take several bytes in UTF-8, so they are repeated as strings; a count of zero
// or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

int min_cell_width(const Text& text) {
    int best = 0;
    int run = 0;
    for (const auto& c : to_cells(text)) {
        // A blank, a line break or a wide character ends the run, since wrap can break there; the
        // wide one also counts as a piece by itself. "ab 中文c" gives 2.
        if (c.text == " " || c.text == "\n" || c.width >= 2) {
            best = std::max({best, run, c.width >= 2 ? c.width : 0});
            run = 0;
        } else {
            run += c.width;
        }
    }
    return std::max(best, run);
}

int max_line_width(const Text& text) {
    int best = 0;
    int run = 0;
    for (const auto& c : to_cells(text)) {
        if (c.text == "\n") {
            best = std::max(best, run);
            run = 0;
        } else {
            run += c.width;
        }
    }
    return std::max(best, run);
}

std::vector<Text> Panel::render(int width) const {
    // Leaves at least one cell for text: with pad_x_ 1 the minimum is 5, less 2 for the borders
    // and 2 for the padding. A narrower request is exceeded.
    width = std::max(width, 2 * pad_x_ + 3);
    const int inner = width - 2;
    std::vector<Text> out;
    out.emplace_back("╭" + repeat("─", inner) + "╮", border_);
    const auto blank = [&] {
        Text line("│", border_);
        line.append(std::string(static_cast<std::size_t>(inner), ' '));
        line.append("│", border_);
        return line;
    };
    for (int i = 0; i < pad_y_; ++i) out.push_back(blank());
    for (const auto& content_line : wrap(content_, inner - 2 * pad_x_)) {
        Text line("│", border_);
        line.append(std::string(static_cast<std::size_t>(pad_x_), ' '));
        line.append(fit(content_line, inner - 2 * pad_x_));
        line.append(std::string(static_cast<std::size_t>(pad_x_), ' '));
        line.append("│", border_);
        out.push_back(std::move(line));
    }
    for (int i = 0; i < pad_y_; ++i) out.push_back(blank());
    out.emplace_back("╰" + repeat("─", inner) + "╯", border_);
    return out;
}

Table& Table::add_column(Column column) {
    columns_.push_back(std::move(column));
    return *this;
}

Table& Table::add_row(std::vector<Text> cells) {
    // Short rows get empty cells and surplus ones are dropped, because later code indexes each row
    // by column. The count is taken now, so columns must be added before rows.
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
    return *this;
}

Table& Table::title(Text title) {
    title_ = std::move(title);
    return *this;
}

std::vector<int> Table::column_widths(int width) const {
    const int n = static_cast<int>(columns_.size());
    std::vector<int> natural(n, 0), minimum(n, 1);
    for (int c = 0; c < n; ++c) {
        const auto consider = [&](const Text& t) {
            natural[c] = std::max(natural[c], max_line_width(t));
            // The minimum of a no_wrap column is its widest line, which holds in the first
            // shrinking pass only.
            minimum[c] = std::max(minimum[c], columns_[c].no_wrap ? max_line_width(t) : min_cell_width(t));
        };
        if (show_header_) consider(columns_[c].header);
        for (const auto& row : rows_) consider(row[c]);
        natural[c] = std::max(natural[c], 1);
    }
    const int chrome = frame_ == Frame::none ? n * 2 * pad_x_ : n * 2 * pad_x_ + n + 1;
    // At least one cell per column, so the last pass can always reach the target, even if the
    // table then exceeds the width. n is not zero here, as render returns early without columns.
    const int available = std::max(n, width - chrome);
    std::vector<int> widths = natural;
    int total = 0;
    for (int w : widths) total += w;
    // Too wide: take from the widest columns first. First down to their longest word but never
    // below a fair share of the width, then further (long words break) down to the fair share,
    // then whatever it takes.
    const int fair = std::max(1, available / n);
    // Two framed columns with padding 1 at width 27 have 20 cells available and a fair share of
    // 10. Natural widths 30 and 6 with a longest word of 18 in the first shrink to 18 and 6, then
    // in the second pass to 14 and 6. Of equally wide columns the leftmost gives way first.
    for (int pass = 0; pass < 3 && total > available; ++pass) {
        while (total > available) {
            int widest = -1;
            for (int c = 0; c < n; ++c) {
                const int floor = pass == 0 ? std::max(minimum[c], fair) : pass == 1 ? fair : 1;
                if (widths[c] > floor && (widest < 0 || widths[c] > widths[widest])) widest = c;
            }
            if (widest < 0) break;
            --widths[widest];
            --total;
        }
    }
    return widths;
}

std::vector<Text> Table::render(int width) const {
    std::vector<Text> out;
    if (columns_.empty()) return out;
    const auto widths = column_widths(width);
    const int n = static_cast<int>(columns_.size());
    const bool framed = frame_ == Frame::heavy_head;
    const std::string pad(static_cast<std::size_t>(pad_x_), ' ');

    int table_width = 0;
    for (int w : widths) table_width += w + 2 * pad_x_;
    if (framed) table_width += n + 1;
    if (title_) {
        for (const auto& line : wrap(title_->styled(Style::parse("italic")), table_width)) {
            out.push_back(fit(line, table_width, Align::center));
        }
    }

    // Each fill spans a column and its padding, so a rule is as wide as a row: widths 3 and 5 with
    // padding 1 give 1 + 5 + 1 + 7 + 1 = 15 cells.
    const auto rule = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
        std::string line(left);
        for (int c = 0; c < n; ++c) {
            line += repeat(fill, widths[c] + 2 * pad_x_);
            line += c + 1 < n ? mid : right;
        }
        return Text(line);
    };
    const auto row_lines = [&](const std::vector<Text>& cells, std::string_view bar, const Style& base, bool header) {
        std::vector<std::vector<Text>> wrapped(n);
        // Starts at 1 so that a row of empty cells still takes a line; cells with fewer lines than
        // the tallest are filled up with blanks below.
        std::size_t height = 1;
        for (int c = 0; c < n; ++c) {
            const Style style = header ? header_style_ : columns_[c].style;
            wrapped[c] = wrap(cells[c].styled(base + style), widths[c]);
            height = std::max(height, wrapped[c].size());
        }
        for (std::size_t i = 0; i < height; ++i) {
            Text line;
            if (framed) line.append(bar);
            for (int c = 0; c < n; ++c) {
                line.append(pad);
                const Text piece = i < wrapped[c].size() ? wrapped[c][i] : Text();
                line.append(fit(piece, widths[c], columns_[c].justify));
                line.append(pad);
                if (framed) line.append(bar);
            }
            out.push_back(std::move(line));
        }
    };

    if (framed) out.push_back(rule(show_header_ ? "┏" : "┌", show_header_ ? "━" : "─", show_header_ ? "┳" : "┬",
                                   show_header_ ? "┓" : "┐"));
    if (show_header_) {
        std::vector<Text> headers;
        for (const auto& col : columns_) headers.push_back(col.header);
        row_lines(headers, framed ? "┃" : "", {}, true);
        if (framed) out.push_back(rule("┡", "━", "╇", "┩"));
    }
    for (const auto& row : rows_) row_lines(row, "│", {}, false);
    if (framed) out.push_back(rule("└", "─", "┴", "┘"));
    return out;
}

}  // namespace nerio::console
