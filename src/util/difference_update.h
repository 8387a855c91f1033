#pragma once
// The update by difference: only the files of the installation that are missing or differ are
// fetched, one by one from the resource mirror, each verified, and moved into place once all of
// them are here. Whenever that cannot be done safely the caller takes the package route, and the
// installation is as it was.
//
// What binds the file set to the release is the package itself: its zip directory (read with a
// Range request from the service's own address or directly from the code host, never through an
// accelerator prefix) gives each file's size and CRC-32. Every file that the directory says
// differs here must be one that hash.json says differs, and the other way round; each fetched
// file must match its entry's size and CRC-32 as well as hash.json's SHA-256. A stale or partial
// hash.json or mirror therefore takes the package route. Each file's content is trusted as the
// integrity repair trusts it (the resource folder and the mirror); a forger who holds both the
// resource folder and the mirror is not stopped by this (the package route would be). The
// reply's `sha256` equal to api.json's is necessary, not sufficient. Files of hash.json that the
// package does not hold are left to the integrity check.
//
// The files are staged in temp/NerioUpdate.files under their digests, through the shared
// download engine, so a run that is cut off goes on where it stopped and no staged file of
// another release is ever taken. The move into place is written down first
// (temp/NerioUpdate.journal.json), version.json last: a run killed while moving is finished by
// the next start (finish_interrupted_update). Files the release no longer has stay, as with the
// extraction. One update at a time: the caller holds try_lock_updates() for the whole update.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/download.h"
#include "util/integrity.h"
#include "util/remote.h"

namespace nerio {

class ExclusiveLock;
class ProcessTable;

struct DifferencePlan {
    std::string version;                 // the release's version_name
    std::vector<ManifestEntry> files;    // missing or different, in manifest order
    std::uint64_t bytes = 0;             // their size, as the package's directory gives it
    std::uint64_t package_bytes = 0;     // the package's size
};

// The caller's view of the steps; each is optional.
struct DifferenceHooks {
    // A step that may take a while before the plan is known (reading the package's directory,
    // comparing the installation).
    std::function<void(const std::string&)> on_step;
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
// journal (under the update lock; while another run holds it, nothing is touched). Never closes
// Nerio.exe: while this installation's runs, the move waits. A journal that can never be finished
// (a staged file gone or damaged, and the file in place not the release's) is given up: the
// installed version is still the old one, so the next update fetches what is missing. One whose
// files another install has changed since goes without a word. One that fails the same way at
// DIFFERENCE_FINISH_ATTEMPTS starts is given up, and the next update takes the package. Never
// throws.
struct InterruptedUpdate {
    enum class State {
        none,        // no journal
        finished,    // the installation is the release's now
        pending,     // not now (`problem`): the journal stays for the next start
        abandoned,   // could never be finished (`problem`): given up
        superseded,  // the installation was changed by another install since: given up
    } state = State::none;
    std::size_t files = 0;
    std::string version;
    std::string problem;
};
InterruptedUpdate finish_interrupted_update(ProcessTable* processes = nullptr);

// Removes the journal and the staged files: a verified package supersedes them.
void discard_difference_update();

// The lock that lets one update run at a time (temp/NerioUpdate.lock, held open); nullptr while
// another process holds it. Throws NerioError when temp/ or the lock file cannot be made.
std::unique_ptr<ExclusiveLock> try_lock_updates();

// What an update flow holds for its whole run. `held_elsewhere`: another process updates now, and
// this flow must stop before it asks or writes anything. Where temp/ cannot be written at all,
// nothing is held and nothing stops: such a run cannot stage or download either, and fails where
// it would have. Never throws.
struct UpdateLock {
    std::unique_ptr<ExclusiveLock> held;
    bool held_elsewhere = false;
};
UpdateLock enter_update();

std::filesystem::path difference_staging_dir();  // temp/NerioUpdate.files
std::filesystem::path difference_journal();      // temp/NerioUpdate.journal.json

// Sets the "version" member of a Nerio JSON file to `version`, every other byte of the file as it
// was (a file whose member is missing or not a text is rewritten in Nerio's layout instead; an
// absent file is made with the member alone). Throws NerioError.
void set_version_member(const std::filesystem::path& file, const std::string& version);

}  // namespace nerio
