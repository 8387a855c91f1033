/*
 * Keeps account of which bytes of a download are written and which are on their way, and stores
 * that account beside the destination so that a later attempt can go on from it. first_gap finds
 * bytes nobody has or brings and assign records who brings them; as they land, advance shrinks
 * that part and add_written grows the held ranges until one range spans the file.
 * write_partial_state saves held ranges, validator and size, and usable_partial returns them only
 * after checking them against the data file. The last functions judge answer headers: what may be
 * sent back in If-Range, and whether a 206 brings the bytes asked for.
 */
#include "util/download/resume.h"

#include <curl/curl.h>

#include <algorithm>

#include "const/constants.h"
#include "util/base/error.h"
#include "util/base/json_text.h"
#include "util/base/url.h"
#include "util/platform/fs.h"
#include "util/remote/http.h"

namespace nerio {

// ---- the piece table ------------------------------------------------------------------------

PieceTable::PieceTable(std::uint64_t total, std::vector<ByteRange> held) : total_(total) {
    // Going through add_written sorts, merges and clips the given ranges, so callers need not pass
    // them in order.
    for (const auto& r : held) add_written(r);
}

std::uint64_t PieceTable::held_bytes() const {
    std::uint64_t sum = 0;
    for (const auto& r : held_) sum += r.size();
    return sum;
}

bool PieceTable::complete() const {
    if (total_ == UNKNOWN) return false;
    if (total_ == 0) return true;
    // One comparison is enough because add_written merges ranges that touch: a fully held file is
    // always the single range [0, total).
    return held_.size() == 1 && held_.front() == ByteRange{0, total_};
}

bool PieceTable::add_written(ByteRange add) {
    // A range that starts at or past the total becomes empty here and is ignored.
    if (total_ != UNKNOWN) add.end = std::min(add.end, total_);
    if (!add.empty()) {
        std::vector<ByteRange> out;
        out.reserve(held_.size() + 1);
        bool placed = false;
        for (const auto& r : held_) {
            // Strict comparisons here and below make touching ranges merge. With [0,10) and
            // [20,30) held, adding [10,20) first grows to [0,20), then to [0,30), and one range is
            // left.
            if (r.end < add.first) {
                out.push_back(r);
            } else if (add.end < r.first) {
                if (!placed) out.push_back(add), placed = true;
                out.push_back(r);
            } else {
                add = {std::min(add.first, r.first), std::max(add.end, r.end)};
            }
        }
        // Still unplaced when no held range lies wholly after it: the table was empty, or the new
        // or merged range comes last.
        if (!placed) out.push_back(add);
        held_ = std::move(out);
    }
    return complete();
}

bool PieceTable::end_unknown_size(std::uint64_t end) {
    // A size that is already known stays as it is; only an unknown one is settled by the end of
    // the body.
    if (total_ == UNKNOWN) total_ = end;
    return complete();
}

void PieceTable::start_over(std::uint64_t total) {
    total_ = total;
    held_.clear();
    assigned_.clear();
}

void PieceTable::assign(int id, ByteRange part) {
    if (part.empty()) {
        assigned_.erase(id);
    } else {
        assigned_[id] = part;
    }
}

ByteRange PieceTable::assigned(int id) const {
    const auto it = assigned_.find(id);
    return it == assigned_.end() ? ByteRange{} : it->second;
}

void PieceTable::advance(int id, std::uint64_t n) {
    const auto it = assigned_.find(id);
    if (it == assigned_.end()) return;
    // Clamped so that a count larger than the part cannot move its start past its end. A used-up
    // part is erased, after which assigned() gives an empty range with end 0 and the sink takes no
    // more bytes for that connection.
    it->second.first = std::min(it->second.end, it->second.first + n);
    if (it->second.empty()) assigned_.erase(it);
}

void PieceTable::cut_short(int id, std::uint64_t end) {
    const auto it = assigned_.find(id);
    if (it == assigned_.end()) return;
    // Only ever shortens: an end beyond the present one changes nothing, and one at or before the
    // part's start releases the part.
    it->second.end = std::min(it->second.end, end);
    if (it->second.empty()) assigned_.erase(it);
}

ByteRange PieceTable::first_gap() const {
    // Bytes of a file of unknown size cannot be continued: the next answer starts it over.
    if (total_ == UNKNOWN) return assigned_.empty() ? ByteRange{0, UNKNOWN} : ByteRange{};
    // Held and assigned ranges are swept together in order of their start. With 100 bytes in
    // total, [0,20) and [50,60) held and [20,40) assigned, the sweep reaches 40, meets 50 and
    // returns [40,50).
    std::vector<ByteRange> covered = held_;
    for (const auto& [id, part] : assigned_) covered.push_back(part);
    std::sort(covered.begin(), covered.end(), [](auto a, auto b) { return a.first < b.first; });
    std::uint64_t at = 0;
    for (const auto& r : covered) {
        if (r.first > at) return {at, r.first};
        // The maximum matters when ranges overlap: after [0,50), a nested [10,20) must not pull
        // the position back to 20.
        at = std::max(at, r.end);
    }
    return at < total_ ? ByteRange{at, total_} : ByteRange{};
}

std::pair<int, ByteRange> PieceTable::largest_assigned() const {
    std::pair<int, ByteRange> best{-1, {}};
    for (const auto& [id, part] : assigned_) {
        // A part with an open end has no real size to compare, so it is passed over. Between equal
        // parts the lowest id wins, as the map is walked in order of id.
        if (part.end != UNKNOWN && part.size() > best.second.size()) best = {id, part};
    }
    return best;
}

// ---- the state of a partial download --------------------------------------------------------

std::filesystem::path partial_data_path(const std::filesystem::path& destination) {
    auto path = destination;
    // += appends to the file name itself, where /= would name an entry inside a directory.
    path += ".partial";
    return path;
}

std::filesystem::path partial_state_path(const std::filesystem::path& destination) {
    auto path = destination;
    path += ".partial.json";
    return path;
}

void discard_partial_state(const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::remove(partial_state_path(destination), ec);
}

void discard_partial(const std::filesystem::path& destination) {
    // The state goes first: if only one removal happens, data without a state is left, which
    // usable_partial discards, rather than a state describing bytes that are gone.
    discard_partial_state(destination);
    std::error_code ec;
    std::filesystem::remove(partial_data_path(destination), ec);
}

void write_partial_state(const std::filesystem::path& destination, const PartialState& state) {
    Json json = Json::object();
    json["identity"] = state.identity;
    json["validator"] = state.validator;
    json["total"] = state.total;
    Json list = Json::array();
    // Each range is stored as a pair with an exclusive end, so [0,1024] means bytes 0 to 1023;
    // usable_partial reads it the same way.
    for (const auto& r : state.ranges) list.push_back(Json::array({r.first, r.end}));
    json["ranges"] = std::move(list);
    AtomicFile file(partial_state_path(destination));
    file.write(json.dump());
    file.commit(false);
}

std::optional<PartialState> usable_partial(const std::filesystem::path& destination,
                                           std::string_view identity) {
    const auto read = read_whole_file(partial_state_path(destination));
    std::error_code ec;
    const bool data_is_file = std::filesystem::is_regular_file(partial_data_path(destination), ec);
    const auto size =
        data_is_file ? std::filesystem::file_size(partial_data_path(destination), ec) : 0;
    // file_size returns the largest possible value when it fails, which would let any range pass
    // the size check below, hence the test of ec.
    if (read.status == FileRead::Status::ok && data_is_file && !ec) {
        // A std::exception thrown in this block, the one for damaged ranges included, is not
        // passed on: it leads to the discard at the end, and the download begins anew.
        try {
            const Json json = parse_json_text(read.bytes);
            PartialState state;
            state.identity = json.at("identity").get<std::string>();
            state.validator = json.at("validator").get<std::string>();
            state.total = json.at("total").get<std::uint64_t>();
            // Pieces in order, apart, within what the data file holds and the file's size.
            std::uint64_t last_end = 0;
            for (const auto& r : json.at("ranges")) {
                const ByteRange range{r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>()};
                // Touching ranges are refused as well, since add_written would have merged them:
                // [0,10] followed by [10,20] counts as damage. The first range is exempt from the
                // order test because it may start at 0, equal to the initial last_end.
                if (range.empty() || range.end > size || range.end > state.total ||
                    (!state.ranges.empty() && range.first <= last_end)) {
                    throw NerioError("damaged ranges");
                }
                state.ranges.push_back(range);
                last_end = range.end;
            }
            // All three are needed: the bytes must be of the wanted identity, If-Range needs a
            // validator to send, and without ranges there is nothing to continue. Otherwise both
            // files are removed.
            if (state.identity == identity && !state.validator.empty() && !state.ranges.empty())
                return state;
        } catch (const std::exception&) {
        }
    }
    // Nothing to go on with: neither file may linger (a state without data, or data of another
    // file).
    if (read.status != FileRead::Status::absent || data_is_file) discard_partial(destination);
    return std::nullopt;
}

// ---- answers --------------------------------------------------------------------------------

std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (text.substr(0, 6) != "bytes ") return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    const auto first = parse_whole_number(text.substr(0, dash));
    const auto last = parse_whole_number(text.substr(dash + 1, slash - dash - 1));
    const auto total = parse_whole_number(text.substr(slash + 1));
    // The last position is inclusive, so it must stay below the total: 0-99/100 is accepted,
    // 0-100/100 is not.
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::string validator_of(const HttpResponseHead& head) {
    if (const auto etag = head.header("etag"); etag && !etag->empty()) {
        // A weak tag may not go in If-Range, and while there is a tag, neither may the date.
        return etag->rfind("W/", 0) == 0 ? std::string() : *etag;
    }
    const auto modified = head.header("last-modified");
    const auto date = head.header("date");
    if (!modified || !date) return {};
    // curl_getdate returns -1 for a date it cannot parse, which counts as no validator. A file
    // modified at 12:00:00 and sent in that same second is refused too; sent at 12:00:01, its date
    // is accepted.
    const time_t modified_at = curl_getdate(modified->c_str(), nullptr);
    const time_t sent_at = curl_getdate(date->c_str(), nullptr);
    // Within the second of its sending the file may have changed twice under the same date.
    if (modified_at < 0 || sent_at < 0 || sent_at - modified_at < 1) return {};
    return *modified;
}

void check_range_answer(const HttpResponseHead& head, ByteRange asked, std::uint64_t total,
                        const std::string& shown_url) {
    const std::string text = head.header("content-range").value_or("");
    const auto range = parse_content_range(text);
    // An open end (UNKNOWN) becomes the file's size, so asking from 500 of a 1000-byte file must
    // be answered with 500-999/1000. A missing header leaves the text empty, which fails to parse
    // and is reported as "(none)".
    const std::uint64_t end = std::min(asked.end, total);
    if (!range || range->first != asked.first || range->last + 1 != end || range->total != total) {
        throw NerioError("the server answered bytes " +
                         (text.empty() ? std::string("(none)") : one_line(text)) + " where bytes " +
                         std::to_string(asked.first) + "-" + std::to_string(end - 1) + "/" +
                         std::to_string(total) + " were asked for (" + shown_url + ")");
    }
    // An answer without a Content-Length passes on its Content-Range alone. When the length is
    // given it must match: 500 in the case of 500-999/1000.
    if (const auto length = head.header("content-length")) {
        const auto n = parse_whole_number(*length);
        if (!n || *n != end - asked.first) {
            throw NerioError("the answer's length " + one_line(*length) +
                             " is not that of its Content-Range " + one_line(text) + " (" +
                             shown_url + ")");
        }
    }
}

}  // namespace nerio
