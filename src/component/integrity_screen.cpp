/*
 * Compares the installed files with a manifest fetched from HASH_URL and downloads again those
 * whose digest differs. A button press starts a background task, which does the slow work and
 * posts each widget change to the UI thread. The check leaves the failing names and their expected
 * digests in two members guarded by mutex_, and the download takes its work from them, so it has
 * nothing to do until a check has found a failure. Two atomic flags stop a second check or a
 * second download from starting while one runs, but a check may overlap a download.
 */
#include "component/integrity_screen.h"

#include "const/constants.h"
#include "util/download/download.h"
#include "util/platform/digest.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/integrity/integrity.h"
#include "util/base/log.h"
#include "util/process/nerio_control.h"
#include "util/remote/remote.h"
#include "util/update/repair.h"

namespace nerio {

// Puts a backslash before each listed character, so a_b.dll becomes a\_b\.dll. The list is pure
// ASCII, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escape_markdown(std::string_view text) {
    std::string out;
    for (char c : text) {
        // ':' and '@' too: the autolink extension reads a web or mail address from the raw text,
        // escapes and all, unless its ':' or '@' is escaped (then it stays plain text).
        if (std::string_view("\\`*_{}[]<>()#+-.!|~&\"':@").find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

const std::vector<view::KeyBinding>& IntegrityScreen::key_bindings() {
    static const std::vector<view::KeyBinding> bindings = {{"escape", "返回"}};
    return bindings;
}

IntegrityScreen::IntegrityScreen(view::ScreenView& view, view::AppControl& app, view::UiThread& ui,
                                 ProcessTable* processes)
    : view_(view), app_(app), ui_(ui), processes_(processes) {}

// The tasks capture this and use the members, so they must end before the members are destroyed.
IntegrityScreen::~IntegrityScreen() { wait_for_tasks(); }

bool IntegrityScreen::on_key(std::string_view key) {
    if (key != "escape") return false;
    app_.switch_mode("home");
    return true;
}

std::vector<std::string> IntegrityScreen::inconsistent_files() const {
    std::lock_guard lock(mutex_);
    return inconsistent_files_;
}

void IntegrityScreen::wait_for_tasks() { tasks_.wait_all(); }

// Builds one list item per name, with the line break before every item but the first: a.txt and
// b.txt give "- a\.txt", a break, then "- b\.txt".
std::string IntegrityScreen::result_markdown(const std::vector<std::string>& failing) {
    if (failing.empty()) return "所有文件完整性检查均通过！";
    std::string text = "以下文件完整性检查未通过:\n\n";
    for (std::size_t i = 0; i < failing.size(); ++i) {
        text += (i ? "\n- " : "- ") + escape_markdown(failing[i]);
    }
    return text;
}

std::string IntegrityScreen::failure_markdown(const std::string& error) {
    return "**检查失败**: " + escape_markdown(error);
}

void IntegrityScreen::on_check_pressed() {
    // exchange sets the flag and returns its old value in one step, so of two presses only the one
    // that found false starts a task.
    if (checking_.exchange(true)) return;
    view_.set_available("check-button", false);
    tasks_.start([this] {
        integrity_check();
        // Reached after a failed check too, because integrity_check turns standard exceptions into
        // a message instead of letting them out.
        ui_.post([this] { view_.set_available("check-button", true); });
        checking_ = false;
    });
}

void IntegrityScreen::on_download_pressed() {
    if (downloading_.exchange(true)) return;
    tasks_.start([this] {
        download_missing_files();
        downloading_ = false;
    });
}

void IntegrityScreen::integrity_check() {
    try {
        const Json manifest = get(HASH_URL);
        if (!manifest.is_object()) throw NerioError("Invalid hash data format");
        const auto entries = manifest_entries(manifest);
        const std::uint64_t total = entries.size();
        ui_.post([this, total] { view_.set_progress("check-progress", total, 0); });
        {
            // Emptied only once the manifest has been fetched and parsed: if either throws, the
            // list of the previous check is still there for a download.
            std::lock_guard lock(mutex_);
            inconsistent_files_.clear();
            expected_digests_.clear();
        }
        // Names are resolved against the working directory and never leave it.
        const auto base = std::filesystem::current_path();
        std::uint64_t done = 0;
        for (const auto& entry : entries) {
            ui_.post([this, text = "正在检查: " + entry.name] {
                view_.set_text("progress-label", text);
            });
            const auto target = confine_to(base, entry.name);
            // A name that cannot be resolved inside base ends the whole check, not just this
            // entry. The handler below then reports it, and the names recorded so far stay in the
            // list.
            if (!target.path) throw NerioError(entry.name + ": " + target.reason);
            if (hash_calculate(*target.path) != entry.expected) {
                std::lock_guard lock(mutex_);
                inconsistent_files_.push_back(entry.name);
                expected_digests_[entry.name] = entry.expected;
            }
            ++done;
            // done is captured by value, so each posted action shows the count of its own step
            // even if the UI thread runs it later.
            ui_.post([this, total, done] { view_.set_progress("check-progress", total, done); });
        }
        const auto failing = inconsistent_files();
        ui_.post([this, text = result_markdown(failing), show = !failing.empty()] {
            view_.set_markdown("check-result", text);
            view_.set_text("progress-label", "检查完成");
            if (show) view_.set_displayed("download-missing-button", true);
        });
    } catch (const std::exception& ex) {
        // The text is built here, not inside the action, because ex is gone once this handler ends
        // and the action may run after that.
        ui_.post([this, text = failure_markdown(describe_failure(ex))] {
            view_.set_markdown("check-result", text);
            view_.set_text("progress-label", "检查中断");
            view_.stop_progress("check-progress");
        });
    }
}

namespace {

// The repair as the screen shows it: the file under way on the label, the files done on the bar,
// the first failure on the label and in the log (it ends the run).
class ScreenRepair final : public RepairObserver {
public:
    ScreenRepair(view::ScreenView& view, view::UiThread& ui, std::uint64_t total) : view_(view), ui_(ui), total_(total) {}

    void file_started(std::size_t, const ManifestEntry& file) override {
        // Captures the view itself, not this: the observer is a local of download_missing_files
        // and may be destroyed before the UI thread runs the action. The same holds for the other
        // two callbacks.
        ui_.post([&view = view_, text = "正在下载: " + file.name] { view.set_text("progress-label", text); });
    }
    void file_repaired(std::size_t index, const ManifestEntry&) override {
        // index counts from zero, so the first of three files moves the bar to 1 of 3.
        ui_.post([&view = view_, total = total_, done = index + 1] { view.set_progress("check-progress", total, done); });
    }
    void file_failed(std::size_t, const ManifestEntry&, const std::exception& why) override {
        ui_.post([&view = view_, text = std::string("下载失败: ") + describe_failure(why)] {
            view.set_text("progress-label", text);
            view.stop_progress("check-progress");
        });
        logger().error("下载失败: {}", describe_failure(why));
    }

private:
    view::ScreenView& view_;
    view::UiThread& ui_;
    const std::uint64_t total_;
};

}  // namespace

void IntegrityScreen::download_missing_files() {
    // A copy: a check that runs meanwhile empties and refills the list.
    std::vector<ManifestEntry> files;
    {
        std::lock_guard lock(mutex_);
        for (const auto& name : inconsistent_files_) {
            // The check writes the name and its digest under one lock, and this loop holds the
            // same lock, so a name is never seen before its digest has been stored.
            const auto expected = expected_digests_.find(name);
            files.push_back({name, expected == expected_digests_.end() ? std::string() : expected->second});
        }
    }
    if (files.empty()) return;
    const std::uint64_t total = files.size();
    ui_.post([this, total] {
        view_.set_available("download-missing-button", false);
        view_.set_text("progress-label", "正在下载缺失文件...");
        view_.set_progress("check-progress", total, 0);
    });
    logger().info("正在下载缺失文件...");
    // The screen resolves the names against the working directory, and the first failure ends
    // the run.
    std::error_code ec;
    const RepairOptions options{std::filesystem::current_path(ec), true, processes_};
    ScreenRepair observer(view_, ui_, total);
    if (repair_files(files, options, observer).failed == 0) {
        ui_.post([this] { view_.set_text("progress-label", "下载完成"); });
        logger().info("下载完成");
    }
    // Posted after a failed repair as well, so the user can try again. Actions run in the order
    // posted, so this comes after the one that disabled the button.
    ui_.post([this] { view_.set_available("download-missing-button", true); });
}

}  // namespace nerio
