/*
 * Stands in for the view, application shell, UI thread and process table with in-memory objects,
 * so a test can drive a screen and then compare what it asked for. A posted action holds FakeUi's
 * recursive mutex while it calls FakeView or FakeApp, which borrow a mutex by reference and lock
 * it again; given FakeUi's, all three share one order, and FakeUi must outlive them. FakeProcesses
 * has its own plain mutex, and the handles it opens point back to it. Reading the public record
 * fields directly takes no lock, so let background work finish first.
 */
#pragma once
// Recording fakes of the terminal UI's interfaces: the screens' flows run against them without a
// terminal. Posted actions run at once, under one lock, so the record keeps their order.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "component/view.h"
#include "util/process/nerio_control.h"
#include "util/process/sablewing.h"

namespace nerio::testing {

struct FakeUi final : view::UiThread {
    std::recursive_mutex mutex;
    // Runs on the caller's thread and has finished when it returns. An action may post another
    // one, because the mutex can be taken again by its holder.
    void post(std::function<void()> action) override {
        std::lock_guard lock(mutex);
        action();
    }
};

struct FakeView final : view::ScreenView, view::LogView {
    std::recursive_mutex& mutex;
    explicit FakeView(std::recursive_mutex& m) : mutex(m) {}

    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, bool, std::less<>> displayed;
    std::map<std::string, bool, std::less<>> available;
    // Pairs the total with the completed amount. An empty total means none was given, which
    // differs from a total of 0.
    std::map<std::string, std::pair<std::optional<std::uint64_t>, std::uint64_t>, std::less<>>
        progress;
    std::map<std::string, std::string, std::less<>> markdown;
    std::map<std::string, std::string, std::less<>> inputs;
    std::set<std::string, std::less<>> stopped;  // progress bars whose work ended short
    std::vector<std::string> events;             // everything, in order
    std::vector<std::string> log_lines;
    bool log_shown = true;

    void set_text(std::string_view id, const std::string& text) override {
        std::lock_guard lock(mutex);
        texts[std::string(id)] = text;
        events.push_back("text " + std::string(id) + "=" + text);
    }
    void set_displayed(std::string_view id, bool shown) override {
        std::lock_guard lock(mutex);
        displayed[std::string(id)] = shown;
        events.push_back(std::string(shown ? "show " : "hide ") + std::string(id));
    }
    void set_available(std::string_view id, bool yes) override {
        std::lock_guard lock(mutex);
        available[std::string(id)] = yes;
        events.push_back(std::string(yes ? "enable " : "disable ") + std::string(id));
    }
    // Keeps the latest numbers and adds nothing to `events`, so the ordered record doesn't show
    // progress steps. New progress also takes the bar out of `stopped`, so a bar that is stopped
    // and then started again counts as running.
    void set_progress(std::string_view id, std::optional<std::uint64_t> total,
                      std::uint64_t completed) override {
        std::lock_guard lock(mutex);
        progress[std::string(id)] = {total, completed};
        stopped.erase(std::string(id));
    }
    void stop_progress(std::string_view id) override {
        std::lock_guard lock(mutex);
        stopped.insert(std::string(id));
        events.push_back("stop " + std::string(id));
    }
    void set_markdown(std::string_view id, const std::string& text) override {
        std::lock_guard lock(mutex);
        markdown[std::string(id)] = text;
        events.push_back("markdown " + std::string(id) + "=" + text);
    }
    std::string input_text(std::string_view id) override {
        std::lock_guard lock(mutex);
        // Looks up with find, since operator[] would add an entry for an unknown id; such an id
        // reads as empty text.
        const auto it = inputs.find(id);
        return it == inputs.end() ? std::string() : it->second;
    }
    void append_line(const std::string& line) override {
        std::lock_guard lock(mutex);
        // Lines are stored whether or not the log is shown, as `log_shown` is not consulted.
        log_lines.push_back(line);
    }
    void toggle_shown() override {
        std::lock_guard lock(mutex);
        log_shown = !log_shown;
    }

    // The log lines without their time, "LEVEL | message".
    std::vector<std::string> log_messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // Turns "12:34:56 | INFO | done" into "INFO | done". A line of another shape, such as one
        // with a different level or a line break in the message, is kept with a MALFORMED prefix,
        // so that a comparison fails visibly instead of losing it.
        static const std::regex kLine(R"(^\d\d:\d\d:\d\d \| (INFO|ERROR) \| (.*)$)");
        for (const auto& line : log_lines) {
            std::smatch m;
            out.push_back(std::regex_match(line, m, kLine) ? m[1].str() + " | " + m[2].str()
                                                           : "MALFORMED " + line);
        }
        return out;
    }
    // False both for a hidden id and for one whose visibility was never set; look in `displayed`
    // to tell them apart.
    bool shown(const std::string& id) {
        std::lock_guard lock(mutex);
        const auto it = displayed.find(id);
        return it != displayed.end() && it->second;
    }
};

struct FakeApp final : view::AppControl {
    std::recursive_mutex& mutex;
    explicit FakeApp(std::recursive_mutex& m) : mutex(m) {}
    std::vector<std::string> events;
    void switch_mode(std::string_view mode) override { record("mode " + std::string(mode)); }
    void quit() override { record("quit"); }
    void exit_app() override { record("exit"); }
    void bell() override { record("bell"); }
    void toast(const std::string& text, view::ToastKind kind) override {
        record(std::string(kind == view::ToastKind::error ? "error toast " : "toast ") + text);
    }
    void record(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Matches a whole entry, not a part of one.
    bool has(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// The process list the screens' closing sequence sees: made-up processes, so that no test ever
// kills a process of the machine. Thread-safe: the closing runs on a background task.
struct FakeProcesses final : ProcessTable {
    std::vector<long long> list() override {
        std::lock_guard lock(mutex);
        std::vector<long long> ids;
        for (const auto& [id, name] : running) ids.push_back(id);
        return ids;
    }
    std::optional<std::string> name(long long pid) override {
        std::lock_guard lock(mutex);
        for (const auto& [id, name] : running) {
            if (id == pid) return name;
        }
        return std::nullopt;
    }
    bool kill(long long pid) override {
        std::lock_guard lock(mutex);
        // The pid is recorded even if it is not running, and the result is true either way.
        // Removing the entry makes later list, name and wait_for_exit calls see the process as
        // gone.
        killed.push_back(pid);
        std::erase_if(running, [&](const auto& entry) { return entry.first == pid; });
        return true;
    }
    // Each made-up process runs from the installation's folder unless `images` names another.
    std::unique_ptr<HeldProcess> open(long long pid, std::string& why_not) override {
        std::lock_guard lock(mutex);
        for (const auto& [id, name] : running) {
            if (id != pid) continue;
            const auto image =
                images.count(pid) ? images[pid] : installed_nerio_path().parent_path() / name;
            return std::make_unique<Held>(*this, pid, image);
        }
        why_not = "no such process";
        return nullptr;
    }
    // Keeps the pid and path found at opening, plus a reference to the table, so the table must
    // outlive the handle.
    struct Held final : HeldProcess {
        Held(FakeProcesses& table, long long pid, std::filesystem::path image)
            : table_(table), pid_(pid), image_(std::move(image)) {}
        std::optional<std::filesystem::path> image_path() override { return image_; }
        // Goes through kill, which takes the table's mutex itself, so this must not be called with
        // that mutex held: it isn't recursive.
        bool terminate() override { return table_.kill(pid_); }
        // Ignores the time limit and answers at once: true if the pid is no longer running, which
        // holds straight after terminate.
        bool wait_for_exit(std::chrono::milliseconds) override {
            std::lock_guard lock(table_.mutex);
            return std::none_of(table_.running.begin(), table_.running.end(),
                                [&](const auto& e) { return e.first == pid_; });
        }
        FakeProcesses& table_;
        long long pid_;
        std::filesystem::path image_;
    };
    std::vector<long long> killed_ids() {
        std::lock_guard lock(mutex);
        return killed;
    }
    std::mutex mutex;
    std::vector<std::pair<long long, std::string>> running;
    std::vector<long long> killed;
    std::map<long long, std::filesystem::path> images;
};

}  // namespace nerio::testing
