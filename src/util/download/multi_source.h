#pragma once
// One file from one or more addresses, resumable, through the one download engine (a
// SourcedDownload, sourced_download.h, on a TransferLoop of its own, transfer_loop.h): one sink,
// one set of checks. The package through the accelerator prefixes or the service's own address,
// the whole download after a digest mismatch, and a repair come here; the difference's many
// files run the same SourcedDownload, many on one loop (batch_download.h). What follows are the
// engine's rules for sharing a file among its addresses.
//
// The download starts on the first address. While no address has answered, the next one joins
// every PREFIX_ANSWER_WAIT (MAX_PREFIXES_AT_ONCE at most); the first to answer serves the file
// and the silent ones are dropped without a word (they are asked again only when everything
// else has failed). Once the file is coming, the next addresses join while the rate stays under
// JOIN_BELOW_RATE, and the bytes still to come are split among the connections that deliver, as
// aria2 does: a joining connection takes the second half of the largest part still to come, and
// one that has finished its part takes from the connection that would finish last by its rate so
// far: when the taker is at least 1.5 times as fast, the end of the rest that makes both finish
// together (the whole rest, the slower one dropped, when its share would be under 64 KiB), else
// half of it while both halves are worth a request; the whole rest of a connection that has
// stopped delivering. An address that fails is logged (one error record with its text) and its
// part goes to the others; one that stalled (under 1 KiB/s for the whole bound) is not asked for
// the rest in that call; one that will not serve a range is used only alone, from the start.
// Where the expected digest is known it judges every complete body: a body that does not match
// is its address's failure and the next address goes on from the start in the same call. Which
// bytes are held is the PieceTable's to say (util/download/resume.h); what arrived stays beside the
// destination for the next attempt or run; the destination appears only complete. One progress
// count for the whole file.
//
// Every connection of a call is a transfer on one libcurl multi handle, driven by the calling
// thread (curl_multi_poll; a stop request wakes it with curl_multi_wakeup): the observers and
// the checks all run there, so nothing is locked, and the multi handle's pool keeps the
// connections for the next request to the same host (a part after a part, the rest after a cut).

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "const/constants.h"
#include "util/download/download.h"

namespace nerio {

struct SourceOptions {
    // Go on with what an earlier call left for the same identity (otherwise it is removed first).
    bool resume = true;
    // Attempts at one address in a call: an attempt cut after it brought bytes is followed by a
    // request for the rest, while attempts remain. The prefixes get one each: the next prefix
    // takes over.
    int attempts_per_address = 1;
    // One error record per failing address (the prefixes); otherwise the failure of the last
    // address is the download's failure, unchanged.
    bool log_failures = true;
    // Keep what a failed call received for the next one (the package); otherwise it goes.
    bool keep_partial = true;
    // The digest the finished file must have; "" from the function: unknown, no verdict. A
    // pieced file that does not match is fetched once more whole from the address that brought
    // most of it; a whole one that does not match is its address's failure, and the next goes on.
    std::function<std::string()> expected_digest;
    // When every address brought a file that does not match: fail (a repair) instead of handing
    // the last one on to the caller's own check (the package).
    bool refuse_mismatch = false;
    // Logged at info level before the whole download that follows a pieced file's mismatch.
    std::string refetch_record;
    // Take the SHA-256 of the bytes as they are written in order (on a thread of its own), so that
    // the file's digest costs no second pass; off where nobody asks for the digest.
    bool digest_while_writing = true;
    // Told when an address fails for good in this call (after its resumptions), with its failure:
    // the last failure of each address, whatever `log_failures` says.
    std::function<void(const std::string& address, const std::exception& failure)>
        on_address_failed;
    // A body beyond this fails the attempt (an endless stream cannot fill the disk).
    std::uint64_t max_body_bytes = MAX_DOWNLOAD_BYTES;
    // Told the bytes already held when an answer continues them (after the size, before any byte).
    ResumeCallback on_resume;
    // The size the file must have, when known: an answer announcing another fails, a longer body
    // is cut off, and an earlier call's bytes of a file of another size are not used.
    std::optional<std::uint64_t> expected_size;
    // A request whose answer has not begun this long after it was sent is its address's failure
    // (zero: no such bound; silent addresses are then judged by the race and the stall bound).
    std::chrono::milliseconds answer_wait{0};
    // Over HTTPS, wait for a connection that may carry several streams (HTTP/2) rather than open
    // another (many files from one host); plain HTTP never waits: it would queue behind an answer.
    bool share_connections = false;
    // One info record per request ("开始下载文件"); off for many files, which would bury the log.
    bool log_requests = true;
    // The state names an answer's file before its first byte is written, so that a kill at any
    // moment keeps what came (a large file). Off: the first save comes after a second or a MiB, as
    // for every later one (many small files, where a state per file would cost more than the file).
    bool state_at_first_byte = true;
};

struct SourcedFile {
    std::string main_url;  // the address that brought the most bytes in this call
    bool pieced = false;   // made of more than one answer (or of bytes from an earlier call)
    std::string digest;    // its SHA-256 when it was taken (while writing in order, or to judge
                           // a pieced file); "" otherwise
};

// Returns nullopt when every address failed (each failure logged) with `log_failures`;
// without it, throws the last address's failure. Throws NerioError when stopped, and rethrows a
// failure of the disk or of an observer, which ends the whole download.
std::optional<SourcedFile> download_from_sources(
    const std::vector<std::string>& addresses, std::string_view identity,
    std::chrono::seconds timeout, const SizeCallback& size_callback,
    const ProgressCallback& progress_callback, const std::filesystem::path& destination,
    std::stop_token stop, const SourceOptions& options = {});

}  // namespace nerio
