#pragma once
// The application's frame around the screen on display: the header with the title and the
// screen's subtitle, the footer with the screen's keys, the key help panel, stacked toasts, and
// the command palette (and the theme chooser) as a modal. Only the screen on display is in the
// component tree, so only its widgets can take keys; while a modal is open it takes them all and
// hands the focus back to the screen when it closes.

#include <ftxui/component/component.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/view_types.h"
#include "tui/widgets.h"

namespace nerio::tui {

// One screen: its widgets as one component, and what the frame shows for it.
class ScreenWindow {
public:
    virtual ~ScreenWindow() = default;
    virtual ftxui::Component component() = 0;
    virtual std::string sub_title() const = 0;
    virtual const std::vector<KeyBinding>& key_bindings() const = 0;
    virtual void on_key(const std::string& key) = 0;
    virtual void on_mount() {}
};

// What the frame needs of the loop it runs in.
class Host : public UiThread {
public:
    // Runs `action` on the UI thread once `delay` has passed.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual void exit_loop() = 0;
    virtual void ring_bell() = 0;
};

struct PaletteEntry {
    std::string title;
    std::string help;
};

// Makes the window of a mode ("home", "integrity", "settings") the first time it is entered.
using WindowFactory = std::function<std::unique_ptr<ScreenWindow>(std::string_view mode)>;

class Shell final : public AppControl {
public:
    static constexpr std::chrono::milliseconds TOAST_TIME{4000};
    static constexpr std::size_t MAX_TOASTS = 5;

    Shell(Host& host, WindowFactory factory, std::string title, std::string default_sub_title);
    ~Shell() override;

    ftxui::Component root() { return root_; }

    // AppControl
    void switch_mode(std::string_view mode) override;
    void quit() override;
    void exit_app() override;
    void bell() override;
    void toast(const std::string& text, ToastKind kind) override;

    // The palette's system entries for the screen shown now (the fourth decided anew each time).
    std::vector<PaletteEntry> get_system_commands() const;
    void run_system_command(std::size_t index);
    void open_palette();
    void choose_theme();

    const std::string& mode() const { return mode_; }
    ScreenWindow* current() const { return current_; }
    bool modal_open() const;
    bool key_panel_shown() const { return key_panel_shown_; }
    std::size_t toast_count() const { return toasts_.size(); }

    // Key names as the screens know them ("s", "escape", "ctrl+s"); empty for other events.
    static std::string key_name(const ftxui::Event& event);

private:
    class Root;
    class Palette;
    struct Toast {
        std::string text;
        ToastKind kind;
        std::uint64_t id;
    };

    ftxui::Element render(int width);
    ftxui::Element header(int width) const;
    // The shown screen's keys and the palette's, as the footer and the key help panel show them.
    std::vector<std::pair<std::string, std::string>> screen_keys() const;
    ftxui::Element footer(int width) const;
    ftxui::Element key_panel(int width) const;
    ftxui::Element toast_layer(int width) const;
    bool on_event(ftxui::Event event);
    void open_modal(std::string title, std::vector<PaletteEntry> entries,
                    std::function<void(std::size_t)> on_choice);
    void close_modal();

    Host& host_;
    WindowFactory factory_;
    std::string title_;
    std::string default_sub_title_;
    std::map<std::string, std::unique_ptr<ScreenWindow>, std::less<>> windows_;
    ScreenWindow* current_ = nullptr;
    std::string mode_;
    ftxui::Component root_;
    std::shared_ptr<Palette> modal_;
    bool key_panel_shown_ = false;
    std::vector<Toast> toasts_;
    std::uint64_t next_toast_ = 0;
    std::shared_ptr<int> width_ = std::make_shared<int>(0);
    std::shared_ptr<ScrollState> key_panel_scroll_ = std::make_shared<ScrollState>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nerio::tui
