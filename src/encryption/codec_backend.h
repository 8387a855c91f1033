#pragma once
// The platform's per-user data protection, one implementation per platform.

#include <optional>
#include <string>
#include <string_view>

namespace nerio::detail {

std::optional<std::string> protect_for_user(std::string_view data,
                                            std::optional<std::string_view> description,
                                            std::optional<std::string_view> entropy);
std::optional<std::string> unprotect_for_user(std::string_view blob,
                                              std::optional<std::string_view> entropy);

}  // namespace nerio::detail
