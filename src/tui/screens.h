#pragma once
// The three screens' windows: widgets and layout; their behaviour is src/component's.

#include <memory>

#include "component/home_screen.h"
#include "component/integrity_screen.h"
#include "component/settings_screen.h"
#include "tui/screen_window.h"

namespace nerio::tui {

class HomeWindow final : public ScreenWindow, public LogView {
public:
    HomeWindow(finalcut::FWidget* parent, AppControl& app, UiThread& ui);
    // The window goes only when the application ends; the screen's background work may still
    // run then, and touches only the screen and the (closed) UI queue: the screen is left alive.
    ~HomeWindow() override { (void)screen_.release(); }
    std::string sub_title() const override { return HomeScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return HomeScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_->on_key(key); }
    void on_mount() override { screen_->on_mount(); }

    // LogView
    void append_line(const std::string& line) override;
    void toggle_shown() override;

    // The update button takes the focus when it first appears: Enter then starts the update.
    void set_displayed(std::string_view id, bool displayed) override;

private:
    void layout(int width, int height) override;

    // The log panel exists before the layout is built, so the toggle reaches it directly.
    LogPanel logger_{"日志", this};
    finalcut::FLabel welcome_{this};
    finalcut::FLabel app_path_{this};
    finalcut::FLabel installed_{this};
    finalcut::FLabel latest_{this};
    finalcut::FLabel channel_{this};
    RoundButton update_button_{"立即更新", this};
    finalcut::FLabel progress_label_{this};
    ProgressView progress_{this};
    SectionHeader notes_header_{"更新内容", true, this};
    MarkdownView release_note_{this};
    bool log_shown_ = true;
    std::unique_ptr<HomeScreen> screen_;
};

class IntegrityWindow final : public ScreenWindow {
public:
    IntegrityWindow(finalcut::FWidget* parent, AppControl& app, UiThread& ui);
    ~IntegrityWindow() override { (void)screen_.release(); }  // as for the home screen
    std::string sub_title() const override { return IntegrityScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return IntegrityScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_->on_key(key); }

private:
    void layout(int width, int height) override;

    finalcut::FLabel title_{this};
    RoundButton check_button_{"开始检查", this};
    RoundButton download_button_{"下载缺失文件", this};
    finalcut::FLabel progress_label_{this};
    ProgressView progress_{this};
    SectionHeader result_header_{"检查结果", false, this};
    MarkdownView result_{this};
    std::unique_ptr<IntegrityScreen> screen_;
};

class SettingsWindow final : public ScreenWindow {
public:
    SettingsWindow(finalcut::FWidget* parent, AppControl& app);
    std::string sub_title() const override { return SettingsScreen::sub_title(); }
    const std::vector<KeyBinding>& key_bindings() const override { return SettingsScreen::key_bindings(); }
    void on_key(const std::string& key) override { screen_.on_key(key); }

private:
    void layout(int width, int height) override;
    void draw() override;

    finalcut::FLabel title_{this};
    finalcut::FLabel cdk_label_{this};
    finalcut::FLineEdit cdk_input_{this};  // a direct child, so that Tab reaches past it
    finalcut::FLabel proxys_label_{this};
    finalcut::FListBox proxys_list_{this};
    finalcut::FLabel channel_label_{this};
    // The radio set: two buttons of which at most one is on, in a rounded frame the window draws.
    finalcut::FRadioButton stable_{"stable", this};
    finalcut::FRadioButton beta_{"beta", this};
    finalcut::FPoint radio_frame_{1, 1};
    SettingsScreen screen_;
};

}  // namespace nerio::tui
