#pragma once
// Text of a named character set turned into UTF-8, one back end per platform (iconv on POSIX,
// the Windows code pages on Windows).

#include <optional>
#include <string>
#include <string_view>

namespace nerio {

struct CharsetConversion {
    bool known = false;               // the character set's name is known
    std::optional<std::string> text;  // the UTF-8 text; nothing when the bytes are not valid
};

// `charset`: the name as a media type gives it, in lower case ("gbk", "iso-8859-1").
CharsetConversion charset_to_utf8(std::string_view body, const std::string& charset);

}  // namespace nerio
