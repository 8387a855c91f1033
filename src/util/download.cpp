#include "util/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "settings/settings.h"
#include "util/digest.h"
#include "util/error.h"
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
namespace {

// Streams one response body into a temporary file beside the destination. After a cut, the next
// attempt may append the rest to the same temporary file (resume within a run).
class FileSink final : public HttpSink {
public:
    FileSink(const std::filesystem::path& destination, const SizeCallback& size_callback,
             const ProgressCallback& progress_callback, std::string shown_url)
        : destination_(destination),
          size_callback_(size_callback),
          progress_callback_(progress_callback),
          shown_url_(std::move(shown_url)) {}

    void on_head(const HttpResponseHead& head) override {
        if (head.status == 206 && resume_from_ > 0) {
            // Only the rest of the same file, from exactly where it stopped, is appended.
            const auto range = detail::parse_content_range(head.header("content-range").value_or(""));
            if (range && range->first == written_ && range->total == total_ && range->last + 1 == total_) {
                if (size_callback_) size_callback_(total_);
                started_at_ = written_;
                return;
            }
            resumable_ = false;
            throw NerioError("the server answered another part of the file (" + shown_url_ + ")");
        }
        // The whole file: a fresh temporary (an earlier one goes).
        total_ = detail::content_length(head, shown_url_);
        validator_ = detail::validator_of(head);
        if (size_callback_) size_callback_(total_);
        pending_.clear();
        file_.emplace(destination_);
        written_ = 0;
        started_at_ = 0;
        pending_.reserve(kWriteBlock);
    }

    // After a failed attempt: whether the next one may ask for the rest only. It may when this one
    // brought bytes and the file has a size and a validator to name it by.
    bool keep_for_resume() {
        if (!file_ || !resumable_ || validator_.empty() || total_ == 0 || written_ <= started_at_ ||
            written_ >= total_) {
            return false;
        }
        try {
            flush();
        } catch (const std::exception&) {
            return false;
        }
        resume_from_ = written_;
        return true;
    }

    void ask_for_the_rest(HttpRequest& request) const {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(resume_from_) + "-");
        request.headers.emplace_back("If-Range", validator_);
    }

    void on_body(std::string_view bytes) override {
        // Gathered into large writes: the network hands over TLS records of 16 KiB.
        if (pending_.size() + bytes.size() > kWriteBlock) flush();
        if (bytes.size() >= kWriteBlock) {
            file_->write(bytes);
        } else {
            pending_.append(bytes);
        }
        detail::report_chunks(bytes.size(), written_, progress_callback_);
    }

    void commit() {
        flush();
        // Not flushed to the disk: the digest check and the next integrity check catch what a power
        // cut could leave, and waiting for the disk would slow every download.
        file_->commit(false);
    }

private:
    static constexpr std::size_t kWriteBlock = 1 << 20;

    void flush() {
        if (pending_.empty()) return;
        file_->write(pending_);
        pending_.clear();
    }

    const std::filesystem::path& destination_;
    const SizeCallback& size_callback_;
    const ProgressCallback& progress_callback_;
    std::string shown_url_;
    std::optional<AtomicFile> file_;
    std::string pending_;
    std::uint64_t written_ = 0;
    std::uint64_t total_ = 0;
    std::string validator_;
    std::uint64_t started_at_ = 0;   // what the temporary held when this attempt began
    std::uint64_t resume_from_ = 0;  // where the next attempt asks to go on
    bool resumable_ = true;
};

}  // namespace

std::uint64_t detail::content_length(const HttpResponseHead& head, const std::string& shown_url) {
    const auto length = head.header("content-length");
    if (!length) return 0;
    const auto parsed = parse_whole_number(*length);
    if (!parsed) throw NerioError("invalid content-length \"" + one_line(*length) + "\" (" + shown_url + ")");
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
        if (ec) throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message());
    }
    logger().info("开始下载文件: {}", redact_url(url));
    HttpRequest request;
    request.url = url;
    for (const auto& [name, value] : HEADERS) request.headers.emplace_back(name, value);
    request.stall_timeout = timeout;
    request.max_body_bytes = MAX_DOWNLOAD_BYTES;
    request.stop = std::move(stop);
    return request;
}

void download_file(const std::string& url, std::chrono::seconds timeout, const SizeCallback& size_callback,
                   const ProgressCallback& progress_callback, const std::filesystem::path& file_path,
                   std::stop_token stop) {
    const HttpRequest plain = detail::start_file_download(url, file_path, timeout, std::move(stop));
    FileSink sink(file_path, size_callback, progress_callback, redact_url(url));
    // A transfer cut after it brought bytes goes on where it stopped, a few times in a row.
    for (int retry = 0;; ++retry) {
        HttpRequest request = plain;
        if (retry > 0) sink.ask_for_the_rest(request);
        try {
            http_get(request, sink);
            break;
        } catch (const NerioError&) {
            if (request.stop.stop_requested() || retry >= RESUMES_IN_A_RUN || !sink.keep_for_resume()) throw;
        }
    }
    sink.commit();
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

// A package made of bytes from more than one attempt is checked at once: when it does not match
// its digest, one whole download from the address that finished it follows. When the digest
// cannot be had, the caller's own check decides.
void check_resumed_package(const VersionResponseData& version_data, const std::string& url, std::string_view identity,
                           std::chrono::seconds timeout, const SizeCallback& size_callback,
                           const ProgressCallback& progress_callback, std::stop_token stop) {
    bool good = true;
    try {
        good = hash_check(version_data);
    } catch (const std::exception&) {
        return;
    }
    if (good) return;
    logger().info("续传的更新包校验失败，重新完整下载");
    std::error_code ec;
    std::filesystem::remove(TEMP_DOWNLOAD_FILE, ec);
    download_resumable(url, identity, timeout, size_callback, progress_callback, TEMP_DOWNLOAD_FILE, stop, false);
}

}  // namespace

void download_update(const VersionResponseData& version_data, std::chrono::seconds timeout,
                     const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                     std::stop_token stop) {
    // What the bytes are, whichever address serves them; never the address itself (the
    // service's may carry the CDK).
    if (!version_data.url.empty()) {
        const std::string identity = version_data.version_name + " mirrorchyan";
        if (download_resumable(version_data.url, identity, timeout, size_callback, progress_callback,
                               TEMP_DOWNLOAD_FILE, stop)) {
            check_resumed_package(version_data, version_data.url, identity, timeout, size_callback, progress_callback,
                                  stop);
        }
        return;
    }
    const std::string release = github_release_url(version_data.version_name);
    const std::string identity = version_data.version_name + " github";
    std::vector<std::string> addresses;
    for (const auto& prefix : get_proxys()) addresses.push_back(prefix + release);
    if (!addresses.empty()) {
        const auto file = download_from_sources(addresses, identity, timeout, size_callback, progress_callback,
                                                TEMP_DOWNLOAD_FILE, stop);
        if (file) {
            if (file->pieced) {
                check_resumed_package(version_data, file->main_url, identity, timeout, size_callback,
                                      progress_callback, stop);
            }
            return;
        }
    }
    throw NerioError("所有代理均无法下载文件，请检查网络连接。");
}

std::future<void> download_update_async(VersionResponseData version_data, std::chrono::seconds timeout,
                                        SizeCallback size_callback, ProgressCallback progress_callback,
                                        std::stop_token stop) {
    return std::async(std::launch::async, [=] {
        download_update(version_data, timeout, size_callback, progress_callback, stop);
    });
}

std::string hash_calculate(const std::filesystem::path& file_path, std::string_view hash_algo) {
    return detail::hash_file(file_path, hash_algo, true);
}

std::string detail::hash_file(const std::filesystem::path& file_path, std::string_view hash_algo, bool read_ahead) {
    Digest digest(hash_algo);
#ifdef _WIN32
    const int fd = _wopen(file_path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw NerioError("cannot read " + path_to_utf8(file_path) + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Constant memory whatever the size: one block at a time. Large files are read by a helper
    // thread into a second block while the first is digested, so the copy out of the page cache
    // overlaps the digest; small ones are not worth a thread.
    constexpr std::size_t kBlock = 1 << 20;
    struct stat info {};
    if (!read_ahead ||
        (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(4 * kBlock))) {
        // One buffer per thread, made once: a fresh megabyte per file would cost more than the
        // digest of a small file.
        thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
        while (true) {
            const auto n = ::read(fd, block.get(), static_cast<unsigned>(kBlock));
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw NerioError("cannot read " + path_to_utf8(file_path) + ": " + std::strerror(errno));
            }
            digest.update(block.get(), static_cast<std::size_t>(n));
        }
        return digest.hex_final();
    }
    struct Block {
        std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBlock]};
        long long size = 0;  // bytes in it; 0 at the end, -1 after a read error (errno in `error`)
        int error = 0;
    };
    Block blocks[2];
    std::mutex mutex;
    std::condition_variable changed;
    bool full[2] = {false, false};
    bool quit = false;
    std::thread reader([&] {
        for (std::size_t i = 0;; i ^= 1) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !full[i] || quit; });
                if (quit) return;
            }
            Block& b = blocks[i];
            b.size = 0;
            while (b.size < static_cast<long long>(kBlock)) {
                const auto n = ::read(fd, b.bytes.get() + b.size, static_cast<unsigned>(kBlock - b.size));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    b.size = -1;
                    b.error = errno;
                    break;
                }
                if (n == 0) break;
                b.size += n;
            }
            const bool last = b.size < static_cast<long long>(kBlock);
            {
                std::lock_guard lock(mutex);
                full[i] = true;
            }
            changed.notify_all();
            if (last) return;
        }
    });
    struct Joiner {
        std::thread& t;
        std::mutex& m;
        bool& quit;
        std::condition_variable& cv;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                quit = true;
            }
            cv.notify_all();
            t.join();
        }
    } joiner{reader, mutex, quit, changed};
    for (std::size_t i = 0;; i ^= 1) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return full[i]; });
        }
        Block& b = blocks[i];
        if (b.size < 0) {
            throw NerioError("cannot read " + path_to_utf8(file_path) + ": " + std::strerror(b.error));
        }
        digest.update(b.bytes.get(), static_cast<std::size_t>(b.size));
        const bool last = b.size < static_cast<long long>(kBlock);
        {
            std::lock_guard lock(mutex);
            full[i] = false;
        }
        changed.notify_all();
        if (last) break;
    }
    return digest.hex_final();
}

bool hash_check(const VersionResponseData& version_data) {
    std::string expected = version_data.sha256;
    if (expected.empty()) {
        const Json api = get(API_URL, API_TIMEOUT);
        if (!api.is_object()) throw NerioError("api.json is not a JSON object (" + redact_url(API_URL) + ")");
        const auto member = api.find("sha256");
        if (member != api.end() && member->is_string()) expected = member->get<std::string>();
    }
    const std::string actual = hash_calculate(TEMP_DOWNLOAD_FILE);
    return !actual.empty() && actual == expected;
}

}  // namespace nerio
