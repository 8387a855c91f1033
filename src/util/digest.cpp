/*
 * Turns bytes into lowercase hexadecimal text, checks the spelling of such text, and runs a digest
 * on a thread of its own. The caller hands blocks to a bounded queue; the worker digests them in
 * arrival order and gives the emptied buffers back for reuse. One mutex guards the queue, the
 * spares, the failure and the finishing flag, and one condition variable serves both sides.
 */
#include "util/digest.h"

#include <algorithm>

namespace nerio {

std::string detail::to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xAF gives index 10, then 15, so "af".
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
    // Not joinable when no non-empty block ever came, since update starts the thread.
    if (thread_.joinable()) thread_.join();
}

void DigestThread::update(std::string&& block) {
    if (block.empty()) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // A failure must end this wait too, or a caller could block on a queue that takes nothing
    // more.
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
        // Finishing alone does not end the loop: blocks still queued are digested first, unless
        // stop cleared them.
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
    // Read without the mutex: the worker has been joined, so nothing else writes it.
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

}  // namespace nerio
