/*
 * Converts the whole body in one iconv pass into a buffer sized beforehand, then cuts that buffer
 * to the bytes written.
 */
#include <iconv.h>

#include <memory>

#include "util/platform/charset.h"

namespace nerio {

CharsetConversion charset_to_utf8(std::string_view body, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &iconv_close);
    std::string in(body);
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* in_ptr = in.data();
    size_t in_left = in.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    // The second call, without input, writes out what a stateful character set still holds. Any
    // failure of either call counts as invalid text.
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
        return {true, std::nullopt};
    }
    out.resize(out.size() - out_left);
    return {true, std::move(out)};
}

}  // namespace nerio
