#include "util/update/difference_fetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "const/constants.h"
#include "util/base/failure_cause.h"
#include "util/base/size_text.h"
#include "util/download/batch_download.h"
#include "util/platform/digest.h"
#include "util/remote/remote.h"
#include "util/update/journal.h"

namespace nerio {
namespace {

// The mirror bounded by its progress, not by attempts: less than DIFFERENCE_MIRROR_MIN_RATE over
// the last DIFFERENCE_MIRROR_SILENCE (a silent mirror, or one that trickles and is resumed again
// and again) ends the difference, however many files are left. A thread of its own looks ten
// times a second.
class MirrorWatch {
  public:
    explicit MirrorWatch(std::stop_source& fetching)
        : fetching_(fetching), thread_([this] { watch(); }) {}
    ~MirrorWatch() { finish(); }

    // The batch's bytes so far.
    void delivered(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        delivered_ = std::max(delivered_, bytes);
    }
    // Ends the watch; why it stopped the fetching, "" when it did not.
    std::string finish() {
        {
            std::lock_guard lock(mutex_);
            fetched_ = true;
        }
        quiet_.notify_all();
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

  private:
    using Clock = std::chrono::steady_clock;
    void watch() {
        constexpr std::uint64_t least =
            DIFFERENCE_MIRROR_MIN_RATE *
            static_cast<std::uint64_t>(DIFFERENCE_MIRROR_SILENCE.count());
        // What had come at each look: the oldest kept is the last one a whole span ago.
        std::deque<std::pair<Clock::time_point, std::uint64_t>> looks{{Clock::now(), 0}};
        std::unique_lock lock(mutex_);
        while (!fetched_) {
            const auto now = Clock::now();
            looks.emplace_back(now, delivered_);
            while (looks.size() >= 2 && looks[1].first <= now - DIFFERENCE_MIRROR_SILENCE)
                looks.pop_front();
            const auto span = delivered_ - looks.front().second;
            if (looks.front().first <= now - DIFFERENCE_MIRROR_SILENCE && span < least) {
                const auto seconds = std::to_string(DIFFERENCE_MIRROR_SILENCE.count());
                failure_ = span == 0
                               ? "资源镜像 " + seconds + " 秒内没有传来数据"
                               : "资源镜像 " + seconds + " 秒内只传来 " +
                                     format_size(static_cast<double>(span)) + "，低于 " +
                                     format_size(static_cast<double>(DIFFERENCE_MIRROR_MIN_RATE)) +
                                     "/s";
                fetching_.request_stop();
                return;
            }
            quiet_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    std::stop_source& fetching_;
    std::mutex mutex_;
    std::condition_variable quiet_;
    std::uint64_t delivered_ = 0;
    bool fetched_ = false;
    std::string failure_;
    std::thread thread_;  // last: started once everything it reads is made
};

// What is not staged yet: one file per content, however many names; `staged_bytes` gets what is.
struct Wanted {
    std::vector<BatchFile> files;
    std::vector<std::size_t> index;  // into the release's files
    std::uint64_t staged_bytes = 0;
};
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

// Fetches what is not staged yet; "" or the first failure.
std::string fetch_missing(const std::vector<ReleaseFile>& files,
                          const ProgressCallback& on_progress, std::stop_token stop) {
    std::stop_source fetching;
    std::stop_callback forward_fetching(stop, [&] { fetching.request_stop(); });
    std::error_code ec;
    std::filesystem::create_directories(difference_staging_dir(), ec);
    const auto wanted = what_to_fetch(files);
    MirrorWatch watch(fetching);
    const auto report = [&](std::uint64_t bytes) {
        watch.delivered(bytes);
        if (on_progress) on_progress(wanted.staged_bytes + bytes);
    };
    if (on_progress) on_progress(wanted.staged_bytes);
    BatchOptions options;
    options.answer_wait =
        DIFFERENCE_MIRROR_SILENCE + std::chrono::seconds(5);  // the watch speaks first
    std::vector<BatchResult> results;
    std::string thrown;
    try {
        results = download_files(wanted.files, report, fetching.get_token(), options);
    } catch (const std::exception& ex) {
        thrown = std::string("下载失败: ") + describe_failure(ex);
    }
    auto failure = watch.finish();
    if (failure.empty()) failure = thrown;
    for (std::size_t k = 0; k < results.size() && failure.empty(); ++k) {
        if (!results[k].failure.empty())
            failure = files[wanted.index[k]].name + " 下载失败: " + results[k].failure;
    }
    return failure;
}

}  // namespace

std::string stage_release_files(const std::vector<ReleaseFile>& files,
                                const ProgressCallback& on_progress, std::stop_token stop) {
    auto failure = fetch_missing(files, on_progress, stop);
    if (stop.stop_requested()) return "已取消";  // what was staged stays for the next run
    if (failure.empty()) failure = check_staged(files, stop);
    if (!failure.empty()) remove_staging_but_journals();
    return failure;
}

std::string check_staged(const std::vector<ReleaseFile>& files, std::stop_token stop) {
    std::vector<std::string> problems(files.size());
    std::stop_source reading;
    std::stop_callback forward(stop, [&] { reading.request_stop(); });
    run_at_once(files.size(), reading_threads(), reading, [&](std::size_t i) {
        const auto staged = staged_path(files[i].digest);
        const auto facts = file_facts(staged, files[i].entry->size);
        if (facts.digest != files[i].digest) {
            problems[i] = files[i].name + ": 下载的文件与文件清单中的摘要不符";
        } else if (facts.size != files[i].entry->size || facts.crc != files[i].entry->crc32) {
            problems[i] = "更新包与文件清单不一致: " + files[i].name + " 与更新包中的文件不同";
        }
        if (!problems[i].empty()) {
            std::error_code ec;
            std::filesystem::remove(staged, ec);
        }
        return true;
    });
    for (auto& p : problems) {
        if (!p.empty()) return p;
    }
    return stop.stop_requested() ? "已取消" : "";
}

}  // namespace nerio
