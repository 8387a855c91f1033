/*
 * Gives errors a message that fits on one line and, optionally, a list of failures per source.
 * Both constructors pass the message through one_line; the list sits behind a shared pointer, so
 * copies of an error share it, and an error without one reports an empty list.
 */
#include "util/base/error.h"

namespace nerio {

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            // A run of control characters becomes one blank, and none at the start or next to a
            // following blank: "\nab\r\n\tc" gives "ab c".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank && c != ' ') out.push_back(' ');
        pending_blank = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

NerioError::NerioError(std::string_view what, Failure failure)
    : std::runtime_error(one_line(what)), failure_(failure) {}

NerioError::NerioError(std::string_view what, std::vector<SourceFailure> sources)
    : std::runtime_error(one_line(what)),
      sources_(std::make_shared<const std::vector<SourceFailure>>(std::move(sources))) {}

const std::vector<SourceFailure>& NerioError::sources() const noexcept {
    static const std::vector<SourceFailure> none;
    return sources_ ? *sources_ : none;
}

}  // namespace nerio
