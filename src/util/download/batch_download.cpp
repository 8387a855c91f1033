#include "util/download/batch_download.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/base/url.h"
#include "util/download/resume.h"
#include "util/download/sourced_download.h"
#include "util/download/transfer_loop.h"
#include "util/platform/digest.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

// One file of the batch while it is fetched: the engine's download and what it is told.
struct Running {
    std::size_t index = 0;
    SourceOptions options;
    SizeCallback on_size;
    ProgressCallback on_progress;
    std::uint64_t count = 0;  // the file's bytes as the batch's count holds them
    std::stop_source halt;    // the batch ends this file (stopped, or another failed first)
    std::unique_ptr<SourcedDownload> download;
};

class Batch {
  public:
    Batch(const std::vector<BatchFile>& files, const ProgressCallback& progress,
          std::stop_token stop, const BatchOptions& options)
        : files_(files),
          progress_(progress),
          stop_(stop),
          options_(options),
          at_once_(std::max<std::size_t>(1, options.at_once)),
          loop_(stop, {static_cast<long>(at_once_), static_cast<long>(2 * at_once_)}),
          results_(files.size()) {}

    BatchOutcome run() {
        std::size_t next = 0;
        looks_.emplace_back(Clock::now(), 0);
        while (true) {
            if (stop_.stop_requested() || too_slow()) halted_ = true;
            while (!halted_ && active_.size() < at_once_ && next < files_.size()) start(next++);
            bool ended = false;
            for (auto it = active_.begin(); it != active_.end();) {
                Running& r = **it;
                if (halted_) r.halt.request_stop();
                if (!r.download->step()) {
                    ++it;
                    continue;
                }
                settle(r);
                it = active_.erase(it);
                ended = true;
            }
            if (active_.empty() && (halted_ || next >= files_.size())) break;
            if (ended) continue;  // a file that ended makes room: the next is sent before waiting
            loop_.wait(std::chrono::milliseconds(50));
            loop_.perform();
        }
        return {std::move(results_), too_slow_};
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Whether less than least_rate came over the last rate_span (the first look is at the start).
    bool too_slow() {
        if (options_.least_rate == 0 || options_.rate_span.count() <= 0) return false;
        if (too_slow_) return true;
        const auto now = Clock::now();
        if (now - looks_.back().first >= std::chrono::milliseconds(100))
            looks_.emplace_back(now, arrived_);
        while (looks_.size() >= 2 && looks_[1].first <= now - options_.rate_span)
            looks_.pop_front();
        const auto span = arrived_ - looks_.front().second;  // the newest bytes count too
        const auto least =
            options_.least_rate * static_cast<std::uint64_t>(options_.rate_span.count());
        if (looks_.front().first > now - options_.rate_span || span >= least) return false;
        too_slow_ = span;
        return true;
    }

    void start(std::size_t index) {
        const BatchFile& file = files_[index];
        auto r = std::make_unique<Running>();
        r->index = index;
        SourceOptions& o = r->options;
        o.resume = options_.resume;
        o.keep_partial = options_.resume;
        o.attempts_per_address = std::max(1, options_.attempts);
        o.log_failures = false;
        o.expected_digest = [digest = file.sha256] { return digest; };
        o.refuse_mismatch = true;
        o.expected_size = file.size;
        o.answer_wait = options_.answer_wait;
        o.share_connections = true;
        // A state per small file would cost more than the file: the first comes after a second
        // or a MiB, as every later one.
        o.state_at_first_byte = false;
        o.log_requests =
            false;  // a batch of thousands would bury the log; its caller tells the plan
        // One count for every file: a file that starts over takes its bytes back.
        r->on_progress = [this, run = r.get()](std::uint64_t written) {
            if (written > run->count) arrived_ += written - run->count;
            count_ = count_ - run->count + written;
            run->count = written;
            try {
                if (progress_) progress_(count_);
            } catch (...) {
                if (!fatal_) fatal_ = std::current_exception();
                throw;
            }
        };
        r->on_size = [this, run = r.get()](std::uint64_t) {
            // The next count it reports is the file's whole count again.
            count_ -= run->count;
            run->count = 0;
        };
        try {
            r->download = std::make_unique<SourcedDownload>(
                loop_, "file " + file.sha256, options_.timeout, r->on_size, r->on_progress,
                file.destination, r->halt.get_token(), r->options);
            r->download->start({file.url});
        } catch (const std::exception& ex) {
            if (fatal_) std::rethrow_exception(fatal_);
            // Only this computer fails a start (a folder that cannot be made): the file fails.
            r->download.reset();
            fail(*r, describe_failure(ex), false);
            return;
        }
        active_.push_back(std::move(r));
    }

    // The file's download has ended: it takes its destination's place when its digest and size
    // are right, otherwise it fails with its reason.
    void settle(Running& r) {
        const BatchFile& file = files_[r.index];
        SourcedEnd end = r.download->finish();
        r.download.reset();  // its state is written before anything below looks at the files
        if (fatal_) {
            // An observer of the caller's failed: the whole batch ends with it.
            halted_ = true;
            for (auto& other : active_) other->halt.request_stop();
            std::rethrow_exception(fatal_);
        }
        try {
            if (end.file) {
                judge(file, *end.file);
                move_into_place(partial_data_path(file.destination), file.destination);
                discard_partial_state(file.destination);
                results_[r.index].ok = true;
                return;
            }
            if (end.fatal) std::rethrow_exception(end.fatal);
            if (end.stopped) {
                count_ -= r.count;  // not fetched: what it received stays for the next call
                return;
            }
            if (end.last_failure) std::rethrow_exception(end.last_failure);
            throw NerioError("the download failed (" + redact_url(file.url) + ")");
        } catch (const std::exception& ex) {
            const auto* known = dynamic_cast<const NerioError*>(&ex);
            const bool wrong = known != nullptr && known->failure().kind == Failure::Kind::mismatch;
            fail(r, describe_failure(ex), !wrong && options_.resume);
        }
    }

    // The complete data file is the file asked for: its size, when one is expected, and its
    // SHA-256 (taken while writing, or in one pass when the bytes came in pieces).
    static void judge(const BatchFile& file, SourcedFile& got) {
        const auto data = partial_data_path(file.destination);
        if (file.size && std::filesystem::file_size(data) != *file.size) {
            throw NerioError("the body ended after " +
                                 std::to_string(std::filesystem::file_size(data)) + " bytes",
                             Failure{Failure::Kind::cut_short});
        }
        if (got.digest.empty()) got.digest = hash_file(data, "sha256", true);
        if (got.digest != file.sha256) {
            throw NerioError(
                "the file does not match its digest (" + redact_url(got.main_url) + ")",
                Failure{Failure::Kind::mismatch});
        }
    }

    // `keep`: what the data file holds may serve the next call (a cut the state names, not
    // wrong bytes).
    void fail(Running& r, const std::string& why, bool keep) {
        logger().warn("{}", why);
        results_[r.index].failure = why;
        if (options_.stop_after_failure) halted_ = true;
        count_ -= r.count;
        const auto& destination = files_[r.index].destination;
        if (keep && std::filesystem::exists(partial_state_path(destination))) return;
        try {
            discard_partial(destination);
        } catch (const std::exception& ex) {
            logger().warn("{}", ex.what());
        }
    }

    const std::vector<BatchFile>& files_;
    const ProgressCallback& progress_;
    const std::stop_token stop_;
    const BatchOptions& options_;
    const std::size_t at_once_;
    TransferLoop loop_;  // before the files: their transfers leave it first
    std::vector<BatchResult> results_;
    std::vector<std::unique_ptr<Running>> active_;
    std::uint64_t count_ = 0;    // bytes of every file written so far
    std::uint64_t arrived_ = 0;  // bytes received so far (a file that starts over keeps its)
    std::deque<std::pair<Clock::time_point, std::uint64_t>> looks_;  // arrived_ at each turn
    std::optional<std::uint64_t> too_slow_;
    bool halted_ = false;
    std::exception_ptr fatal_;
};

}  // namespace

BatchOutcome download_files(const std::vector<BatchFile>& files, const ProgressCallback& progress,
                            std::stop_token stop, const BatchOptions& options) {
    if (files.empty()) return {};
    return Batch(files, progress, std::move(stop), options).run();
}

}  // namespace nerio
