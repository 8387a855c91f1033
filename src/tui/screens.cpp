#include "tui/screens.h"

#include "console/text.h"
#include "tui/theme.h"

namespace nerio::tui {

using finalcut::FPoint;
using finalcut::FSize;

namespace {

FSize size(int w, int h) { return FSize{static_cast<std::size_t>(std::max(1, w)), static_cast<std::size_t>(std::max(1, h))}; }

}  // namespace

// ---- home -------------------------------------------------------------------------------------

HomeWindow::HomeWindow(finalcut::FWidget* parent, AppControl& app, UiThread& ui)
    : ScreenWindow(parent), screen_(std::make_unique<HomeScreen>(*this, *this, app, ui)) {
    welcome_.setText(to_fstring(HomeScreen::welcome_text()));
    app_path_.setText(to_fstring(HomeScreen::app_path_text()));
    installed_.setText(to_fstring("已安装的版本: "));
    latest_.setText(to_fstring("最新的版本: 获取中"));
    channel_.setText(to_fstring(HomeScreen::update_channel_text()));
    progress_label_.setText(to_fstring("下载进度:"));
    register_label("welcome-label", welcome_);
    register_label("app-path", app_path_);
    register_label("installed-version", installed_);
    register_label("latest-version", latest_);
    register_label("update-channel", channel_);
    register_widget("update-button", update_button_);
    register_label("progress-label", progress_label_);
    register_widget("download-progress", progress_);
    register_widget("progress-container", progress_);  // the row: the label follows the bar
    register_widget("release-note", release_note_);
    update_button_.addCallback("clicked", [this] { screen_->on_update_pressed(); });
    notes_header_.addCallback("toggled", [this] {
        if (notes_header_.expanded()) release_note_.show(); else release_note_.hide();
        relayout();
    });
    // Hidden from the start: the class "disabled".
    set_displayed("update-button", false);
    set_displayed("progress-container", false);
}

void HomeWindow::append_line(const std::string& line) { logger_.append_line(line); }

void HomeWindow::set_displayed(std::string_view id, bool displayed) {
    const bool appearing = id == "update-button" && displayed && !this->displayed(id);
    ScreenWindow::set_displayed(id, displayed);
    if (appearing && isShown()) {
        update_button_.setFocus();
        redraw();
    }
}

void HomeWindow::toggle_shown() {
    // A hidden panel keeps its rows and its lines; new records still arrive.
    log_shown_ = !log_shown_;
    if (log_shown_) {
        logger_.show();
    } else {
        logger_.hide();
    }
    redraw();
}

void HomeWindow::layout(int width, int height) {
    int y = 1;
    for (auto* label : {&welcome_, &app_path_, &installed_, &latest_, &channel_}) {
        label->setGeometry(FPoint{2, y++}, size(width - 2, 1), false);
    }
    if (displayed("update-button")) {
        update_button_.setGeometry(FPoint{2, y}, size(static_cast<int>(update_button_.natural_width()) + 2, 3), false);
        y += 3;
    }
    if (displayed("progress-container")) {
        progress_label_.setGeometry(FPoint{2, y}, size(width - 2, 1), false);
        progress_label_.show();
        progress_.setGeometry(FPoint{2, y + 1}, size(width - 3, 1), false);
        y += 2;
    } else {
        progress_label_.hide();
    }
    const int log_rows = 10;
    notes_header_.setGeometry(FPoint{2, y++}, size(width - 3, 1), false);
    const int notes_rows = std::max(1, height - y + 1 - log_rows);
    release_note_.setGeometry(FPoint{4, y}, size(width - 5, notes_rows), false);
    logger_.setGeometry(FPoint{1, height - log_rows + 1}, size(width, log_rows), false);
}

// ---- integrity --------------------------------------------------------------------------------

IntegrityWindow::IntegrityWindow(finalcut::FWidget* parent, AppControl& app, UiThread& ui)
    : ScreenWindow(parent), screen_(std::make_unique<IntegrityScreen>(*this, app, ui)) {
    title_.setText(to_fstring("文件完整性检查"));
    progress_label_.setText(to_fstring("等待检查:"));
    register_label("integrity-title", title_);
    register_widget("check-button", check_button_);
    register_widget("download-missing-button", download_button_);
    register_label("progress-label", progress_label_);
    register_widget("check-progress", progress_);
    register_widget("check-result", result_);
    check_button_.addCallback("clicked", [this] { screen_->on_check_pressed(); });
    download_button_.addCallback("clicked", [this] { screen_->on_download_pressed(); });
    result_header_.addCallback("toggled", [this] {
        if (result_header_.expanded()) result_.show(); else result_.hide();
        relayout();
    });
    result_.hide();  // the section starts collapsed
    progress_.set_progress(std::nullopt, 0);
    set_displayed("download-missing-button", false);
}

void IntegrityWindow::layout(int width, int height) {
    title_.setGeometry(FPoint{2, 1}, size(width - 2, 1), false);
    int x = 2;
    check_button_.setGeometry(FPoint{x, 2}, size(static_cast<int>(check_button_.natural_width()) + 2, 3), false);
    x += static_cast<int>(check_button_.natural_width()) + 3;
    if (displayed("download-missing-button")) {
        download_button_.setGeometry(FPoint{x, 2}, size(static_cast<int>(download_button_.natural_width()) + 2, 3),
                                     false);
    }
    progress_label_.setGeometry(FPoint{2, 5}, size(width - 2, 1), false);
    progress_.setGeometry(FPoint{2, 6}, size(width - 3, 1), false);
    result_header_.setGeometry(FPoint{2, 8}, size(width - 3, 1), false);
    result_.setGeometry(FPoint{4, 9}, size(width - 5, height - 9), false);
}

// ---- settings ---------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(finalcut::FWidget* parent, AppControl& app) : ScreenWindow(parent), screen_(*this, app) {
    // The settings are read once, when the screen is built.
    const auto initial = SettingsScreen::read_settings();
    title_.setText(to_fstring(initial.title));
    for (auto* label : {&cdk_label_, &proxys_label_, &channel_label_}) label->setAlignment(finalcut::Align::Center);
    cdk_label_.setText(to_fstring("Mirror 酱 CDK:"));
    proxys_label_.setText("Proxys:");
    channel_label_.setText(to_fstring("更新通道:"));
    cdk_input_.setInputType(finalcut::FLineEdit::InputType::Password);
    cdk_input_.setShadow(false);
    cdk_input_.setText(to_fstring(initial.cdk));
    for (const auto& prefix : initial.proxys) proxys_list_.insert(finalcut::FListBoxItem(to_fstring(prefix)));
    // The initial state before the callbacks: building the screen is no change.
    stable_.setChecked(initial.stable_on);
    beta_.setChecked(initial.beta_on);
    // Only the button that is now on counts; the one switched off reports too.
    stable_.addCallback("toggled", [this] {
        if (!stable_.isChecked()) return;
        if (beta_.isChecked()) beta_.setChecked(false);
        screen_.on_radio_set_changed("stable");
        redraw();
    });
    beta_.addCallback("toggled", [this] {
        if (!beta_.isChecked()) return;
        if (stable_.isChecked()) stable_.setChecked(false);
        screen_.on_radio_set_changed("beta");
        redraw();
    });
    register_label("settings-title", title_);
    register_widget("cdk-input", cdk_input_);
    register_widget("proxys-list", proxys_list_);
}

void SettingsWindow::layout(int width, int /*height*/) {
    title_.setGeometry(FPoint{2, 1}, size(width - 2, 1), false);
    const int label_width = 16;
    cdk_label_.setGeometry(FPoint{2, 3}, size(label_width, 1), false);
    // 35 columns with the rounded frame the window draws around the one-line entry.
    cdk_input_.setGeometry(FPoint{3 + label_width, 3}, size(33, 1), false);
    const int list_rows = static_cast<int>(proxys_list_.getCount()) + 2;
    const int list_top = 5 + 2;  // a margin of 2 around the list
    proxys_label_.setGeometry(FPoint{2, list_top + list_rows / 2}, size(label_width, 1), false);
    proxys_list_.setGeometry(FPoint{2 + label_width + 2, list_top}, size(35, list_rows), false);
    const int channel_top = list_top + list_rows + 2;
    channel_label_.setGeometry(FPoint{2, channel_top + 1}, size(label_width, 1), false);
    // 20 columns with its frame: the buttons one under the other inside it.
    radio_frame_ = FPoint{2 + label_width, channel_top};
    stable_.setGeometry(FPoint{radio_frame_.getX() + 2, channel_top + 1}, size(14, 1), false);
    beta_.setGeometry(FPoint{radio_frame_.getX() + 2, channel_top + 2}, size(14, 1), false);
}

void SettingsWindow::draw() {
    ScreenWindow::draw();
    const auto& t = theme();
    draw_round_box(*this, radio_frame_.getX(), radio_frame_.getY(), 20, 4, t.accent, t.background);
    draw_round_box(*this, cdk_input_.getX() - 1, cdk_input_.getY() - 1, 35, 3, t.accent, t.background);
}

}  // namespace nerio::tui
