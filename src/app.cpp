#include "app.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ftxui/component/event.hpp>
#include <ftxui/component/loop.hpp>
#include <ftxui/component/screen_interactive.hpp>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "const/constants.h"
#include "tui/screens.h"
#include "tui/theme.h"

namespace nerio {

std::string NerioUpdaterApp::SUB_TITLE() { return "Nerio 更新器 " + std::string(VERSION); }

// The loop's side of the frame: posts to FTXUI's loop (each followed by a redraw), timed posts
// from one timer thread, the bell, and the end of the loop.
struct NerioUpdaterApp::Impl final : tui::Host {
    explicit Impl(NerioUpdaterApp& owner)
        : screen(ftxui::ScreenInteractive::Fullscreen()),
          shell(
              *this,
              [&owner, this](std::string_view mode) { return make_window(mode, owner, *this); },
              TITLE, SUB_TITLE()) {}

    ~Impl() override { stop_timer(); }

    // FTXUI's Post reads the loop's task sender, which ExitNow resets on the UI thread: a worker
    // posting while the loop ends would race with it. Posts and the end of the loop therefore
    // take one lock, and nothing is posted once the end has been asked for.
    void post(std::function<void()> action) override {
        std::lock_guard lock(post_mutex);
        if (closed) return;
        // While suspended the loop has no task sender: the action waits for the resume.
        if (suspended) {
            held.push_back(std::move(action));
            return;
        }
        screen.Post(std::move(action));
        screen.PostEvent(ftxui::Event::Custom);  // a task alone does not redraw
    }

    bool can_suspend() const override { return nerio::can_suspend(); }

    // On the UI thread: the terminal given back as it was found (as FTXUI's own suspend does),
    // the process stopped until the job is continued, then every setting of the UI's applied
    // again and the screen drawn anew. What workers posted meanwhile runs after the resume.
    void suspend() {
        if (!nerio::can_suspend()) return;
        {
            std::lock_guard lock(post_mutex);
            if (closed) return;
            suspended = true;
        }
        std::cout << "\x1b[?2004l\x1b[H\x1b[2J" << std::flush;
        screen.WithRestoredIO([] { suspend_process(); })();
        take_control_keys();
        std::cout << "\x1b[?2004h" << std::flush;
        std::lock_guard lock(post_mutex);
        suspended = false;
        for (auto& action : held) screen.Post(std::move(action));
        held.clear();
        screen.PostEvent(ftxui::Event::Custom);
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> action) override {
        std::lock_guard lock(timer_mutex);
        timed.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
        if (!timer.joinable()) timer = std::thread([this] { run_timer(); });
        timer_wake.notify_one();
    }

    void exit_loop() override {
        close_posts();
        screen.Exit();
    }

    void close_posts() {
        std::lock_guard lock(post_mutex);
        closed = true;
    }

    void ring_bell() override { std::cout << '\a' << std::flush; }

    void run_timer() {
        std::unique_lock lock(timer_mutex);
        while (!timer_stop) {
            if (timed.empty()) {
                timer_wake.wait(lock);
                continue;
            }
            const auto next = timed.begin()->first;
            if (timer_wake.wait_until(lock, next) == std::cv_status::timeout ||
                std::chrono::steady_clock::now() >= next) {
                while (!timed.empty() && timed.begin()->first <= std::chrono::steady_clock::now()) {
                    post(std::move(timed.begin()->second));
                    timed.erase(timed.begin());
                }
            }
        }
    }

    void stop_timer() {
        {
            std::lock_guard lock(timer_mutex);
            timer_stop = true;
        }
        timer_wake.notify_one();
        if (timer.joinable()) timer.join();
    }

    ftxui::ScreenInteractive screen;
    tui::Shell shell;
    std::mutex post_mutex;
    bool closed = false;                      // guarded by post_mutex
    bool suspended = false;                   // guarded by post_mutex
    std::vector<std::function<void()>> held;  // guarded by post_mutex

    std::mutex timer_mutex;
    std::condition_variable timer_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;
    bool timer_stop = false;
    std::thread timer;
};

std::unique_ptr<tui::ScreenWindow> NerioUpdaterApp::make_window(std::string_view mode,
                                                                tui::AppControl& app,
                                                                tui::UiThread& ui) {
    if (mode == "home") return std::make_unique<tui::HomeWindow>(app, ui);
    if (mode == "integrity") return std::make_unique<tui::IntegrityWindow>(app, ui);
    if (mode == "settings") return std::make_unique<tui::SettingsWindow>(app);
    return nullptr;
}

NerioUpdaterApp::NerioUpdaterApp() : impl_(std::make_unique<Impl>(*this)) {}

NerioUpdaterApp::~NerioUpdaterApp() = default;

int NerioUpdaterApp::run(const char* /*program_name*/) {
    auto& impl = *impl_;
    // A request from outside ends the loop as "q" does, on the UI thread, the run with its
    // status (0 for an interrupt, as Ctrl+C); a stop suspends it. (The watcher outlives the run:
    // what it holds is shared.)
    auto status = std::make_shared<std::atomic<int>>(-1);
    watch_outside_requests([&impl, status](OutsideRequest request) {
        if (request.kind == OutsideRequest::Kind::suspend) {
            impl.post([&impl] { impl.suspend(); });
            return;
        }
        int none = -1;
        if (status->compare_exchange_strong(none, request.status))
            impl.post([&impl] { impl.exit_loop(); });
    });
    tui::apply_theme("nerio-dark");
    // The loop sets the terminal up here; its keys are then ours, and the home screen's first
    // posts reach it.
    ftxui::Loop loop(&impl.screen, impl.shell.root());
    take_control_keys();
    // Pastes arrive bracketed, so that the shell tells pasted text from typed keys.
    std::cout << "\x1b[?2004h" << std::flush;
    impl.shell.switch_mode("home");
    loop.Run();
    // The alternate screen is cleared before the loop leaves it: tmux (3.3) keeps the rows of an
    // alternate screen that grew while shown and puts them on the normal screen.
    std::cout << "\x1b[?2004l\x1b[H\x1b[2J" << std::flush;
    // Background work may still run (a fetch waiting on the network): from now on its widget
    // changes are dropped.
    impl.close_posts();
    impl.stop_timer();
    return std::max(0, status->load());
}

void NerioUpdaterApp::switch_mode(std::string_view mode) { impl_->shell.switch_mode(mode); }

void NerioUpdaterApp::quit() { impl_->shell.quit(); }

void NerioUpdaterApp::exit_app() { impl_->shell.exit_app(); }

void NerioUpdaterApp::bell() { impl_->shell.bell(); }

void NerioUpdaterApp::toast(const std::string& text, tui::ToastKind kind) {
    impl_->shell.toast(text, kind);
}

std::vector<tui::PaletteEntry> NerioUpdaterApp::get_system_commands() const {
    return impl_->shell.get_system_commands();
}

void NerioUpdaterApp::run_system_command(std::size_t index) {
    impl_->shell.run_system_command(index);
}

}  // namespace nerio
