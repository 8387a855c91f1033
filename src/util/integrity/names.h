#pragma once
// What a name of the manifest (or of the package) may be, decided here and nowhere else: where it
// lands in the installation, links resolved, or why it may not be used. Both separators count,
// as they do where Nerio runs; a name that Windows would read as something else (a device, a
// stream, a final dot) is refused on every platform alike. Never throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nerio {

// Where a manifest name lands inside `base`, or why it may not be used.
struct Confined {
    std::optional<std::filesystem::path> path;
    std::string reason;  // when there is no path
};
// The name confined to `base` after resolving symbolic links (and on Windows junctions):
// nothing outside `base` is ever named.
Confined confine_to(const std::filesystem::path& base, std::string_view name);
// The same for a base already resolved (resolved_path), for many names at once.
Confined confine_to_resolved(const std::filesystem::path& root, std::string_view name);

// Why a name whose file is also fetched by its name (the mirror's address, the staged files of
// an update) may not be, "" when it may: only "/" separates folders there (a "\\" is a folder on
// the disk but a character in an address), and no segment climbs out with "..". Checked on top
// of confine_to.
std::string fetched_name_problem(std::string_view name);

}  // namespace nerio
