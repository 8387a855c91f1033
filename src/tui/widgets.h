#pragma once
// The widgets the screens are made of, on FTXUI: texts laid out for the width they get (labels,
// the Markdown view, the log panel), a body that scrolls when the screen is too small for it,
// the rounded button, the collapsible section's header and the progress bar. Every colour comes
// from the current theme when the widget is rendered.

#include <ftxui/component/component.hpp>
#include <ftxui/component/component_base.hpp>
#include <ftxui/dom/elements.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/text.h"

namespace nerio::tui {

// The lines of a text for a given width, laid out anew only when the width or the text changes.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual const std::vector<console::Text>& lines(int width) = 0;
};

// Where a text area or a scrolling body stands. The element writes what it found when drawn;
// its component moves it with the keys and the wheel.
struct ScrollState {
    int offset = 0;   // the first row shown
    int total = 0;    // rows of content at the last width
    int visible = 0;  // rows shown in the last frame
    bool follow_end = false;  // keep the last row in view (until scrolled up)
    int width = 0;            // the width of the last frame
    int focus_top = -1, focus_bottom = -1;  // the focused widget's rows when last brought into view
    // Moves by `rows` within the content; false when it could not move at all.
    bool scroll_by(int rows);
    bool at_end() const { return offset + visible >= total; }
};

// A one-line plain text from outside: made inert first.
ftxui::Element plain(std::string_view text);

// The lines of `source`, laid out for the width the element is given (a second layout pass
// follows a change of width). It asks for `min_rows` rows, or fewer when there are fewer lines,
// and with `grow` takes the room that is left; rows that do not fit scroll (`scroll`).
ftxui::Element text_area(LineSource& source, std::shared_ptr<ScrollState> scroll, int min_rows, bool grow);

// One line of styled text, as wide as its cells.
ftxui::Element styled_line(const console::Text& line);
// A text wrapped to `width` (at blanks, CJK anywhere): as high as its lines.
ftxui::Element wrapped(const console::Text& text, int width);

// Built for the width it gets: `build` is called again when the width differs from the last one.
// `memory` keeps the last width between frames, so that a steady width is built once a frame.
ftxui::Element responsive(std::function<ftxui::Element(int width)> build, std::shared_ptr<int> memory = nullptr);

// A body taller than its room shows a window of itself: the focused widget is brought into view
// when the focus moves, and the wheel and the page keys move the window (`scroll`).
// With `ask_full` it asks for its whole height and gives rows up only when its container is short
// of room (a list in a dialog); without, it asks for one row and takes what it is given.
ftxui::Element scroll_body(ftxui::Element child, std::shared_ptr<ScrollState> scroll, bool ask_full = false);

// Markdown laid out by the console facility's renderer (the command line's rules).
class MarkdownSource final : public LineSource {
public:
    void set(std::string markdown);
    const std::string& markdown() const { return markdown_; }
    const std::vector<console::Text>& lines(int width) override;

private:
    std::string markdown_;
    int width_ = -1;
    std::vector<console::Text> lines_;
};

// The log panel's lines, each wrapped to the width.
class LogSource final : public LineSource {
public:
    void append(const std::string& line);
    std::size_t count() const { return entries_.size(); }
    const std::vector<console::Text>& lines(int width) override;

private:
    std::vector<std::string> entries_;
    int width_ = -1;
    std::vector<console::Text> lines_;
};

// A focusable view of a text area: arrows, page keys, Home/End and the wheel scroll it. Keys it
// cannot use (an arrow at either end) go on to the container.
class TextView final : public ftxui::ComponentBase {
public:
    TextView(LineSource& source, int min_rows, bool grow, bool follow_end);
    ftxui::Element Render() override;
    bool OnEvent(ftxui::Event event) override;
    bool Focusable() const override { return shown_; }
    void set_shown(bool shown) { shown_ = shown; }
    bool shown() const { return shown_; }
    ScrollState& scroll() { return *scroll_; }

private:
    LineSource& source_;
    int min_rows_;
    bool grow_;
    bool shown_ = true;
    bool follows_ = false;
    std::shared_ptr<ScrollState> scroll_ = std::make_shared<ScrollState>();
    ftxui::Box box_;
};

// A button in a rounded frame of the success colour, its text bold in the same colour. Pressed
// with Enter, Space or a click; while unavailable it stays shown, dimmed, and ignores presses.
class RoundButton final : public ftxui::ComponentBase {
public:
    RoundButton(std::string label, std::function<void()> on_press);
    ftxui::Element Render() override;
    bool OnEvent(ftxui::Event event) override;
    bool Focusable() const override { return displayed_; }
    void set_available(bool available) { available_ = available; }
    bool available() const { return available_; }
    void set_displayed(bool displayed) { displayed_ = displayed; }
    bool displayed() const { return displayed_; }

private:
    std::string label_;
    std::function<void()> on_press_;
    bool available_ = true;
    bool displayed_ = true;
    ftxui::Box box_;
};

// The header line of a collapsible section: "▼ title" expanded, "▶ title" collapsed; Enter,
// Space or a click toggles it.
class SectionHeader final : public ftxui::ComponentBase {
public:
    SectionHeader(std::string title, bool expanded);
    ftxui::Element Render() override;
    bool OnEvent(ftxui::Event event) override;
    bool Focusable() const override { return true; }
    bool expanded() const { return expanded_; }

private:
    std::string title_;
    bool expanded_;
    ftxui::Box box_;
};

// A radio set: at most one button on (none when the stored value is neither). The arrows move
// the highlight; Space, Enter or a click turns the highlighted button on, and `on_change` hears
// of a button that is newly on (not of one that was on already).
class RadioSet final : public ftxui::ComponentBase {
public:
    RadioSet(std::vector<std::string> entries, int selected, std::function<void(const std::string&)> on_change);
    ftxui::Element Render() override;
    bool OnEvent(ftxui::Event event) override;
    bool Focusable() const override { return !entries_.empty(); }
    int selected() const { return selected_; }

private:
    void choose(int index);
    std::vector<std::string> entries_;
    int selected_;
    int hovered_;
    std::function<void(const std::string&)> on_change_;
    std::vector<ftxui::Box> boxes_;
};

// The widgets of a screen in one Tab order, whatever the layout nests: Tab and Shift+Tab go
// round every focusable widget; an arrow the focused widget does not use moves to the next or
// the previous one. Only the focused widget hears keys; the mouse reaches them all.
class FocusRing final : public ftxui::ComponentBase {
public:
    explicit FocusRing(ftxui::Components widgets);
    ftxui::Element Render() override { return ftxui::emptyElement(); }
    bool OnEvent(ftxui::Event event) override;
    ftxui::Component ActiveChild() override;
    void SetActiveChild(ftxui::ComponentBase* child) override;
    bool Focusable() const override;

private:
    bool move(int direction, bool wrap);
    std::size_t selected_ = 0;
};

// A progress bar: the bar, the share in whole percent and the estimated time left.
class ProgressState {
public:
    void set(std::optional<std::uint64_t> total, std::uint64_t completed);
    std::optional<std::uint64_t> total() const { return total_; }
    std::uint64_t completed() const { return completed_; }
    ftxui::Element render() const;

private:
    std::optional<std::uint64_t> total_;
    std::uint64_t completed_ = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// A label and a progress bar on one row, or one under the other when the row is narrow.
ftxui::Element progress_row(const std::string& label, const ProgressState& progress, int width);

// A one-line text entry in the theme's colours, its placeholder dimmed; with `password`, every
// character shows as a mask.
ftxui::InputOption themed_input(bool password);

// A rounded frame of `colour` with a title in its top line; the content in the theme's text colour.
ftxui::Element titled_box(const std::string& title, ftxui::Element content, ftxui::Color colour);

// Whether a mouse event is a wheel turn inside `box`; `rows` is then -3 or 3.
std::optional<int> wheel_in(const ftxui::Event& event, const ftxui::Box& box);

}  // namespace nerio::tui
