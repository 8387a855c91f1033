#include "tui/theme.h"

namespace nerio::tui {
namespace {

using finalcut::FColor;

FColor c(int index) { return static_cast<FColor>(index); }

const ThemeColours kDark{c(252), c(235), c(39), c(78), c(203), c(244), c(231), c(24), c(237)};
const ThemeColours kLight{c(235), c(255), c(26), c(28), c(160), c(243), c(231), c(25), c(254)};
const ThemeColours kNord{c(253), c(236), c(110), c(108), c(174), c(246), c(236), c(110), c(238)};

const ThemeColours* active = &kDark;
std::string active_name = "nerio-dark";

// FINAL CUT's own widgets in the theme's colours: every field set, none left to the terminal.
template <const ThemeColours& T>
class Colours final : public finalcut::FWidgetColors {
public:
    Colours() { Colours::setColorTheme(); }
    void setColorTheme() override {
        term_fg = T.foreground;
        term_bg = T.background;
        list_fg = T.foreground;
        list_bg = T.background;
        selected_list_fg = T.accent;
        selected_list_bg = T.background;
        current_element_focus_fg = T.header_fg;
        current_element_focus_bg = T.accent;
        current_element_fg = T.foreground;
        current_element_bg = T.code_bg;
        current_inc_search_element_fg = T.success;
        selected_current_element_focus_fg = T.header_fg;
        selected_current_element_focus_bg = T.accent;
        selected_current_element_fg = T.accent;
        selected_current_element_bg = T.code_bg;
        label_fg = T.foreground;
        label_bg = T.background;
        label_inactive_fg = T.muted;
        label_inactive_bg = T.background;
        label_hotkey_fg = T.accent;
        label_hotkey_bg = T.background;
        label_emphasis_fg = T.accent;
        label_ellipsis_fg = T.muted;
        inputfield_active_focus_fg = T.foreground;
        inputfield_active_focus_bg = T.code_bg;
        inputfield_active_fg = T.foreground;
        inputfield_active_bg = T.background;
        inputfield_inactive_fg = T.muted;
        inputfield_inactive_bg = T.background;
        dialog_fg = T.foreground;
        dialog_resize_fg = T.accent;
        dialog_emphasis_fg = T.accent;
        dialog_bg = T.background;
        error_box_fg = T.header_fg;
        error_box_emphasis_fg = T.header_fg;
        error_box_bg = T.error;
        tooltip_fg = T.foreground;
        tooltip_bg = T.code_bg;
        shadow_fg = T.background;
        shadow_bg = T.background;
        toggle_button_active_focus_fg = T.header_fg;
        toggle_button_active_focus_bg = T.accent;
        toggle_button_active_fg = T.foreground;
        toggle_button_active_bg = T.background;
        toggle_button_inactive_fg = T.muted;
        toggle_button_inactive_bg = T.background;
        button_active_focus_fg = T.header_fg;
        button_active_focus_bg = T.accent;
        button_active_fg = T.foreground;
        button_active_bg = T.code_bg;
        button_inactive_fg = T.muted;
        button_inactive_bg = T.background;
        button_hotkey_fg = T.accent;
        titlebar_active_fg = T.header_fg;
        titlebar_active_bg = T.header_bg;
        titlebar_inactive_fg = T.muted;
        titlebar_inactive_bg = T.code_bg;
        titlebar_button_fg = T.header_fg;
        titlebar_button_bg = T.header_bg;
        titlebar_button_focus_fg = T.header_fg;
        titlebar_button_focus_bg = T.accent;
        menu_active_focus_fg = T.header_fg;
        menu_active_focus_bg = T.accent;
        menu_active_fg = T.foreground;
        menu_active_bg = T.code_bg;
        menu_inactive_fg = T.muted;
        menu_inactive_bg = T.code_bg;
        menu_hotkey_fg = T.accent;
        menu_hotkey_bg = T.code_bg;
        statusbar_fg = T.foreground;
        statusbar_bg = T.code_bg;
        statusbar_hotkey_fg = T.accent;
        statusbar_hotkey_bg = T.code_bg;
        statusbar_separator_fg = T.muted;
        statusbar_active_fg = T.header_fg;
        statusbar_active_bg = T.accent;
        statusbar_active_hotkey_fg = T.header_fg;
        statusbar_active_hotkey_bg = T.accent;
        scrollbar_fg = T.muted;
        scrollbar_bg = T.code_bg;
        scrollbar_button_fg = T.foreground;
        scrollbar_button_bg = T.code_bg;
        scrollbar_button_inactive_fg = T.muted;
        scrollbar_button_inactive_bg = T.code_bg;
        progressbar_fg = T.success;
        progressbar_bg = T.code_bg;
    }
};

}  // namespace

const std::vector<ThemeInfo>& available_themes() {
    static const std::vector<ThemeInfo> themes = {{"nerio-dark", true}, {"nerio-light", false}, {"nord", true}};
    return themes;
}

void apply_theme(const std::string& name) {
    if (name == "nerio-light") {
        active = &kLight;
        finalcut::FWidget::setColorTheme<Colours<kLight>>();
    } else if (name == "nord") {
        active = &kNord;
        finalcut::FWidget::setColorTheme<Colours<kNord>>();
    } else {
        active = &kDark;
        finalcut::FWidget::setColorTheme<Colours<kDark>>();
    }
    active_name = name == "nerio-light" || name == "nord" ? name : "nerio-dark";
}

const std::string& current_theme_name() { return active_name; }
const ThemeColours& theme() { return *active; }

}  // namespace nerio::tui
