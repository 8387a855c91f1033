#pragma once
// The widgets FINAL CUT lacks: a rounded button, a progress bar with its percentage and time
// left, a Markdown view, the log panel with a rounded titled border, a collapsible section's
// header, and the rounded frame they share.

#include "tui/finalcut.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "console/text.h"

namespace nerio::tui {

finalcut::FString to_fstring(const std::string& utf8);
std::string from_fstring(const finalcut::FString& text);

// Draws a rounded box at widget coordinates (1-based), with an optional title in its top line.
void draw_round_box(finalcut::FWidget& widget, int x, int y, int width, int height, finalcut::FColor border,
                    finalcut::FColor background, const std::string& title = {});

// A button in a rounded frame, three rows high. Emits "clicked" on Enter, Space or a click.
class RoundButton final : public finalcut::FWidget {
public:
    RoundButton(const std::string& text, finalcut::FWidget* parent);
    void setText(const std::string& text);
    std::size_t natural_width() const;

    void onKeyPress(finalcut::FKeyEvent* ev) override;
    void onMouseDown(finalcut::FMouseEvent* ev) override;
    void onFocusIn(finalcut::FFocusEvent* ev) override;
    void onFocusOut(finalcut::FFocusEvent* ev) override;

private:
    void draw() override;
    std::string text_;
};

// A bar across its width, the share in whole percent and the estimated time left.
class ProgressView final : public finalcut::FWidget {
public:
    explicit ProgressView(finalcut::FWidget* parent);
    void set_progress(std::optional<std::uint64_t> total, std::uint64_t completed);

private:
    void draw() override;
    std::optional<std::uint64_t> total_;
    std::uint64_t completed_ = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// Styled lines of rendered Markdown, scrolled with the arrow and page keys or the wheel.
class MarkdownView final : public finalcut::FWidget {
public:
    explicit MarkdownView(finalcut::FWidget* parent);
    void set_markdown(const std::string& markdown);
    const std::string& markdown() const { return markdown_; }

    void onKeyPress(finalcut::FKeyEvent* ev) override;
    void onWheel(finalcut::FWheelEvent* ev) override;
    void onMouseDown(finalcut::FMouseEvent* ev) override;

private:
    void draw() override;
    void scroll_by(int rows);
    std::string markdown_;
    std::vector<console::Text> lines_;
    int laid_out_width_ = -1;
    int top_ = 0;
};

// The log panel: a text view in a rounded border of the accent colour, titled.
class LogPanel final : public finalcut::FTextView {
public:
    LogPanel(const std::string& title, finalcut::FWidget* parent);
    void append_line(const std::string& line);

private:
    void drawBorder() override;
    std::string title_;
};

// The header line of a collapsible section: "▼ title" expanded, "▶ title" collapsed. Toggles on
// Enter, Space or a click and emits "toggled".
class SectionHeader final : public finalcut::FWidget {
public:
    SectionHeader(const std::string& title, bool expanded, finalcut::FWidget* parent);
    bool expanded() const { return expanded_; }
    void toggle();

    void onKeyPress(finalcut::FKeyEvent* ev) override;
    void onMouseDown(finalcut::FMouseEvent* ev) override;
    void onFocusIn(finalcut::FFocusEvent* ev) override;
    void onFocusOut(finalcut::FFocusEvent* ev) override;

private:
    void draw() override;
    std::string title_;
    bool expanded_;
};

}  // namespace nerio::tui
