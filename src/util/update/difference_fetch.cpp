/*
 * Downloads release files into the staging folder and checks them there, returning a reason on
 * failure. stage_release_files has fetch_missing work out what is not staged yet and download it
 * as one batch, then has check_staged read the files back from disk on several threads. Each
 * ReleaseFile must carry its package entry, which is dereferenced without a test; choose_files
 * puts only such files in its fetch list.
 */
#include "util/update/difference_fetch.h"

#include <algorithm>
#include <chrono>

#include "const/constants.h"
#include "util/base/failure_cause.h"
#include "util/base/size_text.h"
#include "util/download/batch_download.h"
#include "util/platform/digest.h"
#include "util/remote/remote.h"
#include "util/update/journal.h"

namespace nerio {
namespace {

// What is not staged yet: one file per content, however many names; `staged_bytes` gets what is.
struct Wanted {
    std::vector<BatchFile> files;
    // Runs parallel to `files`: files[k] was made from the release file at index[k].
    std::vector<std::size_t> index;  // into the release's files
    std::uint64_t staged_bytes = 0;
};
// With digests d1, d1, d2 and d1 already staged, the second file is skipped as a duplicate, d1's
// size is counted once, and only the third is wanted, with index 2.
Wanted what_to_fetch(const std::vector<ReleaseFile>& files) {
    Wanted wanted;
    std::vector<std::string> asked;  // digests
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (std::find(asked.begin(), asked.end(), files[i].digest) != asked.end()) continue;
        asked.push_back(files[i].digest);
        const auto staged = staged_path(files[i].digest);
        if (hash_calculate(staged) == files[i].digest) {
            wanted.staged_bytes += files[i].entry->size;
            continue;
        }
        wanted.files.push_back(
            {resource_file_url(files[i].name), staged, files[i].digest, files[i].entry->size});
        wanted.index.push_back(i);
    }
    return wanted;
}

// Why the mirror ended the fetching: less than DIFFERENCE_MIRROR_MIN_RATE over the last
// DIFFERENCE_MIRROR_SILENCE (a silent mirror, or one that trickles and is resumed again and
// again), however many files are left.
std::string too_slow_text(std::uint64_t span) {
    const auto seconds = std::to_string(DIFFERENCE_MIRROR_SILENCE.count());
    if (span == 0) return "资源镜像 " + seconds + " 秒内没有传来数据";
    return "资源镜像 " + seconds + " 秒内只传来 " + format_size(static_cast<double>(span)) +
           "，低于 " + format_size(static_cast<double>(DIFFERENCE_MIRROR_MIN_RATE)) + "/s";
}

// Fetches what is not staged yet; "" or the first failure.
std::string fetch_missing(const std::vector<ReleaseFile>& files,
                          const ProgressCallback& on_progress, std::stop_token stop) {
    std::error_code ec;
    std::filesystem::create_directories(difference_staging_dir(), ec);
    const auto wanted = what_to_fetch(files);
    // Adds the staged bytes so that progress covers the whole set: with 30 staged and 10 received
    // it reports 40.
    const auto report = [&](std::uint64_t bytes) {
        if (on_progress) on_progress(wanted.staged_bytes + bytes);
    };
    if (on_progress) on_progress(wanted.staged_bytes);
    BatchOptions options;
    options.least_rate = DIFFERENCE_MIRROR_MIN_RATE;
    options.rate_span = DIFFERENCE_MIRROR_SILENCE;
    // Were this wait the shorter one, a silent mirror could end as a failed request instead of as
    // too_slow, which has its own message.
    options.answer_wait =
        DIFFERENCE_MIRROR_SILENCE + std::chrono::seconds(5);  // the rate bound speaks first
    BatchOutcome outcome;
    try {
        outcome = download_files(wanted.files, report, stop, options);
    } catch (const std::exception& ex) {
        return std::string("下载失败: ") + describe_failure(ex);
    }
    if (outcome.too_slow) return too_slow_text(*outcome.too_slow);
    for (std::size_t k = 0; k < outcome.files.size(); ++k) {
        // Maps the batch position back to the release file, so that the message can give its name.
        if (!outcome.files[k].failure.empty())
            return files[wanted.index[k]].name + " 下载失败: " + outcome.files[k].failure;
    }
    return "";
}

}  // namespace

std::string stage_release_files(const std::vector<ReleaseFile>& files,
                                const ProgressCallback& on_progress, std::stop_token stop) {
    auto failure = fetch_missing(files, on_progress, stop);
    // Tested before the failure, since returning here skips the removal of the staging folder's
    // contents below.
    if (stop.stop_requested()) return "已取消";  // what was staged stays for the next run
    if (failure.empty()) failure = check_staged(files, stop);
    if (!failure.empty()) remove_staging_but_journals();
    return failure;
}

// Each call of the lambda writes only its own slot of `problems`, so no lock is needed, and the
// first problem in list order is returned whichever thread finishes first.
std::string check_staged(const std::vector<ReleaseFile>& files, std::stop_token stop) {
    std::vector<std::string> problems(files.size());
    std::stop_source reading;
    // run_at_once takes a stop_source but the caller hands over a token, so its stop is passed on
    // to a local source. Declared after `reading`, the callback is gone before the source it uses.
    std::stop_callback forward(stop, [&] { reading.request_stop(); });
    run_at_once(files.size(), reading_threads(), reading, [&](std::size_t i) {
        const auto staged = staged_path(files[i].digest);
        const auto facts = file_facts(staged, files[i].entry->size);
        if (facts.digest != files[i].digest) {
            // The digest is compared first: here the bytes are not what the manifest names. In the
            // next branch they are, so it is the package's entry that disagrees with the manifest.
            problems[i] = files[i].name + ": 下载的文件与文件清单中的摘要不符";
        } else if (facts.size != files[i].entry->size || facts.crc != files[i].entry->crc32) {
            problems[i] = "更新包与文件清单不一致: " + files[i].name + " 与更新包中的文件不同";
        }
        if (!problems[i].empty()) {
            std::error_code ec;
            std::filesystem::remove(staged, ec);
        }
        // Goes on after a bad file, so that the other bad ones are removed too.
        return true;
    });
    for (auto& p : problems) {
        if (!p.empty()) return p;
    }
    // After a stop some files may not have been read, and their empty slots do not mean that they
    // passed.
    return stop.stop_requested() ? "已取消" : "";
}

}  // namespace nerio
