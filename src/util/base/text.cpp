/*
 * Trims ASCII blanks and changes letter case one code point at a time. lower_case and fold_case
 * share one decoding loop and differ only in the utf8proc mapping they pass to it.
 */
#include "util/base/text.h"

#include <utf8proc.h>

namespace nerio {
namespace {

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto used = utf8proc_iterate(p, left, &cp);
        // Advancing by a single byte lets decoding resume at the next valid character and
        // guarantees that the loop ends.
        if (used <= 0) {  // not UTF-8: the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        // The mapped character may need a different number of bytes than the original, so the
        // reserved size is only a hint.
        const auto size = utf8proc_encode_char(map(cp), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
        p += used;
        left -= used;
    }
    return out;
}

}  // namespace

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string lower_case(std::string_view utf8) { return map_code_points(utf8, utf8proc_tolower); }

std::string fold_case(std::string_view utf8) { return map_code_points(utf8, utf8proc_toupper); }

}  // namespace nerio
