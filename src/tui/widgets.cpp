/*
 * Lays out and draws the building blocks of the terminal screens on top of FTXUI. The nodes in the
 * anonymous namespace do the layout, and free functions below hand them out as elements. In each
 * layout pass FTXUI first asks a node for its requirement, then gives it a box, and renders once
 * layout has settled, so several nodes keep in one step what a later one needs. Paged and Placed
 * also write into an offset or box that the caller owns, which must outlive them. The controls
 * read the theme in their render callbacks, so a change of theme needs no rebuilding.
 */
#include "tui/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ftxui/component/event.hpp>
#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>
#include <ftxui/screen/string.hpp>
#include <ftxui/util/autoreset.hpp>

#include "console/inert.h"
#include "console/live.h"
#include "console/markdown.h"
#include "tui/theme.h"

namespace nerio::tui {

using ftxui::Box;
using ftxui::Component;
using ftxui::Element;
using ftxui::Event;

namespace {

// The console renderer's colours (the command line's fixed palette) as the theme's roles.
ftxui::Color foreground_role(int colour) {
    // Several console colours share one role, so the mapping cannot be turned back. A number
    // without a case of its own falls through to the plain foreground and stays readable in each
    // theme.
    const auto& t = theme();
    switch (colour) {
        case 6:
        case 14:
            return t.code;  // inline code
        case 3:
        case 4:
        case 11:
        case 12:
            return t.accent;  // bullets, rules, links
        case 5:
        case 13:
        case 8:
            return t.muted;  // quotes' bar
        case 1:
        case 9:
            return t.error;
        case 2:
        case 10:
            return t.success;
        default:
            return t.foreground;
    }
}

// Writes just the attributes the style sets; for an unset one the pixel keeps what was drawn there
// before, such as the colour of a surrounding element.
void paint(ftxui::Pixel& pixel, const console::Style& style) {
    const auto& t = theme();
    // The number of the background colour is not looked at: having one at all marks the cell as
    // code.
    if (style.bgcolor) {
        pixel.background_color =
            t.panel;  // code, inline or in a block, lies on the panel's surface
        pixel.foreground_color = t.code;
    }
    // Must come after the background step, which sets a text colour too: a cell with a background
    // and colour 1 ends up in the error colour on the panel, not in the code colour.
    if (style.color) pixel.foreground_color = foreground_role(*style.color);
    if (style.bold) pixel.bold = *style.bold;
    if (style.dim) pixel.dim = *style.dim;
    if (style.underline) pixel.underlined = *style.underline;
    if (style.strike) pixel.strikethrough = *style.strike;
    if (style.reverse) pixel.inverted = *style.reverse;
}

// The text is cut into cells once, in the constructor; measuring and drawing then walk the same
// cells, so the width asked for matches the width drawn.
class StyledLine final : public ftxui::Node {
  public:
    explicit StyledLine(console::Text line) : cells_(console::to_cells(line)) {}
    void ComputeRequirement() override {
        requirement_ = {};
        // A negative width counts as nothing here, just as Render skips cells without a width.
        for (const auto& cell : cells_) requirement_.min_x += std::max(0, cell.width);
        requirement_.min_y = 1;
    }
    // A cell that does not fit whole is left out; the second column of a wide one holds nothing
    // (the terminal draws it), as FTXUI's own text does.
    void Render(ftxui::Screen& screen) override {
        int x = box_.x_min;
        const int y = box_.y_min;
        for (const auto& cell : cells_) {
            if (cell.width <= 0) continue;
            // With x_max at 9, a cell two columns wide at x = 9 would reach column 10, so drawing
            // stops. It ends the loop rather than skipping the cell, or a later narrow cell would
            // move into the gap.
            if (x + cell.width - 1 > box_.x_max) break;
            for (int k = 0; k < cell.width; ++k) {
                auto& pixel = screen.PixelAt(x + k, y);
                pixel.character = k == 0 ? cell.text : "";
                paint(pixel, cell.style);
            }
            x += cell.width;
        }
    }

  private:
    std::vector<console::Cell> cells_;
};

// Solves a circle: the height depends on the width, but FTXUI asks for the requirement before it
// gives out the width. The child is therefore built for a guessed width, and Check asks for
// another pass when the box turns out different.
class Responsive final : public ftxui::Node {
  public:
    // Without a memory from the caller the node makes its own, which starts at 0 and lasts only as
    // long as the node.
    Responsive(std::function<Element(int)> build, std::shared_ptr<int> memory)
        : build_(std::move(build)),
          memory_(memory ? std::move(memory) : std::make_shared<int>(0)) {}

    void ComputeRequirement() override {
        // 80 is the guess while no width has been remembered yet.
        const int width = *memory_ > 0 ? *memory_ : 80;
        // Further passes at the same width reuse the child, so `build` runs again only when the
        // width has changed.
        if (children_.empty() || width != built_width_) {
            children_ = {build_(width)};
            built_width_ = width;
        }
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
        // The child's own width stems from the guess, so it must not be passed on: asking for it
        // could hold the box at the old width when the terminal gets narrower. Asking for 0 and
        // growing leaves the width to the parent.
        requirement_.min_x = 0;
        requirement_.flex_grow_x = 1;
        requirement_.flex_shrink_x = 1;
    }

    void SetBox(Box box) override {
        Node::SetBox(box);
        children_[0]->SetBox(box);
    }

    // Runs after the layout. If the child was built for 80 and the box is 60 wide, 60 is
    // remembered and another pass requested; ComputeRequirement then rebuilds for 60, and the next
    // Check finds both equal and asks for nothing. An empty box is ignored, as there is no width
    // to build for.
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

class FewestRows final : public ftxui::Node {
  public:
    FewestRows(Element child, int fewest) : Node({std::move(child)}), fewest_(fewest) {}
    void ComputeRequirement() override {
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
        // With `fewest` at 5, a child of 40 rows asks for 5 and a child of 3 rows for 3.
        requirement_.min_y = std::min(requirement_.min_y, fewest_);
        requirement_.flex_grow_y = 1;
        // Without shrinking, siblings that can shrink give up their rows first, so the few rows
        // asked for here are kept as long as possible.
        requirement_.flex_shrink_y = 0;
    }
    void SetBox(Box box) override {
        Node::SetBox(box);
        children_[0]->SetBox(box);
    }

  private:
    int fewest_;
};

// Scrolls by giving the child a box taller than its own and shifted up by `*top_`, then clips the
// drawing to the visible part. The offset is corrected during layout, because only then is the
// number of visible rows known.
class Paged final : public ftxui::Node {
  public:
    Paged(Element child, int* top, std::function<void(int)> follow)
        : Node({std::move(child)}), top_(top), follow_(std::move(follow)) {}
    void ComputeRequirement() override {
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
    }
    void SetBox(Box box) override {
        Node::SetBox(box);
        // Laid out before `follow_` runs, so that the callback sees an offset already in range and
        // can rely on boxes the child has just recorded.
        lay();
        const int before = *top_;
        if (follow_) follow_(box.y_max - box.y_min + 1);
        // The second layout applies the moved offset in this same frame, and brings it back into
        // range if the callback went too far.
        if (*top_ != before) lay();
    }
    void Render(ftxui::Screen& screen) override {
        // The child's box reaches above and below this one, so without the clip its hidden rows
        // would draw over the neighbours. Intersecting with the current stencil keeps an outer
        // clip in force, and AutoReset restores that one at the end of the scope.
        const ftxui::AutoReset<Box> stencil(&screen.stencil,
                                            Box::Intersection(box_, screen.stencil));
        children_[0]->Render(screen);
    }

  private:
    void lay() {
        const int room = box_.y_max - box_.y_min + 1;
        // At least the visible height, so a short child fills the view and its offset can only be
        // 0. With 10 rows of room and a child of 25, the offset may run from 0 to 15.
        const int height = std::max(room, children_[0]->requirement().min_y);
        *top_ = std::clamp(*top_, 0, std::max(0, height - room));
        // For a box from row 2 to 11, a height of 25 and an offset of 15, the child lies from row
        // -13 to 11: its last row meets the bottom of the view.
        Box inner = box_;
        inner.y_min = box_.y_min - *top_;
        inner.y_max = inner.y_min + height - 1;
        children_[0]->SetBox(inner);
    }
    int* top_;
    std::function<void(int)> follow_;
};

// SetBox decides how many children fit and Render draws just those, so `shown_` always belongs to
// the latest layout.
class BottomUp final : public ftxui::Node {
  public:
    BottomUp(ftxui::Elements children, int keep_clear)
        : Node(std::move(children)), keep_clear_(keep_clear) {}
    void ComputeRequirement() override {
        // The height asked for stays 0 however many children there are: the stack never pushes
        // other elements away and lives on the room it is given by growing.
        requirement_ = {};
        for (auto& child : children_) {
            child->ComputeRequirement();
            requirement_.min_x = std::max(requirement_.min_x, child->requirement().min_x);
        }
        requirement_.flex_grow_x = requirement_.flex_grow_y = 1;
        requirement_.flex_shrink_x = requirement_.flex_shrink_y = 1;
    }
    void SetBox(Box box) override {
        Node::SetBox(box);
        int bottom = box.y_max - keep_clear_;
        shown_ = 0;
        // Walks from the last child up. In rows 0 to 9 with one row kept clear, heights 3, 4, 4
        // place the last at 5 to 8 and the middle at 1 to 4; the first would start at -2 and is
        // left out. Once one is left out, `shown_` lags behind the position, so earlier ones are
        // left out too, even if they are small enough.
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            const int height = (*it)->requirement().min_y;
            if (bottom - height + 1 < box.y_min ||
                shown_ < static_cast<std::size_t>(it - children_.rbegin())) {
                (*it)->SetBox(
                    {box.x_min, box.x_max, 0, -1});  // nowhere: a reflected box contains nothing
                continue;
            }
            (*it)->SetBox({box.x_min, box.x_max, bottom - height + 1, bottom});
            bottom -= height;
            ++shown_;
        }
    }
    void Render(ftxui::Screen& screen) override {
        // Relies on the children shown being an unbroken run at the end of the list, which SetBox
        // ensures.
        for (std::size_t i = children_.size() - shown_; i < children_.size(); ++i)
            children_[i]->Render(screen);
    }

  private:
    int keep_clear_;
    std::size_t shown_ = 0;
};

class Placed final : public ftxui::Node {
  public:
    Placed(Element child, Box& box) : Node({std::move(child)}), placed_(box) {}
    void ComputeRequirement() override {
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
    }
    void SetBox(Box box) override {
        Node::SetBox(box);
        placed_ = box;
        children_[0]->SetBox(box);
    }

  private:
    // The caller's box, overwritten in each layout pass; it must live as long as this node.
    Box& placed_;
};

// Repairs pixels beside its own box that are already on the screen, so it has to be rendered after
// whatever it covers.
class WholeGlyphs final : public Decoration {
  public:
    explicit WholeGlyphs(Element child) : Decoration(std::move(child)) {}
    void Render(ftxui::Screen& screen) override {
        // Rows are limited to the screen, as an overlay's box may reach past its edges.
        for (int y = std::max(0, box_.y_min); y <= std::min(box_.y_max, screen.dimy() - 1); ++y) {
            // A wide glyph whose second half the left edge covers; one whose first half the right
            // edge covers leaves its second half, which the terminal would close up.
            if (box_.x_min > 0) {
                auto& left = screen.PixelAt(box_.x_min - 1, y);
                // With the overlay starting at column 10, a wide glyph at column 9 also owns
                // column 10, which the overlay is about to fill.
                if (ftxui::string_width(left.character) == 2) left.character = " ";
            }
            if (box_.x_max + 1 < screen.dimx()) {
                auto& right = screen.PixelAt(box_.x_max + 1, y);
                // The second column of a wide glyph is stored as an empty string, as StyledLine
                // writes it; a blank gives that column a width of its own.
                if (right.character.empty()) right.character = " ";
            }
        }
        children_[0]->Render(screen);
    }
};

}  // namespace

Element plain(std::string_view text) { return ftxui::text(inert_text(text, false)); }

Element styled_line(const console::Text& line) { return std::make_shared<StyledLine>(line); }

// A width below 1 is raised to 1, and a text without lines still gets one blank row, so the
// element never collapses to no height.
Element wrapped(const console::Text& text, int width) {
    ftxui::Elements rows;
    for (auto& line : console::wrap(text, std::max(1, width))) rows.push_back(styled_line(line));
    if (rows.empty()) rows.push_back(ftxui::text(""));
    return ftxui::vbox(std::move(rows));
}

Element responsive(std::function<Element(int width)> build, std::shared_ptr<int> memory) {
    return std::make_shared<Responsive>(std::move(build), std::move(memory));
}

Element fewest_rows(Element child, int fewest) {
    return std::make_shared<FewestRows>(std::move(child), fewest);
}

Element paged(Element child, int* top, std::function<void(int)> follow) {
    return std::make_shared<Paged>(std::move(child), top, std::move(follow));
}

Element bottom_up(ftxui::Elements children, int keep_clear) {
    return std::make_shared<BottomUp>(std::move(children), keep_clear);
}

Element placed(Element child, Box& box) { return std::make_shared<Placed>(std::move(child), box); }

Element whole_glyphs_under(Element overlay) {
    return std::make_shared<WholeGlyphs>(std::move(overlay));
}

// ---- controls ---------------------------------------------------------------------------------

Component round_button(std::string label, std::function<void()> on_press, const bool* available) {
    // `available` is read again at each press and each rendering, so the caller can switch the
    // button at any time; the flag must outlive the component.
    ftxui::ButtonOption option;
    option.label = std::move(label);
    option.on_click = [on_press = std::move(on_press), available] {
        if (*available) on_press();
    };
    // The focus is marked below from Focused(): FTXUI's state also counts the mouse hovering,
    // which must not look like the focus that Enter goes to.
    option.transform = [available](const ftxui::EntryState& state) {
        const auto& t = theme();
        auto text = ftxui::text(" " + state.label + " ") | ftxui::bold | ftxui::color(t.success);
        return *available ? text : text | ftxui::dim;
    };
    auto button = ftxui::Button(option);
    auto framed = ftxui::Renderer(button, [button] {
        const auto& t = theme();
        auto drawn = button->Render();
        // Inverted before the border is added, so that the frame itself keeps its look.
        if (button->Focused()) drawn = drawn | ftxui::inverted;
        return drawn | ftxui::borderStyled(ftxui::ROUNDED, t.success);
    });
    // Space presses it as Enter does (FTXUI's button knows Enter only).
    return ftxui::CatchEvent(framed, [button](const Event& event) {
        // Space is handed to the inner button as Enter and so passes the same check of
        // `*available`. For other events this yields false, and CatchEvent passes them on as
        // usual.
        return event == Event::Character(' ') && button->OnEvent(Event::Return);
    });
}

// The checkbox flips `*expanded` and Maybe reads it, so this one flag links header and content; it
// must outlive both components.
Section section(std::string title, Component content, bool* expanded) {
    ftxui::CheckboxOption option;
    option.transform = [](const ftxui::EntryState& state) {
        return ftxui::text(std::string(state.state ? "▼ " : "▶ ") + state.label) | ftxui::bold |
               ftxui::color(theme().accent);
    };
    auto checkbox = ftxui::Checkbox(std::move(title), expanded, option);
    auto header = ftxui::Renderer(checkbox, [checkbox] {
        // The filler stretches the line, so that the inversion covers the full row and not just
        // the title.
        auto line = ftxui::hbox(checkbox->Render(), ftxui::filler());
        return checkbox->Focused() ? line | ftxui::inverted : line;
    });
    return {header, ftxui::Maybe(std::move(content), expanded)};
}

// A negative `selected` means that no button is on; the highlight then starts at the first entry.
// Otherwise it must be an index into `entries`.
RadioSet::RadioSet(std::vector<std::string> entries, int selected,
                   std::function<bool(const std::string&)> on_change)
    : entries_(std::move(entries)),
      selected_(selected),
      hovered_(std::max(0, selected)),
      on_change_(std::move(on_change)) {}

Element RadioSet::Render() {
    const auto& t = theme();
    const bool focused = Focused();
    // Sized before the rows are made, because reflect keeps a reference to each box; growing the
    // vector later would leave those dangling. Until the first rendering there are no boxes, so no
    // click can hit.
    boxes_.resize(entries_.size());
    ftxui::Elements rows;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool on = static_cast<int>(i) == selected_;
        auto row =
            ftxui::hbox({ftxui::text(on ? "◉ " : "○ ") | ftxui::color(on ? t.success : t.muted),
                         plain(entries_[i]) | ftxui::color(t.foreground), ftxui::filler()});
        // Focus and select both tell a surrounding frame which row to keep in view; the inversion
        // appears only while the set has the focus.
        if (static_cast<int>(i) == hovered_)
            row = focused ? row | ftxui::inverted | ftxui::focus : row | ftxui::select;
        rows.push_back(row | ftxui::reflect(boxes_[i]));
    }
    return ftxui::vbox(std::move(rows));
}

// A button that is already on does not trigger `on_change_`. If the callback refuses, `selected_`
// stays, though the highlight may already have moved. Without a callback each choice is accepted.
void RadioSet::choose(int index) {
    if (index == selected_) return;
    if (on_change_ && !on_change_(entries_[static_cast<std::size_t>(index)])) return;
    selected_ = index;
}

bool RadioSet::OnEvent(Event event) {
    // Handled before the focus check, since a click on a row is itself a way to get the focus.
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
    // At the first or last entry the arrow is not consumed, so the container around can use it to
    // move the focus on.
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

ftxui::InputOption themed_input(bool password) {
    ftxui::InputOption option;
    option.password = password;
    option.multiline = false;
    option.transform = [](ftxui::InputState state) {
        const auto& t = theme();
        state.element |= ftxui::color(t.foreground);
        if (!state.is_placeholder) return state.element;
        // The placeholder in the muted colour; while focused, a block cursor where typing starts.
        state.element |= ftxui::color(t.muted);
        if (!state.focused) return state.element;
        return ftxui::hbox({ftxui::text(" ") | ftxui::inverted, state.element});
    };
    return option;
}

// ---- progress ---------------------------------------------------------------------------------

void ProgressState::set(std::optional<std::uint64_t> total, std::uint64_t completed) {
    const auto now = std::chrono::steady_clock::now();
    // Progress that went back or a new total starts the measurement afresh: old samples would
    // distort the rate, and the unsigned difference taken in render would wrap round.
    if (completed < completed_ || total != total_) samples_.clear();
    total_ = total;
    completed_ = completed;
    stopped_ = false;
    // Frequent calls add at most one sample per 100 ms, while `completed_` follows each call; the
    // bar is thus current even when the estimate rests on a slightly older sample.
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100)) {
        samples_.emplace_back(now, completed);
    }
    // Keeps the rate to about the last 30 seconds, but leaves two samples, the fewest a rate can
    // be computed from, even if updates come rarely.
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(30))
        samples_.pop_front();
}

// Total and completed stay, so the bar keeps its share and loses just the estimate.
void ProgressState::stop() {
    stopped_ = true;
    samples_.clear();
}

Element ProgressState::render() const {
    const auto& t = theme();
    // A missing total and a total of 0 are treated alike: an empty bar, no estimate and no
    // division by zero.
    const bool known = total_ && *total_ > 0;
    const double share =
        known ? std::min(1.0, static_cast<double>(completed_) / static_cast<double>(*total_)) : 0.0;
    // Empty means no estimate. A stop outranks completion, and the completion case must precede
    // the rate, whose unsigned subtraction needs `completed_` below the total.
    std::optional<double> left;
    if (stopped_) {
        left.reset();
    } else if (known && completed_ >= *total_) {
        left = 0.0;
    } else if (known && samples_.size() >= 2) {
        const double secs =
            std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
        // If 50 bytes came in 10 seconds, the rate is 5 a second, and with 100 of 200 done 20
        // seconds are left. Without any progress between the samples there is no rate and the
        // estimate stays empty.
        const double bytes = static_cast<double>(samples_.back().second - samples_.front().second);
        if (secs > 0 && bytes > 0)
            left = static_cast<double>(*total_ - completed_) / (bytes / secs);
    }
    char percent[16];
    // Rounded down, so 99.6 percent shows as 99% and 100% appears only once the total is reached.
    std::snprintf(percent, sizeof percent, " %3.0f%% ", std::floor(share * 100.0));
    const bool done = known && completed_ >= *total_;
    return ftxui::hbox({
        ftxui::gauge(static_cast<float>(share)) | ftxui::color(done ? t.success : t.accent) |
            ftxui::bgcolor(t.panel) | ftxui::flex,
        ftxui::text(percent) | ftxui::color(t.foreground),
        ftxui::text(console::Progress::format_remaining(left)) | ftxui::color(t.accent),
    });
}

Element progress_row(const std::string& label, const ProgressState& progress, int width) {
    const console::Text text(label);
    // One column for the blank and at least 24 for the bar with its figures: a label 10 cells wide
    // needs a width of 35 to share the row.
    if (width >= text.cell_width() + 1 + 24) {
        return ftxui::hbox({styled_line(text), ftxui::text(" "), progress.render() | ftxui::flex});
    }
    return ftxui::vbox({wrapped(text, width), progress.render()});
}

Element titled_box(const std::string& title, Element content, ftxui::Color colour) {
    return ftxui::window(ftxui::text(" " + title + " ") | ftxui::bold,
                         std::move(content) | ftxui::color(theme().foreground)) |
           ftxui::color(colour);
}

// ---- mouse ------------------------------------------------------------------------------------

bool left_press_in(const Event& event, const Box& box) {
    // The cast is there because the mouse data is read through a non-const accessor; the event is
    // not changed. Mouse data means something only for mouse events, hence the check before it is
    // read.
    auto& e = const_cast<Event&>(event);
    if (!e.is_mouse()) return false;
    const auto& mouse = e.mouse();
    return mouse.button == ftxui::Mouse::Left && mouse.motion == ftxui::Mouse::Pressed &&
           box.Contain(mouse.x, mouse.y);
}

// The result is a number of rows to scroll, negative for up. Empty means that the event is not a
// wheel tick inside the box, so the caller can leave it to others.
std::optional<int> wheel_in(const Event& event, const Box& box) {
    auto& e = const_cast<Event&>(event);
    if (!e.is_mouse()) return std::nullopt;
    const auto& mouse = e.mouse();
    if (!box.Contain(mouse.x, mouse.y)) return std::nullopt;
    if (mouse.button == ftxui::Mouse::WheelUp) return -3;
    if (mouse.button == ftxui::Mouse::WheelDown) return 3;
    return std::nullopt;
}

}  // namespace nerio::tui
