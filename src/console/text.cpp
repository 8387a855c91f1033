#include "console/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "console/inert.h"

namespace nerio::console {
namespace {

struct Named {
    std::string_view name;
    int index;
};
constexpr Named kColors[] = {
    {"black", 0},         {"red", 1},
    {"green", 2},         {"yellow", 3},
    {"blue", 4},          {"magenta", 5},
    {"cyan", 6},          {"white", 7},
    {"bright_black", 8},  {"bright_red", 9},
    {"bright_green", 10}, {"bright_yellow", 11},
    {"bright_blue", 12},  {"bright_magenta", 13},
    {"bright_cyan", 14},  {"bright_white", 15},
    {"orange1", 214},     {"grey11", 234},
    {"grey23", 237},      {"grey30", 239},
    {"grey50", 244},      {"grey70", 249},
    {"pink", 197},        {"dark_green", 106},
};

std::optional<int> color_index(std::string_view word) {
    for (const auto& c : kColors) {
        if (c.name == word) return c.index;
    }
    if (word.substr(0, 6) == "color(" && word.back() == ')') {
        int n = 0;
        for (char ch : word.substr(6, word.size() - 7)) {
            if (ch < '0' || ch > '9') return std::nullopt;
            n = n * 10 + (ch - '0');
        }
        if (n < 256) return n;
    }
    return std::nullopt;
}

bool starts_cluster(utf8proc_int32_t previous, utf8proc_int32_t current, utf8proc_int32_t* state) {
    return previous < 0 || utf8proc_grapheme_break_stateful(previous, current, state);
}

bool regional_indicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// A code point as a renderer that adds up the widths of a cluster's code points counts it (the
// full-screen UI's toolkit does, and skips the cell after a glyph it counts two cells wide): marks
// and emoji modifiers nothing, wide characters two, any other printable one (a joiner too).
int summed_width(utf8proc_int32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
    const auto boundclass = utf8proc_get_property(cp)->boundclass;
    if (boundclass == UTF8PROC_BOUNDCLASS_EXTEND || boundclass == UTF8PROC_BOUNDCLASS_SPACINGMARK ||
        boundclass == UTF8PROC_BOUNDCLASS_E_MODIFIER) {
        return 0;
    }
    return utf8proc_charwidth(cp) >= 2 ? 2 : 1;
}

}  // namespace

Style Style::parse(std::string_view description) {
    Style style;
    bool background = false;
    while (!description.empty()) {
        const auto space = description.find(' ');
        const auto word = description.substr(0, space);
        description =
            space == std::string_view::npos ? std::string_view() : description.substr(space + 1);
        if (word.empty()) continue;
        if (word == "on") {
            background = true;
            continue;
        }
        if (word == "bold")
            style.bold = true;
        else if (word == "dim")
            style.dim = true;
        else if (word == "italic")
            style.italic = true;
        else if (word == "underline")
            style.underline = true;
        else if (word == "strike")
            style.strike = true;
        else if (word == "reverse")
            style.reverse = true;
        else if (const auto index = color_index(word))
            (background ? style.bgcolor : style.color) = index;
        background = false;
    }
    return style;
}

Style Style::operator+(const Style& over) const {
    Style out = *this;
    if (over.color) out.color = over.color;
    if (over.bgcolor) out.bgcolor = over.bgcolor;
    if (over.bold) out.bold = over.bold;
    if (over.dim) out.dim = over.dim;
    if (over.italic) out.italic = over.italic;
    if (over.underline) out.underline = over.underline;
    if (over.strike) out.strike = over.strike;
    if (over.reverse) out.reverse = over.reverse;
    return out;
}

Text::Text(std::string text, Style style) {
    if (text.empty()) return;
    if (!is_inert(text)) text = inert_text(text);
    segments.push_back({std::move(text), style});
}

Text::Text(const char* text, Style style) : Text(std::string(text), style) {}

Text& Text::append(std::string_view text, Style style) {
    if (text.empty()) return *this;
    // Every text that reaches a segment is made inert here, whatever its source: a control
    // character or a bidirectional override can never reach the terminal through a segment.
    std::string made_inert;
    if (!is_inert(text)) {
        made_inert = inert_text(text);
        text = made_inert;
    }
    if (!segments.empty() && segments.back().style == style) {
        segments.back().text.append(text);
    } else {
        segments.push_back({std::string(text), style});
    }
    return *this;
}

Text& Text::append(const Text& other) {
    for (const auto& s : other.segments) append(s.text, s.style);
    return *this;
}

Text Text::styled(const Style& base) const {
    Text out;
    for (const auto& s : segments) out.append(s.text, base + s.style);
    return out;
}

std::string Text::plain() const {
    std::string out;
    for (const auto& s : segments) out += s.text;
    return out;
}

int Text::cell_width() const {
    int width = 0;
    for (const auto& s : segments) width += console::cell_width(s.text);
    return width;
}

bool Text::empty() const { return plain().empty(); }

std::vector<Cell> to_cells(const Text& text) {
    std::vector<Cell> cells;
    for (const auto& segment : text.segments) {
        const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(segment.text.data());
        auto left = static_cast<utf8proc_ssize_t>(segment.text.size());
        utf8proc_int32_t previous = -1;
        utf8proc_int32_t state = 0;
        int summed = 0;  // the last cluster's code points, as the toolkit adds them up
        while (left > 0) {
            utf8proc_int32_t cp = 0;
            auto n = utf8proc_iterate(p, left, &cp);
            if (n <= 0) {  // not UTF-8: one replacement cell per byte
                cells.push_back({"\xEF\xBF\xBD", 1, segment.style});
                ++p;
                --left;
                previous = -1;
                continue;
            }
            const std::string piece(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            int width = cp == '\t' ? 1 : utf8proc_charwidth(cp);
            if (cp < 0x20 || cp == 0x7f) width = 0;
            if (cp == '\n' || starts_cluster(previous, cp, &state) || cells.empty()) {
                cells.push_back({piece, width, segment.style});
                summed = summed_width(cp);
            } else {
                // A cluster of several code points is as wide as the terminal draws it: a flag
                // (two regional indicators) and an emoji presentation two cells, otherwise its
                // widest part; and never narrower than the toolkit's sum where that is two, or the
                // toolkit would skip the cell after it.
                auto& last = cells.back();
                last.text += piece;
                summed += summed_width(cp);
                if (cp == 0xFE0F || (regional_indicator(cp) && regional_indicator(previous))) {
                    last.width = 2;
                } else {
                    last.width = std::max(last.width, width);
                }
                if (summed == 2) last.width = std::max(last.width, 2);
            }
            previous = cp == '\n' ? -1 : cp;
            p += n;
            left -= n;
        }
    }
    return cells;
}

int cell_width(std::string_view text) {
    int width = 0;
    for (const auto& c : to_cells(Text(std::string(text)))) width += c.width;
    return width;
}

Text from_cells(const std::vector<Cell>& cells, std::size_t begin, std::size_t end) {
    Text out;
    for (std::size_t i = begin; i < end && i < cells.size(); ++i)
        out.append(cells[i].text, cells[i].style);
    return out;
}

namespace {

// An address or a path: a token that must come out whole to be copied.
bool names_a_place(const std::vector<Cell>& cells, std::size_t begin, std::size_t end) {
    std::string token;
    for (std::size_t k = begin; k < end; ++k) token += cells[k].text;
    return token.find("://") != std::string::npos || token.find('/') != std::string::npos ||
           token.find('\\') != std::string::npos;
}

}  // namespace

namespace {

// The lines of a wrap as they are made: the line under way and the blanks waiting before the
// next word (written only when a word follows on the same line).
class Wrapper {
public:
    explicit Wrapper(int width) : width_(width) {}

    void line_break() {
        end_line();
        hard_start_ = true;
    }
    void blank(const Cell& c) {
        blanks_.push_back(c);
        blanks_width_ += c.width;
    }
    // Cells [begin, end) as one piece that is never broken (an address or a path): on the next
    // line when it does not fit beside what the line holds, and as long as it is.
    void whole(const std::vector<Cell>& cells, std::size_t begin, std::size_t end, int piece_width) {
        start_word(piece_width);
        for (std::size_t k = begin; k < end; ++k) line_.append(cells[k].text, cells[k].style);
        line_width_ += piece_width;
    }
    // A word: broken only where it is longer than a line.
    void word(const std::vector<Cell>& cells, std::size_t begin, std::size_t end, int word_width) {
        start_word(word_width);
        for (std::size_t k = begin; k < end; ++k) {
            if (line_width_ + cells[k].width > width_ && line_width_ > 0) end_line();
            line_.append(cells[k].text, cells[k].style);
            line_width_ += cells[k].width;
        }
    }
    std::vector<Text> finish() {
        if (!blanks_.empty() && (line_width_ > 0 || hard_start_) && line_width_ + blanks_width_ <= width_) {
            for (const auto& b : blanks_) line_.append(b.text, b.style);
            line_width_ += blanks_width_;
        }
        // A text that ends in "\n" ends in an empty line.
        if (line_width_ > 0 || lines_.empty() || !line_.segments.empty() || hard_start_) lines_.push_back(std::move(line_));
        return std::move(lines_);
    }

private:
    void end_line() {
        lines_.push_back(std::move(line_));
        line_ = Text();
        line_width_ = 0;
        blanks_.clear();
        blanks_width_ = 0;
    }
    // Before a word of `word_width`: a new line when it does not fit, and the waiting blanks
    // where the line goes on (or at the start of the text or of a line the text breaks, where
    // leading blanks are kept).
    void start_word(int word_width) {
        if (line_width_ > 0 && line_width_ + blanks_width_ + word_width > width_) end_line();
        if (line_width_ > 0 || (hard_start_ && blanks_width_ + word_width <= width_)) {
            for (const auto& b : blanks_) line_.append(b.text, b.style);
            line_width_ += blanks_width_;
        }
        blanks_.clear();
        blanks_width_ = 0;
        hard_start_ = false;
    }

    const int width_;
    std::vector<Text> lines_;
    Text line_;
    int line_width_ = 0;
    std::vector<Cell> blanks_;
    int blanks_width_ = 0;
    bool hard_start_ = true;  // at the start of the text or after "\n"
};

}  // namespace

std::vector<Text> wrap(const Text& text, int width, bool whole_places) {
    const auto cells = to_cells(text);
    Wrapper out(std::max(width, 1));
    std::size_t i = 0;
    while (i < cells.size()) {
        const auto& c = cells[i];
        if (c.text == "\n" || c.text == " ") {
            c.text == "\n" ? out.line_break() : out.blank(c);
            ++i;
            continue;
        }
        if (whole_places) {
            // The whole run of non-blank cells, wide ones included, when it names a place.
            std::size_t end = i;
            int end_width = 0;
            while (end < cells.size() && cells[end].text != " " && cells[end].text != "\n") end_width += cells[end++].width;
            if (names_a_place(cells, i, end)) {
                out.whole(cells, i, end, end_width);
                i = end;
                continue;
            }
        }
        // A word: a run of narrow non-blank cells, or a single wide cell.
        std::size_t j = i + 1;
        int word_width = c.width;
        if (c.width < 2) {
            while (j < cells.size() && cells[j].text != " " && cells[j].text != "\n" && cells[j].width < 2) {
                word_width += cells[j].width;
                ++j;
            }
        }
        out.word(cells, i, j, word_width);
        i = j;
    }
    return out.finish();
}

Text fit(const Text& line, int width, Align align, const Style& pad_style) {
    const auto cells = to_cells(line);
    int used = 0;
    std::size_t end = 0;
    while (end < cells.size() && used + cells[end].width <= width) used += cells[end++].width;
    const Text kept = from_cells(cells, 0, end);
    const int spare = width - used;
    const int before = align == Align::left ? 0 : align == Align::right ? spare : spare / 2;
    Text out;
    out.append(std::string(static_cast<std::size_t>(before), ' '), pad_style);
    out.append(kept);
    out.append(std::string(static_cast<std::size_t>(spare - before), ' '), pad_style);
    return out;
}

}  // namespace nerio::console
