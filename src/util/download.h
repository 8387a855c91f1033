#pragma once
// Downloads and digests. A failed download leaves its destination as it was: the body goes to a
// temporary file beside it, which takes the destination's place only when the body is complete.
// Throws NerioError (and rethrows what an observer throws).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

#include "const/constants.h"
#include "const/paths.h"
#include "util/remote.h"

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
                   const SizeCallback& size_callback = {}, const ProgressCallback& progress_callback = {},
                   const std::filesystem::path& file_path = TEMP_DOWNLOAD_FILE, std::stop_token stop = {});

// download_file for a file whose digest is known (a repair): the finished file replaces
// `file_path` only when its SHA-256 is `expected_digest` (a file pieced from several answers that
// does not match is fetched once more whole first); otherwise the download fails and `file_path`
// stays as it was. An empty `expected_digest`: download_file.
void download_verified_file(const std::string& url, const std::string& expected_digest,
                            std::chrono::seconds timeout = DOWNLOAD_TIMEOUT, const SizeCallback& size_callback = {},
                            const ProgressCallback& progress_callback = {},
                            const std::filesystem::path& file_path = TEMP_DOWNLOAD_FILE, std::stop_token stop = {});

// download_file on a thread of its own.
std::future<void> download_file_async(std::string url, std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                                      SizeCallback size_callback = {}, ProgressCallback progress_callback = {},
                                      std::filesystem::path file_path = TEMP_DOWNLOAD_FILE,
                                      std::stop_token stop = {});

// The update package to TEMP_DOWNLOAD_FILE: from the service's address when the record has one,
// otherwise from the code host through the accelerator prefixes, several at once when one is
// silent or slow (download_from_sources; each failure logged). What a cut download received is
// kept for the next attempt or run (util/resume.h); a package pieced from several answers that does not
// match its digest is fetched once more whole. The observers run on the calling thread (every
// connection is driven there) and see the whole file: the size callback its full size, the
// progress callback the bytes it holds.
void download_update(const VersionResponseData& version_data,
                     std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                     const SizeCallback& size_callback = {},
                     const ProgressCallback& progress_callback = {}, std::stop_token stop = {},
                     const ResumeCallback& resume_callback = {});

std::future<void> download_update_async(VersionResponseData version_data,
                                        std::chrono::seconds timeout = DOWNLOAD_TIMEOUT,
                                        SizeCallback size_callback = {},
                                        ProgressCallback progress_callback = {},
                                        std::stop_token stop = {},
                                        ResumeCallback resume_callback = {});

// The lowercase hexadecimal digest of a file, read block by block; "" when the file does not
// exist. Fails for a folder or an unreadable file. `hash_algo` is an OpenSSL digest name.
std::string hash_calculate(const std::filesystem::path& file_path, std::string_view hash_algo = "sha256");

struct HttpRequest;
struct HttpResponseHead;

namespace detail {
// A request for a file of the release: the download headers, in their order, and the stop.
HttpRequest file_request(const std::string& url, std::stop_token stop);
// Makes the destination's folders, logs the start and gives the request of one file download
// (the download headers, the stall bound, the size bound, the stop).
HttpRequest start_file_download(const std::string& url, const std::filesystem::path& destination,
                                std::chrono::seconds timeout, std::stop_token stop);
// The total a response announces, 0 without a length; throws for a length that is no number.
std::uint64_t content_length(const HttpResponseHead& head, const std::string& shown_url);
// Adds `arrived` bytes to `count`, telling the observer after each chunk of at most 8192 bytes.
void report_chunks(std::size_t arrived, std::uint64_t& count, const ProgressCallback& progress_callback);
// hash_calculate with the choice of digesting on a thread of its own while the next block is read
// (worth it when the other cores are idle, not when every core is already digesting).
std::string hash_file(const std::filesystem::path& file_path, std::string_view hash_algo, bool read_ahead);
}  // namespace detail

// The package's expected digest: the record's `sha256`, or, when that is empty, the "sha256" of
// api.json (fetched within 20 seconds); "" when neither names one. Fails when api.json cannot be had.
std::string expected_package_digest(const VersionResponseData& version_data);
// The "sha256" of api.json (fetched within 20 seconds); "" when it names none. Fails when api.json
// cannot be had or is not an object.
std::string api_json_digest();

// True when TEMP_DOWNLOAD_FILE exists and its SHA-256 equals the record's `sha256`, or, when that is
// empty, the "sha256" of api.json (fetched within 20 seconds). Exact comparison. A missing package
// gives false. Fails when api.json cannot be had or the package cannot be read. A package that
// passes takes with it what an abandoned download left beside it.
// After a download_update of this process the SHA-256 is the one taken of the bytes as they were
// written (no second pass over the package), while the file still has the size and modification
// time it had when the download ended; a package from elsewhere, or changed since, is read. What
// is vouched for is the bytes the download wrote: another program writing into the download's
// data file while it runs is not seen, as none writing between the check and the extraction is.
bool hash_check(const VersionResponseData& version_data);

// The release address on the code host for a version name.
std::string github_release_url(std::string_view version_name);

// The mirror address of an installation file named as in the manifest.
std::string resource_file_url(std::string_view filename);

}  // namespace nerio
