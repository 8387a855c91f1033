#pragma once
// Driving the real program in tmux: a private tmux server per session, keys sent as a user types
// them, and the screen read back as text (or with its colours).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nerio::testing {

class TmuxSession {
  public:
    // Starts `program args...` in `cwd` on a terminal of the given size. Its exit status is kept.
    // With `own_pid_namespace` (where the machine allows it) the program sees none of the
    // machine's processes; Wine needs its server, outside: not for Wine.
    TmuxSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd, int width = 100, int height = 32,
                bool own_pid_namespace = true);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    void send(
        const std::vector<std::string>& keys);  // tmux key names: "q", "Enter", "C-p", "Escape"
    void type(const std::string& text);         // literal text
    // Pastes `text` as a terminal does: bracketed (ESC [200~ … ESC [201~) when the program asked
    // for it, its line breaks as carriage returns.
    void paste(const std::string& text);
    std::string screen(bool with_colours = false) const;
    // Waits until the screen shows `text`; false after `timeout`.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_until_gone(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The program's exit status once it has ended (nullopt while it runs).
    std::optional<int> exit_status() const;
    std::optional<int> wait_for_exit(
        std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Everything the program wrote to the terminal, raw.
    std::string raw_output() const;
    // tmux's view of the pane: "alternate_on", "cursor_flag", ...
    std::string pane_flag(const std::string& name) const;

  private:
    std::string tmux(const std::string& command) const;
    std::string socket_;
    std::filesystem::path dir_;
};

}  // namespace nerio::testing
