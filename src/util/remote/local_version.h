#pragma once
// The installed Nerio version. Never throws.

#include <string>

namespace nerio {

// "version" of version.json in the working directory; "0.0.0" when the file is absent, not a
// JSON object, or the member is absent or not a text.
std::string get_local_version();

}  // namespace nerio
