/*
 * Turns a note into protected Base64 text and back, leaving the cryptography and the raw Base64
 * conversion to the detail backend. Going out, the note is protected first and the resulting blob
 * encoded; coming back, the text is cleaned, decoded, unprotected and checked as UTF-8. Empty
 * notes return early, so the backend is never asked to protect one.
 */
#include "encryption/codec.h"

#include <limits>

#include "encryption/codec_backend.h"

namespace nerio {
namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return detail::encode_base64(bytes); }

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
            // "TQ==" reaches the first "=" with quad_pos 2: 2 + 1 is short of 4, so it is skipped;
            // the second gives 2 + 2 and appends both. In "TWE=" quad_pos is 3 and one is enough.
            // At quad_pos 0 or 1 the "=" is not even counted.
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
    // Missing padding is not made up: "TQ" alone stops here with size 2.
    if (clean.size() % 4 != 0) return std::nullopt;
    if (clean.empty()) return std::string();
    return detail::decode_clean_base64(clean);
}

std::optional<std::string> protect_note(std::string_view note, std::string& failure,
                                        std::optional<std::string_view> description,
                                        std::optional<std::string_view> entropy) {
    if (note.empty()) return std::string();
    auto blob = detail::protect_for_user(note, description, entropy, failure);
    if (!blob) return std::nullopt;
    auto text = base64_encode(*blob);
    // The note was not empty, so an empty text can only mean that the encoder failed.
    if (text.empty()) {
        failure = "Base64 编码失败";
        return std::nullopt;
    }
    return text;
}

std::string win_encryptor(std::string_view note, std::optional<std::string_view> description,
                          std::optional<std::string_view> entropy) {
    std::string failure;
    return protect_note(note, failure, description, entropy).value_or(std::string());
}

std::string win_decryptor(std::string_view note, std::optional<std::string_view> entropy) {
    if (note.empty()) return {};
    const auto blob = base64_decode(note);
    if (!blob) return {};
    auto clear = detail::unprotect_for_user(*blob, entropy);
    if (!clear || !detail::is_valid_utf8(*clear)) return {};
    return std::move(*clear);
}

}  // namespace nerio
