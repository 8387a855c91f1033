#pragma once
// Text from outside (service replies, manifests, Nerio's files, file names, error texts) made
// inert for a terminal: no control character or bidirectional override in it can reach the
// screen. Each becomes a visible stand-in instead of being dropped, so that what was there stays
// recognisable. Never throws.

#include <string>
#include <string_view>

namespace nerio {

// C0 controls become their Control Pictures (ESC as "␛", U+241B), DEL becomes "␡", C1 controls,
// the bidirectional embeddings, overrides, isolates and marks, and the code points that show
// nothing yet change what one sees (zero-width spaces and joiners, the byte order mark, invisible
// fillers, variation selectors and tags) become "�" (U+FFFD); those that belong to an emoji
// sequence (a joiner between pictographs, a selector after one, a keycap, a flag's tags) or, for
// a variation selector, to a Han character, stay. A tab
// becomes a blank. With `keep_line_breaks`, "\n" and "\r\n" stay as "\n" (a lone "\r" is
// replaced); without, they are replaced too. Bytes that are not UTF-8 are left to the
// renderer, which shows each as "�".
std::string inert_text(std::string_view text, bool keep_line_breaks = true);

// True when inert_text would change nothing.
bool is_inert(std::string_view text, bool keep_line_breaks = true);

}  // namespace nerio
