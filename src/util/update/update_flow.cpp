/*
 * Runs one update from lock to extraction and tells the observer about each step. A package
 * already on disk is tried first, then the update by difference, then a full download. Both
 * package routes must pass the same digest check before they meet in the launch step, which closes
 * Nerio.exe and starts the extraction tool. The update lock is taken before anything else and held
 * by the outermost function until it returns.
 */
#include "util/update/update_flow.h"

#include <exception>
#include <filesystem>

#include "const/constants.h"
#include "const/paths.h"
#include "util/base/failure_cause.h"
#include "util/update/package.h"
#include "util/update/update_lock.h"

namespace nerio {
namespace {

bool package_exists() {
    // The error_code overload keeps this from throwing: a lookup that fails counts as no package.
    std::error_code ec;
    return std::filesystem::exists(TEMP_DOWNLOAD_FILE, ec);
}

// The package's check against the release's digest, told to the observer.
bool check_package(const VersionResponseData& release, const UpdateFlowOptions& options, UpdateObserver& observer) {
    observer.check_started();
    PackageVerdict verdict;
    try {
        verdict.state = hash_check(release) ? PackageVerdict::State::passed : PackageVerdict::State::failed;
    } catch (const std::exception& ex) {
        // An exception means the digests could not be compared, for example because api.json was
        // unreachable. That is kept apart from a mismatch, so the deletion below spares a package
        // that may be good.
        verdict = {PackageVerdict::State::error, describe_failure(ex)};
    }
    observer.check_ended(verdict);
    if (verdict.state == PackageVerdict::State::failed && options.delete_failed_package && package_exists()) {
        std::error_code ec;
        // remove returns false on an error or when the file is already gone, so the observer hears
        // only of a real deletion.
        if (std::filesystem::remove(TEMP_DOWNLOAD_FILE, ec)) observer.package_deleted();
    }
    return verdict.state == PackageVerdict::State::passed;
}

// A package left in temp/ by an earlier run, when it passes its check.
bool reuse_kept_package(const VersionResponseData& release, const UpdateFlowOptions& options,
                        UpdateObserver& observer) {
    if (!package_exists()) return false;
    observer.kept_package_found();
    return check_package(release, options, observer);
}

// True when the difference ended the flow; false when the package route follows.
bool difference_ends_flow(const VersionResponseData& release, const UpdateFlowOptions& options,
                          UpdateObserver& observer) {
    const auto outcome = update_by_difference(release, observer.difference_hooks(), options.processes);
    observer.difference_ended(outcome);
    using Result = DifferenceOutcome::Result;
    // Only these two results lead on to the package; every other one ends the flow, and its
    // details have already reached the observer through difference_ended.
    return outcome.result != Result::not_bound && outcome.result != Result::fell_back;
}

bool download_package(const VersionResponseData& release, UpdateObserver& observer) {
    observer.download_started(release);
    try {
        download_update(
            release, DOWNLOAD_TIMEOUT, [&](std::uint64_t total) { observer.download_size(total); },
            [&](std::uint64_t written) { observer.download_progress(written); }, {},
            [&](std::uint64_t held) { observer.download_resumed(held); });
    } catch (const std::exception& ex) {
        // The pointer refers to the exception being handled, so an observer must copy what it
        // wants to keep beyond this call.
        observer.download_ended(&ex);
        return false;
    }
    observer.download_ended(nullptr);
    return true;
}

// The closing sequence, then whether this installation's Nerio.exe has ended.
bool nerio_ended(const UpdateFlowOptions& options, UpdateObserver& observer) {
    const auto before = [&] { observer.closing_nerio(); };
    const auto after = [&] { observer.nerio_closed(); };
    if (options.processes) {
        close_nerio(*options.processes, before, after);
        return wait_for_nerio_exit(*options.processes);
    }
    close_nerio(before, after);
    return wait_for_nerio_exit();
}

bool launch(const UpdateFlowOptions& options, UpdateObserver& observer, const UpdateLock& lock) {
    observer.extraction_started();
    // The option decides what a missing package costs: looking first leaves Nerio.exe running,
    // while closing first ends it even when there turns out to be nothing to extract.
    if (!options.close_before_looking && !package_exists()) {
        observer.package_missing();
        return false;
    }
    // Files of a Nerio.exe still running could not be replaced: no half-updated installation.
    if (!nerio_ended(options, observer)) {
        observer.nerio_still_running();
        return false;
    }
    if (options.close_before_looking && !package_exists()) {
        observer.package_missing();
        return false;
    }
    observer.looking_for_tool();
    if (!extraction_tool_exists()) {
        observer.tool_missing();
        return false;
    }
    try {
        const std::string command = extraction_command_text(options.tool_form);
        if (!launch_extraction(
                options.tool_form, [&](const std::string& why) { observer.not_set_aside(why); },
                lock.held.get())) {
            observer.launch_failed("无法启动解压程序");
            return false;
        }
        observer.launched(command);
        return true;
    } catch (const std::exception& ex) {
        observer.launch_failed(describe_failure(ex));
        return false;
    }
}

}  // namespace

UpdateEnd run_update(const UpdateFlowOptions& options, UpdateObserver& observer) {
    // One update at a time, this one or another program's: a second would take the first's
    // files from under it.
    const auto lock = enter_update();
    if (lock.held_elsewhere) {
        observer.another_update_running();
        return UpdateEnd::not_run;
    }
    const auto release = observer.release();
    if (!release) return UpdateEnd::not_run;
    if (reuse_kept_package(*release, options, observer)) {
        observer.kept_package_used();
    } else {
        if (difference_ends_flow(*release, options, observer)) return UpdateEnd::by_difference;
        // Without stop_after_failed_download a failed download still goes on to the check, whose
        // verdict then decides how the run ends.
        if (!download_package(*release, observer) && options.stop_after_failed_download) {
            return UpdateEnd::download_failed;
        }
        // A check that ended in an error also returns check_failed; only the verdict given to the
        // observer tells the two apart.
        if (!check_package(*release, options, observer)) return UpdateEnd::check_failed;
    }
    return launch(options, observer, lock) ? UpdateEnd::launched : UpdateEnd::not_launched;
}

}  // namespace nerio
