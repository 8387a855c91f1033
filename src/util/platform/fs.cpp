/*
 * Keeps a process-wide table of temporary paths so that an interrupt can delete them, and holds
 * the naming rule for such files. track_unfinished adds and erases entries, and
 * remove_unfinished_files discards what is left. Both take the registry's mutex, as does
 * without_interrupt, so a cleanup from another thread cannot fall between the steps it runs.
 */
#include "util/platform/fs.h"

#include <map>
#include <mutex>
#include <random>

namespace nerio {

namespace {

struct Unfinished {
    std::recursive_mutex mutex;  // recursive: the steps run without interrupt may write files too
    std::map<std::filesystem::path, void*> paths;
};

Unfinished& unfinished() {
    static auto* registry = new Unfinished;  // never destroyed: used until the very end
    return *registry;
}

}  // namespace

namespace detail {

std::string random_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // Both bounds are inclusive and sizeof counts the terminating zero: 37 - 2 gives 35, the index
    // of '9'.
    std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
    std::string out(8, 'x');
    for (auto& c : out) c = kAlphabet[pick(device)];
    return out;
}

bool is_temporary_of(std::string_view candidate, std::string_view name) {
    constexpr std::string_view kEnd = ".part";
    constexpr std::size_t kSuffix = 8;
    // For the name "a.txt" the length must be 1 + 5 + 1 + 8 + 5 = 20, as in
    // ".a.txt.k3x9q0ab.part". Checking it first keeps the indexing below within the text.
    if (name.empty() || candidate.size() != 1 + name.size() + 1 + kSuffix + kEnd.size())
        return false;
    if (candidate[0] != '.' || candidate.substr(1, name.size()) != name ||
        candidate[1 + name.size()] != '.') {
        return false;
    }
    if (candidate.substr(candidate.size() - kEnd.size()) != kEnd) return false;
    for (const char c : candidate.substr(2 + name.size(), kSuffix)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void track_unfinished(const std::filesystem::path& path, bool open, void* handle) {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    if (open) {
        registry.paths[path] = handle;
    } else {
        registry.paths.erase(path);
    }
}

void forget_unfinished_handle(const std::filesystem::path& path) {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    // The entry stays, so a cleanup still removes the file, but by name. find is used because
    // operator[] would add an untracked path.
    if (const auto it = registry.paths.find(path); it != registry.paths.end()) it->second = nullptr;
}

void without_interrupt(const std::function<void()>& steps) {
    auto& registry = unfinished();
    std::lock_guard lock(registry.mutex);
    steps();
}

}  // namespace detail

UnfinishedFile::UnfinishedFile(std::filesystem::path path) : path_(std::move(path)) {
    detail::track_unfinished(path_, true);
}

UnfinishedFile::~UnfinishedFile() { detail::track_unfinished(path_, false); }

void remove_unfinished_files() {
    auto& registry = unfinished();
    // Held to the end: the process ends right after, and no writer may close a handle meanwhile.
    registry.mutex.lock();
    for (const auto& [path, handle] : registry.paths) detail::discard_unfinished(path, handle);
    registry.paths.clear();
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    // If write or commit throws before the move, the destructor removes the temporary and the
    // destination keeps its old content.
    AtomicFile file(path);
    file.write(content);
    file.commit(true);
}

}  // namespace nerio
