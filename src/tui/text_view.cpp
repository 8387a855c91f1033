// The text views of the terminal UI: the line sources (Markdown, the log) and the scrolling view
// over them, with its focus drawn and its keys (arrows, j/k, page keys, Home/End, the wheel).
#include <algorithm>
#include <ftxui/component/event.hpp>
#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>
#include <ftxui/screen/string.hpp>

#include "console/inert.h"
#include "console/live.h"
#include "console/markdown.h"
#include "tui/theme.h"
#include "tui/widgets.h"

namespace nerio::tui {

using ftxui::Box;
using ftxui::Component;
using ftxui::Element;
using ftxui::Event;

// ---- sources ----------------------------------------------------------------------------------

void MarkdownSource::set(std::string markdown) {
    markdown_ = std::move(markdown);
    width_ = -1;
}

const std::vector<console::Text>& MarkdownSource::lines(int width) {
    if (width != width_) {
        lines_ = markdown_.empty() ? std::vector<console::Text>{}
                                   : console::Markdown(markdown_).render(std::max(1, width));
        width_ = width;
    }
    return lines_;
}

namespace {

// A log line as the panel shows it: an error's level and message in the error colour.
console::Text log_line(const std::string& entry) {
    constexpr std::string_view ERROR_LEVEL = " | ERROR | ";
    const auto at = entry.find(ERROR_LEVEL);
    if (at == std::string::npos || at > 8) return console::Text(entry);
    console::Text line;
    line.append(std::string_view(entry).substr(0, at + 3));
    line.append("ERROR", console::Style::parse("bold red"));
    line.append(std::string_view(entry).substr(at + 8), console::Style::parse("red"));
    return line;
}

}  // namespace

void LogSource::append(const std::string& line) {
    entries_.push_back(line);
    if (width_ > 0) {
        for (auto& row : console::wrap(log_line(line), width_)) lines_.push_back(std::move(row));
    }
}

const std::vector<console::Text>& LogSource::lines(int width) {
    if (width != width_) {
        lines_.clear();
        for (const auto& entry : entries_) {
            for (auto& row : console::wrap(log_line(entry), std::max(1, width)))
                lines_.push_back(std::move(row));
        }
        width_ = width;
    }
    return lines_;
}

// ---- text view --------------------------------------------------------------------------------

namespace {

// Draws its child, then marks its last column (the scroll indicator's) inverted: how a text view
// shows that it has the focus.
class MarkedEdge final : public Decoration {
  public:
    explicit MarkedEdge(Element child) : Decoration(std::move(child)) {}
    void Render(ftxui::Screen& screen) override {
        children_[0]->Render(screen);
        for (int y = box_.y_min; y <= box_.y_max; ++y)
            screen.PixelAt(box_.x_max, y).inverted = true;
    }
};

// The lines of a source for a width, as high as they are; only the rows in sight are drawn (a
// long log would cost a node per line each frame). It reads the lines when drawn, so the rows
// shown follow the first line as it was last placed.
class TextLines final : public ftxui::Node {
  public:
    TextLines(LineSource& source, int width) : source_(source), width_(width) {}
    void ComputeRequirement() override {
        requirement_ = {};
        requirement_.min_y = std::max(1, static_cast<int>(source_.lines(width_).size()));
    }
    void Render(ftxui::Screen& screen) override {
        const auto& lines = source_.lines(width_);
        const int last = std::min(
            {box_.y_max, screen.stencil.y_max, box_.y_min + static_cast<int>(lines.size()) - 1});
        for (int y = std::max(box_.y_min, screen.stencil.y_min); y <= last; ++y) {
            auto row = styled_line(lines[static_cast<std::size_t>(y - box_.y_min)]);
            row->ComputeRequirement();
            row->SetBox({box_.x_min, box_.x_max, y, y});
            row->Render(screen);
        }
    }

  private:
    LineSource& source_;
    int width_;
};

class TextView final : public ftxui::ComponentBase {
  public:
    TextView(LineSource& source, bool follow_end)
        : source_(source), following_(follow_end), follows_(follow_end) {}

    Element Render() override {
        auto view = responsive(
            [this](int width) {
                // The scroll indicator takes the last column.
                const int text_width = std::max(1, width - 1);
                const int count = static_cast<int>(source_.lines(text_width).size());
                count_ = count;
                return paged(
                    std::make_shared<TextLines>(source_, text_width) | ftxui::vscroll_indicator,
                    &top_, [this, count](int room) {
                        rows_ = room;
                        if (following_) top_ = count - room;
                    });
            },
            width_);
        // The focus as the other widgets show theirs: a heavy bar in the accent colour down its
        // left side, and the scroll indicator inverted.
        const bool focused = Focused();
        if (focused) view = std::make_shared<MarkedEdge>(std::move(view));
        auto gutter = focused ? ftxui::separatorCharacter("▌") | ftxui::color(theme().accent)
                              : ftxui::text(" ");
        return ftxui::hbox({gutter, view | ftxui::flex}) | ftxui::reflect(box_);
    }

    // Each key and wheel tick moves the first line shown; false when it could not move (at an
    // end), so that the body around scrolls instead.
    bool OnEvent(Event event) override {
        if (auto rows = wheel_in(event, box_)) return scroll_to(top_ + *rows);
        if (left_press_in(event, box_)) {
            TakeFocus();
            return true;
        }
        if (event.is_mouse() || !Focused()) return false;
        const int page = std::max(1, rows_ - 1);
        if (event == Event::ArrowUp || event == Event::Character('k')) return scroll_to(top_ - 1);
        if (event == Event::ArrowDown || event == Event::Character('j')) return scroll_to(top_ + 1);
        if (event == Event::PageUp) return scroll_to(top_ - page);
        if (event == Event::PageDown) return scroll_to(top_ + page);
        if (event == Event::Home) return scroll_to(0);
        if (event == Event::End) return scroll_to(count_);
        return false;
    }

    bool Focusable() const override { return true; }

  private:
    bool scroll_to(int line) {
        const int last_top = std::max(0, count_ - rows_);
        const int next = std::clamp(line, 0, last_top);
        const bool moved = next != top_;
        top_ = next;
        if (follows_) following_ = top_ >= last_top;
        return moved;
    }

    LineSource& source_;
    bool following_;
    const bool follows_;
    int top_ = 0;   // the first line shown
    int rows_ = 1;  // the rows the view was last given
    int count_ = 0;
    std::shared_ptr<int> width_ = std::make_shared<int>(0);
    Box box_;
};

}  // namespace

Component text_view(LineSource& source, bool follow_end) {
    return std::make_shared<TextView>(source, follow_end);
}

}  // namespace nerio::tui
