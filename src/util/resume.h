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
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "util/download.h"

namespace nerio {

// What a partial download holds and how to go on with it.
struct PartialState {
    std::string identity;   // what the bytes are, e.g. "v4.1.0 github"
    std::string validator;  // sent back in If-Range
    std::uint64_t total = 0;
    std::uint64_t held = 0;  // bytes on disk (not stored: the data file's size)
};

std::filesystem::path partial_data_path(const std::filesystem::path& destination);
std::filesystem::path partial_state_path(const std::filesystem::path& destination);

// The state of a partial download for `identity` that can go on; nullopt (and both files gone)
// when there is none, it belongs to something else, or it is damaged.
std::optional<PartialState> usable_partial(const std::filesystem::path& destination, std::string_view identity);
void discard_partial(const std::filesystem::path& destination);

// One attempt at `url` for the file `identity` names. With `resume`, what an earlier attempt
// left for the same identity is continued. The observers see the whole file: the size callback
// the full size, the progress callback the bytes the file holds. Returns whether the attempt
// continued earlier bytes (a resumed file is worth a digest check of its own).
//
// `claim`, when given, is asked once a successful answer's head has arrived and before anything
// is written or observed: false (another attempt won the race for this file) ends the attempt
// with DownloadLost, leaving every file as it was.
bool download_resumable(const std::string& url, std::string_view identity, std::chrono::seconds timeout,
                        const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                        const std::filesystem::path& destination, std::stop_token stop, bool resume = true,
                        const std::function<bool()>& claim = {});

// An attempt that answered after another had won.
struct DownloadLost final : std::exception {
    const char* what() const noexcept override { return "another source answered first"; }
};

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
