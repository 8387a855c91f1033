// Work goes to the fast: how the bytes still to come are shared among the connections of one
// download (the rule is told in multi_source.h).
#include <algorithm>
#include <limits>

#include "const/constants.h"
#include "util/download/sourced_download.h"

namespace nerio {

// The rest of a connection that has not delivered for PREFIX_ANSWER_WAIT, for `taker` (nullptr:
// a connection about to join on a free address); that connection is dropped. Empty when none.
ByteRange SourcedDownload::take_silent_rest(const Worker* taker, Clock::time_point now) {
    for (auto& w : workers_) {
        if (!w->working() || w.get() == taker || w->generation != generation_) continue;
        const ByteRange rest{w->next, table_.assigned(w->id).end};
        if (rest.empty() || rest.end == kUnknown || now - w->last_byte < PREFIX_ANSWER_WAIT)
            continue;
        table_.cut_short(w->id, w->next);
        drop(*w);
        return rest;
    }
    return {};
}

// Work for `taker` (nullptr: a connection about to join) from the others: for a connection that
// has just delivered its part, the whole rest of one that has not delivered for
// PREFIX_ANSWER_WAIT (which is dropped); else a share of the rest of the one that would finish
// last (take_from_slower).
ByteRange SourcedDownload::take_part(const Worker* taker) {
    if (taker != nullptr) {
        if (const auto rest = take_silent_rest(taker, Clock::now()); !rest.empty()) return rest;
    }
    const auto now = Clock::now();
    Worker* best = nullptr;
    ByteRange best_rest;
    double best_finish = -1;  // seconds the connection needs for its rest at its rate so far
    for (auto& w : workers_) {
        if (!w->working() || w.get() == taker || w->generation != generation_) continue;
        const ByteRange rest{w->next, table_.assigned(w->id).end};
        if (rest.end == kUnknown || rest.empty()) continue;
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
double SourcedDownload::rate_of(const Worker& w, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - w.asked_at).count();
    return seconds > 0 ? static_cast<double>(w.next - w.asked.first) / seconds : 0;
}

// A taker at `fast` bytes per second (its last part's rate) takes from `slower` the end of its
// rest that makes both finish together by their rates so far, down to the last bytes; when the
// share left to `slower` would be under kLeastShare, the whole rest, and `slower` is dropped.
// When the taker is not faster by kFasterBy: the second half, while both halves are worth a
// request.
ByteRange SourcedDownload::take_from_slower(double fast, Worker& slower, ByteRange rest,
                                            Clock::time_point now) {
    const double slow = rate_of(slower, now);
    // A request younger than kJudgeAfter has no rate to judge by yet.
    if (fast <= 0 || fast < slow * kFasterBy || now - slower.asked_at < kJudgeAfter) {
        if (rest.size() < 2 * MIN_PART_BYTES) return {};
        const std::uint64_t middle = rest.first + rest.size() / 2;
        table_.cut_short(slower.id, middle);
        return {middle, rest.end};
    }
    const double share = static_cast<double>(rest.size()) * slow / (fast + slow);
    const auto kept = static_cast<std::uint64_t>(share);
    if (kept < kLeastShare) {
        table_.cut_short(slower.id, slower.next);
        drop(slower);
        return rest;
    }
    table_.cut_short(slower.id, rest.first + kept);
    return {rest.first + kept, rest.end};
}

// A connection that joined and has not answered within PREFIX_ANSWER_WAIT: its part goes back.
void SourcedDownload::drop_silent_joiners(Clock::time_point now) {
    for (auto& w : workers_) {
        if (w->phase == Phase::asked && !w->heard && now - w->asked_at >= PREFIX_ANSWER_WAIT) {
            table_.cut_short(w->id, w->next);
            drop(*w);
        }
    }
}

void SourcedDownload::sample_rate(Clock::time_point now) {
    samples_.emplace_back(now, arrived_);
    while (samples_.size() > 1 && now - samples_[1].first >= JOIN_RATE_WINDOW) samples_.pop_front();
}

// Whether the bytes of the last JOIN_RATE_WINDOW (all connections together) came slower than
// JOIN_BELOW_RATE; judged only after a whole window of the file coming.
bool SourcedDownload::slow(Clock::time_point now) const {
    if (samples_.empty() || now - answered_at_ < JOIN_RATE_WINDOW) return false;
    const auto& [then, arrived_then] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - then).count();
    if (seconds < std::chrono::duration<double>(JOIN_RATE_WINDOW).count() * 0.9) return false;
    return static_cast<double>(arrived_ - arrived_then) / seconds <
           static_cast<double>(JOIN_BELOW_RATE);
}

}  // namespace nerio
