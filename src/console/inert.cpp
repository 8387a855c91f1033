#include "console/inert.h"

namespace nerio {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the sequence at `i` that must be replaced, or 0 when the byte is harmless.
// Only the lead bytes 0x00-0x1F, 0x7F, 0xC2 (C1: U+0080-U+009F), 0xD8 (U+061C), 0xE2 (the
// bidirectional marks and overrides) can start one.
std::size_t unsafe_length(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return 1;
    const auto next = [&](std::size_t k) -> int {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : -1;
    };
    if (b == 0xC2) {
        const int c = next(1);
        return c >= 0x80 && c <= 0x9F ? 2 : 0;
    }
    if (b == 0xD8) return next(1) == 0x9C ? 2 : 0;  // U+061C ARABIC LETTER MARK
    if (b == 0xE2) {
        const int c1 = next(1), c2 = next(2);
        // U+200E, U+200F (marks); U+202A-U+202E (embeddings, overrides)
        if (c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xAA && c2 <= 0xAE))) return 3;
        // U+2066-U+2069 (isolates)
        if (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return 3;
    }
    return 0;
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

}  // namespace

bool is_inert(std::string_view text, bool keep_line_breaks) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (unsafe_length(text, i) == 0) continue;
        std::size_t length = 0;
        if (keep_line_breaks && text[i] == '\n') continue;
        if (keep_line_breaks && line_break_at(text, i, length)) return false;  // "\r\n" becomes "\n"
        return false;
    }
    return true;
}

std::string inert_text(std::string_view text, bool keep_line_breaks) {
    if (is_inert(text, keep_line_breaks)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = unsafe_length(text, i);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t length = 0;
        if (keep_line_breaks && line_break_at(text, i, length)) {
            out.push_back('\n');
            i += length;
            continue;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t') {
            out.push_back(' ');
        } else if (b < 0x20) {
            // U+2400 + b, the Control Pictures block: E2 90 80+b
            out += "\xE2\x90";
            out.push_back(static_cast<char>(0x80 + b));
        } else if (b == 0x7f) {
            out += "\xE2\x90\xA1";  // U+2421 SYMBOL FOR DELETE
        } else {
            out += kReplacement;
        }
        i += n;
    }
    return out;
}

}  // namespace nerio
