#pragma once
// The update by difference: only the files of the installation that are missing or differ are
// fetched from the resource mirror (DIFFERENCE_DOWNLOADS_AT_ONCE at a time), each verified, and
// moved into place once all of them are here. Whenever that cannot be done safely the caller
// takes the package route, and the installation is as it was.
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
// The steps: the plan (difference_plan.h: which files, or why not), the fetch into
// temp/NerioUpdate.files (difference_fetch.h), then the transaction, here (difference_update.cpp:
// the preparation, then the journal and the moves), the moves and their finish at the next start
// when a run is killed while moving in journal.h; version.json last. Files the release no longer
// has stay, as with the extraction.
//
// The preparation, before the journal is written, makes each move one that can only be a rename:
// every staged file is complete and checked (size and CRC-32 of the package's entry, SHA-256 of
// hash.json), one per content however many names it has; every target's nearest existing folder
// is a folder (no file in the way at any depth), the target itself is no folder, and it is on the
// volume of temp/; a target marked read-only or immutable is refused; on Windows a path of
// MAX_PATH characters or more is refused, and, once this installation's Nerio.exe has ended,
// every target and staged file is opened for delete and write without sharing, a file another
// program holds being waited for within HELD_FILE_WAIT for all of them; the staged files are
// then flushed to the disk, one held for a moment (a scanner rescanning it) waited for within
// HELD_FILE_WAIT again. Any obstacle: the outcome says it, nothing has moved. Once every file has
// moved, the journal's removal waits as long for a scanner. What the preparation cannot promise
// (a power cut, a disk that fails during a rename, a program that puts something in the way or
// opens a file between the preparation and its move) is the journal's to finish at the next
// start.
//
// One update at a time: the caller holds the update lock (update_lock.h, enter_update) for the
// whole update; without it (update_lock_held false) the difference does not run. Never throws:
// every failure is an outcome.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/download/download.h"
#include "util/integrity/integrity.h"
#include "util/remote/remote.h"
#include "util/update/journal.h"
#include "util/update/update_lock.h"

namespace nerio {

class ProcessTable;

struct DifferencePlan {
    std::string version;               // the release's version_name
    std::vector<ManifestEntry> files;  // missing or different, in manifest order
    std::uint64_t bytes = 0;           // their size, as the package's directory gives it
    std::uint64_t package_bytes = 0;   // the package's size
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
        applied,    // the installation is the release's now
        not_bound,  // the manifest is not known to describe the release: the package route, said
                    // nothing
        fell_back,  // could not be done: the package route (`reason` says why); nothing was changed
        nerio_running,  // Nerio.exe would not end: nothing was changed, the staged files stay
        interrupted,  // the move into place failed part-way (`reason`); the next start finishes it
    } result = Result::not_bound;
    std::string reason;
    std::size_t files = 0;  // files moved into place
};

// The whole update by difference for the release in `data` into the application folder.
// `processes`: where the closing sequence looks for Nerio.exe (the system's when null). A stop
// request ends the fetching (what was staged stays for the next run) and gives `fell_back`.
DifferenceOutcome update_by_difference(const VersionResponseData& data,
                                       const DifferenceHooks& hooks = {},
                                       ProcessTable* processes = nullptr,
                                       std::stop_token stop = {});

}  // namespace nerio
