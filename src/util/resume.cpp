/*
 * Downloads a file so that a broken transfer can go on later from where it stopped. Bytes gather
 * in a .partial file beside the destination, and a .partial.json file records their identity,
 * validator and total size. download_resumable() asks usable_partial() what is held, requests the
 * rest, and lets PartialSink append a 206 answer or begin the file anew for another one. After a
 * failed transfer keep() saves what arrived; after a good one finish() checks the size and renames
 * the data into place.
 */
#include "util/resume.h"

#include <fstream>

#include "const/constants.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/url.h"

namespace nerio {

// Accepts only the form with three numbers: bytes 100-199/200 gives 100, 199 and 200. A * for the
// range or the total gives nullopt, because on_head() needs all three. Both ends are inclusive, so
// last must stay below total.
std::optional<detail::ContentRange> detail::parse_content_range(std::string_view text) {
    if (text.substr(0, 6) != "bytes ") return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = parse_whole_number(text.substr(0, dash));
    const auto last = parse_whole_number(text.substr(dash + 1, slash - dash - 1));
    const auto total = parse_whole_number(text.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return detail::ContentRange{*first, *last, *total};
}

// The result goes back to the server in If-Range, for which HTTP requires a strong entity tag, so
// a weak one (W/ prefix) is passed over for the modification date. An empty result means that no
// state is written.
std::string detail::validator_of(const HttpResponseHead& head) {
    if (const auto etag = head.header("etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) return *etag;
    if (const auto modified = head.header("last-modified"); modified && !modified->empty()) return *modified;
    return {};
}

namespace {

// The server will not go on where we asked: the attempt starts again from zero.
struct StartOver {};

// Streams a body into the partial file: appended to what is held after a 206, from zero after
// anything else. What arrived stays in the file when the transfer fails.
class PartialSink final : public HttpSink {
public:
    // Keeps references to the destination and both callbacks, which must outlive the sink.
    PartialSink(const std::filesystem::path& destination, std::string identity, std::optional<PartialState> held,
                const SizeCallback& size_callback, const ProgressCallback& progress_callback, std::string shown_url)
        : destination_(destination),
          identity_(std::move(identity)),
          held_(std::move(held)),
          size_callback_(size_callback),
          progress_callback_(progress_callback),
          shown_url_(std::move(shown_url)) {}

    // The checks on a 206 come before the data file is opened and before size_callback_ runs, so
    // StartOver leaves the held bytes unchanged and reports nothing.
    void on_head(const HttpResponseHead& head) override {
        const auto data = partial_data_path(destination_);
        if (head.status == 206) {
            const auto range = detail::parse_content_range(head.header("content-range").value_or(""));
            // Only the rest of the same file, from exactly where it stopped, can be appended.
            if (!held_ || !range || range->first != held_->held || range->total != held_->total ||
                range->last + 1 != range->total) {
                throw StartOver{};
            }
            total_ = held_->total;
            // Counting starts at the bytes already held, so the size check in finish() covers the
            // whole file: 40 held and 60 received make 100.
            written_ = held_->held;
            resumed_ = true;
            // Opening for reading as well keeps the existing content, which std::ios::out alone
            // would truncate. The seek puts the first new byte right after the held ones.
            out_.open(data, std::ios::binary | std::ios::in | std::ios::out);
            if (out_) out_.seekp(static_cast<std::streamoff>(written_));
        } else {
            // Read before the discard, so that the held bytes survive if this throws.
            const std::uint64_t total = detail::content_length(head, shown_url_);
            // A whole answer: whatever was held is of no use any more.
            discard_partial(destination_);
            total_ = total;
            const std::string validator = detail::validator_of(head);
            // Without a total or a validator there is no state, and usable_partial() will drop the
            // data next time. A process killed before the data file exists leaves only a state,
            // which is dropped too.
            if (total > 0 && !validator.empty()) write_partial_state(destination_, identity_, validator, total, {});
            out_.open(data, std::ios::binary | std::ios::out | std::ios::trunc);
        }
        if (!out_) throw NerioError("cannot write " + path_to_utf8(data));
        if (size_callback_) size_callback_(total_);
        pending_.reserve(kWriteBlock);
    }

    void on_body(std::string_view bytes) override {
        // Flushes before adding, so a piece larger than the block is still taken whole and
        // pending_ may exceed the block until the next flush.
        if (pending_.size() + bytes.size() > kWriteBlock) flush();
        pending_.append(bytes);
        detail::report_chunks(bytes.size(), written_, progress_callback_);
    }

    // Whatever arrived goes to the disk, also after a failure.
    void keep() noexcept {
        // Runs while another exception is being handled, so nothing may escape: the first error is
        // the one to report.
        try {
            flush();
            out_.close();
        } catch (...) {
        }
    }

    void finish() {
        flush();
        out_.close();
        // close() writes out the stream's own buffer and can fail, so the check comes after it and
        // before the rename.
        if (out_.fail()) throw NerioError("cannot write " + path_to_utf8(partial_data_path(destination_)));
        if (total_ > 0 && written_ != total_) {
            throw NerioError("the body ended after " + std::to_string(written_) + " of " + std::to_string(total_) +
                             " bytes (" + shown_url_ + ")");
        }
        std::error_code ec;
        std::filesystem::rename(partial_data_path(destination_), destination_, ec);
        if (ec) throw NerioError("cannot replace " + path_to_utf8(destination_) + ": " + ec.message());
        // The state goes last: if the process dies after the rename, usable_partial() finds a
        // state without data and drops it.
        std::filesystem::remove(partial_state_path(destination_), ec);
    }

    bool resumed() const { return resumed_; }

private:
    // Gathered into writes of this size: large enough to keep the system calls few, small enough
    // that a killed process loses little of what it had received.
    static constexpr std::size_t kWriteBlock = 64 << 10;

    void flush() {
        if (pending_.empty() || !out_.is_open()) return;
        out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        // Cleared before the check, so that keep() does not write the same block again after a
        // failed write.
        pending_.clear();
        if (!out_) throw NerioError("cannot write " + path_to_utf8(partial_data_path(destination_)));
    }

    const std::filesystem::path& destination_;
    std::string identity_;
    std::optional<PartialState> held_;
    const SizeCallback& size_callback_;
    const ProgressCallback& progress_callback_;
    std::string shown_url_;
    std::ofstream out_;
    std::string pending_;
    std::uint64_t total_ = 0;
    std::uint64_t written_ = 0;
    bool resumed_ = false;
};

}  // namespace

// Appends to the full name: a.zip gives a.zip.partial in the same directory, so the final rename
// stays within it.
std::filesystem::path partial_data_path(const std::filesystem::path& destination) {
    auto path = destination;
    path += ".partial";
    return path;
}

std::filesystem::path partial_state_path(const std::filesystem::path& destination) {
    auto path = destination;
    path += ".partial.json";
    return path;
}

// Errors are ignored. The state goes first, so an interruption leaves data without a state, which
// usable_partial() does not use.
void discard_partial(const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::remove(partial_state_path(destination), ec);
    std::filesystem::remove(partial_data_path(destination), ec);
}

// An empty list is left out, and the reader then takes the whole data file as one piece from 0.
// The end of a piece is exclusive: [0, 40] means bytes 0 to 39.
void write_partial_state(const std::filesystem::path& destination, std::string_view identity,
                         std::string_view validator, std::uint64_t total, const std::vector<ByteRange>& ranges) {
    Json state = Json::object();
    state["identity"] = identity;
    state["validator"] = validator;
    state["total"] = total;
    if (!ranges.empty()) {
        Json list = Json::array();
        for (const auto& r : ranges) list.push_back(Json::array({r.first, r.end}));
        state["ranges"] = std::move(list);
    }
    AtomicFile file(partial_state_path(destination));
    file.write(state.dump());
    file.commit(false);
}

// Returns a state only when it fits the data file and identity, and some but not all bytes are
// there. Otherwise it removes both files, so this is more than a query.
std::optional<PartialState> usable_partial(const std::filesystem::path& destination, std::string_view identity) {
    const auto read = read_whole_file(partial_state_path(destination));
    std::error_code ec;
    const bool data_is_file = std::filesystem::is_regular_file(partial_data_path(destination), ec);
    const auto held = data_is_file ? std::filesystem::file_size(partial_data_path(destination), ec) : 0;
    if (read.status == FileRead::Status::ok && data_is_file && !ec) {
        try {
            const Json state = parse_json_text(read.bytes);
            PartialState partial;
            partial.identity = state.at("identity").get<std::string>();
            partial.validator = state.at("validator").get<std::string>();
            partial.total = state.at("total").get<std::uint64_t>();
            if (const auto list = state.find("ranges"); list != state.end()) {
                partial.listed = true;
                // Pieces in order, apart, within what the data file holds.
                std::uint64_t last_end = 0;
                for (const auto& r : *list) {
                    const ByteRange range{r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>()};
                    // Pieces that touch, such as [0, 40] and [40, 60], count as damage too; they
                    // have to be listed as one.
                    if (range.first >= range.end || range.end > held || range.end > partial.total ||
                        (!partial.ranges.empty() && range.first <= last_end)) {
                        throw NerioError("damaged ranges");
                    }
                    partial.ranges.push_back(range);
                    last_end = range.end;
                }
            } else if (held > 0) {
                partial.ranges.push_back({0, held});
            }
            std::uint64_t sum = 0;
            for (const auto& r : partial.ranges) sum += r.end - r.first;
            // Only a piece that starts at 0 counts as held, because the download appends. With [0,
            // 40] and [60, 100] of 200 bytes, sum is 80 and held is 40; with [60, 100] alone, held
            // is 0.
            partial.held = !partial.ranges.empty() && partial.ranges.front().first == 0 ? partial.ranges.front().end : 0;
            if (partial.identity == identity && !partial.validator.empty() && sum > 0 && sum < partial.total) {
                return partial;
            }
        } catch (const std::exception&) {
        }
    }
    // Nothing to go on with: neither file may linger (a state without data, or data of another file).
    if (read.status != FileRead::Status::absent || data_is_file) discard_partial(destination);
    return std::nullopt;
}

// Returns true when the file was completed from held bytes and false when it came whole.
bool download_resumable(const std::string& url, std::string_view identity, std::chrono::seconds timeout,
                        const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                        const std::filesystem::path& destination, std::stop_token stop, bool resume) {
    const std::string shown_url = redact_url(url);
    const HttpRequest plain = detail::start_file_download(url, destination, timeout, stop);
    std::optional<PartialState> held;
    if (resume) {
        held = usable_partial(destination, identity);
        // Pieces further on are written over: this attempt appends from the first gap.
        if (held && held->held == 0) held.reset();
    } else {
        discard_partial(destination);
    }
    // At most twice: a server that answers a range with another part of the file gets a second
    // request for the whole of it.
    for (int round = 0;; ++round) {
        HttpRequest request = plain;
        if (held) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(held->held) + "-");
            // If-Range makes the server send the whole file when the validator no longer matches,
            // so that bytes of two versions are not joined.
            request.headers.emplace_back("If-Range", held->validator);
        }
        PartialSink sink(destination, std::string(identity), held, size_callback, progress_callback, shown_url);
        try {
            http_get(request, sink);
        } catch (const StartOver&) {
            sink.keep();
            discard_partial(destination);
            // The second round sends no Range, so asking once more would not help.
            if (round > 0) throw NerioError("the server answered a range that was not asked for (" + shown_url + ")");
            held.reset();
            continue;
        } catch (const NerioError& ex) {
            sink.keep();
            // 416: the server has less than we hold (it changed without a new validator).
            if (held && round == 0 && std::string_view(ex.what()).rfind("HTTP 416", 0) == 0) {
                discard_partial(destination);
                held.reset();
                continue;
            }
            // Other errors go to the caller at once, with the received bytes kept for a later
            // call.
            throw;
        } catch (...) {
            sink.keep();
            throw;
        }
        // Stands outside the try, so a short body or a failed rename is reported without a second
        // request.
        sink.finish();
        return sink.resumed();
    }
}

}  // namespace nerio
