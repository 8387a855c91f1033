/*
 * Gives a screen a window whose widgets are looked up by string id and cast to the type each
 * setter needs; an unknown id or a widget of another type is passed over silently. A change of
 * display or size ends in relayout, which refits the window to the terminal, has the derived class
 * place its widgets, then redraws.
 */
#include "tui/screen_window.h"

#include "tui/theme.h"

namespace nerio::tui {

using finalcut::FPoint;
using finalcut::FSize;

ScreenWindow::ScreenWindow(finalcut::FWidget* parent) : FWindow(parent) {
    ignorePadding();
    // Sized before the derived screens build their widgets: some (a button group's scroll view)
    // never settle inside a parent of no size.
    const auto w = std::max<std::size_t>(getDesktopWidth(), 20);
    const auto h = std::max<std::size_t>(getDesktopHeight() > 2 ? getDesktopHeight() - 2 : 1, 10);
    // The false keeps adjustSize out: it would reach layout, still pure virtual while this
    // constructor runs.
    setGeometry(FPoint{1, 2}, FSize{w, h}, false);
}

void ScreenWindow::register_label(const std::string& id, finalcut::FLabel& label) { register_widget(id, label); }

// Keeps only the address, so the widget must outlive its lookups; an id registered again replaces
// the earlier widget.
void ScreenWindow::register_widget(const std::string& id, finalcut::FWidget& widget) { widgets_[id] = &widget; }

void ScreenWindow::set_text(std::string_view id, const std::string& text) {
    if (auto* label = find<finalcut::FLabel>(id)) {
        label->setText(to_fstring(text));
        label->redraw();
    } else if (auto* button = find<RoundButton>(id)) {
        button->setText(text);
    }
}

void ScreenWindow::set_displayed(std::string_view id, bool displayed) {
    // Remembered even when no widget has the id, since layout may ask for it through displayed.
    displayed_[std::string(id)] = displayed;
    if (auto* widget = find<finalcut::FWidget>(id)) {
        if (displayed) {
            widget->show();
        } else {
            widget->hide();
        }
    }
    relayout();
}

bool ScreenWindow::displayed(std::string_view id) const {
    const auto it = displayed_.find(std::string(id));
    // An id never set counts as displayed.
    return it == displayed_.end() || it->second;
}

void ScreenWindow::set_available(std::string_view id, bool available) {
    if (auto* widget = find<finalcut::FWidget>(id)) {
        widget->setEnable(available);
        widget->redraw();
    }
}

void ScreenWindow::set_progress(std::string_view id, std::optional<std::uint64_t> total, std::uint64_t completed) {
    if (auto* bar = find<ProgressView>(id)) bar->set_progress(total, completed);
}

void ScreenWindow::set_markdown(std::string_view id, const std::string& markdown) {
    if (auto* view = find<MarkdownView>(id)) view->set_markdown(markdown);
}

std::string ScreenWindow::input_text(std::string_view id) {
    if (auto* input = find<finalcut::FLineEdit>(id)) return from_fstring(input->getText());
    return {};
}

void ScreenWindow::onKeyPress(finalcut::FKeyEvent* ev) {
    const auto key = ev->key();
    std::string name;
    if (key == finalcut::FKey::Escape || key == finalcut::FKey::Escape_mintty) name = "escape";
    if (key == finalcut::FKey::Ctrl_s) name = "ctrl+s";
    // Only Escape and Ctrl+S get a name above, so a binding for another key never matches here and
    // the key goes on to FWindow.
    for (const auto& binding : key_bindings()) {
        if (!name.empty() && binding.key == name) {
            ev->accept();
            on_key(name);
            return;
        }
    }
    FWindow::onKeyPress(ev);
}

void ScreenWindow::adjustSize() {
    FWindow::adjustSize();
    relayout();
}

void ScreenWindow::relayout() {
    const auto w = getDesktopWidth();
    // The height is unsigned, so the test stops it wrapping below zero: 24 rows give 22, 2 rows
    // give 1.
    const auto h = getDesktopHeight() > 2 ? getDesktopHeight() - 2 : 1;
    // With true, setGeometry would call adjustSize, which calls relayout again without end.
    setGeometry(FPoint{1, 2}, FSize{w, h}, false);
    layout(static_cast<int>(w), static_cast<int>(h));
    redraw();
}

void ScreenWindow::draw() {
    const auto& t = theme();
    setColor(t.foreground, t.background);
    const auto w = getWidth();
    // Blanks each row in the theme's colours, so nothing stays behind from widgets that moved or
    // were hidden; positions count from 1.
    for (std::size_t row = 1; row <= getHeight(); ++row) {
        print() << FPoint{1, static_cast<int>(row)} << finalcut::FString(w, L' ');
    }
}

}  // namespace nerio::tui
