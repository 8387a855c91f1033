/*
 * Runs a program in a private tmux server so that a test can act on it and watch it. The
 * constructor starts a waiting shell in a detached session and releases it by creating a file;
 * input and screen reads then become tmux commands run through popen. Raw output and exit status
 * come from files in the session's temporary folder, and the waiting methods poll until a
 * deadline.
 */
#include "tmux_support.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e_support.h"

namespace nerio::testing {
namespace {

// Makes text one literal shell word. An inner quote closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// The command's exit status is dropped, so one that fails silently looks like one with empty
// output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

}  // namespace

TmuxSession::TmuxSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, int width, int height,
                         bool own_pid_namespace) {
    std::random_device device;
    socket_ = "nerio-test-" + std::to_string(::getpid()) + "-" + std::to_string(device());
    dir_ = std::filesystem::temp_directory_path() / socket_;
    std::filesystem::create_directories(dir_);
    // In a PID namespace of its own where the machine allows it: the program's closing sequence
    // then never sees a Nerio.exe of the machine.
    std::string command;
    if (own_pid_namespace) {
        for (const auto& word : pid_namespace_prefix()) command += quote(word) + " ";
    }
    command += quote(program.string());
    for (const auto& a : args) command += " " + quote(a);
    // The program starts once the pane's output is copied to the test's file (so that nothing it
    // writes first is missed); its status goes to a file, and the pane then stays open for the
    // test to look at.
    const std::string go = quote((dir_ / "go").string());
    // A handler, not an ignored signal, for Ctrl+C: the shell outlives a program that ends on it
    // and still writes its status, while the program (handlers reset on exec) stays interruptible.
    const std::string shell = "trap 'interrupted=1' INT; while [ ! -e " + go +
                              " ]; do sleep 0.01; done; cd " + quote(cwd.string()) + " && " +
                              command + "; echo $? > " + quote((dir_ / "status.tmp").string()) +
                              " && mv " + quote((dir_ / "status.tmp").string()) + " " +
                              quote((dir_ / "status").string()) + "; sleep 600";
    // The shell line is quoted twice, once for the sh that tmux starts and once for the shell
    // behind popen. Reading /dev/null as configuration keeps the user's own tmux settings out.
    tmux("-f /dev/null new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
         " -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e TERM=xterm-256color " + quote("sh -c " + quote(shell)));
    // A status line would take one row of the height the test asked for.
    tmux("set-option -g status off");
    tmux("pipe-pane -o " + quote("cat >> " + quote((dir_ / "raw").string())));
    // Must stay last: the loop above tests only that this file exists, so an empty one starts the
    // program.
    std::ofstream(dir_ / "go") << "";
}

TmuxSession::~TmuxSession() {
    // The server goes first, since its pane and the cat behind pipe-pane write into the folder.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    tmux("kill-server");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TmuxSession::tmux(const std::string& command) const {
    return run("tmux -L " + socket_ + " " + command + " 2>/dev/null");
}

void TmuxSession::send(const std::vector<std::string>& keys) {
    for (const auto& key : keys) tmux("send-keys " + quote(key));
}

void TmuxSession::type(const std::string& text) { tmux("send-keys -l " + quote(text)); }

void TmuxSession::paste(const std::string& text) {
    // The -- ends the options, so text starting with a dash is still data.
    tmux("set-buffer -b nerio-paste -- " + quote(text));
    tmux("paste-buffer -p -d -b nerio-paste");
}

std::string TmuxSession::screen(bool with_colours) const {
    // -J joins wrapped lines, so text broken at the pane's edge can still be found.
    return tmux(std::string("capture-pane -p ") + (with_colours ? "-e " : "") + "-J");
}

bool TmuxSession::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (screen().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Text that was never shown counts as gone, so wait for it to appear first.
bool TmuxSession::wait_until_gone(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (screen().find(text) == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> TmuxSession::exit_status() const {
    // The shell renames the finished file into place, so it is either absent, which gives nullopt,
    // or complete.
    std::ifstream in(dir_ / "status");
    int status = 0;
    if (in >> status) return status;
    return std::nullopt;
}

std::optional<int> TmuxSession::wait_for_exit(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto s = exit_status()) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::string TmuxSession::raw_output() const {
    std::ifstream in(dir_ / "raw", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string TmuxSession::pane_flag(const std::string& name) const {
    // The quotes also keep the shell from reading # as the start of a comment.
    auto value = tmux("display-message -p " + quote("#{" + name + "}"));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

}  // namespace nerio::testing
