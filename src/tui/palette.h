#pragma once
// The command palette: a modal list of entries filtered as the user types; Up/Down move, Enter
// chooses, Escape closes. The chosen entry's action runs after the palette has closed.

#include "tui/finalcut.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nerio::tui {

struct PaletteEntry {
    std::string title;
    std::string help;
};

// The entries a filter keeps: the text in the title or the help, letter case ignored.
std::vector<std::size_t> filter_entries(const std::vector<PaletteEntry>& entries, const std::string& filter);

// Shows the palette modally; the index of the chosen entry, or nullopt when closed.
std::optional<std::size_t> run_palette(finalcut::FWidget* parent, const std::string& title,
                                       const std::vector<PaletteEntry>& entries);

}  // namespace nerio::tui
