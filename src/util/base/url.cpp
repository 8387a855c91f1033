/*
 * Strips the private parts of addresses and builds new ones from encoded text and templates. Each
 * function returns a new string and leaves its input alone.
 */
#include "util/base/url.h"

namespace nerio {

std::string redact_url(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    std::string_view kept = url.substr(0, cut);
    const auto scheme_end = kept.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kept);
    const auto authority_at = scheme_end + 3;
    const auto path_at = kept.find('/', authority_at);
    // Looking for "@" only before the first slash keeps one in the path intact. Without a path the
    // count is huge, and substr clamps it to the end.
    const auto authority = kept.substr(authority_at, path_at - authority_at);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(kept);
    std::string out(kept.substr(0, authority_at));
    out += kept.substr(authority_at + at + 1);
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        // A plain char may be negative, which would break the table lookup below. A blank, 0x20,
        // becomes "%20".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '.' || u == '_' || u == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

std::string percent_encode_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // "a b/c" gives "a%20b/c"; empty segments survive, so "a//b" is unchanged.
        out += percent_encode(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}

std::string fill_template(std::string_view templ, std::string_view name, std::string_view value) {
    const std::string place = "{" + std::string(name) + "}";
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto found = templ.find(place, start);
        out += templ.substr(start, found - start);
        if (found == std::string_view::npos) return out;
        out += value;
        // Continues behind the placeholder in the template, so a "{name}" inside the value is not
        // expanded again.
        start = found + place.size();
    }
}

}  // namespace nerio
