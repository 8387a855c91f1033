#pragma once
// What the console facility asks of the terminal, one back end per platform: whether a stream is
// a terminal that takes escape sequences, its width, writing UTF-8 text to it, and entry without
// echo. On Windows the console is switched to escape-sequence processing, and text reaches it
// through WriteConsoleW, whatever its code page; redirected output stays bytes.

#include <cstdio>
#include <memory>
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
