/*
 * Builds a one-line question, reads the reply and loops until there is an answer to return. The
 * question text is assembled once, before the loop, so a refused answer shows the same text again.
 * Each round writes it, reads a line with or without echo, then tests in order for end of input,
 * the default, and the choices.
 */
#include "console/prompt.h"
#include "console/terminal.h"


#include <algorithm>
#include <iostream>

namespace nerio::console {
namespace {

// substr clamps the count, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Repeats passes until one removes nothing, since ASCII and wide blanks may alternate: a space,
// U+3000 and a tab before "a" all go. The wide ones are matched as whole UTF-8 sequences, because
// their single bytes also occur inside other characters.
std::string trim_blanks(std::string_view text) {
    static constexpr std::string_view kWide[] = {"\xE3\x80\x80", "\xC2\xA0"};  // U+3000, U+00A0
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        if (std::string_view(" \t\r\n\v\f").find(text.front()) != std::string_view::npos) {
            text.remove_prefix(1);
            changed = true;
        } else if (std::string_view(" \t\r\n\v\f").find(text.back()) != std::string_view::npos) {
            text.remove_suffix(1);
            changed = true;
        }
        for (const auto wide : kWide) {
            if (starts_with(text, wide)) {
                text.remove_prefix(wide.size());
                changed = true;
            }
            if (ends_with(text, wide)) {
                text.remove_suffix(wide.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

std::optional<std::string> ask(Console& console, const PromptSpec& prompt, std::istream& in) {
    Text question = prompt.question;
    if (!prompt.choices.empty() && prompt.show_choices) {
        std::string joined;
        for (const auto& c : prompt.choices) joined += (joined.empty() ? "" : "/") + c;
        question.append(" ");
        question.append("[" + joined + "]", Style::parse("bold magenta"));
    }
    if (prompt.default_value && prompt.show_default) {
        question.append(" ");
        question.append("(" + *prompt.default_value + ")", Style::parse("bold cyan"));
    }
    question.append(": ");
    while (true) {
        std::string line;
        bool got = false;
        if (prompt.password) {
            // Echo goes off before the question shows, so that nothing typed early is echoed.
            const HiddenEntry hidden;
            console.write_inline(question);
            got = read_line(in, line);
            // With echo off the Enter key shows no line break either, so one is printed here.
            if (hidden.active()) console.print(Text());
        } else {
            console.write_inline(question);
            got = read_line(in, line);
        }
        if (!got) {
            // End of input: the question stays on its own line.
            console.end_open_line();
            return std::nullopt;
        }
        console.line_ended();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Tested before trimming: a line of spaces does not select the default but becomes an
        // empty answer, accepted when there are no choices. The default is returned as it is,
        // without being checked against the choices.
        if (line.empty() && prompt.default_value) return prompt.default_value;
        std::string answer = trim_blanks(line);
        if (prompt.choices.empty() || std::find(prompt.choices.begin(), prompt.choices.end(), answer) != prompt.choices.end()) {
            return answer;
        }
        console.print(Text("请输入可用选项之一", Style::parse("red")));
    }
}

std::optional<std::string> ask(Console& console, const PromptSpec& prompt) { return ask(console, prompt, std::cin); }

}  // namespace nerio::console
