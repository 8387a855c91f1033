/*
 * Finds the executable's path on POSIX from argv[0]: a name with a slash is taken as a path, a
 * bare name is looked up along PATH, and /proc/self/exe serves when neither gives a result.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "const/paths.h"

namespace nerio {
namespace {

// Joins lexically and drops "." steps; ".." is kept because a link may stand before it.
std::filesystem::path join_without_dots(const std::filesystem::path& base,
                                        const std::filesystem::path& rel) {
    // An absolute path replaces the base. With base "/opt", "./a/../b" becomes "/opt/a/../b".
    std::filesystem::path out = rel.is_absolute() ? std::filesystem::path("/") : base;
    for (const auto& part : rel.relative_path()) {
        // A trailing slash yields an empty last part, which would otherwise put the slash back.
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

std::filesystem::path from_search_path(std::string_view name) {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return {};
    std::string_view rest = search;
    while (true) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // An empty PATH entry means the working directory.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::filesystem::path executable_path_as_started(std::string_view argv0) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    std::filesystem::path started;
    if (argv0.find('/') != std::string_view::npos) {
        started = std::filesystem::path(argv0);
    } else if (!argv0.empty()) {
        // Started through the search path, as a shell does it.
        started = from_search_path(argv0);
    }
    if (started.empty()) {
        // Tried last because the kernel's link names the resolved file, not the link the process
        // was started through.
        started = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return cwd / "nerio-updater";
    }
    return join_without_dots(cwd, started);
}

}  // namespace nerio
