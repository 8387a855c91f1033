#pragma once
// What the console facility asks of the terminal, one back end per platform: whether a stream is
// a terminal that takes escape sequences, its width, writing UTF-8 text to it, and entry without
// echo. On Windows the console is switched to escape-sequence processing, and text reaches it
// through WriteConsoleW, whatever its code page; redirected output stays bytes.

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

namespace nerio::console {

bool is_terminal(std::FILE* stream);
std::optional<int> terminal_columns(std::FILE* stream);
// Writes bytes of UTF-8 text; false when the output has gone (a closed pipe).
bool write_text(std::FILE* stream, std::string_view bytes);

// On Windows, when standard output (or error) is a console: std::cout (std::cerr) write through
// WriteConsoleW from now on. Nothing to do elsewhere.
void route_standard_streams();

// Whether the terminal takes the 256-colour palette though TERM does not say so: Windows consoles
// set no TERM, and one with escape-sequence processing takes 256 colours and more.
bool takes_256_colours(std::FILE* stream);

// Reads one line of standard input (`in` is std::cin) or of `in`, without its line end; false at
// the end of input. On Windows a console is read as UTF-16 (ReadConsoleW) and the line comes as
// UTF-8, whatever the console's code page; a read cut by Ctrl+C does not return while the
// interrupt ends the process.
bool read_line(std::istream& in, std::string& line);

// The consoles' modes as they were before the program changed any (escape-sequence processing,
// echo, processed input), given back: on a normal end (registered at the first change), and
// called by every other way out (an interrupt, the end of the full-screen UI). Nothing to do
// elsewhere.
void restore_console_modes();

// Switches echo off for standard input while it lives (when standard input is a terminal).
class HiddenEntry {
public:
    HiddenEntry();
    ~HiddenEntry();
    HiddenEntry(const HiddenEntry&) = delete;
    HiddenEntry& operator=(const HiddenEntry&) = delete;
    bool active() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace nerio::console
