/*
 * Keeps a process-wide list of temporary files in progress, so that they can be deleted together
 * when their owners will not get to it. AtomicFile enters its path on creation and takes it out on
 * destruction; one mutex guards the list.
 */
#include "util/fs.h"

#include <mutex>
#include <set>

namespace nerio {

namespace {

struct Unfinished {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

Unfinished& unfinished() {
    static auto* registry = new Unfinished;  // never destroyed: used until the very end
    return *registry;
}

}  // namespace

namespace detail {

void track_unfinished(const std::filesystem::path& path, bool open) {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    if (open) {
        registry.paths.insert(path);
    } else {
        registry.paths.erase(path);
    }
}

}  // namespace detail

void remove_unfinished_files() {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    for (const auto& path : registry.paths) {
        // With an error code instead of an exception, one file that cannot be removed does not
        // keep the rest from being tried.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    registry.paths.clear();
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    AtomicFile file(path);
    file.write(content);
    file.commit(true);
}

}  // namespace nerio
