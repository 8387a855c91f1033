/*
 * The POSIX back end: terminal queries go through the stream's file descriptor, text passes as
 * plain bytes through stdio and iostreams, and only hidden entry changes the terminal's mode.
 */
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <string>

#include "console/terminal.h"

namespace nerio::console {

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::optional<int> terminal_columns(std::FILE* stream) {
    winsize size{};
    // A terminal may report zero columns when its size is unknown; that counts as no width.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return std::nullopt;
}

bool write_text(std::FILE* stream, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

void route_standard_streams() {}

bool takes_256_colours(std::FILE* /*stream*/) { return false; }  // TERM and COLORTERM tell

// A last line without a line end still counts as read; only a read that extracts nothing fails.
bool read_line(std::istream& in, std::string& line) { return static_cast<bool>(std::getline(in, line)); }

void restore_console_modes() {}

struct HiddenEntry::Saved {
    termios mode{};
};

HiddenEntry::HiddenEntry() {
    termios mode{};
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read. The old mode is kept only if the
    // change succeeded, so the destructor restores nothing otherwise.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) saved_ = std::make_unique<Saved>(Saved{mode});
}

HiddenEntry::~HiddenEntry() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->mode);
}

bool HiddenEntry::active() const { return saved_ != nullptr; }

}  // namespace nerio::console
