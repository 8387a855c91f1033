/*
 * Closes Nerio.exe once for the whole list, then downloads the files in list order, each to a path
 * confined to the base folder. An exception while one file is fetched is caught in the loop, so it
 * becomes a count and an observer call. The two counts form the returned summary.
 */
#include "util/update/repair.h"

#include "const/constants.h"
#include "util/base/error.h"
#include "util/download/download.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"
#include "util/remote/remote.h"

namespace nerio {
namespace {

void repair_one(const ManifestEntry& file, const std::filesystem::path& base, RepairObserver& observer) {
    // Checked before, confined again: the folder may have changed since.
    const auto target = confine_to(base, file.name);
    if (!target.path) throw NerioError(file.name + ": " + target.reason);
    download_verified_file(
        resource_file_url(file.name), file.expected, DOWNLOAD_TIMEOUT,
        [&](std::uint64_t total) { observer.file_size(total); },
        [&](std::uint64_t written) { observer.file_progress(written); }, *target.path);
}

}  // namespace

RepairSummary repair_files(const std::vector<ManifestEntry>& files, const RepairOptions& options,
                           RepairObserver& observer) {
    RepairSummary summary;
    // With nothing to repair, the return comes before the closing sequence, so a running Nerio.exe
    // is left alone.
    if (files.empty()) return summary;
    const auto before = [&] { observer.closing_nerio(); };
    const auto after = [&] { observer.nerio_closed(); };
    if (options.processes) {
        close_nerio(*options.processes, before, after);
    } else {
        close_nerio(before, after);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        observer.file_started(i, files[i]);
        try {
            repair_one(files[i], options.base, observer);
        } catch (const std::exception& ex) {
            ++summary.failed;
            observer.file_failed(i, files[i], ex);
            // If the second of three files fails, stopping here returns repaired 1, failed 1;
            // going on returns repaired 2, failed 1 when the third succeeds.
            if (options.stop_at_first_failure) break;
            continue;
        }
        ++summary.repaired;
        observer.file_repaired(i, files[i]);
    }
    return summary;
}

}  // namespace nerio
