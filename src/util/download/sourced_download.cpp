#include "util/download/sourced_download.h"

#include <curl/curl.h>

#include <algorithm>

#include "const/constants.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/base/url.h"
#include "util/download/download.h"

namespace nerio {

SourcedDownload::SourcedDownload(TransferLoop& loop, std::string_view identity,
                                 std::chrono::seconds timeout, const SizeCallback& size_callback,
                                 const ProgressCallback& progress_callback,
                                 const std::filesystem::path& destination, std::stop_token stop,
                                 const SourceOptions& options)
    : loop_(loop),
      identity_(identity),
      timeout_(timeout),
      size_callback_(size_callback),
      progress_callback_(progress_callback),
      destination_(destination),
      data_path_(partial_data_path(destination)),
      stop_(std::move(stop)),
      options_(options) {
    if (options_.digest_while_writing) in_order_.emplace("sha256", kDigestDepth);
}

SourcedDownload::~SourcedDownload() {
    for (auto& w : workers_) {
        if (w->transfer) loop_.remove(*w->transfer);
    }
}

void SourcedDownload::start(const std::vector<std::string>& addresses) {
    addresses_ = addresses;
    for (const auto& url : addresses)
        waiting_.push_back({url, false, std::max(1, options_.attempts_per_address)});
    if (!options_.resume) discard_partial(destination_);
    auto held = options_.resume ? usable_partial(destination_, identity_) : std::nullopt;
    if (held && options_.expected_size && held->total != *options_.expected_size) {
        discard_partial(destination_);  // bytes of a file of another size
        held.reset();
    }
    if (held) {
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
        ended_ = true;
        return;
    }
    step();
}

bool SourcedDownload::step() {
    if (!ended_) ended_ = coordinate();
    return ended_;
}

// One turn: new connections where there is room and reason, silent ones given up. True when
// the download has ended.
bool SourcedDownload::coordinate() {
    while (true) {
        if (table_.complete() || fatal_ || stop_.stop_requested()) return true;
        const auto now = Clock::now();
        give_up_on_silent(now);
        sample_rate(now);
        const std::size_t running = active_count();
        if (running == 0) {
            if (!start_round()) return true;
            continue;
        }
        const bool room =
            running < static_cast<std::size_t>(MAX_PREFIXES_AT_ONCE) && !waiting_.empty();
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
        return false;
    }
}

SourcedEnd SourcedDownload::finish() {
    // What the connections still running received stays; they end here.
    for (auto& w : workers_) {
        if (!w->transfer) continue;
        loop_.remove(*w->transfer);
        w->transfer.reset();
        if (w->sink) w->sink->flush();
        if (w->local_failure && !fatal_) fatal_ = w->local_failure;
        table_.release(w->id);
        w->phase = Phase::idle;
    }
    SourcedEnd end;
    if (!fatal_ && table_.complete()) {
        SourcedFile file;
        std::uint64_t most = 0;
        for (const auto& [url, bytes] : brought_) {
            if (bytes >= most) most = bytes, file.main_url = url;
        }
        if (file.main_url.empty() && !addresses_.empty()) file.main_url = addresses_.front();
        file.pieced = pieces_ > 1 || from_earlier_;
        file.digest = take_in_order_digest();
        end.file = std::move(file);
        return end;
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
    end.fatal = fatal_;
    end.stopped = stop_.stop_requested();
    end.last_failure = last_failure_;
    return end;
}

// A new round when nothing runs: the first waiting address (or, once those are gone, the ones
// set aside) asks for the first gap. None is started for an empty gap.
bool SourcedDownload::start_round() {
    racer_gap_ = table_.first_gap();
    if (racer_gap_.empty()) return false;
    if (waiting_.empty()) std::swap(waiting_, later_);
    if (waiting_.empty()) return false;
    answered_ = false;
    start_worker(racer_gap_, true);
    return true;
}

void SourcedDownload::start_worker(ByteRange part, bool racer) {
    auto worker = std::make_unique<Worker>();
    worker->id = static_cast<int>(workers_.size());
    worker->address = waiting_.front();
    waiting_.pop_front();
    assign(*worker, part, !racer);
    worker->phase = racer ? Phase::racing : Phase::asked;
    last_start_ = Clock::now();
    Worker* w = worker.get();
    workers_.push_back(std::move(worker));
    send(*w);
}

// A racer's part is the table's only once it wins the race.
void SourcedDownload::assign(Worker& w, ByteRange part, bool in_table) {
    w.generation = generation_;
    w.asked = part;
    w.next = w.write_at = part.first;
    w.heard = false;
    w.ending = Ending::none;
    w.asked_at = w.last_byte = Clock::now();
    if (in_table) table_.assign(w.id, part);
}

std::size_t SourcedDownload::active_count() const {
    return static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                  [](const auto& w) { return w->running(); }));
}

// Splitting needs the size and a validator: each part's request names the file by it.
bool SourcedDownload::splittable() const {
    return table_.total() != kUnknown && table_.total() > 0 && !validator_.empty();
}

// Sends worker `w`'s request for its part.
void SourcedDownload::send(Worker& w) {
    try {
        // The folder and the data file: a failure here is this computer's, not the address's,
        // and ends the whole download.
        w.request = detail::start_file_download(w.address.url, destination_, timeout_,
                                                w.cancel.get_token(), options_.log_requests);
        w.request.max_body_bytes = options_.max_body_bytes;
        if (!w.writer) w.writer.emplace(data_path_);
    } catch (...) {
        end_with(w, Ending::local_failure, std::current_exception());
        table_.release(w.id);
        w.phase = Phase::idle;
        return;
    }
    try {
        ask_for_part(w, w.request);
        w.sink = std::make_unique<PartSink>(*this, w);
        w.transfer = std::make_unique<HttpTransfer>(w.request, *w.sink);
        if (options_.share_connections && w.address.url.rfind("https://", 0) == 0 &&
            curl_easy_setopt(static_cast<CURL*>(w.transfer->easy()), CURLOPT_PIPEWAIT, 1L) !=
                CURLE_OK) {
            throw NerioError("cannot set up an HTTP request (" + redact_url(w.address.url) + ")");
        }
        loop_.add(*w.transfer, [this, &w](int result) { request_done(w, result); });
    } catch (...) {
        w.transfer.reset();
        ended(w, Ending::none, std::current_exception());
    }
}

// Worker `w`'s request is done, with libcurl's `result`.
void SourcedDownload::request_done(Worker& w, int result) {
    std::exception_ptr failure;
    try {
        w.transfer->finish(result);
    } catch (...) {
        failure = std::current_exception();
    }
    w.transfer.reset();
    w.sink->flush();  // what arrived stays
    Ending ending = w.ending;
    if (w.local_failure) {
        ending = Ending::local_failure;
        failure = w.local_failure;
    } else if (ending == Ending::none && !failure) {
        ending = Ending::part_done;  // the whole body asked for has come
    } else if (ending != Ending::none) {
        failure = nullptr;  // the sink ended it for a reason of its own
    }
    ended(w, ending, failure);
}

// After a request: the worker goes on with another part, or ends.
void SourcedDownload::ended(Worker& w, Ending ending, std::exception_ptr failure) {
    if (ending == Ending::part_done && w.generation == generation_) {
        const ByteRange rest = table_.assigned(w.id);
        if (rest.end == kUnknown) {
            // A file of unknown size is complete when its body ended, unless its digest is
            // known and says that the body was cut short: the next address is tried.
            table_.release(w.id);
            const std::uint64_t end = w.write_at;
            const std::string expected = expected_digest();
            const std::string actual = expected.empty() ? std::string() : take_in_order_digest();
            if (actual.empty() || actual == expected) {
                table_.end_unknown_size(end);
            } else {
                ending = Ending::none;
                failure = std::make_exception_ptr(NerioError(
                    "the body of unknown length ended after " + std::to_string(end) +
                        " bytes and does not match its digest (" + redact_url(w.address.url) + ")",
                    Failure{Failure::Kind::cut_short}));
            }
        } else if (!rest.empty() && w.phase != Phase::dropped) {
            ending = Ending::none;
            failure = std::make_exception_ptr(
                NerioError("the body ended after " + std::to_string(w.next - w.asked.first) +
                               " of " + std::to_string(rest.end - w.asked.first) + " bytes (" +
                               redact_url(w.address.url) + ")",
                           Failure{Failure::Kind::cut_short}));
        }
    }
    if (ending == Ending::part_done && next_part(w)) {
        send(w);
        return;
    }
    table_.release(w.id);
    if (ending != Ending::part_done) {
        end_with(w, ending, failure);
    } else if (w.phase == Phase::dropped) {
        set_aside(w);
    } else if (!table_.complete()) {
        // Its part is done and there is nothing to take now: the address is free again.
        waiting_.push_front(w.address);
    }
    w.phase = Phase::idle;
}

// After a part came whole: true when the connection goes on with another.
bool SourcedDownload::next_part(Worker& w) {
    if (w.generation != generation_ || table_.complete()) return false;
    w.address.rate = rate_of(w, Clock::now());
    table_.release(w.id);
    if (w.phase == Phase::dropped || w.cancel.stop_requested() || !splittable()) return false;
    ByteRange part = table_.first_gap();
    if (part.empty()) part = take_part(&w);
    if (part.empty()) return false;
    assign(w, part, true);
    w.phase = Phase::asked;
    return true;
}

// After a request ended without its part.
void SourcedDownload::end_with(Worker& w, Ending ending, std::exception_ptr failure) {
    switch (ending) {
        case Ending::local_failure:
            if (!fatal_) fatal_ = failure;
            return;
        case Ending::unusable:
            logger().info("{} 不支持分段下载", redact_url(w.address.url));
            later_.push_back(w.address);
            return;
        case Ending::dropped:
            set_aside(w);
            return;
        case Ending::size_contradicted:
            // Asked again whole, when nothing else serves: what is held then goes.
            w.address.whole_only = true;
            later_.push_back(w.address);
            return;
        case Ending::none:
        case Ending::part_done:
            break;
    }
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
        address_failed(w, ex, failure);
    }
}

void SourcedDownload::address_failed(Worker& w, const std::exception& ex,
                                     std::exception_ptr failure) {
    if (stop_.stop_requested() || table_.complete()) return;
    if (w.phase == Phase::dropped) {
        set_aside(w);
        return;
    }
    const auto* known = dynamic_cast<const NerioError*>(&ex);
    const Failure cause = known != nullptr ? known->failure() : Failure{};
    if (cause.kind == Failure::Kind::http_status && cause.code == 416 && !w.address.whole_only) {
        // The server has less than we hold: it changed without a new validator.
        w.address.whole_only = true;
        later_.push_back(w.address);
        return;
    }
    // Cut after it brought bytes that can be named: the same address goes on, while it may.
    // One that stalled (a trickle included) is not asked for the rest in this call.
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

// Dropped unasked: an address that answered goes back to the front of the list, a silent one
// is asked again only when everything else has failed.
void SourcedDownload::set_aside(const Worker& w) {
    if (w.heard) {
        waiting_.push_front(w.address);
    } else {
        later_.push_back(w.address);
    }
}

void SourcedDownload::drop(Worker& w) {
    w.phase = Phase::dropped;
    w.cancel.request_stop();
}

// A request sent answer_wait ago whose answer has not begun is its address's failure: a
// mirror that accepts and says nothing costs this, not the stall bound.
void SourcedDownload::give_up_on_silent(Clock::time_point now) {
    if (options_.answer_wait.count() <= 0) return;
    for (auto& w : workers_) {
        if (!w->transfer || w->transfer->heard()) continue;
        const auto sent = w->transfer->sent_at();
        if (!sent || now - *sent < options_.answer_wait) continue;
        loop_.remove(*w->transfer);
        w->transfer.reset();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.answer_wait);
        ended(*w, Ending::none,
              std::make_exception_ptr(
                  NerioError("no answer within " + std::to_string(seconds.count()) + " s (" +
                                 redact_url(w->address.url) + ")",
                             Failure{Failure::Kind::transport, CURLE_OPERATION_TIMEDOUT})));
    }
}

// The state names the held ranges (never a byte not written), or is gone when the bytes cannot
// be named (no size or no validator). `strict`: a failure to write it is thrown.
void SourcedDownload::save_state(bool strict) {
    state_dirty_ = false;
    unsaved_ = 0;
    saved_at_ = Clock::now();
    // A download that keeps nothing for a later call (a repair) needs no state on the disk.
    if (!options_.keep_partial) return;
    try {
        PartialState state{identity_, validator_, table_.total(), table_.held()};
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

// The digest of the whole file when it was taken in order, "" otherwise. Spends the running
// digest.
std::string SourcedDownload::take_in_order_digest() {
    if (!in_order_hex_.empty() || !in_order_) return in_order_hex_;
    const auto& held = table_.held();
    const std::uint64_t end = table_.total() != kUnknown                    ? table_.total()
                              : held.size() == 1 && held.front().first == 0 ? held.front().end
                                                                            : kUnknown;
    if (digested_ == end && table_.held_bytes() == end) {
        in_order_hex_ = in_order_->hex_final();
        in_order_.reset();
    }
    return in_order_hex_;
}

// A block the digest has finished with, for the next bytes.
std::string SourcedDownload::spare_block() {
    return in_order_ ? in_order_->spare_block() : std::string();
}

// The digest the file must have, asked once ("" when unknown or it cannot be had).
std::string SourcedDownload::expected_digest() {
    if (!expected_)
        expected_ = options_.expected_digest ? options_.expected_digest() : std::string();
    return *expected_;
}

}  // namespace nerio
