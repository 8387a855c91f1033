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
    // the terminal back; 0, or the status of the request from outside that ended it (0 for an
    // interrupt, 128 + the signal for SIGTERM and SIGHUP). The caller ends the process without
    // destroying the application: the screens' background tasks may still wait on the network and
    // must not be waited for.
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
    static std::unique_ptr<tui::ScreenWindow> make_window(std::string_view mode,
                                                          tui::AppControl& app, tui::UiThread& ui);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The terminal's own handling of Ctrl+C, Ctrl+\ (backslash), Ctrl+S and Ctrl+Q is turned off while
// the full-screen UI runs, so that they reach it as keys; Ctrl+Z is left to the terminal, which
// stops the job (see suspend_process). Applied after the loop sets the terminal up, and again after
// each resume (the loop gives the terminal's settings back at its end and while suspended).
void take_control_keys();

// What the platform asks of the full-screen UI from outside.
struct OutsideRequest {
    enum class Kind {
        interrupt,  // SIGINT, Ctrl+Break: end quietly, as Ctrl+C does
        end,        // SIGTERM, SIGHUP; the console closed, the user signing out, shutdown
        suspend,    // SIGTSTP (Ctrl+Z at the terminal)
    };
    Kind kind;
    int status = 0;  // the process's status when it ends on this request
};

// Hands each request from outside to `on_request` on a thread of its own, instead of FTXUI's
// handlers (which give the terminal back and then let the loop draw one more frame onto the
// normal screen). Call it before any other thread starts: the signals are blocked in every thread
// but the one that waits for them. On Windows, a console control handler and a hidden window
// (a process with user32.dll loaded hears of a sign-out or shutdown only through a window): for
// a closed console, a sign-out or a shutdown they wait for the UI to end and, if that takes too
// long, remove the unfinished files themselves and end the process.
void watch_outside_requests(std::function<void(OutsideRequest)> on_request);

// Stops the process as Ctrl+Z at a shell does, until the job is continued. Call it on the UI
// thread with the terminal given back. Does nothing where the process cannot be resumed (the
// signal was ignored when the program started, as without job control; Windows).
void suspend_process();
bool can_suspend();

// Whether standard input and standard output are both a terminal (a console on Windows): the
// full-screen UI needs keys to read and a screen to draw on.
bool interactive_terminal();

// Why the terminal cannot show the full-screen UI (a Windows console without escape-sequence
// processing), in the user's words; nothing when it can.
std::optional<std::string> full_screen_unavailable();

}  // namespace nerio
