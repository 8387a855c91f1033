#pragma once
// Questions on the console: "<question> [a/b] (default): ", one line of input per answer.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"

namespace nerio::console {

struct PromptSpec {
    Text question;
    std::vector<std::string> choices;  // when not empty, only these answers are taken (exactly)
    bool show_choices = true;
    std::optional<std::string> default_value;  // given for an answer with nothing typed
    bool show_default = true;
    bool password = false;  // the typed characters are not echoed
};

// Asks until the answer is acceptable: blanks around it are dropped; with choices, any other
// answer prints a notice and the same question comes again. nullopt at the end of input.
std::optional<std::string> ask(Console& console, const PromptSpec& prompt, std::istream& in);
std::optional<std::string> ask(Console& console, const PromptSpec& prompt);

// Drops white space (ASCII and the wide blanks of CJK text) at both ends.
std::string trim_blanks(std::string_view text);

}  // namespace nerio::console
