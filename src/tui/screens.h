#pragma once
// The three screens' windows on FTXUI: their widgets, found by id, and their layout; their
// behaviour is src/component's. Each window is a ScreenView for its screen.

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

// What every window shares: texts and displayed states by id, and a body that scrolls when the
// terminal is too small for it (the wheel, the page keys, and the focus moving out of view).
class WindowBase : public ScreenWindow, public ScreenView {
public:
    ftxui::Component component() override { return body_; }

    // ScreenView
    void set_text(std::string_view id, const std::string& text) override;
    void set_displayed(std::string_view id, bool displayed) override;
    void set_available(std::string_view id, bool available) override;
    void set_progress(std::string_view id, std::optional<std::uint64_t> total, std::uint64_t completed) override;
    void set_markdown(std::string_view id, const std::string& markdown) override;
    std::string input_text(std::string_view id) override;

    const std::string& text(std::string_view id) const;
    bool displayed(std::string_view id) const;
    bool available(std::string_view id) const;

protected:
    // `widgets` in their Tab order; `layout` builds the body for a width.
    void build(ftxui::Components widgets, std::function<ftxui::Element(int width)> layout);
    // A label: its text wrapped to the width, inert.
    ftxui::Element label(std::string_view id, int width) const;

    std::map<std::string, std::string, std::less<>> texts_;
    std::map<std::string, bool, std::less<>> displayed_;
    std::map<std::string, RoundButton*, std::less<>> buttons_;
    std::map<std::string, ProgressState, std::less<>> progress_;
    std::map<std::string, MarkdownSource, std::less<>> markdown_;

private:
    class Body;
    ftxui::Component body_;
};

class HomeWindow final : public WindowBase, public LogView {
public:
    // The application never destroys its windows (the process ends with background work that
    // may still wait on the network); a window destroyed elsewhere destroys its screen.
    HomeWindow(AppControl& app, UiThread& ui);
    std::string sub_title() const override { return HomeScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return HomeScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_->on_key(key); }
    void on_mount() override { screen_->on_mount(); }

    // LogView
    void append_line(const std::string& line) override;
    void toggle_shown() override { log_shown_ = !log_shown_; log_view_->set_shown(log_shown_); }

    // The update button takes the focus when it first appears: Enter then starts the update.
    void set_displayed(std::string_view id, bool displayed) override;

    bool log_shown() const { return log_shown_; }
    std::size_t log_lines() const { return log_.count(); }

    static constexpr int LOG_ROWS = 10;  // the border included

private:
    ftxui::Element layout(int width);

    // The log panel exists before the layout is built, so the toggle reaches it directly.
    LogSource log_;
    std::shared_ptr<TextView> log_view_;
    bool log_shown_ = true;
    std::shared_ptr<RoundButton> update_button_;
    std::shared_ptr<SectionHeader> notes_header_;
    std::shared_ptr<TextView> notes_view_;
    std::unique_ptr<HomeScreen> screen_;
};

class IntegrityWindow final : public WindowBase {
public:
    IntegrityWindow(AppControl& app, UiThread& ui);
    std::string sub_title() const override { return IntegrityScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return IntegrityScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_->on_key(key); }

    bool result_expanded() const { return result_header_->expanded(); }

private:
    ftxui::Element layout(int width);

    std::shared_ptr<RoundButton> check_button_;
    std::shared_ptr<RoundButton> download_button_;
    std::shared_ptr<SectionHeader> result_header_;
    std::shared_ptr<TextView> result_view_;
    std::unique_ptr<IntegrityScreen> screen_;
};

class SettingsWindow final : public WindowBase {
public:
    explicit SettingsWindow(AppControl& app);
    std::string sub_title() const override { return SettingsScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return SettingsScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_.on_key(key); }
    std::string input_text(std::string_view id) override;

    static constexpr int LABEL_WIDTH = 16;

private:
    ftxui::Element layout(int width);

    std::string cdk_;
    std::string placeholder_ = "请输入 Mirror 酱 CDK";
    std::vector<std::string> proxys_;
    ftxui::Component cdk_input_;
    std::shared_ptr<RadioSet> channel_;
    SettingsScreen screen_;
};

}  // namespace nerio::tui
