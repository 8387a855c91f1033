/*
 * Draws the pieces that float over the screen: header row, toasts and key panel. Each widget stays
 * on top, takes no focus and ignores its parent's padding. draw() repaints the whole area,
 * background first, from the stored members and the current theme. The header and the panel place
 * themselves in adjustSize(), whereas toasts are placed by ToastStack::relayout(), which show()
 * and tidy() call when the list changes.
 */
#include "tui/chrome.h"

#include "console/text.h"
#include "tui/theme.h"
#include "tui/widgets.h"

namespace nerio::tui {

using finalcut::FPoint;
using finalcut::FSize;

HeaderBar::HeaderBar(finalcut::FWidget* parent) : FWindow(parent) {
    setAlwaysOnTop();
    unsetFocusable();
    ignorePadding();
}

void HeaderBar::set_titles(const std::string& title, const std::string& subtitle) {
    title_ = title;
    subtitle_ = subtitle;
    redraw();
}

void HeaderBar::adjustSize() {
    FWindow::adjustSize();
    setGeometry(FPoint{1, 1}, FSize{getDesktopWidth(), 1}, false);
}

void HeaderBar::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const std::string text = title_ + " — " + subtitle_;
    // Centres the whole text by its cell width: 20 cells in a row of 80 start at 1 + 60 / 2 = 31.
    // A text wider than the row would start left of it, so max holds it at column 1.
    const int x = std::max(1, 1 + (w - console::cell_width(text)) / 2);
    setColor(t.header_fg, t.header_bg);
    print() << FPoint{1, 1} << finalcut::FString(static_cast<std::size_t>(w), L' ');
    print() << FPoint{2, 1} << to_fstring("⭘");
    setBold();
    print() << FPoint{x, 1} << to_fstring(title_);
    setNormal();
    setColor(t.header_fg, t.header_bg);
    print(to_fstring(" — " + subtitle_));
}

Toast::Toast(const std::string& text, ToastKind kind, finalcut::FWidget* parent)
    : FWindow(parent), text_(text), kind_(kind), until_(std::chrono::steady_clock::now() + std::chrono::seconds(4)) {
    setAlwaysOnTop();
    unsetFocusable();
    ignorePadding();
}

// Four extra cells hold a border and a blank on each side, so 20 cells of text make a toast 24
// wide.
int Toast::columns() const { return std::min(60, console::cell_width(text_) + 4); }

void Toast::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const auto border = kind_ == ToastKind::error ? t.error : t.accent;
    setColor(t.foreground, t.code_bg);
    for (int row = 1; row <= 3; ++row) print() << FPoint{1, row} << finalcut::FString(static_cast<std::size_t>(w), L' ');
    draw_round_box(*this, 1, 1, w, 3, border, t.code_bg, kind_ == ToastKind::error ? "错误" : "");
    setColor(kind_ == ToastKind::error ? t.error : t.foreground, t.code_bg);
    const auto lines = console::wrap(console::Text(text_), w - 4);
    print() << FPoint{3, 2} << to_fstring(lines.empty() ? std::string() : lines.front().plain());
}

void ToastStack::show(const std::string& text, ToastKind kind) {
    auto toast = std::make_unique<Toast>(text, kind, &root_);
    toasts_.push_back(std::move(toast));
    // Placed before it is shown, so the new toast appears at its final position with the older
    // ones already moved up.
    relayout();
    toasts_.back()->show();
    toasts_.back()->redraw();
}

void ToastStack::tidy() {
    bool changed = false;
    for (auto it = toasts_.begin(); it != toasts_.end();) {
        if ((*it)->expired()) {
            (*it)->hide();
            it = toasts_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        relayout();
        root_.redraw();
    }
}

void ToastStack::relayout() {
    const int width = static_cast<int>(root_.getDesktopWidth());
    // Goes from the newest toast to the oldest. On a desktop of 24 rows the newest takes rows 21
    // to 23 and the next 18 to 20; max keeps a tall stack out of the header's row.
    int bottom = static_cast<int>(root_.getDesktopHeight()) - 1;  // above the footer
    for (auto it = toasts_.rbegin(); it != toasts_.rend(); ++it) {
        const int w = (*it)->columns();
        bottom -= 3;
        (*it)->setGeometry(FPoint{std::max(1, width - w - 1), std::max(2, bottom + 1)},
                           FSize{static_cast<std::size_t>(w), 3}, false);
    }
}

KeyPanel::KeyPanel(finalcut::FWidget* parent) : FWindow(parent) {
    setAlwaysOnTop();
    unsetFocusable();
    ignorePadding();
}

void KeyPanel::set_bindings(const std::vector<KeyBinding>& bindings) {
    bindings_ = bindings;
    bindings_.push_back({"ctrl+p", "命令面板"});
    adjustSize();
    redraw();
}

void KeyPanel::adjustSize() {
    FWindow::adjustSize();
    const std::size_t width = 30;
    // On 24 rows the panel is 22 high and covers rows 2 to 23. The test comes before the
    // subtraction because the height is unsigned and would wrap on a tiny desktop.
    const std::size_t height = std::max<std::size_t>(3, getDesktopHeight() > 3 ? getDesktopHeight() - 2 : 1);
    setGeometry(FPoint{static_cast<int>(getDesktopWidth() - width + 1), 2}, FSize{width, height}, false);
}

void KeyPanel::draw() {
    const auto& t = theme();
    const int w = static_cast<int>(getWidth());
    const int h = static_cast<int>(getHeight());
    setColor(t.foreground, t.code_bg);
    for (int row = 1; row <= h; ++row) print() << FPoint{1, row} << finalcut::FString(static_cast<std::size_t>(w), L' ');
    draw_round_box(*this, 1, 1, w, h, t.accent, t.code_bg, "按键");
    int row = 2;
    for (const auto& b : bindings_) {
        // Row h is the bottom border, so a panel 22 high lists at most 20 bindings and leaves out
        // the later ones.
        if (row >= h) break;
        setColor(t.accent, t.code_bg);
        setBold();
        print() << FPoint{3, row} << to_fstring(b.key);
        setNormal();
        setColor(t.foreground, t.code_bg);
        print() << FPoint{12, row} << to_fstring(b.text);
        ++row;
    }
}

}  // namespace nerio::tui
