#pragma once
// The update, one flow for both front ends: the lock, the release to install, the route (a kept
// package that passes its check, the update by difference, or the download and its check), the
// closing of Nerio.exe and the extraction's launch. The front ends observe it (UpdateObserver)
// and differ only by the options below, never by a copy of the steps. Never throws: every
// failure is told to the observer and ends the flow with its outcome.

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>

#include "util/process/nerio_control.h"
#include "util/remote/remote.h"
#include "util/update/difference_update.h"

namespace nerio {

class ProcessTable;

// Where the two front ends differ.
struct UpdateFlowOptions {
    // A package that fails its check is deleted (the command line) or left in place.
    bool delete_failed_package = false;
    // Nerio.exe is closed before the package and the tool are looked for (the terminal UI), or
    // after the package is found (the command line).
    bool close_before_looking = false;
    // A failed download ends the flow (the command line), or its check speaks (the terminal UI).
    bool stop_after_failed_download = true;
    // How the tool is named in the launch (see extraction_command_text).
    ToolForm tool_form = ToolForm::full_path;
    // Where Nerio.exe is looked for; the system's when null.
    ProcessTable* processes = nullptr;
};

// The verdict of a package check.
struct PackageVerdict {
    enum class State { passed, failed, error } state = State::failed;
    std::string error;  // why the check itself failed, for `error`
};

// What the front end shows at each step; every call is on the flow's thread.
class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;
    // Another process updates now: nothing was asked or written.
    virtual void another_update_running() {}
    // Under the lock, first: the release to install, or nullopt to stop (the front end has said
    // why: the query failed, no newer release).
    virtual std::optional<VersionResponseData> release() = 0;

    // A package is in temp/ and is checked (then check_started and check_ended follow).
    virtual void kept_package_found() {}
    // The kept package passed: no download.
    virtual void kept_package_used() {}
    virtual void check_started() {}
    virtual void check_ended(const PackageVerdict& /*verdict*/) {}
    // A package that failed its check was deleted (delete_failed_package).
    virtual void package_deleted() {}

    // The update by difference: its hooks, and how it ended (not_bound and fell_back: the
    // package route follows).
    virtual DifferenceHooks difference_hooks() { return {}; }
    virtual void difference_ended(const DifferenceOutcome& /*outcome*/) {}

    // The download of the package: its start, its observers (see download_update) and its end
    // (`failure` null: done).
    virtual void download_started(const VersionResponseData& /*release*/) {}
    virtual void download_size(std::uint64_t /*total*/) {}
    virtual void download_progress(std::uint64_t /*written*/) {}
    virtual void download_resumed(std::uint64_t /*held*/) {}
    virtual void download_ended(const std::exception* /*failure*/) {}

    // The extraction: its start, the closing sequence's indicators, and its end.
    virtual void extraction_started() {}
    virtual void closing_nerio() {}
    virtual void nerio_closed() {}
    virtual void nerio_still_running() {}
    virtual void package_missing() {}
    // Nerio.exe has ended and the package is there: the tool is looked for.
    virtual void looking_for_tool() {}
    virtual void tool_missing() {}
    virtual void not_set_aside(const std::string& /*why*/) {}
    virtual void launched(const std::string& /*command*/) {}
    virtual void launch_failed(const std::string& /*why*/) {}
};

enum class UpdateEnd {
    not_run,          // another update runs, or no release to install
    by_difference,    // the update by difference ended the flow (difference_ended says how)
    download_failed,  // with stop_after_failed_download
    check_failed,     // the package failed its check (or the check failed)
    not_launched,     // Nerio.exe would not end, the package or the tool is missing, the launch failed
    launched,         // the extraction runs: the front end ends
};

UpdateEnd run_update(const UpdateFlowOptions& options, UpdateObserver& observer);

}  // namespace nerio
