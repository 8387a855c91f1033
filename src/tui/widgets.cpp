#include "tui/widgets.h"

#include <ftxui/component/event.hpp>
#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>
#include <ftxui/util/autoreset.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "console/live.h"
#include "console/markdown.h"
#include "tui/theme.h"
#include "console/inert.h"

namespace nerio::tui {

using ftxui::Box;
using ftxui::Element;
using ftxui::Event;

namespace {

void paint(ftxui::Pixel& pixel, const console::Style& style) {
    if (style.color) pixel.foreground_color = ftxui::Color::Palette256(static_cast<std::uint8_t>(*style.color));
    if (style.bgcolor) pixel.background_color = ftxui::Color::Palette256(static_cast<std::uint8_t>(*style.bgcolor));
    if (style.bold) pixel.bold = *style.bold;
    if (style.dim) pixel.dim = *style.dim;
    if (style.underline) pixel.underlined = *style.underline;
    if (style.strike) pixel.strikethrough = *style.strike;
    if (style.reverse) pixel.inverted = *style.reverse;
}

// Draws one line from column `x` up to `x_max`; a cell that does not fit whole is left out.
void draw_line(ftxui::Screen& screen, const console::Text& line, int x, int x_max, int y) {
    for (const auto& cell : console::to_cells(line)) {
        if (cell.width <= 0) continue;
        if (x + cell.width - 1 > x_max) break;
        auto& first = screen.PixelAt(x, y);
        first.character = cell.text;
        paint(first, cell.style);
        // The second column of a wide character holds nothing: the terminal draws it.
        for (int k = 1; k < cell.width; ++k) {
            auto& rest = screen.PixelAt(x + k, y);
            rest.character = "";
            paint(rest, cell.style);
        }
        x += cell.width;
    }
}

class StyledLine final : public ftxui::Node {
public:
    explicit StyledLine(console::Text line) : line_(std::move(line)) {}
    void ComputeRequirement() override {
        requirement_ = {};
        requirement_.min_x = line_.cell_width();
        requirement_.min_y = 1;
    }
    void Render(ftxui::Screen& screen) override { draw_line(screen, line_, box_.x_min, box_.x_max, box_.y_min); }

private:
    console::Text line_;
};

class TextArea final : public ftxui::Node {
public:
    TextArea(LineSource& source, std::shared_ptr<ScrollState> scroll, int min_rows, bool grow)
        : source_(source), scroll_(std::move(scroll)), min_rows_(min_rows), grow_(grow) {}

    void ComputeRequirement() override {
        lines_ = &source_.lines(scroll_->width > 0 ? scroll_->width : 80);
        requirement_ = {};
        requirement_.min_x = 1;
        requirement_.min_y = std::min(static_cast<int>(lines_->size()), min_rows_);
        requirement_.flex_grow_x = 1;
        requirement_.flex_shrink_x = 1;
        requirement_.flex_grow_y = grow_ ? 1 : 0;
        requirement_.flex_shrink_y = grow_ ? 1 : 0;
    }

    void Check(Status* status) override {
        Node::Check(status);
        const int width = box_.x_max - box_.x_min + 1;
        if (width > 0 && width != scroll_->width) {
            scroll_->width = width;
            status->need_iteration = true;
        }
    }

    void Render(ftxui::Screen& screen) override {
        auto& s = *scroll_;
        s.total = static_cast<int>(lines_->size());
        s.visible = std::max(0, box_.y_max - box_.y_min + 1);
        const int last = std::max(0, s.total - s.visible);
        if (s.follow_end) s.offset = last;
        s.offset = std::clamp(s.offset, 0, last);
        for (int row = 0; row < s.visible && s.offset + row < s.total; ++row) {
            draw_line(screen, (*lines_)[static_cast<std::size_t>(s.offset + row)], box_.x_min, box_.x_max, box_.y_min + row);
        }
    }

private:
    LineSource& source_;
    std::shared_ptr<ScrollState> scroll_;
    int min_rows_;
    bool grow_;
    const std::vector<console::Text>* lines_ = nullptr;
};

class Responsive final : public ftxui::Node {
public:
    Responsive(std::function<Element(int)> build, std::shared_ptr<int> memory)
        : build_(std::move(build)), memory_(memory ? std::move(memory) : std::make_shared<int>(0)) {}

    void ComputeRequirement() override {
        const int width = *memory_ > 0 ? *memory_ : 80;
        if (children_.empty() || width != built_width_) {
            children_ = {build_(width)};
            built_width_ = width;
        }
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
        requirement_.min_x = 0;
        requirement_.flex_grow_x = 1;
        requirement_.flex_shrink_x = 1;
    }

    void SetBox(Box box) override {
        Node::SetBox(box);
        children_[0]->SetBox(box);
    }

    void Check(Status* status) override {
        Node::Check(status);
        const int width = box_.x_max - box_.x_min + 1;
        if (width > 0 && width != built_width_) {
            *memory_ = width;
            status->need_iteration = true;
        }
    }

private:
    std::function<Element(int)> build_;
    std::shared_ptr<int> memory_;
    int built_width_ = -1;
};

class ScrollBody final : public ftxui::Node {
public:
    ScrollBody(Element child, std::shared_ptr<ScrollState> scroll, bool ask_full)
        : Node({std::move(child)}), scroll_(std::move(scroll)), ask_full_(ask_full) {}

    void ComputeRequirement() override {
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
        if (!ask_full_) requirement_.min_y = 1;
        requirement_.flex_grow_y = ask_full_ ? 0 : 1;
        requirement_.flex_shrink_y = 1;
    }

    void SetBox(Box box) override {
        Node::SetBox(box);
        auto& s = *scroll_;
        const auto& inner = children_[0]->requirement();
        const int room = box.y_max - box.y_min + 1;
        const int height = std::max(room, inner.min_y);
        Box child = box;
        child.y_min = box.y_min - s.offset;
        // A first layout pass may give no room at all: the window is placed on a real one.
        if (room <= 0) {
            child.y_max = child.y_min + height - 1;
            children_[0]->SetBox(child);
            return;
        }
        s.visible = room;
        s.total = height;
        if (inner.selection != ftxui::Requirement::NORMAL) {
            const int top = inner.selected_box.y_min;
            const int bottom = inner.selected_box.y_max;
            // Brought into view when the focus has moved (or its widget has), not on every frame:
            // the wheel may have moved the window away from it since.
            if (top != s.focus_top || bottom != s.focus_bottom) {
                if (bottom - top + 1 > room || top < s.offset) {
                    s.offset = top;
                } else if (bottom >= s.offset + room) {
                    s.offset = bottom - room + 1;
                }
                s.focus_top = top;
                s.focus_bottom = bottom;
            }
        }
        s.offset = std::clamp(s.offset, 0, height - room);
        child.y_min = box.y_min - s.offset;
        child.y_max = child.y_min + height - 1;
        children_[0]->SetBox(child);
    }

    void Render(ftxui::Screen& screen) override {
        const ftxui::AutoReset<Box> stencil(&screen.stencil, Box::Intersection(box_, screen.stencil));
        children_[0]->Render(screen);
    }

private:
    std::shared_ptr<ScrollState> scroll_;
    bool ask_full_;
};

}  // namespace

bool ScrollState::scroll_by(int rows) {
    const int last = std::max(0, total - visible);
    const int next = std::clamp(offset + rows, 0, last);
    const bool moved = next != offset;
    offset = next;
    return moved;
}

Element plain(std::string_view text) { return ftxui::text(inert_text(text, false)); }

Element styled_line(const console::Text& line) { return std::make_shared<StyledLine>(line); }

Element wrapped(const console::Text& text, int width) {
    ftxui::Elements rows;
    for (auto& line : console::wrap(text, std::max(1, width))) rows.push_back(styled_line(line));
    if (rows.empty()) rows.push_back(ftxui::text(""));
    return ftxui::vbox(std::move(rows));
}

Element text_area(LineSource& source, std::shared_ptr<ScrollState> scroll, int min_rows, bool grow) {
    return std::make_shared<TextArea>(source, std::move(scroll), min_rows, grow);
}

Element responsive(std::function<Element(int width)> build, std::shared_ptr<int> memory) {
    return std::make_shared<Responsive>(std::move(build), std::move(memory));
}

Element scroll_body(Element child, std::shared_ptr<ScrollState> scroll, bool ask_full) {
    return std::make_shared<ScrollBody>(std::move(child), std::move(scroll), ask_full);
}

// ---- sources ----------------------------------------------------------------------------------

void MarkdownSource::set(std::string markdown) {
    markdown_ = std::move(markdown);
    width_ = -1;
}

const std::vector<console::Text>& MarkdownSource::lines(int width) {
    if (width != width_) {
        lines_ = markdown_.empty() ? std::vector<console::Text>{} : console::Markdown(markdown_).render(std::max(1, width));
        width_ = width;
    }
    return lines_;
}

void LogSource::append(const std::string& line) {
    entries_.push_back(line);
    if (width_ > 0) {
        for (auto& row : console::wrap(console::Text(line), width_)) lines_.push_back(std::move(row));
    }
}

const std::vector<console::Text>& LogSource::lines(int width) {
    if (width != width_) {
        lines_.clear();
        for (const auto& entry : entries_) {
            for (auto& row : console::wrap(console::Text(entry), std::max(1, width))) lines_.push_back(std::move(row));
        }
        width_ = width;
    }
    return lines_;
}

ftxui::InputOption themed_input(bool password) {
    ftxui::InputOption option;
    option.password = password;
    option.multiline = false;
    option.transform = [](ftxui::InputState state) {
        const auto& t = theme();
        state.element |= ftxui::color(t.foreground);
        if (state.is_placeholder) state.element |= ftxui::dim;
        return state.element;
    };
    return option;
}

std::optional<int> wheel_in(const Event& event, const Box& box) {
    if (!const_cast<Event&>(event).is_mouse()) return std::nullopt;
    auto& mouse = const_cast<Event&>(event).mouse();
    if (!box.Contain(mouse.x, mouse.y)) return std::nullopt;
    if (mouse.button == ftxui::Mouse::WheelUp) return -3;
    if (mouse.button == ftxui::Mouse::WheelDown) return 3;
    return std::nullopt;
}

namespace {

bool left_press_in(Event& event, const Box& box) {
    if (!event.is_mouse()) return false;
    const auto& mouse = event.mouse();
    return mouse.button == ftxui::Mouse::Left && mouse.motion == ftxui::Mouse::Pressed && box.Contain(mouse.x, mouse.y);
}

}  // namespace

// ---- text view --------------------------------------------------------------------------------

TextView::TextView(LineSource& source, int min_rows, bool grow, bool follow_end)
    : source_(source), min_rows_(min_rows), grow_(grow) {
    scroll_->follow_end = follow_end;
    follows_ = follow_end;
}

Element TextView::Render() {
    auto area = text_area(source_, scroll_, min_rows_, grow_) | ftxui::reflect(box_);
    return Focused() ? area | ftxui::focus : area;
}

bool TextView::OnEvent(Event event) {
    if (!shown_) return false;
    auto& s = *scroll_;
    const auto moved = [&](int rows) {
        const bool changed = s.scroll_by(rows);
        if (follows_) s.follow_end = s.at_end();
        return changed;
    };
    if (auto rows = wheel_in(event, box_)) {
        moved(*rows);
        return true;
    }
    if (left_press_in(event, box_)) {
        TakeFocus();
        return true;
    }
    if (!Focused()) return false;
    if (event == Event::ArrowUp) return moved(-1);
    if (event == Event::ArrowDown) return moved(1);
    // At either end the page keys go on to the body around.
    if (event == Event::PageUp) return moved(-std::max(1, s.visible - 1));
    if (event == Event::PageDown) return moved(std::max(1, s.visible - 1));
    if (event == Event::Home) return moved(-s.total) || true;
    if (event == Event::End) return moved(s.total) || true;
    return false;
}

// ---- button -----------------------------------------------------------------------------------

RoundButton::RoundButton(std::string label, std::function<void()> on_press)
    : label_(std::move(label)), on_press_(std::move(on_press)) {}

Element RoundButton::Render() {
    if (!displayed_) return ftxui::emptyElement();
    const auto& t = theme();
    auto label = ftxui::text(" " + label_ + " ") | ftxui::bold | ftxui::color(t.success);
    if (!available_) label = label | ftxui::dim;
    const bool focused = Focused();
    if (focused) label = label | ftxui::inverted;
    auto button = label | ftxui::borderStyled(ftxui::ROUNDED, t.success) | ftxui::reflect(box_);
    return focused ? button | ftxui::focus : button;
}

bool RoundButton::OnEvent(Event event) {
    if (!displayed_) return false;
    const bool clicked = left_press_in(event, box_);
    if (clicked) TakeFocus();
    if (clicked || (Focused() && (event == Event::Return || event == Event::Character(' ')))) {
        if (available_) on_press_();
        return true;
    }
    return false;
}

// ---- section header ---------------------------------------------------------------------------

SectionHeader::SectionHeader(std::string title, bool expanded) : title_(std::move(title)), expanded_(expanded) {}

Element SectionHeader::Render() {
    const auto& t = theme();
    auto line = ftxui::text(std::string(expanded_ ? "▼ " : "▶ ") + title_) | ftxui::bold | ftxui::color(t.accent);
    const bool focused = Focused();
    if (focused) line = line | ftxui::inverted;
    line = ftxui::hbox(line, ftxui::filler()) | ftxui::reflect(box_);
    return focused ? line | ftxui::focus : line;
}

bool SectionHeader::OnEvent(Event event) {
    const bool clicked = left_press_in(event, box_);
    if (clicked) TakeFocus();
    if (clicked || (Focused() && (event == Event::Return || event == Event::Character(' ')))) {
        expanded_ = !expanded_;
        return true;
    }
    return false;
}

// ---- progress ---------------------------------------------------------------------------------

void ProgressState::set(std::optional<std::uint64_t> total, std::uint64_t completed) {
    const auto now = std::chrono::steady_clock::now();
    if (completed < completed_ || total != total_) samples_.clear();
    total_ = total;
    completed_ = completed;
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100)) {
        samples_.emplace_back(now, completed);
    }
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(30)) samples_.pop_front();
}

Element ProgressState::render() const {
    const auto& t = theme();
    const bool known = total_ && *total_ > 0;
    const double share = known ? std::min(1.0, static_cast<double>(completed_) / static_cast<double>(*total_)) : 0.0;
    std::optional<double> left;
    if (known && completed_ >= *total_) {
        left = 0.0;
    } else if (known && samples_.size() >= 2) {
        const double secs = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
        const double bytes = static_cast<double>(samples_.back().second - samples_.front().second);
        if (secs > 0 && bytes > 0) left = static_cast<double>(*total_ - completed_) / (bytes / secs);
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3.0f%% ", std::floor(share * 100.0));
    const bool done = known && completed_ >= *total_;
    return ftxui::hbox({
        ftxui::gauge(static_cast<float>(share)) | ftxui::color(done ? t.success : t.accent) | ftxui::bgcolor(t.panel) |
            ftxui::flex,
        ftxui::text(percent) | ftxui::color(t.foreground),
        ftxui::text(console::Progress::format_remaining(left)) | ftxui::color(t.accent),
    });
}

Element progress_row(const std::string& label, const ProgressState& progress, int width) {
    const console::Text text(label);
    const int label_width = text.cell_width();
    if (width >= label_width + 1 + 24) {
        return ftxui::hbox({styled_line(text), ftxui::text(" "), progress.render() | ftxui::flex});
    }
    return ftxui::vbox({wrapped(text, width), progress.render()});
}

}  // namespace nerio::tui

namespace nerio::tui {

// ---- radio set --------------------------------------------------------------------------------

RadioSet::RadioSet(std::vector<std::string> entries, int selected, std::function<void(const std::string&)> on_change)
    : entries_(std::move(entries)), selected_(selected), hovered_(std::max(0, selected)), on_change_(std::move(on_change)) {}

Element RadioSet::Render() {
    const auto& t = theme();
    const bool focused = Focused();
    boxes_.resize(entries_.size());
    ftxui::Elements rows;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool on = static_cast<int>(i) == selected_;
        auto row = ftxui::hbox({ftxui::text(on ? "◉ " : "○ ") | ftxui::color(on ? t.success : t.muted),
                                plain(entries_[i]) | ftxui::color(t.foreground), ftxui::filler()});
        const bool hovered = static_cast<int>(i) == hovered_;
        if (hovered && focused) row = row | ftxui::inverted | ftxui::focus;
        rows.push_back(row | ftxui::reflect(boxes_[i]));
    }
    return ftxui::vbox(std::move(rows));
}

void RadioSet::choose(int index) {
    const bool changed = index != selected_;
    selected_ = index;
    if (changed && on_change_) on_change_(entries_[static_cast<std::size_t>(index)]);
}

bool RadioSet::OnEvent(Event event) {
    if (event.is_mouse()) {
        for (std::size_t i = 0; i < boxes_.size(); ++i) {
            if (left_press_in(event, boxes_[i])) {
                TakeFocus();
                hovered_ = static_cast<int>(i);
                choose(hovered_);
                return true;
            }
        }
        return false;
    }
    if (!Focused() || entries_.empty()) return false;
    const int last = static_cast<int>(entries_.size()) - 1;
    if (event == Event::ArrowUp && hovered_ > 0) {
        --hovered_;
        return true;
    }
    if (event == Event::ArrowDown && hovered_ < last) {
        ++hovered_;
        return true;
    }
    if (event == Event::Character(' ') || event == Event::Return) {
        choose(hovered_);
        return true;
    }
    return false;
}

// ---- focus ring -------------------------------------------------------------------------------

FocusRing::FocusRing(ftxui::Components widgets) {
    for (auto& widget : widgets) Add(std::move(widget));
}

ftxui::Component FocusRing::ActiveChild() {
    if (children_.empty()) return nullptr;
    return children_[selected_ % children_.size()];
}

void FocusRing::SetActiveChild(ftxui::ComponentBase* child) {
    for (std::size_t i = 0; i < children_.size(); ++i) {
        if (children_[i].get() == child) selected_ = i;
    }
}

bool FocusRing::Focusable() const {
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->Focusable(); });
}

bool FocusRing::move(int direction, bool wrap) {
    const auto n = static_cast<int>(children_.size());
    for (int step = 1; step <= n; ++step) {
        int i = static_cast<int>(selected_) + step * direction;
        if (wrap) i = ((i % n) + n) % n;
        if (i < 0 || i >= n) return false;
        if (children_[static_cast<std::size_t>(i)]->Focusable()) {
            selected_ = static_cast<std::size_t>(i);
            return true;
        }
    }
    return false;
}

bool FocusRing::OnEvent(Event event) {
    if (children_.empty()) return false;
    if (event.is_mouse()) return ComponentBase::OnEvent(event);
    if (!Focused()) return false;
    // A widget that has gone (hidden) hands the focus on.
    if (!children_[selected_]->Focusable()) move(+1, true);
    if (event == Event::Tab) return move(+1, true) || true;
    if (event == Event::TabReverse) return move(-1, true) || true;
    if (children_[selected_]->Focusable() && children_[selected_]->OnEvent(event)) return true;
    if (event == Event::ArrowDown) return move(+1, false);
    if (event == Event::ArrowUp) return move(-1, false);
    return false;
}

}  // namespace nerio::tui
