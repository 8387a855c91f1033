#pragma once
// The platform's per-user data protection, one implementation per platform.

#include <optional>
#include <string>
#include <string_view>

namespace nerio::detail {

// nullopt on failure, with its reason (one line) in `failure`.
std::optional<std::string> protect_for_user(std::string_view data,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> entropy, std::string& failure);
std::optional<std::string> unprotect_for_user(std::string_view blob,
                                              std::optional<std::string_view> entropy);

// Standard Base64 of bytes, and the strict decoding of text already cleaned to whole groups of
// the alphabet with "=" padding only at the end.
std::string encode_base64(std::string_view bytes);
std::optional<std::string> decode_clean_base64(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace nerio::detail
