#pragma once
// Letter case and blanks of UTF-8 texts, decided once for the whole program. Never throws: bytes
// that are not UTF-8 are kept as they are.

#include <string>
#include <string_view>

namespace nerio {

// The text without blanks (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim(std::string_view text);

// Every code point lower-cased by its simple mapping (process names, beyond ASCII too).
std::string lower_case(std::string_view utf8);

// A name as Windows compares names: every code point upper-cased by its simple mapping, as NTFS's
// table does. Two names whose folds are equal are one file there.
std::string fold_case(std::string_view utf8);

}  // namespace nerio
