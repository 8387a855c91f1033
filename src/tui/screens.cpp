#include "tui/screens.h"

#include <ftxui/component/event.hpp>

#include "console/text.h"
#include "tui/theme.h"

namespace nerio::tui {

using ftxui::Element;
using ftxui::Event;

// ---- the shared part --------------------------------------------------------------------------

class WindowBase::Body final : public ftxui::ComponentBase {
public:
    Body(ftxui::Components widgets, std::function<Element(int)> layout) : layout_(std::move(layout)) {
        ring_ = std::make_shared<FocusRing>(std::move(widgets));
        Add(ring_);
    }

    Element Render() override {
        return scroll_body(responsive(layout_, width_), scroll_) | ftxui::reflect(box_);
    }

    bool OnEvent(Event event) override {
        if (ring_->OnEvent(event)) return true;
        if (auto rows = wheel_in(event, box_)) return scroll_->scroll_by(*rows) || true;
        if (event == Event::PageUp) return scroll_->scroll_by(-std::max(1, scroll_->visible - 1)) || true;
        if (event == Event::PageDown) return scroll_->scroll_by(std::max(1, scroll_->visible - 1)) || true;
        return false;
    }

    ftxui::Component ActiveChild() override { return ring_; }
    bool Focusable() const override { return ring_->Focusable(); }

private:
    std::function<Element(int)> layout_;
    std::shared_ptr<FocusRing> ring_;
    std::shared_ptr<ScrollState> scroll_ = std::make_shared<ScrollState>();
    std::shared_ptr<int> width_ = std::make_shared<int>(0);
    ftxui::Box box_;
};

void WindowBase::build(ftxui::Components widgets, std::function<Element(int)> layout) {
    body_ = std::make_shared<Body>(std::move(widgets), std::move(layout));
}

void WindowBase::set_text(std::string_view id, const std::string& text) {
    if (auto it = texts_.find(id); it != texts_.end()) it->second = text;
}

void WindowBase::set_displayed(std::string_view id, bool displayed) {
    if (auto it = displayed_.find(id); it != displayed_.end()) it->second = displayed;
    if (auto it = buttons_.find(id); it != buttons_.end()) it->second->set_displayed(displayed);
}

void WindowBase::set_available(std::string_view id, bool available) {
    if (auto it = buttons_.find(id); it != buttons_.end()) it->second->set_available(available);
}

void WindowBase::set_progress(std::string_view id, std::optional<std::uint64_t> total, std::uint64_t completed) {
    if (auto it = progress_.find(id); it != progress_.end()) it->second.set(total, completed);
}

void WindowBase::set_markdown(std::string_view id, const std::string& markdown) {
    if (auto it = markdown_.find(id); it != markdown_.end()) it->second.set(markdown);
}

std::string WindowBase::input_text(std::string_view) { return {}; }

const std::string& WindowBase::text(std::string_view id) const {
    static const std::string none;
    const auto it = texts_.find(id);
    return it == texts_.end() ? none : it->second;
}

bool WindowBase::displayed(std::string_view id) const {
    const auto it = displayed_.find(id);
    return it == displayed_.end() || it->second;
}

bool WindowBase::available(std::string_view id) const {
    const auto it = buttons_.find(id);
    return it != buttons_.end() && it->second->available();
}

Element WindowBase::label(std::string_view id, int width) const {
    return wrapped(console::Text(text(id)), width);
}

// ---- home -------------------------------------------------------------------------------------

HomeWindow::HomeWindow(AppControl& app, UiThread& ui) {
    log_view_ = std::make_shared<TextView>(log_, LOG_ROWS - 2, false, true);
    update_button_ = std::make_shared<RoundButton>("立即更新", [this] { screen_->on_update_pressed(); });
    notes_header_ = std::make_shared<SectionHeader>("更新内容", true);
    markdown_["release-note"];
    notes_view_ = std::make_shared<TextView>(markdown_["release-note"], 5, true, false);
    texts_ = {
        {"welcome-label", HomeScreen::welcome_text()},
        {"app-path", HomeScreen::app_path_text()},
        {"installed-version", "已安装的版本: "},
        {"latest-version", "最新的版本: 获取中"},
        {"update-channel", HomeScreen::update_channel_text()},
        {"progress-label", "下载进度:"},
    };
    progress_["download-progress"];
    buttons_["update-button"] = update_button_.get();
    // Hidden from the start: the class "disabled".
    displayed_ = {{"update-button", false}, {"progress-container", false}};
    update_button_->set_displayed(false);
    build({update_button_, notes_header_, notes_view_, log_view_}, [this](int width) { return layout(width); });
    screen_ = std::make_unique<HomeScreen>(*this, *this, app, ui);
}

void HomeWindow::append_line(const std::string& line) { log_.append(line); }

void HomeWindow::set_displayed(std::string_view id, bool displayed) {
    const bool appearing = id == "update-button" && displayed && !this->displayed(id);
    WindowBase::set_displayed(id, displayed);
    if (appearing) update_button_->TakeFocus();
}

Element HomeWindow::layout(int width) {
    const auto& t = theme();
    notes_view_->set_shown(notes_header_->expanded());
    ftxui::Elements rows;
    for (const char* id : {"welcome-label", "app-path", "installed-version", "latest-version", "update-channel"}) {
        rows.push_back(label(id, width));
    }
    if (displayed("update-button")) rows.push_back(ftxui::hbox({update_button_->Render(), ftxui::filler()}));
    if (displayed("progress-container")) rows.push_back(progress_row(text("progress-label"), progress_["download-progress"], width));
    rows.push_back(notes_header_->Render());
    if (notes_header_->expanded()) {
        rows.push_back(ftxui::hbox({ftxui::text("  "), notes_view_->Render() | ftxui::flex}) | ftxui::flex);
    } else {
        rows.push_back(ftxui::filler());
    }
    // A hidden panel keeps its rows, blank.
    if (log_shown_) {
        rows.push_back(titled_box("日志", log_view_->Render(), t.accent) | ftxui::size(ftxui::HEIGHT, ftxui::EQUAL, LOG_ROWS));
    } else {
        rows.push_back(ftxui::emptyElement() | ftxui::size(ftxui::HEIGHT, ftxui::EQUAL, LOG_ROWS));
    }
    return ftxui::vbox(std::move(rows));
}

// ---- integrity --------------------------------------------------------------------------------

IntegrityWindow::IntegrityWindow(AppControl& app, UiThread& ui) {
    check_button_ = std::make_shared<RoundButton>("开始检查", [this] { screen_->on_check_pressed(); });
    download_button_ = std::make_shared<RoundButton>("下载缺失文件", [this] { screen_->on_download_pressed(); });
    result_header_ = std::make_shared<SectionHeader>("检查结果", false);  // the section starts collapsed
    markdown_["check-result"];
    result_view_ = std::make_shared<TextView>(markdown_["check-result"], 5, true, false);
    texts_ = {{"integrity-title", "文件完整性检查"}, {"progress-label", "等待检查:"}};
    progress_["check-progress"];
    buttons_ = {{"check-button", check_button_.get()}, {"download-missing-button", download_button_.get()}};
    displayed_ = {{"download-missing-button", false}};
    download_button_->set_displayed(false);
    build({check_button_, download_button_, result_header_, result_view_}, [this](int width) { return layout(width); });
    screen_ = std::make_unique<IntegrityScreen>(*this, app, ui);
}

Element IntegrityWindow::layout(int width) {
    result_view_->set_shown(result_header_->expanded());
    ftxui::Elements buttons = {check_button_->Render()};
    if (displayed("download-missing-button")) buttons.push_back(download_button_->Render());
    // Side by side when they fit, one under the other when not.
    const int both = 12 + 16 + 1;
    Element row = width >= both ? ftxui::hbox({ftxui::hbox(std::move(buttons)), ftxui::filler()}) : ftxui::vbox(std::move(buttons));
    ftxui::Elements rows = {
        label("integrity-title", width),
        row,
        progress_row(text("progress-label"), progress_["check-progress"], width),
        result_header_->Render(),
    };
    if (result_header_->expanded()) {
        rows.push_back(ftxui::hbox({ftxui::text("  "), result_view_->Render() | ftxui::flex}) | ftxui::flex);
    } else {
        rows.push_back(ftxui::filler());
    }
    return ftxui::vbox(std::move(rows));
}

// ---- settings ---------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(AppControl& app) : screen_(*this, app) {
    // The settings are read once, when the screen is built.
    auto initial = SettingsScreen::read_settings();
    texts_ = {{"settings-title", initial.title}};
    cdk_ = initial.cdk;
    proxys_ = initial.proxys;
    cdk_input_ = ftxui::Input(&cdk_, &placeholder_, themed_input(true));
    // Building the screen is no change: only a button newly on is stored.
    const int on = initial.stable_on ? 0 : initial.beta_on ? 1 : -1;
    channel_ = std::make_shared<RadioSet>(std::vector<std::string>{"stable", "beta"}, on,
                                          [this](const std::string& id) { screen_.on_radio_set_changed(id); });
    build({cdk_input_, channel_}, [this](int width) { return layout(width); });
}

std::string SettingsWindow::input_text(std::string_view id) { return id == "cdk-input" ? cdk_ : std::string(); }

Element SettingsWindow::layout(int width) {
    const auto& t = theme();
    // A row caption: three rows high, its text centred both ways.
    const auto caption = [&](const char* text) {
        return ftxui::vbox({ftxui::filler(), ftxui::hbox({ftxui::filler(), ftxui::text(text), ftxui::filler()}), ftxui::filler()}) |
               ftxui::size(ftxui::HEIGHT, ftxui::GREATER_THAN, 3) | ftxui::size(ftxui::WIDTH, ftxui::EQUAL, LABEL_WIDTH);
    };
    // The caption beside its widget when both fit, above it when not; a widget narrower than
    // its width when the terminal is.
    const auto row = [&](const char* text, Element widget, int widget_width) {
        if (width >= LABEL_WIDTH + widget_width) return ftxui::hbox({caption(text), widget, ftxui::filler()});
        return ftxui::vbox({ftxui::text(text), widget});
    };
    const auto fitted = [&](int wanted) { return std::max(4, std::min(wanted, width)); };

    auto input = cdk_input_->Render() | ftxui::borderStyled(ftxui::ROUNDED, t.accent) | ftxui::bgcolor(t.background) |
                 ftxui::size(ftxui::WIDTH, ftxui::EQUAL, fitted(35));
    const int list_width = fitted(35 + 4) - 4;
    ftxui::Elements items;
    for (const auto& prefix : proxys_) items.push_back(wrapped(console::Text(prefix), std::max(1, list_width)));
    auto list = ftxui::hbox({ftxui::text("  "),
                             ftxui::vbox({ftxui::text(""), ftxui::text(""), ftxui::vbox(std::move(items)) |
                                              ftxui::size(ftxui::WIDTH, ftxui::EQUAL, std::max(1, list_width)),
                                          ftxui::text(""), ftxui::text("")}),
                             ftxui::text("  ")});
    auto radios = channel_->Render() | ftxui::borderStyled(ftxui::ROUNDED, t.accent) | ftxui::bgcolor(t.background) |
                  ftxui::size(ftxui::WIDTH, ftxui::EQUAL, fitted(20));
    return ftxui::vbox({
        label("settings-title", width),
        row("Mirror 酱 CDK:", input, 35),
        row("Proxys:", list, 39),
        row("更新通道:", radios, 20),
        ftxui::filler(),
    });
}

}  // namespace nerio::tui
