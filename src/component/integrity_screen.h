#pragma once
// The integrity screen's behaviour: the check of the installation against the manifest, and the
// download of the files that failed. Both run on threads of their own, may run at the same
// time, and carry on while another screen is shown.

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "component/view.h"
#include "util/process/sablewing.h"

namespace nerio {

class IntegrityScreen {
  public:
    // `processes`: where the closing sequence looks for Nerio.exe; the system's when null.
    IntegrityScreen(view::ScreenView& view, view::AppControl& app, view::UiThread& ui,
                    ProcessTable* processes = nullptr);
    ~IntegrityScreen();

    static std::string sub_title() { return "文件完整性检查"; }
    static const std::vector<view::KeyBinding>& key_bindings();

    // UI thread.
    bool on_key(std::string_view key);
    void on_check_pressed();
    void on_download_pressed();

    // Background work.
    void integrity_check();
    void download_missing_files();

    std::vector<std::string> inconsistent_files() const;
    void wait_for_tasks();

    // The check's result as Markdown; outside text is escaped so that it shows literally.
    static std::string result_markdown(const std::vector<std::string>& failing);
    static std::string failure_markdown(const std::string& error);

  private:
    view::ScreenView& view_;
    view::AppControl& app_;
    view::UiThread& ui_;
    ProcessTable* processes_;
    mutable std::mutex mutex_;
    std::vector<std::string> inconsistent_files_;
    std::map<std::string, std::string>
        expected_digests_;  // of the failing files: a repair must match
    view::BackgroundTasks tasks_;
    std::atomic<bool> checking_{false};
    std::atomic<bool> downloading_{false};
};

// Backslash-escapes the characters that Markdown would read as syntax.
std::string escape_markdown(std::string_view text);

}  // namespace nerio
