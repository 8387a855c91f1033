#pragma once
// File downloads: the public calls of the one engine (multi_source.h) for a single address. A
// failed download leaves its destination as it was: the body goes to a temporary file beside it,
// which takes the destination's place only when the body is complete. Throws NerioError (and
// rethrows what an observer throws).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

#include "const/constants.h"
#include "const/paths.h"

namespace nerio {

// The total size from "content-length" (0 when absent), once per attempt that gets a successful
// status, before any byte is written.
using SizeCallback = std::function<void(std::uint64_t total)>;
// The bytes written so far in this attempt, after each chunk of at most 8192 bytes.
using ProgressCallback = std::function<void(std::uint64_t written)>;
// An attempt that goes on from bytes already held (an earlier attempt's or run's): their count,
// after the size and before any new byte.
using ResumeCallback = std::function<void(std::uint64_t held)>;

// One file to `file_path` (its folders made first). `timeout` bounds connecting and stalls: the
// attempt fails once less than 1 KiB/s has arrived for `timeout` seconds in a row. A body over
// 8 GiB fails. The observers run on the downloading thread.
void download_file(const std::string& url, std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                   const SizeCallback& size_callback = {},
                   const ProgressCallback& progress_callback = {},
                   const std::filesystem::path& file_path = TEMP_DOWNLOAD_FILE,
                   std::stop_token stop = {});

// download_file for a file whose digest is known (a repair): the finished file replaces
// `file_path` only when its SHA-256 is `expected_digest` (a file pieced from several answers that
// does not match is fetched once more whole first); otherwise the download fails and `file_path`
// stays as it was. An empty `expected_digest`: download_file.
void download_verified_file(const std::string& url, const std::string& expected_digest,
                            std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                            const SizeCallback& size_callback = {},
                            const ProgressCallback& progress_callback = {},
                            const std::filesystem::path& file_path = TEMP_DOWNLOAD_FILE,
                            std::stop_token stop = {});

// download_file on a thread of its own.
std::future<void> download_file_async(std::string url,
                                      std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                                      SizeCallback size_callback = {},
                                      ProgressCallback progress_callback = {},
                                      std::filesystem::path file_path = TEMP_DOWNLOAD_FILE,
                                      std::stop_token stop = {});

struct HttpRequest;
struct HttpResponseHead;

// A request for a file of the release: the download headers, in their order, and the stop.
HttpRequest file_request(const std::string& url, std::stop_token stop);

namespace detail {
// Makes the destination's folders, logs the start and gives the request of one file download
// (the download headers, the stall bound, the size bound, the stop).
HttpRequest start_file_download(const std::string& url, const std::filesystem::path& destination,
                                std::chrono::seconds timeout, std::stop_token stop,
                                bool log_start = true);
// The total a response announces, 0 without a length; throws for a length that is no number.
std::uint64_t content_length(const HttpResponseHead& head, const std::string& shown_url);
// Adds `arrived` bytes to `count`, telling the observer after each chunk of at most 8192 bytes.
void report_chunks(std::size_t arrived, std::uint64_t& count,
                   const ProgressCallback& progress_callback);
}  // namespace detail

}  // namespace nerio
