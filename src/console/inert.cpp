#include "console/inert.h"

namespace nerio {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point at `i`; a byte that does not start valid UTF-8 stands for itself (kNotUtf8).
CodePoint decode(std::string_view text, std::size_t i) {
    if (i >= text.size()) return {kNotUtf8, 0};
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1};
    const std::size_t n = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return {kNotUtf8, 1};
    char32_t cp = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return {kNotUtf8, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {kNotUtf8, 1};
    }
    return {cp, n};
}

// Unicode's Extended_Pictographic, in the blocks that hold it (a few neighbours that are no
// pictograph count too: a joiner or selector after one of them is kept, which shows no more than
// the character itself). Written out so that this file needs no Unicode library (the Windows
// build's lowest layer has none).
bool pictographic(char32_t cp) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122}, {0x2139, 0x2139},
        {0x2194, 0x21AA}, {0x231A, 0x23FF}, {0x24C2, 0x24C2}, {0x25AA, 0x25FE}, {0x2600, 0x27BF}, {0x2934, 0x2935},
        {0x2B05, 0x2B55}, {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1FAFF},
        {0x1FC00, 0x1FFFD},
    };
    for (const auto& r : ranges) {
        if (cp >= r.first && cp <= r.last) return true;
    }
    return false;
}

bool han(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x20000 && cp <= 0x3134F);
}

bool bidirectional_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool variation_selector(char32_t cp) { return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF); }

bool tag(char32_t cp) { return cp >= 0xE0020 && cp <= 0xE007F; }

// Code points that show nothing themselves yet change what one sees: zero-width spaces and
// joiners, invisible operators and fillers, the byte order mark, variation selectors, tags.
bool invisible(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E ||
           (cp >= 0x200B && cp <= 0x200D) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x206A && cp <= 0x206F) || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || variation_selector(cp) || tag(cp);
}

bool line_break_at(std::string_view text, std::size_t i, std::size_t& length) {
    if (text[i] == '\n') {
        length = 1;
        return true;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        length = 2;
        return true;
    }
    return false;
}

// Walks the text and calls `replace(i, length, stand_in)` for each piece that must change. The
// invisible code points stay where they belong to an emoji (a joiner between two pictographs, a
// variation selector after one or in a keycap, the tags of a flag) or, for the ideographic
// variation selectors, to a Han character.
template <typename Replace>
void scan(std::string_view text, bool keep_line_breaks, Replace&& replace) {
    char32_t previous = kNotUtf8;
    bool after_pictograph = false;  // the last base code point was a pictograph
    bool in_flag_tags = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, length] = decode(text, i);
        std::size_t line_break = 0;
        if (cp < 0x20 || cp == 0x7F) {
            if (keep_line_breaks && text[i] == '\n') {
            } else if (keep_line_breaks && line_break_at(text, i, line_break)) {
                replace(i, line_break, std::string_view("\n"));
                i += line_break;
                previous = '\n';
                after_pictograph = in_flag_tags = false;
                continue;
            } else if (cp == '\t') {
                replace(i, 1, std::string_view(" "));
            } else if (cp == 0x7F) {
                replace(i, 1, std::string_view("\xE2\x90\xA1"));  // U+2421 SYMBOL FOR DELETE
            } else {
                // U+2400 + the byte, the Control Pictures block: E2 90 80+b
                const char picture[] = {'\xE2', '\x90', static_cast<char>(0x80 + cp), '\0'};
                replace(i, 1, std::string_view(picture, 3));
            }
        } else if ((cp >= 0x80 && cp <= 0x9F) || bidirectional_control(cp)) {
            replace(i, length, kReplacement);
        } else if (invisible(cp)) {
            bool belongs = false;
            if (cp == 0x200D) {
                belongs = after_pictograph && pictographic(decode(text, i + length).value);
            } else if (cp == 0xFE0E || cp == 0xFE0F) {
                const bool keycap = (previous == '#' || previous == '*' || (previous >= '0' && previous <= '9')) &&
                                    decode(text, i + length).value == 0x20E3;
                belongs = pictographic(previous) || keycap || han(previous);
            } else if (variation_selector(cp)) {
                belongs = han(previous);
            } else if (tag(cp)) {
                in_flag_tags = in_flag_tags || previous == 0x1F3F4;
                belongs = in_flag_tags;
            }
            if (!belongs) replace(i, length, kReplacement);
        }
        if (pictographic(cp)) {
            after_pictograph = true;
        } else if (!(variation_selector(cp) || tag(cp) || cp == 0x200D || cp == 0x20E3 || (cp >= 0x1F3FB && cp <= 0x1F3FF))) {
            after_pictograph = false;
        }
        if (!tag(cp)) in_flag_tags = false;
        previous = cp;
        i += length;
    }
}

}  // namespace

bool is_inert(std::string_view text, bool keep_line_breaks) {
    // Plain ASCII without controls needs no look at code points.
    bool plain = true;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || (b < 0x20 && !(keep_line_breaks && b == '\n')) || b == 0x7F) {
            plain = false;
            break;
        }
    }
    if (plain) return true;
    bool inert = true;
    scan(text, keep_line_breaks, [&](std::size_t, std::size_t, std::string_view) { inert = false; });
    return inert;
}

std::string inert_text(std::string_view text, bool keep_line_breaks) {
    std::string out;
    std::size_t copied = 0;
    scan(text, keep_line_breaks, [&](std::size_t at, std::size_t length, std::string_view stand_in) {
        if (out.empty()) out.reserve(text.size() + 16);
        out.append(text.substr(copied, at - copied)).append(stand_in);
        copied = at + length;
    });
    if (copied == 0 && out.empty()) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace nerio
