#pragma once
// Many files at once through the one download engine (the files of an update by difference):
// each file a SourcedDownload (sourced_download.h) from its one address, all on one TransferLoop
// on the calling thread: up to `at_once` files at a time, connections kept and reused per host
// (HTTP/2 streams share one where the server offers it). Each file is digested while it is
// written and lands at its destination (by one rename) only when its SHA-256 — and its size,
// when one is expected — match; a failed file leaves its destination as it was. A transfer cut
// after it brought bytes asks for the rest (Range, If-Range with a strong validator) while
// `attempts` remain; what a cut or stopped one received stays for the next call (`resume`),
// wrong bytes never do.
// Throws NerioError when the transfers cannot be set up, and rethrows what the observer throws;
// each file's own failure is in its result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "const/constants.h"
#include "util/download/download.h"

namespace nerio {

struct BatchFile {
    std::string url;
    std::filesystem::path destination;  // its folders are made
    std::string sha256;                 // lowercase hexadecimal
    std::optional<std::uint64_t> size;  // when known: the file must have exactly this size
};

struct BatchResult {
    bool ok = false;
    std::string
        failure;  // why it failed; "" with !ok: not fetched (stopped, or another failed first)
};

struct BatchOptions {
    std::size_t at_once = DIFFERENCE_DOWNLOADS_AT_ONCE;
    // Bounds connecting, and fails a transfer once less than MIN_DOWNLOAD_SPEED arrives for this
    // long in a row.
    std::chrono::seconds timeout = DOWNLOAD_TIMEOUT;
    // A request whose answer has not begun within this fails: a mirror that accepts and says
    // nothing costs this, not the stall bound.
    std::chrono::milliseconds answer_wait = GET_TIMEOUT;
    // Requests per file: after a cut, the rest is asked for while requests remain.
    int attempts = 1 + RESUMES_IN_A_RUN;
    // The first file that fails ends the others (they report "not fetched").
    bool stop_after_failure = true;
    // What a cut or stopped transfer received stays beside its destination, named by a state
    // file (util/download/resume.h, identity "file <sha256>"), and the next call goes on from it.
    bool resume = true;
    // The batch as a whole must bring at least `least_rate` bytes a second over any span of
    // `rate_span` (zero: no such bound): a source that falls silent or trickles, however many
    // times its transfers are resumed, ends every transfer (BatchOutcome::too_slow).
    std::uint64_t least_rate = 0;
    std::chrono::seconds rate_span{0};
};

struct BatchOutcome {
    std::vector<BatchResult> files;  // in the order asked
    // The bytes that came over the last `rate_span` when that was under the bound and ended the
    // batch; nullopt otherwise.
    std::optional<std::uint64_t> too_slow;
};

// Fetches `files` (see above). `progress` hears the bytes of all files written so far, one count
// (a file that starts over takes its bytes back), on the calling thread. A stop request ends
// every transfer at once.
BatchOutcome download_files(const std::vector<BatchFile>& files, const ProgressCallback& progress,
                            std::stop_token stop, const BatchOptions& options = {});

}  // namespace nerio
