#include "util/download/multi_source.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "util/platform/digest.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/remote/http.h"
#include "util/base/log.h"
#include "util/platform/own_program.h"
#include "util/download/resume.h"
#include "util/base/url.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nerio {
namespace {

using Clock = std::chrono::steady_clock;

// A handle of its own on the data file for each connection: pieces go where they belong.
class PieceWriter {
public:
    explicit PieceWriter(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
        // Shared for deletion too: an interrupt removes a repair's data file by name while a
        // connection still writes it (the name goes at once, the data when the last handle closes).
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
            if (fd_ < 0) CloseHandle(handle);
        }
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
#endif
        if (fd_ < 0) fail();
    }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    ~PieceWriter() {
#ifdef _WIN32
        ::_close(fd_);
#else
        ::close(fd_);
#endif
    }

    void write_at(std::uint64_t offset, std::string_view bytes) {
#ifdef _WIN32
        if (::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) fail();
        while (!bytes.empty()) {
            const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            if (n <= 0) fail();
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
#else
        while (!bytes.empty()) {
            const auto n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            bytes.remove_prefix(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
#endif
    }

    void truncate() {
#ifdef _WIN32
        if (::_chsize_s(fd_, 0) != 0) fail();
#else
        if (::ftruncate(fd_, 0) != 0) fail();
#endif
    }

private:
    [[noreturn]] void fail() const {
        const int err = errno;
        throw NerioError("cannot write " + path_to_utf8(path_) + ": " + std::strerror(err),
                         Failure{Failure::Kind::file_system, err});
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

// Ways a request ends other than success or a failure of its address.
struct PartDone {};   // the part is complete (it may have been shortened by another's taking)
struct Unusable {};   // the answer cannot serve this part: the address is kept for later, alone
struct Dropped {};    // cancelled by the download itself (lost the race, silent, part taken)
struct SizeContradicted {};  // a range answer of a file of another size than the one held
struct LocalFailure { // the disk or an observer failed: the whole download ends
    std::exception_ptr error;
};

struct Address {
    std::string url;
    bool whole_only = false;  // answered a range with the whole file: asked for the whole file only
    int attempts_left = 1;
    double rate = 0;  // bytes per second of its last complete part (0: none yet)
};

constexpr std::uint64_t kUnknown = PieceTable::UNKNOWN;

// Writes a download's state file on a thread of its own, so that replacing a file, which costs far
// more than receiving a MiB on a fast link, never holds up the transfer loop. Only the latest state
// matters: one handed over while another is written replaces the one waiting, and saves come at
// most every kGap (a fast link's MiBs of those few milliseconds are one save; a kill loses at most
// that much more). `settle` waits until nothing waits or is being written; it comes before the
// state is removed or written directly, so an older state never lands after a newer one or after
// the removal.
class StateSaver {
public:
    explicit StateSaver(const std::filesystem::path& destination) : destination_(destination) {}
    StateSaver(const StateSaver&) = delete;
    StateSaver& operator=(const StateSaver&) = delete;
    ~StateSaver() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void save(PartialState state) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        {
            std::lock_guard lock(mutex_);
            waiting_ = std::move(state);
        }
        changed_.notify_all();
    }

    void settle() {
        std::unique_lock lock(mutex_);
        settling_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !waiting_ && !writing_; });
        settling_ = false;
    }

private:
    static constexpr auto kGap = std::chrono::milliseconds(5);

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return waiting_ || ending_; });
            if (!waiting_) return;  // ending, and everything handed over is written
            changed_.wait_until(lock, written_at_ + kGap, [&] { return ending_ || settling_; });
            PartialState state = std::move(*waiting_);
            waiting_.reset();
            writing_ = true;
            lock.unlock();
            try {
                write_partial_state(destination_, state);
            } catch (const std::exception& ex) {
                logger().warn("{}", ex.what());
            }
            lock.lock();
            writing_ = false;
            written_at_ = Clock::now();
            changed_.notify_all();
        }
    }

    const std::filesystem::path destination_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<PartialState> waiting_;
    Clock::time_point written_at_{};
    bool writing_ = false;
    bool settling_ = false;
    bool ending_ = false;
    std::thread thread_;
};

class SourcedDownload {
public:
    SourcedDownload(std::string_view identity, std::chrono::seconds timeout, const SizeCallback& size_callback,
                    const ProgressCallback& progress_callback, const std::filesystem::path& destination,
                    std::stop_token stop, const SourceOptions& options)
        : identity_(identity),
          timeout_(timeout),
          size_callback_(size_callback),
          progress_callback_(progress_callback),
          destination_(destination),
          data_path_(partial_data_path(destination)),
          stop_(std::move(stop)),
          options_(options) {
        if (options_.digest_while_writing) in_order_.emplace("sha256", kDigestDepth);
    }

    // The file complete in the data file (nullopt: every address failed).
    std::optional<SourcedFile> run(const std::vector<std::string>& addresses) {
        for (const auto& url : addresses) waiting_.push_back({url, false, std::max(1, options_.attempts_per_address)});
        if (!options_.resume) discard_partial(destination_);
        if (auto held = options_.resume ? usable_partial(destination_, identity_) : std::nullopt) {
            table_ = PieceTable(held->total, held->ranges);
            validator_ = held->validator;
            count_ = table_.held_bytes();
            from_earlier_ = true;
        }
        if (table_.complete()) {
            // Nothing to fetch: the observers still hear the size and the bytes held.
            if (size_callback_) size_callback_(table_.total());
            if (options_.on_resume && count_ > 0) options_.on_resume(count_);
            if (progress_callback_ && count_ > 0) progress_callback_(count_);
        } else {
            ensure_curl_initialised();
            multi_.reset(curl_multi_init());
            if (!multi_ || curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK) {
                throw NerioError("cannot start the download");
            }
            // A stop request wakes the loop out of its wait.
            const std::stop_callback wake(stop_, [this] { curl_multi_wakeup(multi_.get()); });
            coordinate();
            // What the connections still running received stays; they end here.
            for (auto& w : workers_) {
                if (!w->transfer) continue;
                curl_multi_remove_handle(multi_.get(), w->transfer->easy());
                try {
                    w->sink->flush();
                } catch (const LocalFailure& local) {
                    if (!fatal_) fatal_ = local.error;
                }
                w->transfer.reset();
                table_.release(w->id);
                w->active = false;
            }
        }
        if (!fatal_ && table_.complete()) {
            SourcedFile file;
            std::uint64_t most = 0;
            for (const auto& [url, bytes] : brought_) {
                if (bytes >= most) most = bytes, file.main_url = url;
            }
            if (file.main_url.empty() && !addresses.empty()) file.main_url = addresses.front();
            file.pieced = pieces_ > 1 || from_earlier_;
            file.digest = take_in_order_digest();
            return file;
        }
        save_state();
        if (!splittable() && options_.keep_partial) {
            // Bytes no state names cannot be resumed: they go now, not with the next download.
            for (auto& w : workers_) w->writer.reset();
            try {
                discard_partial(destination_);
            } catch (const std::exception& ex) {
                logger().warn("{}", ex.what());
            }
        }
        if (fatal_) std::rethrow_exception(fatal_);
        if (stop_.stop_requested())
            throw NerioError("cancelled", Failure{Failure::Kind::cancelled});
        if (last_failure_ && !options_.log_failures) std::rethrow_exception(last_failure_);
        return std::nullopt;
    }

private:
    class PartSink;

    // One connection's requests, one after another, on the download's multi handle.
    struct Worker {
        int id = 0;
        Address address;
        std::stop_source cancel;
        std::optional<PieceWriter> writer;
        HttpRequest request;
        std::unique_ptr<PartSink> sink;
        std::unique_ptr<HttpTransfer> transfer;  // the request in flight
        bool active = true;    // false once it has nothing more to do
        bool racer = false;    // asks for the round's first gap, like the others of the round
        bool answered = false; // its current request was answered
        bool dropped = false;  // cancelled by the download, not failed
        bool wrote = false;    // its current answer put bytes in the file
        ByteRange asked;       // what its current request asks for (end kUnknown: the whole file)
        std::uint64_t next = 0;      // where the next byte that arrives belongs
        std::uint64_t write_at = 0;  // where the next byte written goes ([write_at, next) waits)
        int generation = 0;          // the file's generation its part belongs to
        std::uint64_t brought = 0;   // bytes this attempt put in the file
        Clock::time_point asked_at{}, last_byte{};
    };

    // ---- the coordinator, on the caller's thread -------------------------------------------

    void coordinate() {
        while (!table_.complete() && !fatal_ && !stop_.stop_requested()) {
            perform();
            if (table_.complete() || fatal_ || stop_.stop_requested()) return;
            const auto now = Clock::now();
            sample_rate(now);
            const std::size_t running = active_count();
            if (running == 0) {
                if (!start_round()) return;
                continue;
            }
            const bool room = running < static_cast<std::size_t>(MAX_PREFIXES_AT_ONCE) && !waiting_.empty();
            if (!answered_) {
                // Nobody has answered yet: the next address joins the race every PREFIX_ANSWER_WAIT.
                if (room && now - last_start_ >= PREFIX_ANSWER_WAIT) {
                    start_worker(racer_gap_, true);
                    continue;
                }
            } else {
                drop_silent_joiners(now);
                if (room && splittable()) {
                    if (const auto gap = table_.first_gap(); !gap.empty()) {
                        start_worker(gap, false);  // a failed connection's part: at once
                        continue;
                    }
                    if (const auto rest = take_silent_rest(nullptr, now); !rest.empty()) {
                        start_worker(rest, false);  // a stalled connection's rest: to a free address
                        continue;
                    }
                    // An address whose rate is known may take from a slower one sooner.
                    const auto gap = waiting_.front().rate > 0 ? kJudgeAfter : PREFIX_ANSWER_WAIT;
                    if (slow(now) && now - last_join_ >= gap) {
                        if (const auto part = take_part(nullptr); !part.empty()) {
                            start_worker(part, false);
                            last_join_ = Clock::now();
                            continue;
                        }
                    }
                }
            }
            if (state_dirty_ && now - saved_at_ >= std::chrono::seconds(1)) save_state();
            if (curl_multi_poll(multi_.get(), nullptr, 0, 25, nullptr) != CURLM_OK) {
                throw NerioError("the download failed");
            }
        }
    }

    // Moves every transfer on, and ends the requests that are done.
    void perform() {
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) throw NerioError("the download failed");
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* worker = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &worker);
            if (worker != nullptr) request_done(*reinterpret_cast<Worker*>(worker), message->data.result);
        }
    }

    // A new round when nothing runs: the first waiting address (or, once those are gone, the ones
    // set aside) asks for the first gap. None is started for an empty gap.
    bool start_round() {
        racer_gap_ = table_.first_gap();
        if (racer_gap_.empty()) return false;
        if (waiting_.empty()) std::swap(waiting_, later_);
        if (waiting_.empty()) return false;
        answered_ = false;
        start_worker(racer_gap_, true);
        return true;
    }

    void start_worker(ByteRange part, bool racer) {
        auto worker = std::make_unique<Worker>();
        worker->id = static_cast<int>(workers_.size());
        worker->address = waiting_.front();
        waiting_.pop_front();
        worker->racer = racer;
        assign(*worker, part, !racer);
        last_start_ = Clock::now();
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        send(*w);
    }

    // A racer's part is the table's only once it wins the race.
    void assign(Worker& w, ByteRange part, bool in_table) {
        w.generation = generation_;
        w.asked = part;
        w.next = w.write_at = part.first;
        w.answered = false;
        w.wrote = false;
        w.asked_at = w.last_byte = Clock::now();
        if (in_table) table_.assign(w.id, part);
    }

    std::size_t active_count() const {
        return static_cast<std::size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->active; }));
    }

    // Splitting needs the size and a validator: each part's request names the file by it.
    bool splittable() const { return table_.total() != kUnknown && table_.total() > 0 && !validator_.empty(); }

    // The rest of a connection that has not delivered for PREFIX_ANSWER_WAIT, for `taker` (nullptr:
    // a connection about to join on a free address); that connection is dropped. Empty when none.
    ByteRange take_silent_rest(const Worker* taker, Clock::time_point now) {
        for (auto& w : workers_) {
            if (!w->active || w.get() == taker || w->racer || w->generation != generation_) continue;
            const ByteRange rest{w->next, table_.assigned(w->id).end};
            if (rest.empty() || rest.end == kUnknown || now - w->last_byte < PREFIX_ANSWER_WAIT) continue;
            table_.cut_short(w->id, w->next);
            w->dropped = true;
            w->cancel.request_stop();
            return rest;
        }
        return {};
    }

    // Work for `taker` (nullptr: a connection about to join) from the others: for a connection
    // that has just delivered its part, the whole rest of one that has not delivered for
    // PREFIX_ANSWER_WAIT (which is dropped); else the second half of the largest rest, when both
    // halves are worth a request.
    ByteRange take_part(const Worker* taker) {
        const auto rest_of = [&](const Worker& w) {
            if (!w.active || &w == taker || w.racer || w.generation != generation_) return ByteRange{};
            return ByteRange{w.next, table_.assigned(w.id).end};
        };
        if (taker != nullptr) {
            if (const auto rest = take_silent_rest(taker, Clock::now()); !rest.empty()) return rest;
        }
        const auto now = Clock::now();
        Worker* best = nullptr;
        ByteRange best_rest;
        double best_finish = -1;  // seconds the connection needs for its rest at its rate so far
        for (auto& w : workers_) {
            const auto rest = rest_of(*w);
            if (rest.end == kUnknown || rest.empty()) continue;
            // Taken from the connection that would finish last.
            const double rate = rate_of(*w, now);
            const double finish = rate > 0 ? static_cast<double>(rest.size()) / rate
                                           : std::numeric_limits<double>::infinity();
            if (finish > best_finish) best = w.get(), best_rest = rest, best_finish = finish;
        }
        if (best == nullptr) return {};
        // The taker's rate: its last part's, or the joining address's last measured one.
        const double fast = taker != nullptr   ? taker->address.rate
                            : waiting_.empty() ? 0.0
                                               : waiting_.front().rate;
        return take_from_slower(fast, *best, best_rest, now);
    }

    // The bytes per second of a connection's current request so far, latency included.
    static double rate_of(const Worker& w, Clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - w.asked_at).count();
        return seconds > 0 ? static_cast<double>(w.next - w.asked.first) / seconds : 0;
    }

    // Work goes to the fast: a taker at `fast` bytes per second (its last part's rate) takes from
    // `slower` the end of its rest that makes both finish together by their rates so far, down to
    // the last bytes; when the share left to `slower` would be under kLeastShare, the whole rest,
    // and `slower` is dropped. Nothing when `taker` is not faster by kFasterBy.
    ByteRange take_from_slower(double fast, Worker& slower, ByteRange rest, Clock::time_point now) {
        const double slow = rate_of(slower, now);
        // A request younger than kJudgeAfter has no rate to judge by yet.
        if (fast <= 0 || fast < slow * kFasterBy || now - slower.asked_at < kJudgeAfter) {
            // Not clearly faster: only halves worth a request each, as before.
            if (rest.size() < 2 * MIN_PART_BYTES) return {};
            const std::uint64_t middle = rest.first + rest.size() / 2;
            table_.cut_short(slower.id, middle);
            return {middle, rest.end};
        }
        const double share = static_cast<double>(rest.size()) * slow / (fast + slow);
        const auto kept = static_cast<std::uint64_t>(share);
        if (kept < kLeastShare) {
            table_.cut_short(slower.id, slower.next);
            slower.dropped = true;
            slower.cancel.request_stop();
            return rest;
        }
        table_.cut_short(slower.id, rest.first + kept);
        return {rest.first + kept, rest.end};
    }

    static constexpr double kFasterBy = 1.5;
    static constexpr auto kJudgeAfter = std::chrono::milliseconds(500);
    static constexpr std::uint64_t kLeastShare = 64 << 10;

    // A connection that joined and has not answered within PREFIX_ANSWER_WAIT: its part goes back.
    void drop_silent_joiners(Clock::time_point now) {
        for (auto& w : workers_) {
            if (w->active && !w->racer && !w->answered && !w->dropped && now - w->asked_at >= PREFIX_ANSWER_WAIT) {
                table_.cut_short(w->id, w->next);
                w->dropped = true;
                w->cancel.request_stop();
            }
        }
    }

    void sample_rate(Clock::time_point now) {
        samples_.emplace_back(now, arrived_);
        while (samples_.size() > 1 && now - samples_[1].first >= JOIN_RATE_WINDOW) samples_.pop_front();
    }

    // Whether the bytes of the last JOIN_RATE_WINDOW (all connections together) came slower than
    // JOIN_BELOW_RATE; judged only after a whole window of the file coming.
    bool slow(Clock::time_point now) const {
        if (samples_.empty() || now - answered_at_ < JOIN_RATE_WINDOW) return false;
        const auto& [then, arrived_then] = samples_.front();
        const double seconds = std::chrono::duration<double>(now - then).count();
        if (seconds < std::chrono::duration<double>(JOIN_RATE_WINDOW).count() * 0.9) return false;
        return static_cast<double>(arrived_ - arrived_then) / seconds < static_cast<double>(JOIN_BELOW_RATE);
    }

    // ---- the one sink: every answer of every route is checked and written here ----------------

    class PartSink final : public HttpSink {
    public:
        PartSink(SourcedDownload& d, Worker& w, PieceWriter& writer) : d_(d), w_(w), writer_(writer) {}
        void on_head(const HttpResponseHead& head) override { d_.on_answer(w_, head, writer_); }
        void on_body(std::string_view bytes) override {
            std::size_t take = 0;
            int generation = 0;
            bool done = false;
            {
                generation = w_.generation;
                if (generation != d_.generation_) throw Dropped{};
                const std::uint64_t end = d_.table_.assigned(w_.id).end;
                const std::uint64_t room = end == kUnknown ? bytes.size() : (end > w_.next ? end - w_.next : 0);
                take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
                w_.next += take;
                w_.last_byte = Clock::now();
                d_.arrived_ += take;
                d_.brought_[w_.address.url] += take;
                done = end != kUnknown && w_.next >= end;
            }
            if (take > 0) {
                if (pending_.size() + take > kWriteBlock) flush();
                pending_.append(bytes.substr(0, take));
                d_.report(take, generation);
            }
            if (take < bytes.size() || (done && w_.next != w_.asked.end)) {
                // More than the part (another connection took its end): this answer ends here.
                flush();
                throw PartDone{};
            }
            // The whole body asked for has come: the transfer ends by itself and its
            // connection stays in the pool for the next request to the same host.
            if (done) flush();
        }
        // What arrived goes to the file, then to the table. Bytes of a file that has started over
        // since are dropped: they would land in the new one.
        void flush() {
            if (pending_.empty()) return;
            const std::uint64_t at = w_.write_at;
            if (w_.generation != d_.generation_) {
                pending_.clear();
                return;
            }
            try {
                writer_.write_at(at, pending_);
            } catch (...) {
                throw LocalFailure{std::current_exception()};
            }
            const ByteRange piece{at, at + pending_.size()};
            d_.written(w_, piece, std::move(pending_));
            pending_ = d_.spare_block();
            pending_.clear();
            pending_.reserve(kWriteBlock);
        }

    private:
        // Large enough to keep the system calls few, small enough that a killed process loses
        // little of what it had received.
        static constexpr std::size_t kWriteBlock = 64 << 10;
        SourcedDownload& d_;
        Worker& w_;
        PieceWriter& writer_;
        std::string pending_;
    };

    // A piece is in the file: the table holds it and says whether the file is complete. Bytes
    // that continue the file from its first byte are digested on the way, on the digest's own
    // thread while this one receives the next.
    void written(Worker& w, ByteRange piece, std::string&& bytes) {
        if (w.generation != generation_) return;
        if (in_order_ && piece.first == digested_) {
            in_order_->update(std::move(bytes));
            digested_ = piece.end;
        }
        if (!w.wrote) w.wrote = true, ++pieces_;
        w.write_at = piece.end;
        w.brought += piece.size();
        table_.advance(w.id, piece.size());
        state_dirty_ = true;
        if (table_.add_written(piece)) return;
        // A kill loses at most what arrived since the last save: every second (the coordinator)
        // and every written MiB (a fast transfer), whichever comes first.
        unsaved_ += piece.size();
        if (unsaved_ >= kSaveEvery) save_state();
    }

    // Sends worker `w`'s request for its part.
    void send(Worker& w) {
        try {
            try {
                // The folder and the data file: a failure here is this computer's, not the
                // address's, and ends the whole download.
                w.request = detail::start_file_download(w.address.url, destination_, timeout_, w.cancel.get_token());
                w.request.max_body_bytes = options_.max_body_bytes;
                if (!w.writer) w.writer.emplace(data_path_);
            } catch (...) {
                throw LocalFailure{std::current_exception()};
            }
            ask_for_part(w, w.request);
            w.sink = std::make_unique<PartSink>(*this, w, *w.writer);
            w.transfer = std::make_unique<HttpTransfer>(w.request, *w.sink);
            CURL* easy = w.transfer->easy();
            if (curl_easy_setopt(easy, CURLOPT_PRIVATE, &w) != CURLE_OK ||
                curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
                throw NerioError("cannot send an HTTP request (" + redact_url(w.address.url) + ")");
            }
        } catch (...) {
            w.transfer.reset();
            ended(w, false, std::current_exception());
        }
    }

    // Worker `w`'s request is done, with libcurl's `result`.
    void request_done(Worker& w, CURLcode result) {
        curl_multi_remove_handle(multi_.get(), w.transfer->easy());
        std::exception_ptr failure;
        bool part_done = false;
        try {
            try {
                w.transfer->finish(result);
                part_done = true;
            } catch (const PartDone&) {
                part_done = true;
            } catch (...) {
                w.sink->flush();  // what arrived stays
                throw;
            }
            w.sink->flush();
        } catch (const PartDone&) {
            part_done = true;
        } catch (...) {
            failure = std::current_exception();
        }
        w.transfer.reset();
        ended(w, part_done, failure);
    }

    // After a request: the worker goes on with another part, or ends.
    void ended(Worker& w, bool part_done, std::exception_ptr failure) {
        if (part_done && w.generation == generation_) {
            const ByteRange rest = table_.assigned(w.id);
            if (rest.end == kUnknown) {
                // A file of unknown size is complete when its body ended, unless its digest
                // is known and says that the body was cut short: the next address is tried.
                table_.release(w.id);
                const std::uint64_t end = w.write_at;
                const std::string expected = expected_digest();
                const std::string actual = expected.empty() ? std::string() : take_in_order_digest();
                if (actual.empty() || actual == expected) {
                    table_.end_unknown_size(end);
                } else {
                    part_done = false;
                    failure = std::make_exception_ptr(
                        NerioError("the body of unknown length ended after " + std::to_string(end) +
                                       " bytes and does not match its digest (" +
                                       redact_url(w.address.url) + ")",
                                   Failure{Failure::Kind::cut_short}));
                }
            } else if (!rest.empty() && !w.dropped) {
                part_done = false;
                failure = std::make_exception_ptr(
                    NerioError("the body ended after " + std::to_string(w.next - w.asked.first) +
                                   " of " + std::to_string(rest.end - w.asked.first) + " bytes (" +
                                   redact_url(w.address.url) + ")",
                               Failure{Failure::Kind::cut_short}));
            }
        }
        if (part_done && next_part(w)) {
            send(w);
            return;
        }
        table_.release(w.id);
        if (failure) {
            end_with(w, failure);
        } else if (w.dropped) {
            set_aside(w);
        } else if (!table_.complete()) {
            // Its part is done and there is nothing to take now: the address is free again.
            waiting_.push_front(w.address);
        }
        w.active = false;
    }

    void ask_for_part(const Worker& w, HttpRequest& request) const {
        if (asks_whole(w)) return;
        std::string range = "bytes=" + std::to_string(w.asked.first) + "-";
        if (w.asked.end != table_.total()) range += std::to_string(w.asked.end - 1);
        request.headers.emplace_back("Range", range);
        request.headers.emplace_back("If-Range", validator_);
    }

    bool asks_whole(const Worker& w) const {
        return w.address.whole_only || validator_.empty() || table_.total() == kUnknown ||
               (w.asked.first == 0 && w.asked.end == table_.total());
    }

    // For each answer, before any byte of it.
    void on_answer(Worker& w, const HttpResponseHead& head, PieceWriter& writer) {
        // Late answers of a file already complete are of no use (a whole one would empty it).
        if (w.dropped || w.cancel.stop_requested() || w.generation != generation_ || table_.complete()) throw Dropped{};
        const std::string shown_url = redact_url(w.address.url);
        if (w.racer && answered_) {
            // Another connection of the race answered first.
            w.answered = true;
            w.dropped = true;
            throw Dropped{};
        }
        const bool asked_range = !asks_whole(w);
        if (head.status == 206) {
            if (!asked_range) {
                throw NerioError(
                    "the server answered a range that was not asked for (" + shown_url + ")",
                    Failure{Failure::Kind::bad_reply});
            }
            // A server that names another size than the one held: what is held cannot be trusted to
            // be its file (it changed without a new validator). As with a 416, the file starts over.
            if (const auto range = parse_content_range(head.header("content-range").value_or(""));
                range && range->total != table_.total()) {
                throw SizeContradicted{};
            }
            check_range_answer(head, w.asked, table_.total(), shown_url);
            w.answered = true;
            w.last_byte = Clock::now();
            if (w.racer) {
                table_.assign(w.id, w.asked);
                claim_race(w, false);
            }
            return;
        }
        // Only 200 (203 from a transforming proxy) brings the whole file; a final 3xx (a redirect
        // without a Location), a 204 or anything else is no file.
        if (head.status != 200 && head.status != 203) {
            const std::string reason = head.reason.empty() ? std::string(reason_phrase(head.status)) : head.reason;
            throw NerioError("HTTP " + std::to_string(head.status) +
                                 (reason.empty() ? "" : " " + reason) + " (" + shown_url + ")",
                             Failure{Failure::Kind::http_status, head.status});
        }
        // The whole file. It serves only a connection that is alone: the start of everything. Held
        // bytes are not thrown away for it while an address that may serve the range waits.
        const bool alone = std::none_of(workers_.begin(), workers_.end(), [&](const auto& o) {
            return o.get() != &w && o->active && !o->dropped && o->answered;
        });
        const bool range_may_come = std::any_of(waiting_.begin(), waiting_.end(),
                                                [](const Address& a) { return !a.whole_only; });
        if ((asked_range && w.asked.first > 0 && !w.racer) || !alone ||
            (asked_range && table_.held_bytes() > 0 && range_may_come)) {
            w.address.whole_only = true;
            throw Unusable{};
        }
        const std::uint64_t length = detail::content_length(head, shown_url);
        const std::uint64_t total = head.header("content-length") ? length : kUnknown;
        const std::string validator = validator_of(head);
        try {
            // The old state goes before a byte of the new file is written; no other connection
            // writes while the file is emptied, and none writes after.
            saver_.settle();
            discard_partial_state(destination_);
            ++generation_;
            writer.truncate();
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
        table_.start_over(total);
        if (options_.digest_while_writing) in_order_.emplace("sha256", kDigestDepth);
        in_order_hex_.clear();
        digested_ = 0;
        validator_ = validator;
        pieces_ = 0;
        from_earlier_ = false;
        arrived_ = 0;
        samples_.clear();
        // Whatever other connections still wait for is of no use now.
        for (auto& o : workers_) {
            if (o.get() != &w && o->active) {
                o->dropped = true;
                o->cancel.request_stop();
            }
        }
        w.generation = generation_;
        w.asked = {0, total};
        w.next = w.write_at = 0;
        w.answered = true;
        w.racer = true;
        w.last_byte = Clock::now();
        table_.assign(w.id, w.asked);
        claim_race(w, true);
    }

    // The first answer of a round: the silent others of the round go, the state names this
    // answer's file before a byte of it is written, the observers hear the size.
    void claim_race(Worker& w, bool from_zero) {
        answered_ = true;
        answered_at_ = Clock::now();
        w.racer = false;
        for (auto& o : workers_) {
            if (o.get() != &w && o->active && o->racer) {
                o->dropped = true;
                o->cancel.request_stop();
            }
        }
        state_dirty_ = true;
        try {
            save_state(true);
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
        // The observers hear the size before any byte of this answer.
        if (from_zero) count_ = 0;
        try {
            if (size_callback_) size_callback_(table_.total() == kUnknown ? 0 : table_.total());
            if (!from_zero && count_ > 0 && options_.on_resume) options_.on_resume(count_);
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
    }

    void report(std::uint64_t bytes, int generation) {
        if (generation != generation_) return;  // bytes of a file that started over
        try {
            detail::report_chunks(bytes, count_, progress_callback_);
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
    }

    // After a part came whole: true when the connection goes on with another.
    bool next_part(Worker& w) {
        if (w.generation != generation_ || table_.complete()) return false;
        w.address.rate = rate_of(w, Clock::now());
        table_.release(w.id);
        if (w.dropped || w.cancel.stop_requested() || !splittable()) return false;
        ByteRange part = table_.first_gap();
        if (part.empty()) part = take_part(&w);
        if (part.empty()) return false;
        assign(w, part, true);
        return true;
    }

    // After a request ended without its part.
    void end_with(Worker& w, std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const LocalFailure& local) {
            if (!fatal_) fatal_ = local.error;
        } catch (const Unusable&) {
            logger().info("{} 不支持分段下载", redact_url(w.address.url));
            later_.push_back(w.address);
        } catch (const Dropped&) {
            set_aside(w);
        } catch (const SizeContradicted&) {
            // Asked again whole, when nothing else serves: what is held then goes.
            w.address.whole_only = true;
            later_.push_back(w.address);
        } catch (const std::exception& ex) {
            if (stop_.stop_requested() || table_.complete()) return;
            if (w.dropped) {
                set_aside(w);
                return;
            }
            const auto* known = dynamic_cast<const NerioError*>(&ex);
            const Failure cause = known != nullptr ? known->failure() : Failure{};
            if (cause.kind == Failure::Kind::http_status && cause.code == 416 &&
                !w.address.whole_only) {
                // The server has less than we hold: it changed without a new validator.
                w.address.whole_only = true;
                later_.push_back(w.address);
                return;
            }
            // Cut after it brought bytes that can be named: the same address goes on, while it
            // may. One that stalled (a trickle included) is not asked for the rest in this call.
            if (cause.kind != Failure::Kind::stalled && w.brought > 0 && splittable() &&
                w.address.attempts_left > 1) {
                --w.address.attempts_left;
                waiting_.push_front(w.address);
                return;
            }
            last_failure_ = failure;
            if (options_.on_address_failed) options_.on_address_failed(w.address.url, ex);
            if (!options_.log_failures) return;
            // The address failed: logged as every failed prefix is, and not asked again.
            logger().error("{}", describe_failure(ex));
        }
    }

    // Dropped unasked: an address that answered goes back to the front of the list, a silent
    // one is asked again only when everything else has failed.
    void set_aside(const Worker& w) {
        if (w.answered) {
            waiting_.push_front(w.address);
        } else {
            later_.push_back(w.address);
        }
    }

    // The state names the held ranges (never a byte not written), or is gone when the bytes
    // cannot be named (no size or no validator). `strict`: a failure to write it is thrown.
    void save_state(bool strict = false) {
        state_dirty_ = false;
        unsaved_ = 0;
        saved_at_ = Clock::now();
        // A download that keeps nothing for a later call (a repair) needs no state on the disk.
        if (!options_.keep_partial) return;
        try {
            PartialState state{std::string(identity_), validator_, table_.total(), table_.held()};
            if (splittable() && !strict) {
                saver_.save(std::move(state));
                return;
            }
            saver_.settle();
            if (!splittable()) {
                discard_partial_state(destination_);
                return;
            }
            write_partial_state(destination_, state);
        } catch (const std::exception& ex) {
            if (strict) throw;
            logger().warn("{}", ex.what());
        }
    }


    const std::string identity_;
    const std::chrono::seconds timeout_;
    const SizeCallback& size_callback_;
    const ProgressCallback& progress_callback_;
    const std::filesystem::path& destination_;
    const std::filesystem::path data_path_;
    const std::stop_token stop_;
    const SourceOptions& options_;

    // Declared before the workers: their transfers leave before the multi handle goes.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, &curl_multi_cleanup};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Address> waiting_, later_;
    PieceTable table_;
    StateSaver saver_{destination_};
    std::string validator_;
    ByteRange racer_gap_;     // what the connections of the current race ask for
    bool state_dirty_ = false;
    std::uint64_t unsaved_ = 0;  // bytes written since the state was last saved
    Clock::time_point saved_at_ = Clock::now();
    static constexpr std::uint64_t kSaveEvery = 1 << 20;
    bool answered_ = false;   // a connection of this round has answered
    std::exception_ptr fatal_;
    std::exception_ptr last_failure_;
    int pieces_ = 0;            // answers that put bytes in this file
    bool from_earlier_ = false; // it holds bytes of an earlier call
    std::map<std::string, std::uint64_t> brought_;
    std::uint64_t arrived_ = 0;  // bytes received in this call
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point last_start_{}, answered_at_{}, last_join_{};

    int generation_ = 0;
    std::uint64_t count_ = 0;    // the bytes the file holds, as the observers were told

    // The SHA-256 of the bytes written from the first on, in order ([0, digested_)): when one
    // connection brings the file from the start, its digest costs no second pass.
    static constexpr std::size_t kDigestDepth = 16;  // blocks of up to 64 KiB waiting
    std::optional<DigestThread> in_order_;
    std::uint64_t digested_ = 0;
    std::string in_order_hex_;
    std::optional<std::string> expected_;

    // The digest of the whole file when it was taken in order, "" otherwise. Spends
    // the running digest.
    std::string take_in_order_digest() {
        if (!in_order_hex_.empty() || !in_order_) return in_order_hex_;
        const auto& held = table_.held();
        const std::uint64_t end = table_.total() != kUnknown ? table_.total()
                                  : held.size() == 1 && held.front().first == 0 ? held.front().end
                                                                                : kUnknown;
        if (digested_ == end && table_.held_bytes() == end) {
            in_order_hex_ = in_order_->hex_final();
            in_order_.reset();
        }
        return in_order_hex_;
    }

    // A block the digest has finished with, for the next bytes.
    std::string spare_block() { return in_order_ ? in_order_->spare_block() : std::string(); }

    // The digest the file must have, asked once ("" when unknown or it cannot be had).
    std::string expected_digest() {
        if (!expected_) expected_ = options_.expected_digest ? options_.expected_digest() : std::string();
        return *expected_;
    }
};

// The failure of an address whose complete body does not match the expected digest.
NerioError digest_mismatch(const std::string& address) {
    return NerioError("the file does not match its digest (" + redact_url(address) + ")",
                      Failure{Failure::Kind::mismatch});
}

// The finished data file takes the destination's place. On Windows a virus scanner may hold a
// fresh file for a moment: tried again, a little longer each time, for a while.
void replace_destination(const std::filesystem::path& destination) {
    move_into_place(partial_data_path(destination), destination);
    discard_partial_state(destination);
}

}  // namespace

std::optional<SourcedFile> download_from_sources(const std::vector<std::string>& addresses,
                                                 std::string_view identity, std::chrono::seconds timeout,
                                                 const SizeCallback& size_callback,
                                                 const ProgressCallback& progress_callback,
                                                 const std::filesystem::path& destination, std::stop_token stop,
                                                 const SourceOptions& options) {
    // A data file that is not kept across runs (a repair's, beside the file it replaces) is a
    // temporary: an interrupt removes it, so nothing half-written stays in the installation.
    std::optional<UnfinishedFile> unfinished;
    if (!options.keep_partial) unfinished.emplace(partial_data_path(destination));
    // An address that failed for good is not asked again in this call.
    std::vector<std::string> failed;
    SourceOptions with = options;
    with.on_address_failed = [&](const std::string& address, const std::exception& failure) {
        failed.push_back(address);
        if (options.on_address_failed) options.on_address_failed(address, failure);
    };
    const auto fetch = [&](const std::vector<std::string>& from, const SourceOptions& o) {
        try {
            return SourcedDownload(identity, timeout, size_callback, progress_callback, destination,
                                   stop, o)
                .run(from);
        } catch (...) {
            if (!o.keep_partial) discard_partial(destination);
            throw;
        }
    };
    // The digest taken while writing when the bytes came in order, otherwise one pass over the
    // file, against the expected one (asked once; "" when unknown: no verdict).
    std::optional<std::string> expected;
    const auto mismatched = [&](SourcedFile& f) {
        if (!expected)
            expected = options.expected_digest ? options.expected_digest() : std::string();
        if (expected->empty()) return false;
        if (f.digest.empty()) f.digest = hash_file(partial_data_path(destination), "sha256", true);
        return f.digest != *expected;
    };
    std::vector<std::string> left = addresses;
    const auto drop_failed = [&] {
        std::erase_if(left,
                      [&](const std::string& a) { return std::ranges::count(failed, a) > 0; });
    };
    std::optional<SourcedFile> file;
    while (true) {
        file = fetch(left, with);
        if (file && file->pieced && mismatched(*file)) {
            // Bytes of several answers: one of them may be wrong. The address that brought most
            // of them sends the whole file once more.
            discard_partial(destination);
            if (!options.refetch_record.empty()) logger().info("{}", options.refetch_record);
            SourceOptions whole = with;
            whole.resume = false;
            file = fetch({file->main_url}, whole);
            drop_failed();
            if (!file && !left.empty()) continue;
        }
        if (!file) {
            if (!options.keep_partial) discard_partial(destination);
            return file;
        }
        // The digest judges every complete body before it replaces anything; without an
        // expected digest there is no verdict and the caller's own check speaks.
        if (!mismatched(*file)) break;
        // A complete body that is not the file (an accelerator's error page sent as a 200): that
        // address failed, and the next goes on from the start.
        const NerioError failure = digest_mismatch(file->main_url);
        with.on_address_failed(file->main_url, failure);
        if (options.log_failures) logger().error("{}", describe_failure(failure));
        drop_failed();
        if (left.empty() && !options.refuse_mismatch) break;  // the caller's own check speaks
        discard_partial(destination);
        if (left.empty()) throw digest_mismatch(addresses.front());
        with.resume = false;
    }
    replace_destination(destination);
    return file;
}

}  // namespace nerio
