#include <windows.h>

#include <io.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "console/terminal.h"

namespace nerio::console {
namespace {

HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))); }

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// The modes of standard input, output and error as the program found them, kept once before the
// first change.
struct SavedModes {
    HANDLE handle;
    DWORD mode;
};
std::mutex& modes_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: used on the way out
    return *mutex;
}
std::vector<SavedModes>* g_saved_modes = nullptr;

void save_modes_once() {
    std::lock_guard lock(modes_mutex());
    if (g_saved_modes != nullptr) return;
    g_saved_modes = new std::vector<SavedModes>;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0) {
            g_saved_modes->push_back({handle, mode});
        }
    }
    std::atexit(restore_console_modes);
}

// Escape sequences need the console's virtual-terminal processing; the mode is read back, since a
// console before Windows 10 1703 refuses it (the caller then writes plain text).
bool virtual_terminal(HANDLE handle) {
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || ::GetConsoleMode(handle, &mode) == 0) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        save_modes_once();
        ::SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        if (::GetConsoleMode(handle, &mode) == 0) return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// UTF-8 that ends inside a character waits for its next piece.
std::size_t whole_prefix(std::string_view bytes) {
    std::size_t end = bytes.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < end) {
        const auto lead = static_cast<unsigned char>(bytes[end - 1 - back]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length > back + 1) return end - 1 - back;
    }
    return end;
}

// Never destroyed: std::cout is flushed after every static object has gone (a help text printed
// right before exit is written then).
std::mutex& pending_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::map<HANDLE, std::string>& pending_text() {
    static auto* pending = new std::map<HANDLE, std::string>;
    return *pending;
}

bool write_console(HANDLE handle, std::string_view bytes) {
    std::lock_guard lock(pending_mutex());
    std::string& pending = pending_text()[handle];
    pending.append(bytes);
    const std::size_t whole = whole_prefix(pending);
    if (whole == 0) return true;
    const int wide_length = ::MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(whole), wide.data(), wide_length);
    pending.erase(0, whole);
    const wchar_t* at = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        if (::WriteConsoleW(handle, at, left, &written, nullptr) == 0 || written == 0) return false;
        at += written;
        left -= written;
    }
    return true;
}

// std::cout and std::cerr on a console: what the toolkit and the argument parser print goes
// through WriteConsoleW as well.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE handle) : handle_(handle) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) buffer_.push_back(static_cast<char>(c));
        if (buffer_.size() >= 1 << 16) sync();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        buffer_.append(s, static_cast<std::size_t>(n));
        if (buffer_.size() >= 1 << 16) sync();
        return n;
    }
    int sync() override {
        if (buffer_.empty()) return 0;
        const bool ok = write_console(handle_, buffer_);
        buffer_.clear();
        return ok ? 0 : -1;
    }

private:
    HANDLE handle_;
    std::string buffer_;
};

}  // namespace

bool is_terminal(std::FILE* stream) { return virtual_terminal(handle_of(stream)); }

std::optional<int> terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(handle_of(stream), &info) == 0) return std::nullopt;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

bool write_text(std::FILE* stream, std::string_view bytes) {
    const HANDLE handle = handle_of(stream);
    if (!is_console(handle)) return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    std::fflush(stream);
    return write_console(handle, bytes);
}

void route_standard_streams() {
    static ConsoleBuffer* out = nullptr;
    static ConsoleBuffer* err = nullptr;
    const HANDLE out_handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err_handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr && is_console(out_handle)) {
        virtual_terminal(out_handle);
        out = new ConsoleBuffer(out_handle);
        std::cout.rdbuf(out);
    }
    if (err == nullptr && is_console(err_handle)) {
        virtual_terminal(err_handle);
        err = new ConsoleBuffer(err_handle);
        std::cerr.rdbuf(err);
    }
}

bool takes_256_colours(std::FILE* stream) { return virtual_terminal(handle_of(stream)); }

void restore_console_modes() {
    std::lock_guard lock(modes_mutex());
    if (g_saved_modes == nullptr) return;
    for (const auto& saved : *g_saved_modes) ::SetConsoleMode(saved.handle, saved.mode);
}

namespace {

std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

bool read_line(std::istream& in, std::string& line) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (&in != &std::cin || !is_console(input)) return static_cast<bool>(std::getline(in, line));
    // A console gives UTF-16 whatever its code page (936 on Chinese Windows): read as such, the
    // answer is UTF-8 like every other text of the program.
    std::wstring wide;
    wchar_t buffer[256];
    while (true) {
        DWORD read = 0;
        if (::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr) == 0 || read == 0) {
            if (::GetLastError() == ERROR_OPERATION_ABORTED) {
                // Ctrl+C cut the read: the control handler is ending the process on its own
                // thread. Returning would let the caller go on and tear down what it uses.
                for (int i = 0; i < 200; ++i) ::Sleep(50);
            }
            if (wide.empty()) return false;
            break;
        }
        wide.append(buffer, read);
        if (!wide.empty() && wide.back() == L'\n') break;
    }
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    // Ctrl+Z at the start of a line is the console's end of input.
    if (!wide.empty() && wide.front() == L'\x1a') return false;
    line = utf8_of(wide);
    return true;
}

struct HiddenEntry::Saved {
    HANDLE input;
    DWORD mode;
};

HiddenEntry::HiddenEntry() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &mode) == 0) return;
    save_modes_once();
    if (::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0) {
        saved_ = std::make_unique<Saved>(Saved{input, mode});
    }
}

HiddenEntry::~HiddenEntry() {
    if (saved_) ::SetConsoleMode(saved_->input, saved_->mode);
}

bool HiddenEntry::active() const { return saved_ != nullptr; }

}  // namespace nerio::console
