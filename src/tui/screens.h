#pragma once
// The three screens' windows on FTXUI: each a body that holds its focusable widgets in layout
// order (the focus is the body's), drawn by a layout that places the labels around them, scrolled
// by the body's first visible row, with a scroll indicator. Their behaviour is src/component's;
// each window is the ScreenView its screen drives, and an id it does not know is a programming
// error (it throws).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/home_screen.h"
#include "component/integrity_screen.h"
#include "component/settings_screen.h"
#include "tui/shell.h"
#include "tui/widgets.h"

namespace nerio::tui {

class WindowBase : public ScreenWindow, public ScreenView {
  public:
    ftxui::Component component() override { return body_; }

    // ScreenView
    void set_text(std::string_view id, const std::string& text) override;
    void set_displayed(std::string_view id, bool displayed) override;
    void set_available(std::string_view id, bool available) override;
    void set_progress(std::string_view id, std::optional<std::uint64_t> total,
                      std::uint64_t completed) override;
    void stop_progress(std::string_view id) override;
    void set_markdown(std::string_view id, const std::string& markdown) override;
    std::string input_text(std::string_view id) override;

    const std::string& text(std::string_view id) const;
    bool displayed(std::string_view id) const;
    bool available(std::string_view id) const;

  protected:
    // `units`: the focus stops, in the order the layout shows them (each placed with `show`);
    // `layout` draws the body for a width.
    void build(ftxui::Components units, std::function<ftxui::Element(int width)> layout);
    // The focus leaves a unit that has just been hidden.
    void settle() {
        if (settle_) settle_();
    }
    // A label: its text wrapped to the width.
    ftxui::Element label(std::string_view id, int width) const;
    // A widget as the layout places it: the body keeps it in view while it has the focus.
    ftxui::Element show(const ftxui::Component& widget);

    std::map<std::string, std::string, std::less<>> texts_;
    std::map<std::string, bool, std::less<>>
        displayed_;  // the style class "disabled", read by Maybe
    std::map<std::string, bool, std::less<>> available_;
    std::map<std::string, ProgressState, std::less<>> progress_;
    std::map<std::string, MarkdownSource, std::less<>> markdown_;

  private:
    std::map<ftxui::ComponentBase*, ftxui::Box> unit_boxes_;
    class Body;
    ftxui::Component body_;
    std::function<void()> settle_;
};

class HomeWindow final : public WindowBase, public LogView {
  public:
    // The application never destroys its windows (the process ends with background work that
    // may still wait on the network); a window destroyed elsewhere destroys its screen.
    HomeWindow(AppControl& app, UiThread& ui);
    std::string sub_title() const override { return HomeScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override {
        return HomeScreen::key_bindings();
    }
    void on_key(const std::string& key) override { screen_->on_key(key); }
    void on_mount() override { screen_->on_mount(); }

    // LogView
    void append_line(const std::string& line) override { log_.append(line); }
    void toggle_shown() override {
        log_shown_ = !log_shown_;
        settle();
    }

    bool log_shown() const { return log_shown_; }
    std::size_t log_lines() const { return log_.count(); }

    static constexpr int LOG_ROWS = 10;   // the border included
    static constexpr int NOTES_ROWS = 2;  // the fewest the notes keep before the body scrolls

  private:
    ftxui::Element layout(int width);

    // The log panel exists before the layout is built, so the toggle reaches it directly.
    LogSource log_;
    bool log_shown_ = true;
    bool notes_expanded_ = true;
    ftxui::Component update_button_;
    Section notes_;
    ftxui::Component log_panel_;
    std::unique_ptr<HomeScreen> screen_;
};

class IntegrityWindow final : public WindowBase {
  public:
    IntegrityWindow(AppControl& app, UiThread& ui);
    std::string sub_title() const override { return IntegrityScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override {
        return IntegrityScreen::key_bindings();
    }
    void on_key(const std::string& key) override { screen_->on_key(key); }

    bool result_expanded() const { return result_expanded_; }

    static constexpr int RESULT_ROWS = 5;

  private:
    ftxui::Element layout(int width);

    bool result_expanded_ = false;  // the section starts collapsed
    ftxui::Component check_button_;
    ftxui::Component download_button_;
    Section result_;
    std::unique_ptr<IntegrityScreen> screen_;
};

class SettingsWindow final : public WindowBase {
  public:
    explicit SettingsWindow(AppControl& app);
    std::string sub_title() const override { return SettingsScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override {
        return SettingsScreen::key_bindings();
    }
    void on_key(const std::string& key) override { screen_.on_key(key); }
    std::string input_text(std::string_view id) override;

    static constexpr int LABEL_WIDTH = 16;

  private:
    ftxui::Element layout(int width);

    std::string cdk_;
    std::string placeholder_ = "请输入 Mirror 酱 CDK";
    std::vector<std::string> proxys_;
    ftxui::Component cdk_input_;
    ftxui::Component channel_;
    SettingsScreen screen_;
};

}  // namespace nerio::tui
