#pragma once
// The application's frame, in FTXUI's idiom: the screens are the children of a Container::Tab
// (only the one shown takes keys or clicks), drawn between the header with the title and the
// screen's subtitle and the footer with its keys, beside the key help panel, under the toasts;
// the command palette (and the theme chooser) is a Modal of an Input over a Menu; the global keys
// are one CatchEvent at the root, Ctrl+C first.

#include <chrono>
#include <ftxui/component/component.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/input.h"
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
    // Whether the terminal's Ctrl+Z can suspend the UI (job control).
    virtual bool can_suspend() const { return false; }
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
    bool modal_open() const { return palette_open_; }
    bool pasting() const { return paste_.pasting(); }
    bool key_panel_shown() const { return key_panel_shown_; }
    std::size_t toast_count() const { return toasts_.size(); }

    // Key names as the screens know them ("s", "escape", "ctrl+s"); empty for other events.
    static std::string key_name(const ftxui::Event& event);

  private:
    struct Toast {
        std::string text;
        ToastKind kind;
        std::uint64_t id;
    };

    ScreenWindow* current() const;
    bool on_global_key(const ftxui::Event& event);
    bool on_palette_key(const ftxui::Event& event);
    void open_modal(std::string title, std::vector<PaletteEntry> entries,
                    std::function<void(std::size_t)> on_choice);
    void choose(std::size_t shown_index);
    void paste_text(const std::string& text);
    void arm_paste_expiry();

    ftxui::Element render(int width);
    ftxui::Element header(int width) const;
    // The shown screen's keys and the palette's, as the footer and the key help panel show them.
    std::vector<std::pair<std::string, std::string>> screen_keys() const;
    ftxui::Element footer(int width) const;
    ftxui::Element key_panel(int width);
    ftxui::Element toast_layer(int width);
    ftxui::Element palette(int width);

    Host& host_;
    WindowFactory factory_;
    std::string title_;
    std::string default_sub_title_;

    // The screens: made on first entry, children of `screens_` in the order they were made.
    std::vector<std::pair<std::string, std::unique_ptr<ScreenWindow>>> windows_;
    int shown_screen_ = 0;
    std::string mode_;
    ftxui::Component screens_;

    // The palette: a filter over the entries, the shown ones in a menu.
    bool palette_open_ = false;
    std::string palette_title_;
    std::vector<PaletteEntry> entries_;
    std::function<void(std::size_t)> on_choice_;
    std::string filter_;
    std::string filtered_for_;
    std::vector<std::size_t> shown_entries_;
    std::vector<std::string> shown_labels_;
    int selected_ = 0;
    ftxui::Component filter_input_;
    ftxui::Component list_;
    ftxui::Component palette_;
    ftxui::Box palette_box_;

    bool key_panel_shown_ = false;
    int key_panel_top_ = 0;  // the panel's first visible row
    int key_panel_last_top_ = 0;
    ftxui::Box key_panel_box_;
    PasteFilter paste_;
    bool paste_expiry_armed_ = false;
    std::vector<Toast> toasts_;
    std::vector<ftxui::Box> toast_boxes_;
    std::uint64_t next_toast_ = 0;
    std::shared_ptr<int> width_ = std::make_shared<int>(0);
    ftxui::Component frame_;
    ftxui::Component root_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nerio::tui
