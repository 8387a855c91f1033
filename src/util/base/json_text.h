#pragma once
// Reading and writing JSON text the way Nerio's files need it.
//
// Numbers are kept exactly as written when a double would change them (1.10, 1e400, integers
// beyond 64 bits), so that rewriting a file never alters a value that belongs to Nerio.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nerio {

using Json = nlohmann::ordered_json;

// Parses a UTF-8 JSON text. A byte-order mark, invalid UTF-8, or nesting deeper than 512 levels
// make the text invalid. Throws NerioError.
Json parse_json_text(std::string_view text);

// The file layout: 4-space indentation, one member or element per line, empty containers on one
// line, ": " after names, non-ASCII written as itself, CR LF line ends, no line break at the end.
std::string dump_nerio_layout(const Json& value);

// True for a number that parse_json_text kept as its original text.
bool is_raw_number(const Json& value);

// Reads an integer member leniently: integers (and raw numbers holding one) within range;
// anything else gives nullopt.
std::optional<long long> json_to_int64(const Json& value);

}  // namespace nerio
