#pragma once
// The console facility's output: styled lines to a stream, with one live area at the bottom
// (a status line or a progress display) that redraws from its own thread while messages print
// above it. When the stream is not a terminal there are no escape codes and no live area, and
// the width is 80. NO_COLOR and TERM=dumb switch colours off.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/text.h"

namespace nerio::console {

// Anything that lays itself out as lines for a given width.
class Renderable {
public:
    virtual ~Renderable() = default;
    virtual std::vector<Text> render(int width) const = 0;
};

// The live area's content, asked for a new frame at every refresh.
class LiveContent {
public:
    virtual ~LiveContent() = default;
    virtual std::vector<Text> frame(int width) = 0;
};

class Console {
public:
    struct Options {
        std::FILE* out = stdout;
        std::optional<bool> terminal;  // decided from the stream when absent
        std::optional<int> width;      // the terminal's width when absent
        bool highlight = false;        // colour numbers in unstyled text, as repr-style highlighters do
        // Called when the reader of the stream has gone (a pipe into `head`); nothing more can be
        // shown. Without it, output is dropped.
        void (*on_output_closed)() = nullptr;
    };
    Console();
    explicit Console(Options options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool is_terminal() const { return terminal_; }
    bool colors() const { return colors_; }
    int width() const;

    // Prints a text followed by a line break, wrapped to the width.
    void print(const Text& text);
    void print(const Renderable& renderable);
    // Prints lines laid out already.
    void print_lines(const std::vector<Text>& lines);
    // Writes a text without a line break (a prompt's question). The line counts as open until
    // something is printed or line_ended is called: ending the program then ends the line too,
    // so that the shell's prompt never lands on it.
    void write_inline(const Text& text);
    // The open line was ended by the terminal (the echo of the user's Enter).
    void line_ended();
    // Ends the open line, if any, with a line break.
    void end_open_line();

    // The one live area. start_live shows `content` (redrawn about 10 times a second) until
    // stop_live, which removes it from the screen. Without a terminal nothing is shown.
    void start_live(LiveContent& content);
    void stop_live();
    // Takes the live area down and brings the cursor back; safe to call from any thread.
    void abort_live();

    // The escape sequences for one line (none when colours are off).
    std::string encode(const Text& line) const;

private:
    void write_raw(const std::string& bytes);
    void flush();
    void erase_live_locked();
    void draw_live_locked();
    void refresh_loop();

    Options options_;
    bool terminal_ = false;
    bool colors_ = false;
    int depth_ = 256;  // 8 or 256 colours
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    LiveContent* live_ = nullptr;
    int live_lines_ = 0;
    bool line_open_ = false;
    std::thread refresher_;
    bool stopping_ = false;
};

// Standard colour-number highlighting: numbers in unstyled segments get bold cyan.
Text highlight_numbers(const Text& text);

}  // namespace nerio::console
