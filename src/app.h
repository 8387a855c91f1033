#pragma once
// The full-screen terminal application: the title, three screens held as modes and created on
// first entry, the command palette's system entries, toasts and the bell. FTXUI's loop owns the
// main thread; background work posts its widget changes to that loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/shell.h"

namespace nerio {

class NerioUpdaterApp final : public tui::AppControl {
public:
    static constexpr const char* TITLE = "Nerio Updater";
    static std::string SUB_TITLE();

    NerioUpdaterApp();
    ~NerioUpdaterApp() override;

    // Runs until the user quits or the home screen exits after the extraction launch, then gives
    // the terminal back; 0, or 128 + the signal when a signal ended it. The caller ends the process without destroying the application: the
    // screens' background tasks may still wait on the network and must not be waited for.
    int run(const char* program_name);

    // AppControl
    void switch_mode(std::string_view mode) override;
    void quit() override;
    void exit_app() override;
    void bell() override;
    void toast(const std::string& text, tui::ToastKind kind) override;

    // The palette's system entries for the screen shown now (the fourth decided anew each time).
    std::vector<tui::PaletteEntry> get_system_commands() const;
    void run_system_command(std::size_t index);

    // The screens of a mode, made on first entry; `app` is what they call back.
    static std::unique_ptr<tui::ScreenWindow> make_window(std::string_view mode, tui::AppControl& app, tui::UiThread& ui);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The terminal's own handling of Ctrl+C, Ctrl+S and Ctrl+Z is turned off while the full-screen UI
// runs, so that they reach it as keys (the loop gives the terminal's settings back at its end).
void take_control_keys();

// Hands each request to end the process (SIGTERM, SIGHUP, SIGINT; none on Windows) to `on_signal`
// on a thread of its own, instead of FTXUI's handler, which gives the terminal back and then lets
// the loop draw one more frame onto the normal screen. Call it before any other thread starts:
// the signals are blocked in every thread but the one that waits for them.
void watch_end_signals(std::function<void(int signal)> on_signal);

// Whether standard input and standard output are both a terminal (a console on Windows): the
// full-screen UI needs keys to read and a screen to draw on.
bool interactive_terminal();

// Why the terminal cannot show the full-screen UI (a Windows console without escape-sequence
// processing), in the user's words; nothing when it can.
std::optional<std::string> full_screen_unavailable();

}  // namespace nerio
