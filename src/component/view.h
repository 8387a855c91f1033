#pragma once
// What the screens' behaviour asks of the terminal UI, without naming a widget toolkit. The
// screens in src/component drive these interfaces; the toolkit layer (src/tui) implements them,
// and the tests implement them with recording fakes. Every call comes on the UI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::view {

enum class ToastKind { information, error };

// One screen's widgets, addressed by their ids.
class ScreenView {
  public:
    virtual ~ScreenView() = default;
    // A label's or a title line's text.
    virtual void set_text(std::string_view id, const std::string& text) = 0;
    // Removes or restores the style class "disabled": a widget without display takes no room.
    virtual void set_displayed(std::string_view id, bool displayed) = 0;
    // A button's disabled state: it stays shown but ignores presses while unavailable.
    virtual void set_available(std::string_view id, bool available) = 0;
    // A progress bar: total (nullopt: none yet) and completed count.
    virtual void set_progress(std::string_view id, std::optional<std::uint64_t> total,
                              std::uint64_t completed) = 0;
    // A progress bar whose work ended before it was complete: it stays where it stopped, without
    // an estimate of the time left, until it is set again.
    virtual void stop_progress(std::string_view id) = 0;
    // Replaces a Markdown view's content.
    virtual void set_markdown(std::string_view id, const std::string& markdown) = 0;
    // A text input's current text.
    virtual std::string input_text(std::string_view id) = 0;
};

// The home screen's log panel.
class LogView {
  public:
    virtual ~LogView() = default;
    virtual void append_line(const std::string& line) = 0;
    virtual void toggle_shown() = 0;
};

// What the application does for its screens.
class AppControl {
  public:
    virtual ~AppControl() = default;
    virtual void switch_mode(std::string_view mode) = 0;  // "home", "settings", "integrity"
    virtual void quit() = 0;
    virtual void exit_app() = 0;  // after the extraction launch
    virtual void bell() = 0;
    virtual void toast(const std::string& text, ToastKind kind) = 0;
};

// The UI thread, reachable from any thread.
class UiThread {
  public:
    virtual ~UiThread() = default;
    // Runs `action` on the UI thread, after every action posted before it. Thread-safe.
    virtual void post(std::function<void()> action) = 0;
};

// A screen's background tasks: each runs on a thread of its own; ended ones are dropped as new
// ones start, so a long run keeps no growing list.
class BackgroundTasks {
  public:
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        tasks_.push_back(std::async(std::launch::async, std::move(work)));
    }
    // Waits for every task, also those started meanwhile.
    void wait_all() {
        while (true) {
            std::vector<std::future<void>> waiting;
            {
                std::lock_guard lock(mutex_);
                waiting.swap(tasks_);
            }
            if (waiting.empty()) return;
            for (auto& f : waiting) f.wait();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::future<void>> tasks_;
};

struct KeyBinding {
    std::string key;   // "s", "escape", "ctrl+s"
    std::string text;  // the footer's text
};

}  // namespace nerio::view
