#pragma once
// Small URL helpers. None of them throws.

#include <string>
#include <string_view>

namespace nerio {

// The address without user information, query and fragment: what may appear in a message or a
// log record, since a query can carry the CDK.
std::string redact_url(std::string_view url);

// Percent-encodes everything but the unreserved characters (letters, digits, "-._~"), as UTF-8.
std::string percent_encode(std::string_view text);

// Percent-encodes each segment of a relative path; the "/" separators stay.
std::string percent_encode_path(std::string_view path);

// Replaces every "{name}" in a template by `value`.
std::string fill_template(std::string_view templ, std::string_view name, std::string_view value);

}  // namespace nerio
