#pragma once
// The pieces the screens are made of, on FTXUI's own components: styled text laid out for the
// width it gets (labels, the Markdown view, the log panel), a focusable text view that scrolls
// by its own first line, the themed button, section and radio set, and the progress bar. Every
// colour comes from the current theme when a piece is rendered.

#include <chrono>
#include <cstdint>
#include <deque>
#include <ftxui/component/component.hpp>
#include <ftxui/component/component_base.hpp>
#include <ftxui/dom/elements.hpp>
#include <ftxui/dom/node.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/text.h"

namespace nerio::tui {

// ---- text -------------------------------------------------------------------------------------

// A one-line plain text from outside: made inert first.
ftxui::Element plain(std::string_view text);
// One line of styled text, as wide as its cells; the console's colours become the theme's roles.
ftxui::Element styled_line(const console::Text& line);
// A text wrapped to `width` (at blanks, CJK anywhere): as high as its lines.
ftxui::Element wrapped(const console::Text& text, int width);

// Built for the width it is given: FTXUI has no element that wraps styled CJK text, so `build`
// is called again (a second layout pass) when the width differs from the last one. `memory`
// keeps the last width between frames, so that a steady width is built once a frame.
ftxui::Element responsive(std::function<ftxui::Element(int width)> build,
                          std::shared_ptr<int> memory = nullptr);

// Asks for at most `fewest` rows (fewer when the content has fewer) and takes what room is left:
// a scrolling view that gives rows up before the page around it must scroll. (FTXUI's
// size(HEIGHT, LESS_THAN, n) also caps the room it takes.)
ftxui::Element fewest_rows(ftxui::Element child, int fewest);

// The rows of `child` from `*top` on. Once laid out, `follow` (given the rows shown) may move
// `*top`, to keep what it follows in view at the size just laid out; the child is laid out again.
ftxui::Element paged(ftxui::Element child, int* top, std::function<void(int rows)> follow);

// The children stacked upwards from the bottom of the box, `keep_clear` rows above its bottom, the
// last child lowest, each at its own height; those that no longer fit whole are left out (from the
// first on).
ftxui::Element bottom_up(ftxui::Elements children, int keep_clear);

// Writes the whole box its element is laid out in, also the part a frame scrolls out of view
// (FTXUI's reflect keeps only the visible part).
ftxui::Element placed(ftxui::Element child, ftxui::Box& box);

// An overlay (the palette, a toast): a wide glyph of what lies under it that its left or right
// edge would cut in half is blanked whole, so that the terminal draws the row at its width.
ftxui::Element whole_glyphs_under(ftxui::Element overlay);

// The lines of a text for a given width, laid out anew only when the width or the text changes.
// A node that lays its one child out exactly as the child asks and draws something of its own
// over or around it (Render): the base of the decorations that FTXUI has no piece for.
class Decoration : public ftxui::Node {
  public:
    explicit Decoration(ftxui::Element child) : Node({std::move(child)}) {}
    void ComputeRequirement() override {
        children_[0]->ComputeRequirement();
        requirement_ = children_[0]->requirement();
    }
    void SetBox(ftxui::Box box) override {
        Node::SetBox(box);
        children_[0]->SetBox(box);
    }
};

class LineSource {
  public:
    virtual ~LineSource() = default;
    virtual const std::vector<console::Text>& lines(int width) = 0;
};

// Markdown laid out by the console facility's renderer (the command line's rules).
class MarkdownSource final : public LineSource {
  public:
    void set(std::string markdown);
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

// A focusable view of a text that owns its first visible line: the arrows and j/k move it by a
// row, the page keys by a page, Home/End to either end and the wheel by three rows, each at once.
// Its scroll indicator shows where it stands. While it has the focus, a heavy bar in the accent
// colour runs down its left side (a blank column otherwise) and the indicator is inverted. A key
// or tick that cannot move it (at an end) is left to the body around. With `follow_end`, the view
// keeps the newest line in sight until the user scrolls up. An error's log line (" | ERROR | ")
// shows in the error colour.
ftxui::Component text_view(LineSource& source, bool follow_end);

// ---- controls ---------------------------------------------------------------------------------

// FTXUI's button in a rounded frame of the success colour, its text bold in the same colour,
// inverted while it has the focus; Enter or Space presses it. While `*available` is false it stays
// shown, dimmed, and ignores presses.
ftxui::Component round_button(std::string label, std::function<void()> on_press,
                              const bool* available);

// FTXUI's collapsible section ("▼ title" / "▶ title", toggled with Enter, Space or a click) in the
// theme's accent colour; the header alone and the content under it are rendered by the caller.
struct Section {
    ftxui::Component header;
    ftxui::Component content;  // hidden (and out of the focus order) while collapsed
};
Section section(std::string title, ftxui::Component content, bool* expanded);

// A radio set that can have no button on (FTXUI's Radiobox always has one): the arrows move the
// highlight; Space, Enter or a click turn the highlighted button on. `on_change` hears of a
// button newly on and answers whether it could be stored; when not, the set stays as it was.
class RadioSet final : public ftxui::ComponentBase {
  public:
    RadioSet(std::vector<std::string> entries, int selected,
             std::function<bool(const std::string&)> on_change);
    ftxui::Element Render() override;
    bool OnEvent(ftxui::Event event) override;
    bool Focusable() const override { return !entries_.empty(); }

  private:
    void choose(int index);
    std::vector<std::string> entries_;
    int selected_;
    int hovered_;
    std::function<bool(const std::string&)> on_change_;
    std::vector<ftxui::Box> boxes_;
};

// A one-line text entry in the theme's colours, its placeholder dimmed; with `password`, every
// character shows as a mask.
ftxui::InputOption themed_input(bool password);

// ---- progress ---------------------------------------------------------------------------------

// A progress bar: the bar, the share in whole percent and the estimated time left.
class ProgressState {
  public:
    void set(std::optional<std::uint64_t> total, std::uint64_t completed);
    // The work ended short of the total: no estimate until the next set.
    void stop();
    ftxui::Element render() const;

  private:
    std::optional<std::uint64_t> total_;
    std::uint64_t completed_ = 0;
    bool stopped_ = false;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// A label and a progress bar on one row, or one under the other when the row is narrow.
ftxui::Element progress_row(const std::string& label, const ProgressState& progress, int width);

// A rounded frame of `colour` with a title in its top line; the content in the theme's text colour.
ftxui::Element titled_box(const std::string& title, ftxui::Element content, ftxui::Color colour);

// ---- mouse ------------------------------------------------------------------------------------

bool left_press_in(const ftxui::Event& event, const ftxui::Box& box);
std::optional<int> wheel_in(const ftxui::Event& event, const ftxui::Box& box);

}  // namespace nerio::tui
