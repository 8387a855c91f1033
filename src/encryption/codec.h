#pragma once
// The CDK codec: protects a text for the current user and gives it back. Never throws: every
// failure gives the empty text.

#include <optional>
#include <string>
#include <string_view>

namespace nerio {

// The protected form of `note` as standard Base64 text; "" for "" (nothing is protected then).
std::string win_encryptor(std::string_view note,
                          std::optional<std::string_view> description = std::nullopt,
                          std::optional<std::string_view> entropy = std::nullopt);

// As win_encryptor, but a failure is told: nullopt for a non-empty note that could not be
// protected, with the reason (one line, never the note) in `failure`.
std::optional<std::string> protect_note(std::string_view note, std::string& failure,
                                        std::optional<std::string_view> description = std::nullopt,
                                        std::optional<std::string_view> entropy = std::nullopt);

// The clear text of a value made by win_encryptor; "" when it is not Base64, not protected for
// this user and entropy, or not UTF-8.
std::string win_decryptor(std::string_view note,
                          std::optional<std::string_view> entropy = std::nullopt);

// Standard Base64: "+" and "/", "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Skips characters outside the alphabet; a last group left incomplete is a failure.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace nerio
