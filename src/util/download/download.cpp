/*
 * Single-address downloads all take one path: the async call runs the plain one on another thread,
 * the plain one passes an empty digest to the verified one, and that one sets the engine's options
 * and calls download_from_sources. The helpers prepare the folder and request of a transfer, read
 * its announced length and cut its progress into steps. No state is kept between calls.
 */
#include "util/download/download.h"

#include <algorithm>

#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/base/log.h"
#include "util/base/url.h"
#include "util/download/multi_source.h"
#include "util/download/resume.h"
#include "util/platform/fs.h"
#include "util/remote/http.h"

namespace nerio {
// A missing header and an announced length of zero both give 0, so a caller cannot tell them
// apart.
std::uint64_t detail::content_length(const HttpResponseHead& head, const std::string& shown_url) {
    const auto length = head.header("content-length");
    if (!length) return 0;
    const auto parsed = parse_whole_number(*length);
    if (!parsed) {
        throw NerioError("invalid content-length \"" + one_line(*length) + "\" (" + shown_url + ")",
                         Failure{Failure::Kind::bad_reply});
    }
    return *parsed;
}

void detail::report_chunks(std::size_t arrived, std::uint64_t& count,
                           const ProgressCallback& progress_callback) {
    // With `count` at 0 and 20000 bytes arrived, the observer hears 8192, 16384 and 20000; with
    // nothing arrived it is not called. `count` already includes the chunk if the observer throws.
    while (arrived > 0) {
        const auto n = std::min(arrived, DOWNLOAD_CHUNK_SIZE);
        count += n;
        arrived -= n;
        if (progress_callback) progress_callback(count);
    }
}

HttpRequest detail::start_file_download(const std::string& url,
                                        const std::filesystem::path& destination,
                                        std::chrono::seconds timeout, std::stop_token stop,
                                        bool log_start) {
    std::error_code ec;
    const auto folder = destination.parent_path();
    // A bare file name has no parent folder, so there is nothing to make. An error from
    // is_directory only leads to create_directories, which sets `ec` anew.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message(),
                             file_system_failure(ec));
    }
    if (log_start) logger().info("开始下载文件: {}", redact_url(url));
    HttpRequest request = file_request(url, std::move(stop));
    request.stall_timeout = timeout;
    request.max_body_bytes = MAX_DOWNLOAD_BYTES;
    return request;
}

HttpRequest file_request(const std::string& url, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    for (const auto& [name, value] : HEADERS) request.headers.emplace_back(name, value);
    request.stop = std::move(stop);
    return request;
}

void download_file(const std::string& url, std::chrono::seconds timeout,
                   const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                   const std::filesystem::path& file_path, std::stop_token stop) {
    download_verified_file(url, {}, timeout, size_callback, progress_callback, file_path,
                           std::move(stop));
}

void download_verified_file(const std::string& url, const std::string& expected_digest,
                            std::chrono::seconds timeout, const SizeCallback& size_callback,
                            const ProgressCallback& progress_callback,
                            const std::filesystem::path& file_path, std::stop_token stop) {
    // A transfer cut after it brought bytes goes on where it stopped, a few times in a row; what
    // a failed repair received never stays in the installation.
    SourceOptions options;
    options.resume = false;
    options.attempts_per_address = 1 + RESUMES_IN_A_RUN;
    // The result of download_from_sources is ignored below, so a failure must arrive as an
    // exception; with logging on, it would come back as nullopt and look like success.
    options.log_failures = false;
    options.keep_partial = false;
    options.digest_while_writing = !expected_digest.empty();
    if (!expected_digest.empty()) {
        // Compared as written, as the check compares it (util/platform/digest.h): a digest the
        // check would never accept is no repair either.
        options.expected_digest = [expected_digest] { return expected_digest; };
        // Without this, a mismatch from the only address would still be moved into place.
        options.refuse_mismatch = true;
    }
    download_from_sources({url}, "file", timeout, size_callback, progress_callback, file_path,
                          std::move(stop), options);
}

std::future<void> download_file_async(std::string url, std::chrono::seconds timeout,
                                      SizeCallback size_callback,
                                      ProgressCallback progress_callback,
                                      std::filesystem::path file_path, std::stop_token stop) {
    // Captured by copy, since the caller's arguments may be gone while the thread runs. A failure
    // surfaces at the future's get(), and destroying the future waits for the download to end.
    return std::async(std::launch::async, [=] {
        download_file(url, timeout, size_callback, progress_callback, file_path, stop);
    });
}

}  // namespace nerio
