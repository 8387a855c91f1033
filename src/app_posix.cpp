#include <termios.h>
#include <unistd.h>

#include "app.h"

namespace nerio {

void take_control_keys() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

std::optional<std::string> full_screen_unavailable() { return std::nullopt; }

}  // namespace nerio
