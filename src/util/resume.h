#pragma once
// Package downloads that survive cuts. What an attempt received stays beside the destination,
// in "<destination>.partial", with what is needed to go on in "<destination>.partial.json": what
// the bytes are (the version and route, never an address: it may carry a CDK), the address's
// validator (a strong ETag, else Last-Modified) and the total size. The next attempt — the next
// prefix, or the next run — asks for the rest with Range and If-Range; a whole answer (200), a
// changed validator or another total starts again from zero. The destination itself only ever
// appears complete. Throws NerioError as download_file does; what arrived before a failure stays.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/download.h"

namespace nerio {

// Bytes [first, end) of a file.
struct ByteRange {
    std::uint64_t first = 0, end = 0;
    bool operator==(const ByteRange&) const = default;
};

// What a partial download holds and how to go on with it. A file written by one connection
// from its start holds its first `held` bytes (the data file's size; the state names no ranges).
// One written by several connections at once may hold pieces anywhere: the state lists them
// ("ranges"), rewritten as they grow, never naming a byte before it was written.
struct PartialState {
    std::string identity;   // what the bytes are, e.g. "v4.1.0 github"
    std::string validator;  // sent back in If-Range
    std::uint64_t total = 0;
    std::vector<ByteRange> ranges;  // held, sorted, apart from each other, not empty
    std::uint64_t held = 0;         // the bytes held from the file's start on
    bool listed = false;            // the state lists its ranges (written by several connections)
};

std::filesystem::path partial_data_path(const std::filesystem::path& destination);
std::filesystem::path partial_state_path(const std::filesystem::path& destination);

// The state of a partial download for `identity` that can go on; nullopt (and both files gone)
// when there is none, it belongs to something else, or it is damaged.
std::optional<PartialState> usable_partial(const std::filesystem::path& destination, std::string_view identity);
void discard_partial(const std::filesystem::path& destination);
// Writes the state of a partial download (without "ranges" when `ranges` is empty). Not flushed
// to the disk: a power cut may cost the held bytes, never more (the digest judges the package).
void write_partial_state(const std::filesystem::path& destination, std::string_view identity,
                         std::string_view validator, std::uint64_t total, const std::vector<ByteRange>& ranges);

// One attempt at `url` for the file `identity` names. With `resume`, what an earlier attempt
// left for the same identity is continued. The observers see the whole file: the size callback
// the full size, the progress callback the bytes the file holds. Returns whether the attempt
// continued earlier bytes (a resumed file is worth a digest check of its own).
// Only the bytes held from the file's start on are continued.
bool download_resumable(const std::string& url, std::string_view identity, std::chrono::seconds timeout,
                        const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                        const std::filesystem::path& destination, std::stop_token stop, bool resume = true);

struct HttpResponseHead;

namespace detail {
// "bytes <first>-<last>/<total>" of a 206 answer.
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);
// The validator an If-Range may carry: a strong ETag, else Last-Modified (a weak ETag may not);
// "" when the answer has neither.
std::string validator_of(const HttpResponseHead& head);
}  // namespace detail

}  // namespace nerio
