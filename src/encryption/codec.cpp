#include "encryption/codec.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <limits>

#include "encryption/codec_backend.h"

namespace nerio {
namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || cp < 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) return {};
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Lenient like the common decoders: characters outside the alphabet are skipped, and a "="
    // counts only where it can complete the last group; once it does, the rest is ignored.
    std::string clean;
    clean.reserve(text.size());
    std::size_t pads = 0;
    std::size_t padding = 0;
    for (char c : text) {
        const std::size_t quad_pos = clean.size() % 4;
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                padding = 4 - quad_pos;
                clean.append(padding, '=');
                break;
            }
            continue;
        }
        if (!is_base64_char(c)) continue;
        pads = 0;
        clean.push_back(c);
    }
    if (clean.size() % 4 != 0) return std::nullopt;
    if (clean.empty()) return std::string();
    if (clean.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string win_encryptor(std::string_view note, std::optional<std::string_view> description,
                          std::optional<std::string_view> entropy) {
    if (note.empty()) return {};
    auto blob = detail::protect_for_user(note, description, entropy);
    return blob ? base64_encode(*blob) : std::string();
}

std::string win_decryptor(std::string_view note, std::optional<std::string_view> entropy) {
    if (note.empty()) return {};
    const auto blob = base64_decode(note);
    if (!blob) return {};
    auto clear = detail::unprotect_for_user(*blob, entropy);
    if (!clear || !is_valid_utf8(*clear)) return {};
    return std::move(*clear);
}

}  // namespace nerio
