#include "tui/widgets.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "console/live.h"
#include "console/markdown.h"
#include "tui/theme.h"
#include "util/inert.h"

namespace nerio::tui {

using finalcut::FColor;
using finalcut::FKey;
using finalcut::FPoint;
using finalcut::FSize;

finalcut::FString to_fstring(const std::string& text) {
    // Every widget text passes here: control characters and bidirectional overrides from
    // outside become visible stand-ins before FINAL CUT could write them to the terminal.
    const std::string utf8 = inert_text(text);
    // Decoded here rather than through the C locale, which may not be UTF-8.
    std::wstring wide;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    auto left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            wide.push_back(L'\uFFFD');
            ++p;
            --left;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(cp));
        p += n;
        left -= n;
    }
    return finalcut::FString(wide);
}

std::string from_fstring(const finalcut::FString& text) {
    std::string out;
    for (const wchar_t c : text.toWString()) {
        utf8proc_uint8_t encoded[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Prints one styled line of the console facility at a widget position, cut to `width` cells.
void print_styled(finalcut::FWidget& w, int x, int y, const console::Text& line, int width) {
    const auto& t = theme();
    const auto cells = console::to_cells(line);
    int used = 0;
    w.print() << FPoint{x, y};
    for (const auto& cell : cells) {
        if (used + cell.width > width) break;
        const auto& s = cell.style;
        finalcut::FVTerm::setNormal();
        const FColor fg = s.color ? static_cast<FColor>(*s.color) : t.foreground;
        const FColor bg = s.bgcolor ? (*s.bgcolor == 0 || *s.bgcolor == 234 ? t.code_bg : static_cast<FColor>(*s.bgcolor))
                                    : t.background;
        w.setColor(fg, bg);
        if (s.bold.value_or(false)) finalcut::FVTerm::setBold();
        if (s.italic.value_or(false)) finalcut::FVTerm::setItalic();
        if (s.underline.value_or(false)) finalcut::FVTerm::setUnderline();
        if (s.strike.value_or(false)) finalcut::FVTerm::setCrossedOut();
        if (s.dim.value_or(false)) finalcut::FVTerm::setDim();
        w.print(to_fstring(cell.text));
        used += cell.width;
    }
    finalcut::FVTerm::setNormal();
    w.setColor(t.foreground, t.background);
    if (used < width) w.print(finalcut::FString(static_cast<std::size_t>(width - used), L' '));
}

}  // namespace

void draw_round_box(finalcut::FWidget& widget, int x, int y, int width, int height, FColor border, FColor background,
                    const std::string& title) {
    if (width < 2 || height < 2) return;
    widget.setColor(border, background);
    std::string top = "╭" + repeat("─", width - 2) + "╮";
    widget.print() << FPoint{x, y} << to_fstring(top);
    if (!title.empty() && width > 6) {
        widget.print() << FPoint{x + 2, y} << to_fstring(" " + title + " ");
    }
    for (int row = 1; row < height - 1; ++row) {
        widget.print() << FPoint{x, y + row} << to_fstring("│");
        widget.print() << FPoint{x + width - 1, y + row} << to_fstring("│");
    }
    widget.print() << FPoint{x, y + height - 1} << to_fstring("╰" + repeat("─", width - 2) + "╯");
}

// ---- RoundButton ------------------------------------------------------------------------------

RoundButton::RoundButton(const std::string& text, finalcut::FWidget* parent) : FWidget(parent), text_(text) {
    setFocusable(true);
}

void RoundButton::setText(const std::string& text) {
    text_ = text;
    redraw();
}

std::size_t RoundButton::natural_width() const { return static_cast<std::size_t>(console::cell_width(text_) + 4); }

void RoundButton::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const bool focus = hasFocus();
    const FColor border = isEnabled() ? t.success : t.muted;
    draw_round_box(*this, 1, 1, w, 3, border, t.background);
    const int text_width = console::cell_width(text_);
    const int x = std::max(2, 1 + (w - text_width) / 2);
    if (focus) {
        setColor(t.background, t.success);
    } else {
        setColor(isEnabled() ? t.success : t.muted, t.background);
    }
    setBold();
    print() << FPoint{x, 2} << to_fstring(text_);
    setNormal();
}

void RoundButton::onKeyPress(finalcut::FKeyEvent* ev) {
    if (isEnabled() && (ev->key() == FKey::Enter || ev->key() == FKey::Return || ev->key() == FKey::Space)) {
        emitCallback("clicked");
        ev->accept();
        return;
    }
    FWidget::onKeyPress(ev);  // focus keys, and the rest to the window
}

void RoundButton::onMouseDown(finalcut::FMouseEvent* ev) {
    if (!isEnabled() || ev->getButton() != finalcut::MouseButton::Left) return;
    setFocus();
    emitCallback("clicked");
}

void RoundButton::onFocusIn(finalcut::FFocusEvent*) { redraw(); }
void RoundButton::onFocusOut(finalcut::FFocusEvent*) { redraw(); }

// ---- ProgressView -----------------------------------------------------------------------------

ProgressView::ProgressView(finalcut::FWidget* parent) : FWidget(parent) { setFocusable(false); }

void ProgressView::set_progress(std::optional<std::uint64_t> total, std::uint64_t completed) {
    const auto now = std::chrono::steady_clock::now();
    if (completed < completed_) samples_.clear();
    total_ = total;
    completed_ = completed;
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100)) {
        samples_.emplace_back(now, completed);
    }
    while (!samples_.empty() && now - samples_.front().first > std::chrono::seconds(30)) samples_.pop_front();
    redraw();
}

void ProgressView::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const double share =
        total_ && *total_ > 0 ? std::min(1.0, static_cast<double>(completed_) / static_cast<double>(*total_)) : 0.0;
    std::optional<double> left;
    if (total_ && *total_ > 0 && completed_ >= *total_) {
        left = 0.0;
    } else if (total_ && *total_ > 0 && samples_.size() >= 2) {
        const double secs = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
        const double bytes = static_cast<double>(samples_.back().second - samples_.front().second);
        if (secs > 0 && bytes > 0) left = static_cast<double>(*total_ - completed_) / (bytes / secs);
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3.0f%% ", std::floor(share * 100.0));
    const std::string eta = console::Progress::format_remaining(left);
    const int bar_width = std::max(4, w - static_cast<int>(std::string(percent).size()) - static_cast<int>(eta.size()));
    const int done = static_cast<int>(share * bar_width);
    print() << FPoint{1, 1};
    setColor(total_ && completed_ >= *total_ && *total_ > 0 ? t.success : t.accent, t.background);
    print(to_fstring(repeat("━", done)));
    setColor(t.code_bg == t.background ? t.muted : t.code_bg, t.background);
    print(to_fstring(repeat("━", bar_width - done)));
    setColor(t.foreground, t.background);
    print(to_fstring(percent));
    setColor(t.accent, t.background);
    print(to_fstring(eta));
}

// ---- MarkdownView -----------------------------------------------------------------------------

MarkdownView::MarkdownView(finalcut::FWidget* parent) : FWidget(parent) { setFocusable(true); }

void MarkdownView::set_markdown(const std::string& markdown) {
    markdown_ = markdown;
    laid_out_width_ = -1;
    top_ = 0;
    redraw();
}

void MarkdownView::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const int h = static_cast<int>(getHeight());
    if (w != laid_out_width_) {
        lines_ = markdown_.empty() ? std::vector<console::Text>{} : console::Markdown(markdown_).render(std::max(1, w - 1));
        laid_out_width_ = w;
    }
    top_ = std::clamp(top_, 0, std::max(0, static_cast<int>(lines_.size()) - h));
    for (int row = 0; row < h; ++row) {
        const auto index = static_cast<std::size_t>(top_ + row);
        if (index < lines_.size()) {
            print_styled(*this, 1, row + 1, lines_[index], w - 1);
        } else {
            setColor(t.foreground, t.background);
            print() << FPoint{1, row + 1} << finalcut::FString(static_cast<std::size_t>(w - 1), L' ');
        }
        // A thin scroll indicator in the last column when there is more than fits.
        const bool more = static_cast<int>(lines_.size()) > h;
        setColor(t.muted, t.background);
        if (more) {
            const int thumb = static_cast<int>(static_cast<double>(top_) / std::max(1, static_cast<int>(lines_.size()) - h) * (h - 1));
            print() << FPoint{w, row + 1} << (row == thumb ? L'┃' : L'│');
        } else {
            print() << FPoint{w, row + 1} << L' ';
        }
    }
}

void MarkdownView::scroll_by(int rows) {
    top_ += rows;
    redraw();
}

void MarkdownView::onKeyPress(finalcut::FKeyEvent* ev) {
    const int page = std::max(1, static_cast<int>(getHeight()) - 1);
    switch (ev->key()) {
        case FKey::Up: scroll_by(-1); break;
        case FKey::Down: scroll_by(1); break;
        case FKey::Page_up: scroll_by(-page); break;
        case FKey::Page_down: scroll_by(page); break;
        case FKey::Home: top_ = 0; redraw(); break;
        case FKey::End: top_ = static_cast<int>(lines_.size()); redraw(); break;
        default:
            FWidget::onKeyPress(ev);
            return;
    }
    ev->accept();
}

void MarkdownView::onWheel(finalcut::FWheelEvent* ev) {
    scroll_by(ev->getWheel() == finalcut::MouseWheel::Up ? -3 : 3);
}

void MarkdownView::onMouseDown(finalcut::FMouseEvent*) { setFocus(); }

// ---- LogPanel ---------------------------------------------------------------------------------

LogPanel::LogPanel(const std::string& title, finalcut::FWidget* parent) : FTextView(parent), title_(title) {}

void LogPanel::append_line(const std::string& line) {
    append(to_fstring(line));
    const auto rows = static_cast<int>(getRows());
    const auto visible = static_cast<int>(getHeight()) - 2;
    scrollToY(std::max(0, rows - visible));
    if (isShown()) redraw();
}

void LogPanel::drawBorder() {
    const auto& t = theme();
    draw_round_box(*this, 1, 1, static_cast<int>(getWidth()), static_cast<int>(getHeight()), t.accent, t.background,
                   title_);
}

// ---- SectionHeader ----------------------------------------------------------------------------

SectionHeader::SectionHeader(const std::string& title, bool expanded, finalcut::FWidget* parent)
    : FWidget(parent), title_(title), expanded_(expanded) {
    setFocusable(true);
}

void SectionHeader::toggle() {
    expanded_ = !expanded_;
    redraw();
    emitCallback("toggled");
}

void SectionHeader::draw() {
    const auto& t = theme();
    if (hasFocus()) {
        setColor(t.header_fg, t.accent);
    } else {
        setColor(t.accent, t.background);
    }
    setBold();
    const std::string text = std::string(expanded_ ? "▼ " : "▶ ") + title_;
    print() << FPoint{1, 1} << to_fstring(text);
    setNormal();
    setColor(t.foreground, t.background);
    const int rest = static_cast<int>(getWidth()) - console::cell_width(text);
    if (rest > 0) print(finalcut::FString(static_cast<std::size_t>(rest), L' '));
}

void SectionHeader::onKeyPress(finalcut::FKeyEvent* ev) {
    if (ev->key() == FKey::Enter || ev->key() == FKey::Return || ev->key() == FKey::Space) {
        toggle();
        ev->accept();
        return;
    }
    FWidget::onKeyPress(ev);
}

void SectionHeader::onMouseDown(finalcut::FMouseEvent* ev) {
    if (ev->getButton() != finalcut::MouseButton::Left) return;
    setFocus();
    toggle();
}

void SectionHeader::onFocusIn(finalcut::FFocusEvent*) { redraw(); }
void SectionHeader::onFocusOut(finalcut::FFocusEvent*) { redraw(); }

}  // namespace nerio::tui
