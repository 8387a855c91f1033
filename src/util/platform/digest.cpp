#include "util/platform/digest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/base/error.h"
#include "util/platform/fs.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace nerio {

std::string detail::to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

DigestThread::DigestThread(std::string_view algorithm, std::size_t depth)
    : digest_(algorithm), depth_(std::max<std::size_t>(depth, 1)) {}

DigestThread::~DigestThread() { stop(false); }

void DigestThread::stop(bool digest_the_rest) {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        if (!digest_the_rest) waiting_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DigestThread::update(std::string&& block) {
    if (block.empty()) return;
    if (!thread_.joinable()) {
        // Until the bytes show a large file they are digested here: a thread costs more than the
        // digest of a small file (thousands of them in an update by difference).
        if (inline_bytes_ + block.size() <= kInlineBytes) {
            inline_bytes_ += block.size();
            if (failure_) return;
            try {
                digest_.update(block);
            } catch (...) {
                failure_ = std::current_exception();  // hex_final tells
            }
            std::lock_guard lock(mutex_);
            if (spare_.size() < depth_ + 2) spare_.push_back(std::move(block));
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < depth_ || failure_; });
    if (failure_) return;  // hex_final tells
    waiting_.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
}

std::string DigestThread::spare_block() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string block = std::move(spare_.front());
    spare_.pop_front();
    return block;
}

void DigestThread::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !waiting_.empty() || finishing_; });
        if (waiting_.empty()) return;
        std::string block = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        changed_.notify_all();  // room for the next block
        std::exception_ptr failure;
        try {
            digest_.update(block);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            failure_ = failure;
            waiting_.clear();
        }
        // Every block in circulation may come back: the waiting ones, this one, the caller's.
        if (spare_.size() < depth_ + 2) spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

std::string DigestThread::hex_final() {
    stop(true);  // the thread digests what waits, then ends
    if (failure_) std::rethrow_exception(failure_);
    return digest_.hex_final();
}

bool is_sha256_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string hash_calculate(const std::filesystem::path& file_path, std::string_view hash_algo) {
    return hash_file(file_path, hash_algo, true);
}

std::string hash_file(const std::filesystem::path& file_path, std::string_view hash_algo,
                      bool read_ahead) {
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
                throw NerioError("cannot read " + path_to_utf8(file_path) + ": " + std::strerror(err),
                                 Failure{Failure::Kind::file_system, err});
            }
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    struct stat info {};
    if (!read_ahead || (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        info.st_size <= static_cast<off_t>(4 * kBlock))) {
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

}  // namespace nerio
