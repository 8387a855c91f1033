#pragma once
// Styled text built from segments. Outside text (file names, error texts, settings values) is
// always a segment's content, never parsed for markup, so it is shown literally; control
// characters and bidirectional overrides in it are replaced by visible stand-ins as it enters a
// segment (console/inert.h), so that nothing in it acts on the terminal. "\n" stays a line break.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::console {

struct Style {
    std::optional<int> color;  // 0-255 of the 256-colour palette (0-15 are the standard colours)
    std::optional<int> bgcolor;
    std::optional<bool> bold, dim, italic, underline, strike, reverse;

    // A style from a constant description of ours: words such as "bold", "italic", "underline",
    // "dim", "strike", "reverse", a colour name ("red", "orange1", "grey23", "color(214)") and
    // "on <colour>" for the background. Unknown words are ignored.
    static Style parse(std::string_view description);

    // This style with `over`'s attributes laid on top.
    Style operator+(const Style& over) const;
    bool operator==(const Style&) const = default;
    bool empty() const { return *this == Style{}; }
};

struct Segment {
    std::string text;
    Style style;
};

class Text {
  public:
    Text() = default;
    Text(std::string text, Style style = {});  // NOLINT: a plain string is a text
    Text(const char* text, Style style = {});  // NOLINT

    Text& append(std::string_view text, Style style = {});
    Text& append(const char* text, Style style = {}) {
        return append(std::string_view(text), style);
    }
    Text& append(const std::string& text, Style style = {}) {
        return append(std::string_view(text), style);
    }
    Text& append(const Text& other);
    // A copy with `base` under every segment's own style ("enclosed in" a style).
    Text styled(const Style& base) const;
    std::string plain() const;
    int cell_width() const;
    bool empty() const;

    std::vector<Segment> segments;
};

// The display width of UTF-8 text in terminal cells, cluster by cluster: East Asian wide
// characters, emoji and flags take two, combining marks none (see to_cells).
int cell_width(std::string_view text);

// One display unit (a grapheme cluster) of a text, with its width and style.
struct Cell {
    std::string text;
    int width = 0;
    Style style;
};
std::vector<Cell> to_cells(const Text& text);
Text from_cells(const std::vector<Cell>& cells, std::size_t begin, std::size_t end);

// Breaks a text into lines no wider than `width`: at blanks between words, anywhere between wide
// (CJK) characters, inside a word only when it is longer than a line. "\n" always breaks. With
// `whole_places`, a token that names an address or a path (holding "://", "/" or "\\") is never
// broken: one longer than a line stands on a line of its own, as long as it is.
std::vector<Text> wrap(const Text& text, int width, bool whole_places = false);

// Pads (or cuts) a line to exactly `width` cells, aligned left, centre or right.
enum class Align { left, center, right };
Text fit(const Text& line, int width, Align align = Align::left, const Style& pad_style = {});

}  // namespace nerio::console
