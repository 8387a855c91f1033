#include "util/integrity/integrity.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/integrity/names.h"
#include "util/platform/digest.h"
#include "util/platform/fs.h"

namespace nerio {
std::vector<ManifestEntry> manifest_entries(const Json& document) {
    if (!document.is_object()) throw NerioError("远程哈希数据格式无效（非字典类型）");
    std::vector<ManifestEntry> entries;
    entries.reserve(document.size());
    for (const auto& [name, value] : document.items()) {
        // Anything but a text can never equal a digest; its JSON form keeps it from matching.
        entries.push_back(
            {name, value.is_string() ? value.get<std::string>() : "\x01" + value.dump()});
    }
    return entries;
}

namespace {

// `root`: the base folder made canonical.
FileCheck check_one(const std::filesystem::path& root, const ManifestEntry& entry,
                    bool read_ahead) {
    const auto confined = confine_to_resolved(root, entry.name);
    if (!confined.path) return {FileCheck::State::error, confined.reason};
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*confined.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return {FileCheck::State::error, ec.message()};
    if (!std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) {
        return {FileCheck::State::missing, {}};
    }
    try {
        const auto digest = hash_file(*confined.path, "sha256", read_ahead);
        if (digest.empty()) return {FileCheck::State::missing, {}};
        return {digest == entry.expected ? FileCheck::State::passed : FileCheck::State::mismatch,
                {}};
    } catch (const std::exception& ex) {
        return {FileCheck::State::error, describe_failure(ex)};
    }
}

}  // namespace

FileCheck check_file(const std::filesystem::path& base, const ManifestEntry& entry) {
    std::filesystem::path root;
    try {
        root = resolved_path(base);
    } catch (const std::exception& ex) {
        return {FileCheck::State::error, std::string("无法解析应用目录: ") + ex.what()};
    }
    return check_one(root, entry, true);
}

namespace {

// One check of many files: workers digest the entries in order of their index, at most `window`
// ahead of the reporting; the calling thread reports each result in manifest order. Wake-ups are
// sent only to whoever waits for them: one per result would cost more than a small file's digest.
class CheckRun {
  public:
    CheckRun(const std::filesystem::path& base, const std::vector<ManifestEntry>& entries)
        : entries_(entries),
          workers_(std::min<std::size_t>(entries.size(),
                                         std::max(1u, std::thread::hardware_concurrency()))),
          window_(std::max<std::size_t>(1024, workers_ * 8)),
          results_(entries.size()) {
        try {
            root_ = resolved_path(base);
        } catch (const std::exception& ex) {
            root_error_ = ex.what();
        }
    }

    void run(const std::function<void(std::size_t, const FileCheck&)>& on_result,
             std::stop_token stop) {
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < workers_; ++w) pool.emplace_back([this] { work(); });
        // However the reporting ends (a stop, an observer that throws), the workers are told to
        // quit before the pool is joined.
        struct Quit {
            CheckRun& run;
            ~Quit() { run.quit(); }
        } quit_on_exit{*this};
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (stop.stop_requested()) return;
            on_result(i, take(i));
        }
    }

  private:
    void quit() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        room_.notify_all();
    }

    void work() {
        while (!quit_) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= entries_.size()) return;
            {
                std::unique_lock lock(mutex_);
                if (!(i < reported_ + window_)) {
                    ++workers_waiting_;
                    room_.wait(lock, [&] { return quit_ || i < reported_ + window_; });
                    --workers_waiting_;
                }
                if (quit_) return;
            }
            // With several workers every core is busy digesting: no reading ahead.
            FileCheck result = !root_error_.empty() ? FileCheck{FileCheck::State::error,
                                                                "无法解析应用目录: " + root_error_}
                                                    : check_one(root_, entries_[i], workers_ == 1);
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                results_[i] = std::move(result);
                wake = reporter_waiting_ && wanted_ == i && i + 1 == entries_.size();
            }
            if (wake) ready_.notify_one();
        }
    }

    // The result of entry `i`, once it is known.
    FileCheck take(std::size_t i) {
        FileCheck result;
        bool wake_workers = false;
        {
            std::unique_lock lock(mutex_);
            if (!results_[i]) {
                wanted_ = i;
                reporter_waiting_ = true;
                // Results are taken in batches: a wake-up per file would take a core from the
                // digests for each small file. The last one wakes the reporter at once.
                while (!results_[i]) ready_.wait_for(lock, std::chrono::milliseconds(10));
                reporter_waiting_ = false;
            }
            result = std::move(*results_[i]);
            results_[i].reset();
            reported_ = i + 1;
            wake_workers = workers_waiting_ > 0;
        }
        if (wake_workers) room_.notify_all();
        return result;
    }

    const std::vector<ManifestEntry>& entries_;
    const std::size_t workers_;
    const std::size_t window_;  // how far the workers may run ahead of the reporting
    std::filesystem::path root_;
    std::string root_error_;
    std::vector<std::optional<FileCheck>> results_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> quit_{false};
    std::size_t reported_ = 0;  // guarded by mutex_
    std::size_t wanted_ = 0;    // the index the reporting thread waits for
    bool reporter_waiting_ = false;
    std::size_t workers_waiting_ = 0;
};

}  // namespace

void check_files(const std::filesystem::path& base, const std::vector<ManifestEntry>& entries,
                 const std::function<void(std::size_t, const FileCheck&)>& on_result,
                 std::stop_token stop) {
    CheckRun(base, entries).run(on_result, stop);
}

}  // namespace nerio
