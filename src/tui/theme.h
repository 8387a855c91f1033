#pragma once
// The terminal UI's themes: the named colours every widget draws with. Chosen in the command
// palette for the rest of the run; not stored. Every element takes its colours from the theme at
// the moment it is rendered, so a new theme reaches the whole screen with the next frame.

#include <ftxui/screen/color.hpp>

#include <string>
#include <vector>

namespace nerio::tui {

struct Theme {
    std::string name;
    bool dark = true;
    ftxui::Color foreground;
    ftxui::Color background;
    ftxui::Color accent;
    ftxui::Color success;
    ftxui::Color error;
    ftxui::Color muted;
    ftxui::Color header_fg;
    ftxui::Color header_bg;
    ftxui::Color panel;  // a raised surface: the footer, the palette's list, code blocks
    ftxui::Color code;   // code on the panel's surface
};

const std::vector<Theme>& available_themes();
// Unknown names leave the theme as it is.
void apply_theme(const std::string& name);
const Theme& theme();

}  // namespace nerio::tui
