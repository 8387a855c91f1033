#pragma once
// The styles of the command line's messages.

#include "console/text.h"

namespace nerio::cli_style {

inline const console::Style bold = console::Style::parse("bold");
inline const console::Style success = console::Style::parse("bold green");
inline const console::Style failure = console::Style::parse("bold red");
inline const console::Style warning = console::Style::parse("bold yellow");
inline const console::Style hint = console::Style::parse("bold cyan");
inline const console::Style step = console::Style::parse("bold blue");
inline const console::Style green = console::Style::parse("green");
inline const console::Style red = console::Style::parse("red");
inline const console::Style yellow = console::Style::parse("yellow");
inline const console::Style blue = console::Style::parse("blue");
inline const console::Style cyan = console::Style::parse("cyan");
inline const console::Style orange = console::Style::parse("orange1");

// A leading label in its style, a blank, then outside text shown as it is.
inline console::Text labelled(std::string_view label, const console::Style& style, std::string_view rest) {
    console::Text t(std::string(label), style);
    t.append(" ");
    t.append(rest);
    return t;
}

}  // namespace nerio::cli_style
