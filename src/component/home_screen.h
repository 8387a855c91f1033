#pragma once
// The home screen's behaviour: versions, the version fetch, the release notes, the update flow
// and the log panel. Widget changes go through ScreenView on the UI thread; the fetch and the
// update run on threads of their own.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/view.h"
#include "util/process/sablewing.h"
#include "util/remote/remote.h"

namespace nerio {

class HomeScreen {
  public:
    // `processes`: where the closing sequence looks for Nerio.exe; the system's when null.
    HomeScreen(view::ScreenView& view, view::LogView& logger, view::AppControl& app,
               view::UiThread& ui, ProcessTable* processes = nullptr);
    ~HomeScreen();
    HomeScreen(const HomeScreen&) = delete;
    HomeScreen& operator=(const HomeScreen&) = delete;

    static const char* const SUB_TITLE_PREFIX;
    static std::string sub_title();
    static const std::vector<view::KeyBinding>& key_bindings();

    // The texts the widgets are built with, by id.
    static std::string welcome_text();
    static std::string app_path_text();
    static std::string update_channel_text();

    // UI thread: the first display. Reads the installed version, makes the log panel the
    // logger's destination and starts the version fetch.
    void on_mount();
    // UI thread: handles one of the screen's keys; false when the key is not the screen's.
    bool on_key(std::string_view key);
    // UI thread: a press on the update button; ignored while a flow runs.
    void on_update_pressed();

    // UI thread.
    void get_local_version();
    std::future<bool> start_fetch();
    void action_refresh();
    void action_show_logger();

    // Background work (any thread but the UI's).
    bool _get_remote_version();
    // The core's update flow (util/update/update_flow.h) with this screen as its observer.
    void update();

    void check_code(long long code);
    static std::string check_remaining_time(long long expired_timestamp);
    static std::string _format_size(double size_bytes);

    // For waiting in tests and at exit: the tasks started so far.
    void wait_for_tasks();
    std::optional<VersionResponseBody> version_response() const;

  private:
    friend class HomeUpdate;
    // The download's progress, coalesced: the worker writes, the UI reads at its own pace.
    struct ProgressSlot {
        std::atomic<std::uint64_t> total{0};
        std::atomic<std::uint64_t> completed{0};
        std::atomic<bool> pending{false};
    };
    void report_progress();
    void start(std::function<void()> work);
    std::optional<std::string> local_version() const;

    view::ScreenView& view_;
    view::LogView& logger_;
    view::AppControl& app_;
    view::UiThread& ui_;
    ProcessTable* processes_;
    std::shared_ptr<void> log_sink_;

    mutable std::mutex mutex_;  // guards the two fields below
    std::optional<std::string> local_version_;
    std::optional<VersionResponseBody> version_response_;
    view::BackgroundTasks tasks_;

    std::atomic<bool> update_running_{false};
    ProgressSlot progress_;
};

}  // namespace nerio
