#include "util/multi_source.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "const/constants.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/log.h"
#include "util/resume.h"
#include "util/url.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace nerio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kUnknownEnd = std::numeric_limits<std::uint64_t>::max();

// A handle of its own on the data file for each connection: pieces go where they belong.
class PieceWriter {
public:
    explicit PieceWriter(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
        fd_ = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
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
        throw NerioError("cannot write " + path_to_utf8(path_) + ": " + std::strerror(errno));
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

// Ways a request ends other than success or a failure of its address.
struct PartDone {};   // the part is complete (it may have been shortened by another's taking)
struct Unusable {};   // the answer cannot serve this part: the address is kept for later, alone
struct Dropped {};    // cancelled by the download itself (lost the race, silent, part taken)
struct LocalFailure { // the disk or an observer failed: the whole download ends
    std::exception_ptr error;
};

struct Address {
    std::string url;
    bool whole_only = false;  // answered a range with something else: asked for the whole file only
};

// Adds [first, end) to sorted, separate ranges.
void add_range(std::vector<ByteRange>& ranges, ByteRange add) {
    if (add.first >= add.end) return;
    std::vector<ByteRange> out;
    out.reserve(ranges.size() + 1);
    bool placed = false;
    for (const auto& r : ranges) {
        if (r.end < add.first) {
            out.push_back(r);
        } else if (add.end < r.first) {
            if (!placed) out.push_back(add), placed = true;
            out.push_back(r);
        } else {
            add = {std::min(add.first, r.first), std::max(add.end, r.end)};
        }
    }
    if (!placed) out.push_back(add);
    ranges = std::move(out);
}

class SourcedDownload {
public:
    SourcedDownload(std::string_view identity, std::chrono::seconds timeout, const SizeCallback& size_callback,
                    const ProgressCallback& progress_callback, const std::filesystem::path& destination,
                    std::stop_token stop)
        : identity_(identity),
          timeout_(timeout),
          size_callback_(size_callback),
          progress_callback_(progress_callback),
          destination_(destination),
          data_path_(partial_data_path(destination)),
          stop_(std::move(stop)) {}

    std::optional<SourcedFile> run(const std::vector<std::string>& addresses) {
        for (const auto& url : addresses) waiting_.push_back({url, false});
        if (auto held = usable_partial(destination_, identity_)) {
            total_ = held->total;
            validator_ = held->validator;
            held_ = held->ranges;
            one_writer_ = !held->listed;
            count_ = held_bytes();
            pieces_ = 1;
        }
        {
            // Without the lock: a stop may be asked from an observer, which runs under locks of
            // its own. A wake-up lost between the coordinator's look and its wait costs one tick.
            const std::stop_callback forward(stop_, [this] { changed_.notify_all(); });
            std::unique_lock lock(mutex_);
            coordinate(lock);
            for (auto& w : workers_) w->cancel.request_stop();
            lock.unlock();
            for (auto& w : workers_) w->thread.join();
        }
        if (fatal_) {
            save_state_quietly();
            std::rethrow_exception(fatal_);
        }
        if (complete_) {
            std::error_code ec;
            std::filesystem::rename(data_path_, destination_, ec);
            if (ec) throw NerioError("cannot replace " + path_to_utf8(destination_) + ": " + ec.message());
            std::filesystem::remove(partial_state_path(destination_), ec);
            SourcedFile file;
            std::uint64_t most = 0;
            for (const auto& [url, bytes] : brought_) {
                if (bytes >= most) most = bytes, file.main_url = url;
            }
            file.pieced = pieces_ > 1;
            return file;
        }
        save_state_quietly();
        if (stop_.stop_requested()) throw NerioError("cancelled");
        return std::nullopt;
    }

private:
    struct Worker {
        Address address;
        std::stop_source cancel;
        std::thread thread;
        bool active = true;    // false once its thread has nothing more to do
        bool racer = false;    // asks for the round's first gap, like the others of the round
        bool answered = false; // its current request was answered
        bool dropped = false;  // cancelled by the download, not failed
        std::uint64_t start = 0, next = 0, end = 0;  // its current part: [start, end), [start, next) arrived
        std::uint64_t flushed = 0;                   // [start, flushed) is in the file
        int generation = 0;  // the file's generation its part belongs to
        Clock::time_point asked{}, last_byte{};
    };

    // ---- the coordinator, on the caller's thread -------------------------------------------

    void coordinate(std::unique_lock<std::mutex>& lock) {
        auto last_save = Clock::now();
        while (!complete_ && !fatal_ && !stop_.stop_requested()) {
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
                    start_worker(first_gap(), true);
                    continue;
                }
            } else {
                drop_silent_joiners(now);
                if (room && splittable()) {
                    if (const auto gap = first_gap(); gap.first < gap.end) {
                        start_worker(gap, false);  // a failed connection's part: at once
                        continue;
                    }
                    if (slow(now) && now - last_join_ >= PREFIX_ANSWER_WAIT) {
                        if (const auto part = take_part(nullptr); part.first < part.end) {
                            start_worker(part, false);
                            last_join_ = Clock::now();
                            continue;
                        }
                    }
                }
            }
            if (!one_writer_ && now - last_save >= std::chrono::seconds(1)) {
                save_state();
                last_save = Clock::now();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(25));
        }
    }

    // A new round when nothing runs: the first waiting address (or, once those are gone, the ones
    // set aside) asks for the first gap.
    bool start_round() {
        if (waiting_.empty()) std::swap(waiting_, later_);
        if (waiting_.empty()) return false;
        answered_ = false;
        start_worker(first_gap(), true);
        return true;
    }

    void start_worker(ByteRange part, bool racer) {
        auto worker = std::make_unique<Worker>();
        worker->address = waiting_.front();
        waiting_.pop_front();
        worker->racer = racer;
        assign(*worker, part);
        if (!racer) leave_one_writer();  // before the new connection writes a byte
        last_start_ = Clock::now();
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::thread([this, w] { work(*w); });
    }

    void assign(Worker& w, ByteRange part) {
        w.generation = generation_;
        w.start = w.next = w.flushed = part.first;
        w.end = part.end;
        w.answered = false;
        w.asked = w.last_byte = Clock::now();
    }

    // A second writer or a piece out of order: from now on the state lists the held ranges.
    void leave_one_writer() {
        if (!one_writer_) return;
        one_writer_ = false;
        state_dirty_ = true;
        save_state();
    }

    std::size_t active_count() const {
        return static_cast<std::size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->active; }));
    }

    // Splitting needs the size and a validator: each part's request names the file by it.
    bool splittable() const { return total_ > 0 && !validator_.empty(); }

    // The first bytes neither held nor on their way; the whole file while its size is unknown.
    // The connections of a race that nobody has won yet all ask for the same bytes: theirs count
    // as not on their way.
    ByteRange first_gap() const {
        if (total_ == 0) return {0, kUnknownEnd};
        std::vector<ByteRange> covered = held_;
        for (const auto& w : workers_) {
            if (w->active && !w->racer && w->generation == generation_) add_range(covered, {w->start, w->end});
        }
        std::uint64_t at = 0;
        for (const auto& r : covered) {
            if (r.first > at) return {at, r.first};
            at = std::max(at, r.end);
        }
        return {at, at < total_ ? total_ : at};
    }

    // Work for `taker` (nullptr: a connection about to join) from the others: for a connection
    // that has just delivered its part, the whole rest of one that has not delivered for
    // PREFIX_ANSWER_WAIT (which is dropped); else the second half of the largest rest, when both
    // halves are worth a request.
    ByteRange take_part(const Worker* taker) {
        const auto has_rest = [&](const Worker& w) {
            return w.active && &w != taker && !w.racer && w.end != kUnknownEnd && w.next < w.end;
        };
        if (taker != nullptr) {
            const auto now = Clock::now();
            for (auto& w : workers_) {
                if (!has_rest(*w) || now - w->last_byte < PREFIX_ANSWER_WAIT) continue;
                const ByteRange rest{w->next, w->end};
                w->end = w->next;
                w->dropped = true;
                w->cancel.request_stop();
                return rest;
            }
        }
        Worker* best = nullptr;
        for (auto& w : workers_) {
            if (has_rest(*w) && (best == nullptr || w->end - w->next > best->end - best->next)) best = w.get();
        }
        if (best == nullptr || best->end - best->next < 2 * MIN_PART_BYTES) return {};
        const std::uint64_t middle = best->next + (best->end - best->next) / 2;
        const ByteRange half{middle, best->end};
        best->end = middle;
        return half;
    }

    // A connection that joined and has not answered within PREFIX_ANSWER_WAIT: its part goes back.
    void drop_silent_joiners(Clock::time_point now) {
        for (auto& w : workers_) {
            if (w->active && !w->racer && !w->answered && !w->dropped && now - w->asked >= PREFIX_ANSWER_WAIT) {
                w->end = w->next;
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

    // ---- the connections, each on a thread of its own -----------------------------------------

    class PartSink final : public HttpSink {
    public:
        PartSink(SourcedDownload& d, Worker& w, PieceWriter& writer) : d_(d), w_(w), writer_(writer) {}
        void on_head(const HttpResponseHead& head) override { d_.on_answer(w_, head, writer_); }
        void on_body(std::string_view bytes) override {
            std::size_t take = 0;
            int generation = 0;
            {
                std::lock_guard lock(d_.mutex_);
                generation = w_.generation;
                take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), w_.end - w_.next));
                w_.next += take;
                w_.last_byte = Clock::now();
                d_.arrived_ += take;
                d_.brought_[w_.address.url] += take;
            }
            if (take > 0) {
                if (pending_.size() + take > kWriteBlock) flush();
                pending_.append(bytes.substr(0, take));
                d_.report(take, generation);
            }
            if (take < bytes.size() || done()) {
                flush();
                throw PartDone{};
            }
        }
        // What arrived goes to the file; the part's written end moves on.
        // Bytes of a file that has started over since are dropped: they would land in the new one.
        void flush() {
            if (pending_.empty()) return;
            std::uint64_t at = 0;
            int generation = 0;
            {
                std::lock_guard lock(d_.mutex_);
                at = w_.flushed;
                generation = w_.generation;
            }
            {
                const std::shared_lock file(d_.file_mutex_);
                if (generation != d_.generation_) {
                    pending_.clear();
                    return;
                }
                try {
                    writer_.write_at(at, pending_);
                } catch (...) {
                    throw LocalFailure{std::current_exception()};
                }
            }
            std::lock_guard lock(d_.mutex_);
            if (generation == d_.generation_) w_.flushed += pending_.size();
            pending_.clear();
        }

    private:
        bool done() {
            std::lock_guard lock(d_.mutex_);
            return w_.next >= w_.end;
        }
        // Large enough to keep the system calls few, small enough that a killed process loses
        // little of what it had received.
        static constexpr std::size_t kWriteBlock = 64 << 10;
        SourcedDownload& d_;
        Worker& w_;
        PieceWriter& writer_;
        std::string pending_;
    };

    void work(Worker& w) {
        std::optional<PieceWriter> writer;
        while (true) {
            std::exception_ptr failure;
            bool part_done = false;
            try {
                HttpRequest request;
                try {
                    // The folder and the data file: a failure here is this computer's, not the
                    // address's, and ends the whole download.
                    request = detail::start_file_download(w.address.url, destination_, timeout_, w.cancel.get_token());
                    if (!writer) writer.emplace(data_path_);
                } catch (...) {
                    throw LocalFailure{std::current_exception()};
                }
                {
                    std::lock_guard lock(mutex_);
                    ask_for_part(w, request);
                }
                PartSink sink(*this, w, *writer);
                try {
                    http_get(request, sink);
                    part_done = true;
                } catch (const PartDone&) {
                    part_done = true;
                } catch (...) {
                    sink.flush();  // what arrived stays
                    throw;
                }
                sink.flush();
            } catch (const PartDone&) {
                part_done = true;
            } catch (...) {
                failure = std::current_exception();
            }
            std::unique_lock lock(mutex_);
            if (part_done && w.end != kUnknownEnd && w.next < w.end && !w.dropped) {
                // The body ended before the part did.
                part_done = false;
                failure = std::make_exception_ptr(
                    NerioError("the body ended after " + std::to_string(w.next - w.start) + " of " +
                               std::to_string(w.end - w.start) + " bytes (" + redact_url(w.address.url) + ")"));
            }
            if (part_done && finish_part(w)) continue;  // on to another part
            if (failure) end_with(w, failure, lock);
            w.active = false;
            changed_.notify_all();
            return;
        }
    }

    void ask_for_part(const Worker& w, HttpRequest& request) const {
        if (w.address.whole_only || (w.start == 0 && (w.end == kUnknownEnd || w.end == total_))) return;
        std::string range = "bytes=" + std::to_string(w.start) + "-";
        if (w.end != total_) range += std::to_string(w.end - 1);
        request.headers.emplace_back("Range", range);
        if (!validator_.empty()) request.headers.emplace_back("If-Range", validator_);
    }

    // Under the lock, for each answer before any byte of it.
    void on_answer(Worker& w, const HttpResponseHead& head, PieceWriter& writer) {
        std::unique_lock lock(mutex_);
        if (w.dropped || w.cancel.stop_requested()) throw Dropped{};
        const std::string shown_url = redact_url(w.address.url);
        if (w.racer && answered_) {
            // Another connection of the race answered first.
            w.answered = true;
            w.dropped = true;
            throw Dropped{};
        }
        const bool asked_range = !w.address.whole_only && !(w.start == 0 && (w.end == kUnknownEnd || w.end == total_));
        if (head.status == 206) {
            const auto range = detail::parse_content_range(head.header("content-range").value_or(""));
            const bool fits = asked_range && range && range->first == w.start && range->total == total_ &&
                              range->last + 1 >= std::min(w.end, total_);
            if (!fits) {
                if (w.address.whole_only) {
                    throw NerioError("the server answered a range that was not asked for (" + shown_url + ")");
                }
                w.address.whole_only = true;
                throw Unusable{};
            }
            w.answered = true;
            w.last_byte = Clock::now();
            if (w.racer) claim_race(w, lock);
            return;
        }
        // The whole file. It serves only a connection that is alone: the start of everything.
        const bool alone = std::none_of(workers_.begin(), workers_.end(), [&](const auto& o) {
            return o.get() != &w && o->active && !o->dropped && o->answered;
        });
        if (asked_range && w.start > 0 && !w.racer) {
            w.address.whole_only = true;
            throw Unusable{};
        }
        if (!alone) {
            w.address.whole_only = true;
            throw Unusable{};
        }
        const std::uint64_t total = detail::content_length(head, shown_url);
        try {
            // No other connection writes while the file is emptied, and none writes after.
            const std::unique_lock file(file_mutex_);
            ++generation_;
            writer.truncate();
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
        w.generation = generation_;
        held_.clear();
        total_ = total;
        validator_ = detail::validator_of(head);
        one_writer_ = true;
        pieces_ = 0;
        arrived_ = 0;
        samples_.clear();
        w.start = w.next = w.flushed = 0;
        w.end = total_ > 0 ? total_ : kUnknownEnd;
        w.answered = true;
        w.racer = true;
        w.last_byte = Clock::now();
        // Whatever other connections still wait for is of no use now.
        for (auto& o : workers_) {
            if (o.get() != &w && o->active) {
                o->start = o->next = o->flushed = o->end = 0;
                o->dropped = true;
                o->cancel.request_stop();
            }
        }
        if (total_ > 0 && !validator_.empty()) {
            try {
                write_partial_state(destination_, identity_, validator_, total_, {});
            } catch (...) {
                throw LocalFailure{std::current_exception()};
            }
        }
        claim_race(w, lock, true);
    }

    // The first answer of a round: the silent others of the round go, the observers hear the size.
    void claim_race(Worker& w, std::unique_lock<std::mutex>& lock, bool from_zero = false) {
        answered_ = true;
        answered_at_ = Clock::now();
        w.racer = false;
        for (auto& o : workers_) {
            if (o.get() != &w && o->active && o->racer) {
                o->dropped = true;
                o->cancel.request_stop();
            }
        }
        changed_.notify_all();
        // The observers hear the size before any byte of this answer; the lock is held so that
        // no other connection reports bytes in between.
        std::lock_guard progress(progress_mutex_);
        if (from_zero) count_ = 0;
        try {
            if (size_callback_) size_callback_(total_);
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
        (void)lock;
    }

    void report(std::uint64_t bytes, int generation) {
        std::lock_guard progress(progress_mutex_);
        if (generation != generation_) return;  // bytes of a file that started over
        try {
            detail::report_chunks(bytes, count_, progress_callback_);
        } catch (...) {
            throw LocalFailure{std::current_exception()};
        }
    }

    // Under the lock, after a part came whole: true when the connection goes on with another.
    bool finish_part(Worker& w) {
        if (w.generation != generation_) return false;
        if (w.flushed > w.start) {
            ++pieces_;
            add_range(held_, {w.start, w.flushed});
        }
        if (w.end == kUnknownEnd) {
            // A file of unknown size is complete when its body ended.
            total_ = w.flushed;
            complete_ = true;
            return false;
        }
        if (held_bytes() >= total_) {
            complete_ = true;
            return false;
        }
        w.start = w.next = w.flushed;
        w.end = w.flushed;
        state_dirty_ = true;
        if (w.dropped || w.cancel.stop_requested() || !splittable()) return false;
        ByteRange part = first_gap();
        if (part.first >= part.end) part = take_part(&w);
        if (part.first >= part.end) return false;
        assign(w, part);
        leave_one_writer();
        return true;
    }

    // Under the lock, after a request ended without its part.
    void end_with(Worker& w, std::exception_ptr failure, std::unique_lock<std::mutex>& lock) {
        if (w.flushed > w.start && w.generation == generation_) {
            ++pieces_;
            add_range(held_, {w.start, w.flushed});
        }
        w.end = w.next = w.flushed;  // the rest of the part is a gap now
        state_dirty_ = true;
        try {
            std::rethrow_exception(failure);
        } catch (const LocalFailure& local) {
            if (!fatal_) fatal_ = local.error;
        } catch (const Unusable&) {
            logger().info("{} 不支持分段下载", redact_url(w.address.url));
            later_.push_back(w.address);
        } catch (const Dropped&) {
            set_aside(w);
        } catch (const std::exception& ex) {
            if (stop_.stop_requested()) return;
            if (w.dropped) {
                set_aside(w);
                return;
            }
            // The address failed: logged as every failed prefix is, and not asked again.
            lock.unlock();
            logger().error("{}", ex.what());
            lock.lock();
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

    std::uint64_t held_bytes() const {
        std::uint64_t sum = 0;
        for (const auto& r : held_) sum += r.end - r.first;
        return sum;
    }

    // Under the lock: the held ranges to the state file, with the parts of running connections
    // up to what they wrote. A small file, written rarely: the connections may wait for it.
    void save_state() {
        if (!state_dirty_ && active_count() == 0) return;
        if (!splittable()) return;
        std::vector<ByteRange> ranges = held_;
        for (const auto& w : workers_) {
            if (w->generation == generation_) add_range(ranges, {w->start, w->flushed});
        }
        state_dirty_ = false;
        if (ranges.empty()) return;
        try {
            write_partial_state(destination_, identity_, validator_, total_, ranges);
        } catch (const std::exception& ex) {
            logger().warn("{}", ex.what());
        }
    }

    void save_state_quietly() {
        std::lock_guard lock(mutex_);
        if (one_writer_) return;  // the data file's size says what is held
        state_dirty_ = true;
        save_state();
    }

    const std::string identity_;
    const std::chrono::seconds timeout_;
    const SizeCallback& size_callback_;
    const ProgressCallback& progress_callback_;
    const std::filesystem::path& destination_;
    const std::filesystem::path data_path_;
    const std::stop_token stop_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Address> waiting_, later_;
    std::vector<ByteRange> held_;  // in the file, from connections that have ended their part
    std::uint64_t total_ = 0;      // 0: unknown
    std::string validator_;
    bool one_writer_ = true;  // every byte so far was appended by one connection from the start
    bool state_dirty_ = false;
    bool answered_ = false;   // a connection of this round has answered
    bool complete_ = false;
    std::exception_ptr fatal_;
    int pieces_ = 0;
    std::map<std::string, std::uint64_t> brought_;
    std::uint64_t arrived_ = 0;  // bytes received in this call
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point last_start_{}, answered_at_{}, last_join_{};

    std::mutex progress_mutex_;  // after mutex_, never before
    // The file starts over (a whole answer) under this lock; pieces are written under it, shared.
    // Taken after mutex_, never before.
    std::shared_mutex file_mutex_;
    std::atomic<int> generation_{0};
    std::uint64_t count_ = 0;    // the bytes the file holds, as the observers were told
};

}  // namespace

std::optional<SourcedFile> download_from_sources(const std::vector<std::string>& addresses,
                                                 std::string_view identity, std::chrono::seconds timeout,
                                                 const SizeCallback& size_callback,
                                                 const ProgressCallback& progress_callback,
                                                 const std::filesystem::path& destination, std::stop_token stop) {
    SourcedDownload download(identity, timeout, size_callback, progress_callback, destination, std::move(stop));
    return download.run(addresses);
}

}  // namespace nerio
