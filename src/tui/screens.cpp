#include "tui/screens.h"

#include <algorithm>
#include <ftxui/component/event.hpp>
#include <stdexcept>

#include "console/text.h"
#include "tui/theme.h"

namespace nerio::tui {

using ftxui::Component;
using ftxui::Element;
using ftxui::Event;

namespace {

template <typename Map>
auto& by_id(Map& map, std::string_view id) {
    const auto it = map.find(id);
    if (it == map.end()) throw std::logic_error("no widget with the id " + std::string(id));
    return it->second;
}

}  // namespace

// ---- the shared part --------------------------------------------------------------------------

// The body owns the screen's focus and its scrolling. Its children are the screen's focus stops
// (its units), in the order the layout shows them: Tab and Shift+Tab go round them, and nothing
// else moves the focus but a click (FTXUI's containers, whose arrow, j/k, Home/End and wheel
// handling would move it unseen, are not used). Keys go to the focused unit directly; the scroll
// keys it does not use (arrows, j/k, page keys, Home/End) and the wheel move the body's first
// visible row at once. The body brings the focused unit into view when the focus moves and keeps
// it there until the user scrolls; a key for a unit out of view brings it back first and does
// nothing else, so that nothing acts unseen. When the focused unit is hidden, the focus moves at
// once to the nearest one before it that can take it, else after it.
class WindowBase::Body final : public ftxui::ComponentBase {
  public:
    Body(ftxui::Components units, std::function<Element(int)> layout,
         const std::map<ftxui::ComponentBase*, ftxui::Box>& boxes)
        : layout_(std::move(layout)), boxes_(boxes) {
        for (auto& unit : units) Add(std::move(unit));
        settle();
    }

    Element Render() override {
        auto content = placed(responsive(layout_, width_), content_box_) | ftxui::vscroll_indicator;
        return paged(content, &top_,
                     [this](int room) {
                         if (reveal_) reveal(room);
                     }) |
               ftxui::reflect(box_);
    }

    Component ActiveChild() override { return children_.empty() ? nullptr : children_[active_]; }

    void SetActiveChild(ftxui::ComponentBase* child) override {
        for (std::size_t i = 0; i < children_.size(); ++i) {
            if (children_[i].get() == child) {
                active_ = i;
                reveal_ = true;
            }
        }
    }

    bool OnEvent(Event event) override {
        if (event == Event::Custom) return false;  // a redraw
        const bool used = route(event);
        settle();  // the event may have hidden the focused unit (a section collapsed)
        return used;
    }

    void settle() {
        if (children_.empty() || children_[active_]->Focusable()) return;
        const auto take = [this](std::size_t i) {
            if (!children_[i]->Focusable()) return false;
            active_ = i;
            reveal_ = true;
            return true;
        };
        for (std::size_t i = active_; i-- > 0;) {
            if (take(i)) return;
        }
        for (std::size_t i = active_ + 1; i < children_.size(); ++i) {
            if (take(i)) return;
        }
    }

  private:
    bool route(const Event& event) {
        if (auto rows = wheel_in(event, box_))
            return ComponentBase::OnEvent(event) || scroll(*rows);
        if (const_cast<Event&>(event).is_mouse()) return ComponentBase::OnEvent(event);
        if (event == Event::Tab || event == Event::TabReverse) {
            move_focus(event == Event::Tab ? 1 : -1);
            return true;
        }
        const auto unit = ActiveChild();
        const bool scroll_key = scroll_rows(event).has_value();
        // (While the body follows the focus, the unit is in view once laid out.)
        if (unit && unit->Focusable() && !reveal_ && !in_view(*unit)) {
            if (scroll_key) return scroll(*scroll_rows(event));
            reveal_ = true;  // spent on bringing it into view
            return true;
        }
        if (unit && unit->OnEvent(event)) return true;
        return scroll_key && scroll(*scroll_rows(event));
    }

    // The rows a scroll key moves the body by; nothing for other keys.
    std::optional<int> scroll_rows(const Event& event) const {
        const int page = std::max(1, room() - 1);
        if (event == Event::ArrowUp || event == Event::Character('k')) return -1;
        if (event == Event::ArrowDown || event == Event::Character('j')) return 1;
        if (event == Event::PageUp) return -page;
        if (event == Event::PageDown) return page;
        if (event == Event::Home) return -total();
        if (event == Event::End) return total();
        return std::nullopt;
    }

    void move_focus(int direction) {
        const auto n = static_cast<int>(children_.size());
        for (int step = 1; step <= n; ++step) {
            const auto& unit = children_[static_cast<std::size_t>(
                ((static_cast<int>(active_) + direction * step) % n + n) % n)];
            if (unit->Focusable()) {
                unit->TakeFocus();
                return;
            }
        }
    }

    int room() const { return box_.y_max - box_.y_min + 1; }
    int total() const { return content_box_.y_max - content_box_.y_min + 1; }

    // The rows of `unit` relative to the layout's top, as last laid out; nothing before that.
    std::optional<std::pair<int, int>> rows_of(ftxui::ComponentBase& unit) const {
        const auto found = boxes_.find(&unit);
        if (found == boxes_.end()) return std::nullopt;
        return std::pair{found->second.y_min - content_box_.y_min,
                         found->second.y_max - content_box_.y_min};
    }

    // Shown as much as the body can show of it.
    bool in_view(ftxui::ComponentBase& unit) const {
        const auto rows = rows_of(unit);
        if (!rows || room() <= 0) return true;
        const auto [top, bottom] = *rows;
        const int shown = std::min(bottom, top_ + room() - 1) - std::max(top, top_) + 1;
        return shown >= std::min(bottom - top + 1, room());
    }

    // Moves as little as it must (FTXUI's frame would centre the focus and hide the labels above).
    void reveal(int room) {
        const auto rows = rows_of(*children_[active_]);
        if (!rows || room <= 0) return;
        const auto [top, bottom] = *rows;
        if (bottom - top + 1 > room || top < top_) {
            top_ = top;
        } else if (bottom >= top_ + room) {
            top_ = bottom - room + 1;
        }
    }

    bool scroll(int rows) {
        top_ = std::clamp(top_ + rows, 0, std::max(0, total() - room()));
        reveal_ = false;
        return true;
    }

    std::function<Element(int)> layout_;
    const std::map<ftxui::ComponentBase*, ftxui::Box>& boxes_;  // where each unit was laid out
    std::shared_ptr<int> width_ = std::make_shared<int>(0);
    std::size_t active_ = 0;
    int top_ = 0;         // the first row shown
    bool reveal_ = true;  // keep the focused unit in view (until the user scrolls)
    ftxui::Box box_;
    ftxui::Box content_box_;
};

void WindowBase::build(ftxui::Components units, std::function<Element(int)> layout) {
    auto body = std::make_shared<Body>(std::move(units), std::move(layout), unit_boxes_);
    body_ = body;
    settle_ = [body = body.get()] { body->settle(); };
}

Element WindowBase::show(const Component& widget) {
    return placed(widget->Render(), unit_boxes_[widget.get()]);
}

void WindowBase::set_text(std::string_view id, const std::string& text) {
    by_id(texts_, id) = text;
}

void WindowBase::set_displayed(std::string_view id, bool displayed) {
    by_id(displayed_, id) = displayed;
    settle();
}

void WindowBase::set_available(std::string_view id, bool available) {
    by_id(available_, id) = available;
}

void WindowBase::set_progress(std::string_view id, std::optional<std::uint64_t> total,
                              std::uint64_t completed) {
    by_id(progress_, id).set(total, completed);
}

void WindowBase::stop_progress(std::string_view id) { by_id(progress_, id).stop(); }

void WindowBase::set_markdown(std::string_view id, const std::string& markdown) {
    by_id(markdown_, id).set(markdown);
}

std::string WindowBase::input_text(std::string_view id) {
    throw std::logic_error("no text input with the id " + std::string(id));
}

const std::string& WindowBase::text(std::string_view id) const { return by_id(texts_, id); }

bool WindowBase::displayed(std::string_view id) const { return by_id(displayed_, id); }

bool WindowBase::available(std::string_view id) const { return by_id(available_, id); }

Element WindowBase::label(std::string_view id, int width) const {
    return wrapped(console::Text(text(id)), width);
}

// ---- home -------------------------------------------------------------------------------------

HomeWindow::HomeWindow(AppControl& app, UiThread& ui) {
    texts_ = {
        {"welcome-label", HomeScreen::welcome_text()},
        {"app-path", HomeScreen::app_path_text()},
        {"installed-version", "已安装的版本: "},
        {"latest-version", "最新的版本: 获取中"},
        {"update-channel", HomeScreen::update_channel_text()},
        {"progress-label", "下载进度:"},
    };
    // Hidden from the start: the class "disabled".
    displayed_ = {{"update-button", false}, {"progress-container", false}};
    available_ = {{"update-button", true}};
    progress_["download-progress"];
    auto notes_view = text_view(markdown_["release-note"], false);
    auto log_view = text_view(log_, true);

    update_button_ = ftxui::Maybe(
        round_button(
            "立即更新", [this] { screen_->on_update_pressed(); }, &available_["update-button"]),
        &displayed_["update-button"]);
    notes_ = section("更新内容", notes_view, &notes_expanded_);
    log_panel_ = ftxui::Maybe(
        ftxui::Renderer(
            log_view,
            [log_view] { return titled_box("日志", log_view->Render(), theme().accent); }),
        &log_shown_);
    build({update_button_, notes_.header, notes_.content, log_panel_},
          [this](int width) { return layout(width); });
    screen_ = std::make_unique<HomeScreen>(*this, *this, app, ui);
}

Element HomeWindow::layout(int width) {
    ftxui::Elements rows;
    for (const char* id :
         {"welcome-label", "app-path", "installed-version", "latest-version", "update-channel"}) {
        rows.push_back(label(id, width));
    }
    rows.push_back(ftxui::hbox({show(update_button_), ftxui::filler()}));
    if (displayed("progress-container"))
        rows.push_back(progress_row(text("progress-label"), progress_["download-progress"], width));
    rows.push_back(show(notes_.header));
    // The notes take the room that is left and give it up first: the log panel's newest line
    // stays in view on a small terminal.
    rows.push_back(fewest_rows(ftxui::hbox({ftxui::text("  "), show(notes_.content) | ftxui::flex}),
                               NOTES_ROWS));
    // A hidden panel keeps its rows, blank.
    rows.push_back(show(log_panel_) | ftxui::size(ftxui::HEIGHT, ftxui::EQUAL, LOG_ROWS));
    return ftxui::vbox(std::move(rows));
}

// ---- integrity --------------------------------------------------------------------------------

IntegrityWindow::IntegrityWindow(AppControl& app, UiThread& ui) {
    texts_ = {{"integrity-title", "文件完整性检查"}, {"progress-label", "等待检查:"}};
    displayed_ = {{"download-missing-button", false}};
    available_ = {{"check-button", true}, {"download-missing-button", true}};
    progress_["check-progress"];
    auto result_view = text_view(markdown_["check-result"], false);
    check_button_ = round_button(
        "开始检查", [this] { screen_->on_check_pressed(); }, &available_["check-button"]);
    download_button_ = ftxui::Maybe(round_button(
                                        "下载缺失文件", [this] { screen_->on_download_pressed(); },
                                        &available_["download-missing-button"]),
                                    &displayed_["download-missing-button"]);
    result_ = section("检查结果", result_view, &result_expanded_);
    build({check_button_, download_button_, result_.header, result_.content},
          [this](int width) { return layout(width); });
    screen_ = std::make_unique<IntegrityScreen>(*this, app, ui);
}

Element IntegrityWindow::layout(int width) {
    // Side by side when they fit, one under the other when not.
    const int both = 12 + 16 + 1;
    const Element buttons =
        width >= both ? ftxui::hbox({show(check_button_), show(download_button_), ftxui::filler()})
                      : ftxui::vbox({show(check_button_), show(download_button_)});
    return ftxui::vbox({
        label("integrity-title", width),
        buttons,
        progress_row(text("progress-label"), progress_["check-progress"], width),
        show(result_.header),
        fewest_rows(ftxui::hbox({ftxui::text("  "), show(result_.content) | ftxui::flex}),
                    RESULT_ROWS),
    });
}

// ---- settings ---------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(AppControl& app) : screen_(*this, app) {
    // The settings are read once, when the screen is built.
    auto initial = SettingsScreen::read_settings();
    texts_ = {{"settings-title", initial.title}};
    cdk_ = initial.cdk;
    proxys_ = initial.proxys;
    cdk_input_ = secret_entry(&cdk_, &placeholder_);
    // Building the screen is no change: only a button newly on is stored.
    const int on = initial.stable_on ? 0 : initial.beta_on ? 1 : -1;
    channel_ = std::make_shared<RadioSet>(initial.channels, on,
                                          [this](const std::string& id) { return screen_.on_radio_set_changed(id); });
    build({cdk_input_, channel_}, [this](int width) { return layout(width); });
}

std::string SettingsWindow::input_text(std::string_view id) {
    if (id != "cdk-input") return WindowBase::input_text(id);
    return cdk_;
}

Element SettingsWindow::layout(int width) {
    const auto& t = theme();
    // A row caption: three rows high, its text centred both ways.
    const auto caption = [&](const char* text) {
        return ftxui::vbox({ftxui::filler(),
                            ftxui::hbox({ftxui::filler(), ftxui::text(text), ftxui::filler()}),
                            ftxui::filler()}) |
               ftxui::size(ftxui::HEIGHT, ftxui::GREATER_THAN, 3) |
               ftxui::size(ftxui::WIDTH, ftxui::EQUAL, LABEL_WIDTH);
    };
    // The caption beside its widget when both fit, above it when not; a widget narrower than
    // its width when the terminal is.
    const auto row = [&](const char* text, Element widget, int widget_width) {
        if (width >= LABEL_WIDTH + widget_width)
            return ftxui::hbox({caption(text), widget, ftxui::filler()});
        return ftxui::vbox({ftxui::text(text), widget});
    };
    const auto fitted = [&](int wanted) { return std::max(4, std::min(wanted, width)); };

    // The entry shows its focus by a heavy frame and its cursor (the raised field it had was too
    // faint to see).
    const auto frame = cdk_input_->Focused() ? ftxui::HEAVY : ftxui::ROUNDED;
    auto input = show(cdk_input_) | ftxui::borderStyled(frame, t.accent) |
                 ftxui::bgcolor(t.background) | ftxui::size(ftxui::WIDTH, ftxui::EQUAL, fitted(35));
    const int list_width = fitted(35 + 4) - 4;
    ftxui::Elements items;
    for (const auto& prefix : proxys_)
        items.push_back(wrapped(console::Text(prefix), std::max(1, list_width)));
    auto list = ftxui::hbox(
        {ftxui::text("  "),
         ftxui::vbox({ftxui::text(""), ftxui::text(""),
                      ftxui::vbox(std::move(items)) |
                          ftxui::size(ftxui::WIDTH, ftxui::EQUAL, std::max(1, list_width)),
                      ftxui::text(""), ftxui::text("")}),
         ftxui::text("  ")});
    auto radios = show(channel_) | ftxui::borderStyled(ftxui::ROUNDED, t.accent) |
                  ftxui::bgcolor(t.background) |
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
