#pragma once
// The plan of an update by difference as plain data: which files of the release must be fetched,
// decided from the manifest (hash.json), the package's own directory and what the installation
// holds — or why the difference cannot be used (the caller then takes the package route, the
// installation untouched). resolve_release and read_installed look at the disk; choose_files and
// over_budget are functions of their arguments alone. Nothing here throws.
//
// What binds the file set to the release is the package's directory: every file that it says
// differs here must be one that hash.json says differs, and the other way round; the package's
// files that hash.json does not name must be as the package has them already (Nerio's own
// settings files aside: those are the user's). Two names for one file (a "./", another letter
// case, a link) must agree over the whole manifest, and no release file may land on one of the
// updater's own files in temp/.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/integrity/integrity.h"
#include "util/update/package_directory.h"

namespace nerio {

// What the installation holds at a path, read once: its SHA-256 and, where its size is the one
// asked for, its CRC-32.
struct FileFacts {
    bool present = false;
    std::uint64_t size = 0;
    std::string digest;                // "" when absent or unreadable
    std::optional<std::uint32_t> crc;  // when its size was the one asked for
    std::string error;                 // why it could not be read
};
FileFacts file_facts(const std::filesystem::path& path, std::optional<std::uint64_t> crc_size);

// Runs `work(i)` for i in [0, count) on up to `threads` threads, until done or `stop` is
// requested. `work` returns false to stop the others.
void run_at_once(std::size_t count, std::size_t threads, const std::stop_source& stop,
                 const std::function<bool(std::size_t)>& work);
std::size_t reading_threads();

// True when `target` is one of the updater's own files in `temp` (the package, its partial state,
// the staging folder, the journal, the lock, at any depth, in any letter case).
bool is_engine_file(const std::filesystem::path& target, const std::filesystem::path& temp);

// One file of the release, its name resolved once.
struct ReleaseFile {
    std::string name;                   // as hash.json has it
    std::string digest;                 // lower-case SHA-256
    std::filesystem::path target;       // in the installation, links resolved
    std::optional<PackageEntry> entry;  // the package's entry for the same file
    // What the installation holds there.
    bool present = false;
    std::string installed_digest{};  // "" when absent
};

// The names of the manifest and of the package, each resolved once.
struct ReleaseNames {
    std::vector<ReleaseFile> files;  // the manifest's, in its order, a file named twice once
    // The package's entries that hash.json does not name, but for Nerio's own settings files.
    std::vector<const PackageEntry*> unlisted;
    std::vector<std::filesystem::path> unlisted_targets;
    std::string problem;  // why the names cannot be used; the rest is empty then
};
// `confine`: where a name lands in the installation (confine_to of the application folder);
// `temp`: the updater's folder there, resolved.
ReleaseNames resolve_release(const std::vector<ManifestEntry>& entries,
                             const PackageDirectory& package,
                             const std::function<Confined(std::string_view)>& confine,
                             const std::filesystem::path& temp);

// The installation's facts of each named file (`listed`, one per ReleaseNames::files; none read
// for a file the package does not hold) and of each unlisted entry, read on a few threads.
struct InstalledFacts {
    std::vector<FileFacts> listed, unlisted;
};
InstalledFacts read_installed(const ReleaseNames& names, std::stop_token stop);

// The files to fetch (in manifest order, with what is installed now), or why the package's
// directory and hash.json disagree. A directory that names none of the manifest's files is a
// disagreement too: it is no basis for an update.
struct FileChoice {
    std::vector<ReleaseFile> fetch;
    std::string problem;
};
FileChoice choose_files(ReleaseNames names, const InstalledFacts& facts);

// "" when fetching `files` one by one costs less than the share DIFFERENCE_BUDGET_DIVISOR of a
// package of `package_bytes` (each request counted at DIFFERENCE_FILE_COST besides its bytes);
// otherwise why not.
std::string over_budget(const std::vector<ReleaseFile>& files, std::uint64_t package_bytes);

}  // namespace nerio
