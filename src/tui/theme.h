#pragma once
// The terminal UI's themes: FINAL CUT's widget colours plus the named colours our own widgets
// draw with (accent, success, error, background). Chosen in the command palette; not stored.

#include "tui/finalcut.h"

#include <string>
#include <vector>

namespace nerio::tui {

struct ThemeColours {
    finalcut::FColor foreground;
    finalcut::FColor background;
    finalcut::FColor accent;
    finalcut::FColor success;
    finalcut::FColor error;
    finalcut::FColor muted;
    finalcut::FColor header_fg;
    finalcut::FColor header_bg;
    finalcut::FColor code_bg;
};

struct ThemeInfo {
    std::string name;
    bool dark;
};

const std::vector<ThemeInfo>& available_themes();

// Applies a theme by name to every widget (colours reset, root redrawn by the caller).
void apply_theme(const std::string& name);
const std::string& current_theme_name();
const ThemeColours& theme();

}  // namespace nerio::tui
