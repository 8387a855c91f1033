#pragma once
// The update by difference: when the resource folder's manifest (hash.json) is known to describe
// the release being installed, only the files of the installation that are missing or differ are
// fetched, one by one from the resource mirror, each verified against its digest, and moved into
// place once all of them are here. Whenever that cannot be done safely the caller takes the
// package route, and the installation is as it was.
//
// The manifest describes the release when the reply's `sha256` is not empty and equals
// api.json's "sha256": both then name the same package, and the resource folder was published
// with it.
//
// The files are staged in temp/NerioUpdate.files, each through the shared download engine, so a
// run that is cut off goes on where it stopped and never fetches a staged file twice. The move
// into place is written down first (temp/NerioUpdate.journal.json): a run killed while moving is
// finished by the next start (finish_interrupted_update), so no installation stays half old,
// half new. Files the release no longer has stay, as with the extraction.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/download.h"
#include "util/integrity.h"
#include "util/remote.h"

namespace nerio {

class ProcessTable;

struct DifferencePlan {
    std::string version;                 // the release's version_name
    std::vector<ManifestEntry> files;    // missing or different, in manifest order
    std::uint64_t bytes = 0;             // their size as the mirror announces it (0 where it does not)
    std::uint64_t package_bytes = 0;     // the package's size
};

// The caller's view of the steps; each is optional.
struct DifferenceHooks {
    // Once the files are known, before any is fetched.
    std::function<void(const DifferencePlan&)> on_plan;
    // The bytes of all files held so far (staged ones included); any thread, one call at a time.
    ProgressCallback on_progress;
    // Every file is staged and verified; the installation is about to change.
    std::function<void()> on_staged;
    // The closing sequence's indicators (see close_nerio).
    std::function<void()> before_close;
    std::function<void()> after_close;
};

struct DifferenceOutcome {
    enum class Result {
        applied,        // the installation is the release's now
        not_bound,      // the manifest is not known to describe the release: the package route, said nothing
        fell_back,      // could not be done: the package route (`reason` says why); nothing was changed
        nerio_running,  // Nerio.exe would not end: nothing was changed, the staged files stay
        interrupted,    // the move into place failed part-way (`reason`); the next start finishes it
    } result = Result::not_bound;
    std::string reason;
    std::size_t files = 0;  // files moved into place
};

// The whole update by difference for the release in `data` into the application folder.
// `processes`: where the closing sequence looks for Nerio.exe (the system's when null). A stop
// request ends the fetching (what was staged stays for the next run) and gives `fell_back`.
DifferenceOutcome update_by_difference(const VersionResponseData& data, const DifferenceHooks& hooks = {},
                                       ProcessTable* processes = nullptr, std::stop_token stop = {});

// At start: a move into place that an earlier run began and did not finish is finished from its
// journal (closing this installation's Nerio.exe first if it runs). Never throws.
struct InterruptedUpdate {
    bool found = false;     // a journal was there
    bool finished = false;  // and the installation is the release's now
    std::size_t files = 0;
    std::string version;
    std::string problem;    // why it could not be finished (the journal stays for the next start)
};
InterruptedUpdate finish_interrupted_update(ProcessTable* processes = nullptr);

std::filesystem::path difference_staging_dir();  // temp/NerioUpdate.files
std::filesystem::path difference_journal();      // temp/NerioUpdate.journal.json

// Sets the "version" member of a Nerio JSON file to `version`, every other byte of the file as it
// was (a file whose member is missing or not a text is rewritten in Nerio's layout instead; an
// absent file is made with the member alone). Throws NerioError.
void set_version_member(const std::filesystem::path& file, const std::string& version);

}  // namespace nerio
