#pragma once
// The journal of an update by difference (temp/NerioUpdate.journal.json) and its staged files
// (temp/NerioUpdate.files, each under its SHA-256): what is written down before the first file
// moves, so that a run killed while moving is finished by the next start. version.json goes last.
// apply_journal throws NerioError (the journal then stays); finish_interrupted_update and
// discard_difference_update never throw.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/base/json_text.h"

namespace nerio {

class ProcessTable;

std::filesystem::path difference_staging_dir();  // temp/NerioUpdate.files
std::filesystem::path difference_journal();      // temp/NerioUpdate.journal.json
// Where the file of this SHA-256 is staged.
std::filesystem::path staged_path(const std::string& digest);
// Present after a journal was given up DIFFERENCE_FINISH_ATTEMPTS times: the next update takes
// the package.
std::filesystem::path package_only_marker();

// Removes the staged files, but those that a journal still waiting needs.
void remove_staging_but_journals();

// The journal of a move into place: the release's version and each file, with the digest the
// installed file had before ("" for none).
struct JournalEntry {
    std::string name, digest, was;
};
Json make_journal(const std::string& version, const std::vector<JournalEntry>& files);

// Moves every file of the journal into place, version.json's "version" last (unless the release's
// version.json is the journal's last file), then removes the journal and the staging folder.
// `fresh`: written just now over an installation known to hold each file as it was; otherwise
// (a start finishing it) every file is looked at before the first moves: each must be the
// release's already, or as it was with its staged file there. Each staged file is checked
// against its digest right before its move. Returns the files moved.
std::size_t apply_journal(const Json& journal, bool fresh);

// At start: a move into place that an earlier run began and did not finish is finished from its
// journal (under the update lock; while another run holds it, nothing is touched). Never closes
// Nerio.exe: while this installation's runs, the move waits. A journal that can never be finished
// (a staged file gone or damaged, and the file in place not the release's) is given up: the
// installed version is still the old one, so the next update fetches what is missing. One whose
// files another install has changed since goes without a word. One that fails the same way at
// DIFFERENCE_FINISH_ATTEMPTS starts is given up, and the next update takes the package.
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

}  // namespace nerio
