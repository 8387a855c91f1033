#include "tui/theme.h"

namespace nerio::tui {
namespace {

ftxui::Color c(int index) { return ftxui::Color::Palette256(static_cast<std::uint8_t>(index)); }

std::size_t active = 0;

}  // namespace

const std::vector<Theme>& available_themes() {
    static const std::vector<Theme> themes = {
        // Text is at least 4.5 times as light as what it lies on (or the other way round), in every
        // pair a piece draws: foreground, muted and the accents on the background and the panel,
        // code on the panel, header text on the header (also the footer's keys, the palette's
        // choice).
        {"nerio-dark", true, c(252), c(235), c(39), c(78), c(203), c(248), c(231), c(24), c(237), c(215)},
        {"nerio-light", false, c(235), c(255), c(25), c(22), c(160), c(240), c(231), c(25), c(253), c(124)},
        {"nord", true, c(253), c(236), c(117), c(108), c(174), c(249), c(236), c(110), c(238), c(222)},
    };
    return themes;
}

void apply_theme(const std::string& name) {
    const auto& themes = available_themes();
    for (std::size_t i = 0; i < themes.size(); ++i) {
        if (themes[i].name == name) active = i;
    }
}

const Theme& theme() { return available_themes()[active]; }

}  // namespace nerio::tui
