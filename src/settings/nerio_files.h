#pragma once
// Nerio's two JSON files as the updater sees them: read whole, changed, written back whole in
// Nerio's layout (see dump_nerio_layout) with an atomic replace.

#include <filesystem>
#include <functional>
#include <optional>

#include "util/base/json_text.h"

namespace nerio {

// The top-level object of a Nerio file; nullopt when the file is absent, unreadable, not valid
// JSON or not an object. Never throws.
std::optional<Json> read_nerio_object(const std::filesystem::path& path);

// Reads the file, lets `change` edit its top-level object and writes it back. Throws NerioError
// when the file cannot be read, is not a JSON object, or cannot be written; the file is then
// left as it was.
void update_nerio_object(const std::filesystem::path& path,
                         const std::function<void(Json&)>& change);

}  // namespace nerio
