/*
 * Passes states from the caller to a writer thread through a single slot, waiting_, guarded by
 * mutex_. A save fills the slot, run() empties it and writes with the lock released, and settling
 * or destruction cuts the pause between writes short.
 */
#include "util/download/state_saver.h"

#include <exception>

#include "util/base/log.h"

namespace nerio {

StateSaver::~StateSaver() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StateSaver::save(PartialState state) {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(state);
    }
    changed_.notify_all();
}

void StateSaver::settle() {
    std::unique_lock lock(mutex_);
    settling_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !waiting_ && !writing_; });
    settling_ = false;
}

void StateSaver::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return waiting_ || ending_; });
        if (!waiting_) return;  // ending, and everything handed over is written
        // If the last write ended 2 ms ago, this waits 3 ms more. The slot is emptied only
        // afterwards, so a state arriving meanwhile is the one written.
        changed_.wait_until(lock, written_at_ + kGap, [&] { return ending_ || settling_; });
        PartialState state = std::move(*waiting_);
        waiting_.reset();
        // Set before unlocking: the slot is already empty, and settle() would otherwise return
        // during the write.
        writing_ = true;
        lock.unlock();
        try {
            write_partial_state(destination_, state);
        } catch (const std::exception& ex) {
            logger().warn("{}", ex.what());
        }
        lock.lock();
        writing_ = false;
        written_at_ = Clock::now();
        changed_.notify_all();
    }
}

}  // namespace nerio
