/*
 * Writes styled text to a stream and keeps an optional live area below it that a refresher thread
 * redraws. Printing erases the live area, writes the lines and draws the area again, all under
 * mutex_, so a redraw cannot land in the middle of a message. The helpers ending in _locked take
 * no lock themselves and rely on the caller for it. live_lines_ links drawing to erasing: it holds
 * the number of lines on screen that the next erase must clear. start_live and stop_live bracket
 * the refresher's life, and abort_live is the quick way out on an interrupt.
 */
#include "console/console.h"
#include "console/terminal.h"


#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace nerio::console {
namespace {

// The RGB of a 256-palette index, for bringing colours down to the 8 standard ones.
void palette_rgb(int index, int& r, int& g, int& b) {
    static constexpr int kStandard[16][3] = {
        {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
        {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
        {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    if (index < 16) {
        r = kStandard[index][0];
        g = kStandard[index][1];
        b = kStandard[index][2];
    } else if (index < 232) {
        static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
        // Indexes 16 to 231 form a 6x6x6 cube with red as the highest digit. For 208, i is 192:
        // 192 / 36 = 5, 32 % 6 = 2 and 192 % 6 = 0, which gives 255, 135, 0.
        const int i = index - 16;
        r = kLevels[i / 36];
        g = kLevels[(i / 6) % 6];
        b = kLevels[i % 6];
    } else {
        // The grey ramp runs from 8 at index 232 to 238 at index 255.
        r = g = b = 8 + (index - 232) * 10;
    }
}

int to_standard(int index) {
    if (index < 8) return index;
    // The bright colours fold onto their normal forms, so 9 becomes 1.
    if (index < 16) return index - 8;
    int r = 0, g = 0, b = 0;
    palette_rgb(index, r, g, b);
    // The nearest of the eight standard colours by their saturated form.
    int best = 0;
    long best_distance = -1;
    for (int c = 0; c < 8; ++c) {
        const int cr = (c & 1) ? 255 : 0, cg = (c & 2) ? 255 : 0, cb = (c & 4) ? 255 : 0;
        const long d = (r - cr) * (r - cr) + (g - cg) * (g - cg) + (b - cb) * (b - cb);
        // The negative start value marks that there is no candidate yet, and a tie keeps the lower
        // colour. Index 208 (255, 135, 0) is 18225 from red and 14400 from yellow, so it becomes
        // 3.
        if (best_distance < 0 || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

bool is_word_char(char c) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so a digit
    // right after one does not start a number. The cast is needed because plain char may be
    // signed.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (static_cast<unsigned char>(c) >= 0x80);
}

}  // namespace

Console::Console() : Console(Options{}) {}

Console::Console(Options options) : options_(options) {
    terminal_ = options_.terminal.value_or(console::is_terminal(options_.out));
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    const std::string term_name = term ? term : "";
    // NO_COLOR counts only when it is set and not empty.
    colors_ = terminal_ && !(no_color && *no_color) && term_name != "dumb";
    const char* colorterm = std::getenv("COLORTERM");
    const std::string colorterm_name = colorterm ? colorterm : "";
    depth_ = (term_name.find("256") != std::string::npos || colorterm_name == "truecolor" ||
              colorterm_name == "24bit" || (terminal_ && console::takes_256_colours(options_.out)))
                 ? 256
                 : 8;
}

// Joins the refresher, since destroying a std::thread that is still joinable ends the program.
Console::~Console() { stop_live(); }

int Console::width() const {
    if (options_.width) return *options_.width;
    if (!terminal_) return 80;
    return terminal_columns(options_.out).value_or(80);
}

std::string Console::encode(const Text& line) const {
    std::string out;
    const Text shown = options_.highlight ? highlight_numbers(line) : line;
    for (const auto& s : shown.segments) {
        if (!colors_ || s.style.empty()) {
            out += s.text;
            continue;
        }
        std::string codes;
        const auto add = [&](const std::string& code) {
            if (!codes.empty()) codes += ';';
            codes += code;
        };
        if (s.style.bold.value_or(false)) add("1");
        if (s.style.dim.value_or(false)) add("2");
        if (s.style.italic.value_or(false)) add("3");
        if (s.style.underline.value_or(false)) add("4");
        if (s.style.reverse.value_or(false)) add("7");
        if (s.style.strike.value_or(false)) add("9");
        const auto color_code = [&](int index, bool background) {
            // With 256 colours, index 9 as foreground gives 38;5;9; with 8 it is reduced to 1 and
            // gives 31. Indexes below 8 take the short form at either depth.
            if (depth_ == 256 && index >= 8) return std::string(background ? "48;5;" : "38;5;") + std::to_string(index);
            const int c = to_standard(index);
            return std::to_string((background ? 40 : 30) + c);
        };
        if (s.style.color) add(color_code(*s.style.color, false));
        if (s.style.bgcolor) add(color_code(*s.style.bgcolor, true));
        if (codes.empty()) {
            out += s.text;
        } else {
            // Each styled segment ends with a reset, so its style cannot run into the next segment
            // or into later output.
            out += "\x1b[" + codes + "m" + s.text + "\x1b[0m";
        }
    }
    return out;
}

void Console::write_raw(const std::string& bytes) {
    if (!write_text(options_.out, bytes) && errno == EPIPE && options_.on_output_closed) {
        options_.on_output_closed();
    }
}

void Console::flush() {
    if (std::fflush(options_.out) != 0 && errno == EPIPE && options_.on_output_closed) options_.on_output_closed();
}

void Console::erase_live_locked() {
    if (live_lines_ == 0) return;
    std::string seq = "\r\x1b[2K";
    // The cursor starts on the area's last line, so three lines need one clear and two steps up.
    // It ends on the first line of the area, where the next output begins.
    for (int i = 1; i < live_lines_; ++i) seq += "\x1b[1A\x1b[2K";
    write_raw(seq);
    live_lines_ = 0;
}

void Console::draw_live_locked() {
    if (live_ == nullptr) return;
    const int w = width();
    auto lines = live_->frame(w);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n";
        // One cell short of the edge, so that a line never wraps and the area can be erased.
        out += encode(fit(lines[i], std::max(1, w - 1)));
    }
    // The cursor (hidden) rests at the start of the last line, not after its last cell: what the
    // terminal echoes there (the "^C" of an interrupt) then overwrites the line instead of
    // wrapping onto the next one, and erasing the area clears exactly what was drawn.
    out += "\r";
    write_raw(out);
    live_lines_ = static_cast<int>(lines.size());
}

// Without a terminal the output is read later, or by a program: an address or a path in it stays
// whole, to be copied.
void Console::print(const Text& text) { print_lines(wrap(text, width(), !terminal_)); }

void Console::print(const Renderable& renderable) { print_lines(renderable.render(width())); }

void Console::print_lines(const std::vector<Text>& lines) {
    std::lock_guard lock(mutex_);
    // The order matters: the area must be gone before the lines are written, or they would
    // overwrite it, and it is drawn again below them.
    erase_live_locked();
    std::string out;
    for (const auto& line : lines) out += encode(line) + "\n";
    write_raw(out);
    line_open_ = false;
    draw_live_locked();
    flush();
}

void Console::write_inline(const Text& text) {
    std::lock_guard lock(mutex_);
    erase_live_locked();
    write_raw(encode(text));
    line_open_ = !text.empty() || line_open_;
    flush();
}

void Console::line_ended() {
    std::lock_guard lock(mutex_);
    line_open_ = false;
}

void Console::end_open_line() {
    std::lock_guard lock(mutex_);
    if (!line_open_) return;
    write_raw("\n");
    line_open_ = false;
    flush();
}

void Console::start_live(LiveContent& content) {
    if (!terminal_) return;
    // Called before the lock is taken, because stop_live locks mutex_ itself. It also joins an
    // earlier refresher, which must be done before refresher_ is assigned again.
    stop_live();
    std::lock_guard lock(mutex_);
    // Only the address is kept, so content must outlive the live area.
    live_ = &content;
    stopping_ = false;
    write_raw("\x1b[?25l");  // the cursor would blink over the animation
    draw_live_locked();
    flush();
    refresher_ = std::thread([this] { refresh_loop(); });
}

void Console::refresh_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait releases the lock, which gives other threads their chance to print. stopping_
        // is checked again afterwards, so that nothing is drawn once a stop was asked for.
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (stopping_ || live_ == nullptr) break;
        erase_live_locked();
        draw_live_locked();
        flush();
    }
}

void Console::stop_live() {
    {
        std::lock_guard lock(mutex_);
        // After abort_live the content pointer is null but the thread may still need joining, so
        // both are checked.
        if (live_ == nullptr && !refresher_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without holding mutex_: the refresher must take it again to leave its wait.
    if (refresher_.joinable()) refresher_.join();
    std::lock_guard lock(mutex_);
    erase_live_locked();
    if (live_ != nullptr) write_raw("\x1b[?25h");
    live_ = nullptr;
    flush();
}

void Console::abort_live() {
    std::unique_lock lock(mutex_, std::defer_lock);
    // Never wait long: this runs when the user interrupts, whatever the other threads hold.
    for (int i = 0; i < 50 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (live_ != nullptr || live_lines_ > 0) {
        erase_live_locked();
        write_raw("\x1b[?25h");
    }
    if (line_open_) {
        write_raw("\n");
        line_open_ = false;
    }
    live_ = nullptr;
    // Tells the refresher to end at its next wake. It is not joined here, which could take long;
    // stop_live does that.
    stopping_ = true;
    flush();
}

Text highlight_numbers(const Text& text) {
    static const Style kNumber = Style::parse("bold cyan");
    Text out;
    for (const auto& s : text.segments) {
        if (!s.style.empty()) {
            out.append(s.text, s.style);
            continue;
        }
        const std::string& t = s.text;
        std::size_t i = 0;
        while (i < t.size()) {
            // A number starts only where no word character comes before it: in "v12 has 3.5" the
            // 12 stays plain and 3.5 is coloured.
            const bool starts = (t[i] >= '0' && t[i] <= '9') && (i == 0 || !is_word_char(t[i - 1]));
            if (!starts) {
                // Starts one past i, so every round consumes at least one character and t[j - 1]
                // is always valid.
                std::size_t j = i + 1;
                while (j < t.size() && !((t[j] >= '0' && t[j] <= '9') && !is_word_char(t[j - 1]))) ++j;
                out.append(t.substr(i, j - i), s.style);
                i = j;
                continue;
            }
            std::size_t j = i;
            while (j < t.size() && ((t[j] >= '0' && t[j] <= '9') || t[j] == '.')) ++j;
            out.append(t.substr(i, j - i), kNumber);
            i = j;
        }
    }
    return out;
}

}  // namespace nerio::console
