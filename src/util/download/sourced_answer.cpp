// The checks of every answer and the one sink that writes them (see sourced_download.h).
#include <algorithm>

#include "util/base/error.h"
#include "util/base/url.h"
#include "util/download/download.h"
#include "util/download/sourced_download.h"

namespace nerio {

bool SourcedDownload::PartSink::end(Ending ending) {
    if (w_.ending == Ending::none) w_.ending = ending;
    return false;
}

bool SourcedDownload::PartSink::on_head(const HttpResponseHead& head) {
    return d_.on_answer(w_, head);
}

bool SourcedDownload::PartSink::on_body(std::string_view bytes) {
    const int generation = w_.generation;
    if (generation != d_.generation_) return end(Ending::dropped);
    const std::uint64_t end_at = d_.table_.assigned(w_.id).end;
    const std::uint64_t room =
        end_at == kUnknown ? bytes.size() : (end_at > w_.next ? end_at - w_.next : 0);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
    if (const auto& size = d_.options_.expected_size; size && w_.next + take > *size) {
        // A body of unknown length that runs past the size the file must have.
        throw NerioError("the body is longer than " + std::to_string(*size) + " bytes (" +
                             redact_url(w_.address.url) + ")",
                         Failure{Failure::Kind::too_large});
    }
    w_.next += take;
    w_.last_byte = Clock::now();
    d_.arrived_ += take;
    d_.brought_[w_.address.url] += take;
    const bool done = end_at != kUnknown && w_.next >= end_at;
    if (take > 0) {
        if (pending_.size() + take > kWriteBlock && !flush()) return false;
        pending_.append(bytes.substr(0, take));
        try {
            d_.report(take, generation);
        } catch (...) {
            w_.local_failure = std::current_exception();
            return end(Ending::local_failure);
        }
    }
    if (take < bytes.size() || (done && w_.next != w_.asked.end)) {
        // More than the part (another connection took its end): this answer ends here.
        return flush() && end(Ending::part_done);
    }
    // The whole body asked for has come: the transfer ends by itself and its connection stays
    // in the pool for the next request to the same host.
    if (done) return flush();
    return true;
}

// Bytes of a file that has started over since are dropped: they would land in the new one.
bool SourcedDownload::PartSink::flush() {
    if (pending_.empty()) return true;
    const std::uint64_t at = w_.write_at;
    if (w_.generation != d_.generation_) {
        pending_.clear();
        return true;
    }
    try {
        w_.writer->write_at(at, pending_);
    } catch (...) {
        pending_.clear();
        w_.local_failure = std::current_exception();
        return end(Ending::local_failure);
    }
    const ByteRange piece{at, at + pending_.size()};
    d_.written(w_, piece, std::move(pending_));
    pending_ = d_.spare_block();
    pending_.clear();
    pending_.reserve(kWriteBlock);
    return true;
}

// A piece is in the file: the table holds it and says whether the file is complete. Bytes that
// continue the file from its first byte are digested on the way, on the digest's own thread
// while this one receives the next.
void SourcedDownload::written(Worker& w, ByteRange piece, std::string&& bytes) {
    if (w.generation != generation_) return;
    if (in_order_ && piece.first == digested_) {
        in_order_->update(std::move(bytes));
        digested_ = piece.end;
    }
    if (w.write_at == w.asked.first) ++pieces_;  // the first piece of this answer
    w.write_at = piece.end;
    w.brought += piece.size();
    table_.advance(w.id, piece.size());
    state_dirty_ = true;
    if (table_.add_written(piece)) return;
    // A kill loses at most what arrived since the last save: every second (the coordinator) and
    // every written MiB (a fast transfer), whichever comes first.
    unsaved_ += piece.size();
    if (unsaved_ >= kSaveEvery) save_state();
}

void SourcedDownload::ask_for_part(const Worker& w, HttpRequest& request) const {
    if (asks_whole(w)) return;
    std::string range = "bytes=" + std::to_string(w.asked.first) + "-";
    if (w.asked.end != table_.total()) range += std::to_string(w.asked.end - 1);
    request.headers.emplace_back("Range", range);
    request.headers.emplace_back("If-Range", validator_);
}

bool SourcedDownload::asks_whole(const Worker& w) const {
    return w.address.whole_only || validator_.empty() || table_.total() == kUnknown ||
           (w.asked.first == 0 && w.asked.end == table_.total());
}

// For each answer, before any byte of it. False: this answer is of no use (the worker's ending
// says why); throws NerioError when it fails a check (its address's failure).
bool SourcedDownload::on_answer(Worker& w, const HttpResponseHead& head) {
    const auto stop_with = [&](Ending ending) {
        w.ending = ending;
        return false;
    };
    // Late answers of a file already complete are of no use (a whole one would empty it).
    if (w.phase == Phase::dropped || w.cancel.stop_requested() || w.generation != generation_ ||
        table_.complete()) {
        return stop_with(Ending::dropped);
    }
    if (w.phase == Phase::racing && answered_) {
        // Another connection of the race answered first.
        w.heard = true;
        w.phase = Phase::dropped;
        return stop_with(Ending::dropped);
    }
    const std::string shown_url = redact_url(w.address.url);
    const bool asked_range = !asks_whole(w);
    if (head.status == 206) {
        if (!asked_range) {
            throw NerioError(
                "the server answered a range that was not asked for (" + shown_url + ")",
                Failure{Failure::Kind::bad_reply});
        }
        // A server that names another size than the one held: what is held cannot be trusted
        // to be its file (it changed without a new validator). As with a 416, it starts over.
        if (const auto range = parse_content_range(head.header("content-range").value_or(""));
            range && range->total != table_.total()) {
            return stop_with(Ending::size_contradicted);
        }
        check_range_answer(head, w.asked, table_.total(), shown_url);
        w.heard = true;
        w.last_byte = Clock::now();
        if (w.phase == Phase::racing) {
            table_.assign(w.id, w.asked);
            if (!claim_race(w, false)) return false;
        }
        w.phase = Phase::receiving;
        return true;
    }
    check_whole_answer(w, head, asked_range);
    if (w.ending != Ending::none) return false;
    start_over(w, head);
    return w.ending == Ending::none;
}

// An answer with the whole file: its status and size are checked, and it serves only a
// connection that is alone (the start of everything); held bytes are not thrown away for it
// while an address that may serve the range waits (the worker's ending is then `unusable`).
void SourcedDownload::check_whole_answer(Worker& w, const HttpResponseHead& head,
                                         bool asked_range) {
    const std::string shown_url = redact_url(w.address.url);
    // Only 200 (203 from a transforming proxy) brings the whole file; a final 3xx (a redirect
    // without a Location), a 204 or anything else is no file.
    if (head.status != 200 && head.status != 203) {
        const std::string reason =
            head.reason.empty() ? std::string(reason_phrase(head.status)) : head.reason;
        throw NerioError("HTTP " + std::to_string(head.status) +
                             (reason.empty() ? "" : " " + reason) + " (" + shown_url + ")",
                         Failure{Failure::Kind::http_status, head.status});
    }
    const std::uint64_t length = detail::content_length(head, shown_url);
    if (options_.expected_size && head.header("content-length") &&
        length != *options_.expected_size) {
        throw NerioError("the server announces " + std::to_string(length) + " bytes where " +
                             std::to_string(*options_.expected_size) + " are expected (" +
                             shown_url + ")",
                         Failure{Failure::Kind::bad_reply});
    }
    const bool alone = std::none_of(workers_.begin(), workers_.end(), [&](const auto& o) {
        return o.get() != &w && o->running() && o->phase != Phase::dropped && o->heard;
    });
    const bool range_may_come = std::any_of(waiting_.begin(), waiting_.end(),
                                            [](const Address& a) { return !a.whole_only; });
    if ((asked_range && w.asked.first > 0 && w.phase != Phase::racing) || !alone ||
        (asked_range && table_.held_bytes() > 0 && range_may_come)) {
        w.address.whole_only = true;
        w.ending = Ending::unusable;
    }
}

// The whole file comes: the data file starts over for it. The old state goes before a byte of
// the new file is written; no other connection writes while the file is emptied, and none
// writes after.
void SourcedDownload::start_over(Worker& w, const HttpResponseHead& head) {
    const std::uint64_t total = head.header("content-length")
                                    ? detail::content_length(head, redact_url(w.address.url))
                                    : kUnknown;
    try {
        saver_.settle();
        discard_partial_state(destination_);
        ++generation_;
        w.writer->truncate();
    } catch (...) {
        w.local_failure = std::current_exception();
        w.ending = Ending::local_failure;
        return;
    }
    table_.start_over(total);
    if (options_.digest_while_writing) in_order_.emplace("sha256", kDigestDepth);
    in_order_hex_.clear();
    digested_ = 0;
    validator_ = validator_of(head);
    pieces_ = 0;
    from_earlier_ = false;
    arrived_ = 0;
    samples_.clear();
    // Whatever other connections still wait for is of no use now.
    for (auto& o : workers_) {
        if (o.get() != &w && o->running()) drop(*o);
    }
    w.generation = generation_;
    w.asked = {0, total};
    w.next = w.write_at = 0;
    w.heard = true;
    w.phase = Phase::racing;
    w.last_byte = Clock::now();
    table_.assign(w.id, w.asked);
    if (claim_race(w, true)) w.phase = Phase::receiving;
}

// The first answer of a round: the silent others of the round go, the state names this
// answer's file before a byte of it is written, the observers hear the size. False when the
// disk or an observer failed (the worker's ending says so).
bool SourcedDownload::claim_race(Worker& w, bool from_zero) {
    answered_ = true;
    answered_at_ = Clock::now();
    w.phase = Phase::receiving;
    for (auto& o : workers_) {
        if (o.get() != &w && o->phase == Phase::racing) drop(*o);
    }
    state_dirty_ = true;
    // The observers hear the size before any byte of this answer.
    if (from_zero) count_ = 0;
    try {
        if (options_.state_at_first_byte) save_state(true);
        if (size_callback_) size_callback_(table_.total() == kUnknown ? 0 : table_.total());
        if (!from_zero && count_ > 0 && options_.on_resume) options_.on_resume(count_);
    } catch (...) {
        w.local_failure = std::current_exception();
        w.ending = Ending::local_failure;
        return false;
    }
    return true;
}

void SourcedDownload::report(std::uint64_t bytes, int generation) {
    if (generation != generation_) return;  // bytes of a file that started over
    detail::report_chunks(bytes, count_, progress_callback_);
}

}  // namespace nerio
