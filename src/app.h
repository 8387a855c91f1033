#pragma once
// The full-screen terminal application: the title, three screens held as modes and created on
// first entry, the command palette's system entries, toasts and the bell. FINAL CUT's loop owns
// the main thread; background work posts its widget changes to one queue drained in that loop.

#include <memory>
#include <string>
#include <vector>

#include "tui/palette.h"
#include "tui/view_types.h"

namespace nerio {

class NerioUpdaterApp final : public tui::AppControl {
public:
    static constexpr const char* TITLE = "Nerio Updater";
    static std::string SUB_TITLE();

    NerioUpdaterApp();
    ~NerioUpdaterApp() override;

    // Runs until the user quits or the home screen exits after the extraction launch, then gives
    // the terminal back. The caller ends the process without destroying the application: the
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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nerio
