#pragma once
// The thread-safe queue of UI actions: workers post, the UI thread drains it in its loop.

#include <deque>
#include <functional>
#include <mutex>

#include "tui/view_types.h"

namespace nerio::tui {

class UiQueue final : public UiThread {
public:
    void post(std::function<void()> action) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;  // the widgets are gone
        actions_.push_back(std::move(action));
    }
    // From now on posted actions are dropped: the application is ending.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        actions_.clear();
    }
    // Runs what is queued now, in order; actions posted meanwhile wait for the next drain.
    // Returns how many ran.
    std::size_t drain() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(actions_);
        }
        for (auto& action : now) action();
        return now.size();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> actions_;
    bool closed_ = false;
};

}  // namespace nerio::tui
