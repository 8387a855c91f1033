#include "util/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "settings/settings.h"
#include "util/difference_update.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/failure_cause.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/log.h"
#include "util/multi_source.h"
#include "util/resume.h"
#include "util/url.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace nerio {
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

void detail::report_chunks(std::size_t arrived, std::uint64_t& count, const ProgressCallback& progress_callback) {
    while (arrived > 0) {
        const auto n = std::min(arrived, DOWNLOAD_CHUNK_SIZE);
        count += n;
        arrived -= n;
        if (progress_callback) progress_callback(count);
    }
}

HttpRequest detail::start_file_download(const std::string& url, const std::filesystem::path& destination,
                                        std::chrono::seconds timeout, std::stop_token stop) {
    std::error_code ec;
    const auto folder = destination.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message(),
                             file_system_failure(ec));
    }
    logger().info("开始下载文件: {}", redact_url(url));
    HttpRequest request = file_request(url, std::move(stop));
    request.stall_timeout = timeout;
    request.max_body_bytes = MAX_DOWNLOAD_BYTES;
    return request;
}

HttpRequest detail::file_request(const std::string& url, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    for (const auto& [name, value] : HEADERS) request.headers.emplace_back(name, value);
    request.stop = std::move(stop);
    return request;
}

void download_file(const std::string& url, std::chrono::seconds timeout, const SizeCallback& size_callback,
                   const ProgressCallback& progress_callback, const std::filesystem::path& file_path,
                   std::stop_token stop) {
    download_verified_file(url, {}, timeout, size_callback, progress_callback, file_path, std::move(stop));
}

void download_verified_file(const std::string& url, const std::string& expected_digest, std::chrono::seconds timeout,
                            const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                            const std::filesystem::path& file_path, std::stop_token stop) {
    // A transfer cut after it brought bytes goes on where it stopped, a few times in a row; what
    // a failed repair received never stays in the installation.
    SourceOptions options;
    options.resume = false;
    options.attempts_per_address = 1 + RESUMES_IN_A_RUN;
    options.log_failures = false;
    options.keep_partial = false;
    options.digest_while_writing = !expected_digest.empty();
    if (!expected_digest.empty()) {
        // The bytes are judged, not the manifest's spelling: a digest in capitals names the same
        // file (the check afterwards still compares exactly, as it always does).
        std::string lower = expected_digest;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        options.expected_digest = [lower] { return lower; };
        options.refuse_mismatch = true;
    }
    download_from_sources({url}, "file", timeout, size_callback, progress_callback, file_path, std::move(stop),
                          options);
}

std::future<void> download_file_async(std::string url, std::chrono::seconds timeout, SizeCallback size_callback,
                                      ProgressCallback progress_callback, std::filesystem::path file_path,
                                      std::stop_token stop) {
    return std::async(std::launch::async, [=] {
        download_file(url, timeout, size_callback, progress_callback, file_path, stop);
    });
}

std::string github_release_url(std::string_view version_name) {
    // Percent-encoded so that no version text can reach beyond its path segments.
    return fill_template(GITHUB_URL, "version", percent_encode(version_name));
}

std::string resource_file_url(std::string_view filename) {
    return fill_template(RESOURCE_FILE_URL, "filename", percent_encode_path(filename));
}

namespace {

// The package's digest as its download took it, with what the file was then: hash_check trusts it
// only while the file is still that one, so a verified download costs one pass over its bytes.
struct TakenDigest {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    std::string sha256;
};
std::mutex taken_mutex;
std::optional<TakenDigest> taken;

void remember_package_digest(const std::optional<SourcedFile>& file) {
    std::lock_guard lock(taken_mutex);
    taken.reset();
    if (!file || file->digest.empty()) return;
    std::error_code size_error, time_error;
    const auto size = std::filesystem::file_size(TEMP_DOWNLOAD_FILE, size_error);
    const auto written = std::filesystem::last_write_time(TEMP_DOWNLOAD_FILE, time_error);
    if (!size_error && !time_error) taken = TakenDigest{TEMP_DOWNLOAD_FILE, size, written, file->digest};
}

// The package's SHA-256: the one its download took when the file is unchanged since, else read.
std::string package_digest() {
    {
        std::lock_guard lock(taken_mutex);
        std::error_code size_error, time_error;
        if (taken && taken->path == TEMP_DOWNLOAD_FILE &&
            std::filesystem::file_size(TEMP_DOWNLOAD_FILE, size_error) == taken->size && !size_error &&
            std::filesystem::last_write_time(TEMP_DOWNLOAD_FILE, time_error) == taken->written && !time_error) {
            return taken->sha256;
        }
    }
    return hash_calculate(TEMP_DOWNLOAD_FILE);
}

}  // namespace

void download_update(const VersionResponseData& version_data, std::chrono::seconds timeout,
                     const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                     std::stop_token stop, const ResumeCallback& resume_callback) {
    // A package made of bytes from more than one answer is checked before it replaces anything:
    // when it does not match its digest, one whole download from the address that brought most
    // of it follows. When the digest cannot be had, there is no verdict: the caller's check speaks.
    SourceOptions options;
    options.expected_digest = [&version_data] {
        try {
            return expected_package_digest(version_data);
        } catch (const std::exception&) {
            return std::string();
        }
    };
    options.refetch_record = "续传的更新包校验失败，重新完整下载";
    options.on_resume = resume_callback;
    // What the bytes are, whichever address serves them; never the address itself (the
    // service's may carry the CDK).
    if (!version_data.url.empty()) {
        // The service's address is the only route: its failure is the download's, unchanged.
        options.attempts_per_address = 1 + RESUMES_IN_A_RUN;
        options.log_failures = false;
        remember_package_digest(download_from_sources({version_data.url}, version_data.version_name + " mirrorchyan",
                                                      timeout, size_callback, progress_callback, TEMP_DOWNLOAD_FILE,
                                                      stop, options));
        return;
    }
    const std::string release = github_release_url(version_data.version_name);
    std::vector<std::string> addresses;
    // Each prefix's last failure, in the prefixes' order: what the user is shown when all fail.
    std::vector<SourceFailure> failures;
    for (const auto& prefix : get_proxys()) {
        addresses.push_back(prefix + release);
        failures.push_back({prefix.empty() ? std::string("直连") : redact_url(prefix), {}, {}});
    }
    options.on_address_failed = [&](const std::string& address, const std::exception& failure) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (addresses[i] != address) continue;
            failures[i].detail = failure.what();
            if (const auto* known = dynamic_cast<const NerioError*>(&failure))
                failures[i].failure = known->failure();
        }
    };
    if (!addresses.empty()) {
        const auto file = download_from_sources(addresses, version_data.version_name + " github", timeout,
                                                size_callback, progress_callback, TEMP_DOWNLOAD_FILE, stop, options);
        remember_package_digest(file);
        if (file) return;
    }
    std::erase_if(failures, [](const SourceFailure& f) { return f.detail.empty(); });
    throw NerioError("所有代理均无法下载文件，请检查网络连接。", std::move(failures));
}

std::future<void> download_update_async(VersionResponseData version_data,
                                        std::chrono::seconds timeout, SizeCallback size_callback,
                                        ProgressCallback progress_callback, std::stop_token stop,
                                        ResumeCallback resume_callback) {
    return std::async(std::launch::async, [=] {
        download_update(version_data, timeout, size_callback, progress_callback, stop,
                        resume_callback);
    });
}

std::string hash_calculate(const std::filesystem::path& file_path, std::string_view hash_algo) {
    return detail::hash_file(file_path, hash_algo, true);
}

std::string detail::hash_file(const std::filesystem::path& file_path, std::string_view hash_algo, bool read_ahead) {
#ifdef _WIN32
    const int fd = _wopen(file_path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {};
        throw NerioError("cannot read " + path_to_utf8(file_path) + ": " + std::strerror(err),
                         Failure{Failure::Kind::file_system, err});
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Constant memory whatever the size: one block at a time. Large files are digested on a
    // thread of their own while the next block is read, so the copy out of the page cache
    // overlaps the digest; small ones are not worth a thread.
    constexpr std::size_t kBlock = 1 << 20;
    const auto read_block = [&](unsigned char* into, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const auto n = ::read(fd, into + got, static_cast<unsigned>(size - got));
            if (n == 0) break;
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                throw NerioError(
                    "cannot read " + path_to_utf8(file_path) + ": " + std::strerror(err),
                    Failure{Failure::Kind::file_system, err});
            }
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    struct stat info {};
    if (!read_ahead ||
        (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(4 * kBlock))) {
        Digest digest(hash_algo);
        // One buffer per thread, made once: a fresh megabyte per file would cost more than the
        // digest of a small file.
        thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
        while (const auto n = read_block(block.get(), kBlock)) digest.update(block.get(), n);
        return digest.hex_final();
    }
    DigestThread digest(hash_algo, 1);
    while (true) {
        std::string block = digest.spare_block();
        block.resize(kBlock);
        const std::size_t n = read_block(reinterpret_cast<unsigned char*>(block.data()), kBlock);
        block.resize(n);
        digest.update(std::move(block));
        if (n < kBlock) break;
    }
    return digest.hex_final();
}

std::string expected_package_digest(const VersionResponseData& version_data) {
    if (!version_data.sha256.empty()) return version_data.sha256;
    return api_json_digest();
}

std::string api_json_digest() {
    const Json api = get(API_URL, API_TIMEOUT);
    if (!api.is_object()) throw NerioError("api.json is not a JSON object (" + redact_url(API_URL) + ")");
    const auto member = api.find("sha256");
    return member != api.end() && member->is_string() ? member->get<std::string>() : std::string();
}

bool hash_check(const VersionResponseData& version_data) {
    const std::string expected = expected_package_digest(version_data);
    const std::string actual = package_digest();
    if (actual.empty() || actual != expected) return false;
    // The package is good: what an abandoned download left beside it is of no use any more, nor
    // what an update by difference left (the package brings every file).
    discard_partial(TEMP_DOWNLOAD_FILE);
    discard_difference_update();
    return true;
}

}  // namespace nerio
