#pragma once
// Downloads that survive cuts: which bytes of a file are held, and how a partial download is kept.
//
// What an attempt received stays beside the destination, in "<destination>.partial", with what is
// needed to go on in "<destination>.partial.json": what the bytes are (the version and route,
// never an address: it may carry a CDK), the address's validator, the total size and the ranges
// of the data file that hold written bytes. The next attempt — the next prefix, or the next run —
// asks for what is missing with Range and If-Range. The destination itself only ever appears
// complete. Throws NerioError.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio {

// Bytes [first, end) of a file.
struct ByteRange {
    std::uint64_t first = 0, end = 0;
    bool empty() const { return first >= end; }
    std::uint64_t size() const { return empty() ? 0 : end - first; }
    bool operator==(const ByteRange&) const = default;
};

// The one record of a file being fetched: the ranges written to the data file (held) and the
// ranges connections are bringing (assigned, one per connection). Everything that asks what is
// held, what is still to come or whether the file is complete asks this table. Not locked: its
// owner serialises the calls.
class PieceTable {
  public:
    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};

    // A file of `total` bytes (UNKNOWN: the size is not known yet) holding `held`.
    explicit PieceTable(std::uint64_t total = UNKNOWN, std::vector<ByteRange> held = {});

    std::uint64_t total() const { return total_; }
    const std::vector<ByteRange>& held() const { return held_; }
    std::uint64_t held_bytes() const;
    bool complete() const;

    // Bytes now written to the data file. True when they complete the file.
    bool add_written(ByteRange written);
    // The body of a file of unknown size ended after `end` bytes: that is its size. True when
    // every byte of it is held.
    bool end_unknown_size(std::uint64_t end);
    // The data file starts over for a file of `total` bytes: nothing is held or assigned.
    void start_over(std::uint64_t total);

    // What connection `id` brings: [next, end). Assigning an empty range releases it.
    void assign(int id, ByteRange part);
    void release(int id) { assigned_.erase(id); }
    ByteRange assigned(int id) const;
    // `n` bytes of connection `id`'s part arrived: its part now starts `n` further on.
    void advance(int id, std::uint64_t n);
    // Ends connection `id`'s part at `end` (another takes the rest).
    void cut_short(int id, std::uint64_t end);

    // The first bytes neither held nor assigned; empty when there are none.
    ByteRange first_gap() const;
    // The connection with the largest part still to come (-1 when none), and that part.
    std::pair<int, ByteRange> largest_assigned() const;

  private:
    std::uint64_t total_;
    std::vector<ByteRange> held_;  // sorted, apart from each other
    std::map<int, ByteRange> assigned_;
};

// What a partial download holds and how to go on with it. The state always lists the held
// ranges and never names a byte that was not written: a range enters it only after its bytes
// are in the data file. It is rewritten (or removed, when the answer's bytes cannot be named)
// before the first byte of every answer is written, so its validator and size are always those
// of the bytes being written; an answer that starts the file over removes it before emptying
// the data file.
struct PartialState {
    std::string identity;   // what the bytes are, e.g. "v4.1.0 github"
    std::string validator;  // sent back in If-Range
    std::uint64_t total = 0;
    std::vector<ByteRange> ranges;  // held, sorted, apart from each other, not empty
};

std::filesystem::path partial_data_path(const std::filesystem::path& destination);
std::filesystem::path partial_state_path(const std::filesystem::path& destination);

// The state of a partial download for `identity` that can go on (one that holds every byte
// included: it only needs finishing); nullopt (and both files gone) when there is none, it
// belongs to something else, or it is damaged.
std::optional<PartialState> usable_partial(const std::filesystem::path& destination,
                                           std::string_view identity);
void discard_partial(const std::filesystem::path& destination);
void discard_partial_state(const std::filesystem::path& destination);
// Writes the state of a partial download. Not flushed to the disk: a power cut may cost the
// held bytes, never more (the digest judges the package).
void write_partial_state(const std::filesystem::path& destination, const PartialState& state);

struct HttpResponseHead;

// "bytes <first>-<last>/<total>" of a 206 answer.
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);
// The validator an If-Range may carry without splicing two versions of a file: a strong ETag;
// without any ETag, a Last-Modified date the answer's own Date shows to be at least a second
// old (strong in the sense of RFC 9110 §8.8.2.2); otherwise "" (no resume from that address).
std::string validator_of(const HttpResponseHead& head);
// The one check of a 206 answer to a request for `asked` of a file of `total` bytes: its
// Content-Range names exactly the bytes asked (an open end: up to the end of the file) of a file
// of the same size, and its length, when it has one, is that range's. Throws NerioError with
// what was wrong.
void check_range_answer(const HttpResponseHead& head, ByteRange asked, std::uint64_t total,
                        const std::string& shown_url);

}  // namespace nerio
