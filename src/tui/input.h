#pragma once
// What the user meant by the terminal's input, decided in one place before any widget sees it: a
// paste is text, never a key. The terminal brackets a paste (ESC [200~ … ESC [201~) once asked
// to; everything between the two marks is collected as text and handed over whole when the paste
// ends. The paste ends on its end mark however the bytes before it end (FTXUI's parser joins a
// pasted trailing ESC with the mark into other events, so the mark is looked for in the raw
// bytes), on an event that no pasted byte can make (a mouse report), and when no byte has come
// for PASTE_IDLE (a mark lost on the way); Ctrl+C always gets through, also in the middle of one.

#include <chrono>
#include <ftxui/component/component_base.hpp>
#include <ftxui/component/event.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio::tui {

class PasteFilter {
  public:
    using Clock = std::chrono::steady_clock;
    // A paste arrives in one burst; a pause this long means its end mark will not come.
    static constexpr std::chrono::milliseconds PASTE_IDLE{250};

    struct Decision {
        enum class Kind {
            key,   // `event` acts as a key, a click or a redraw
            text,  // `text` was pasted: it goes to the focused text entry and nowhere else
        };
        Kind kind;
        ftxui::Event event;
        std::string text;
    };

    // One event of the terminal's, at `now`: what it comes to, in order (a paste cut short by
    // this event hands its text over before the event acts).
    std::vector<Decision> feed(const ftxui::Event& event, Clock::time_point now);
    // The paste's text when it has been idle for PASTE_IDLE at `now` (it is then over).
    std::optional<std::string> expire(Clock::time_point now);

    bool pasting() const { return pasting_; }

    // The text of a paste's raw bytes: characters only (line breaks, tabs, escape sequences and
    // other control bytes are left out), whole UTF-8 characters only.
    static std::string text_of(std::string_view bytes);

  private:
    std::string finish();

    bool pasting_ = false;
    std::string bytes_;
    Clock::time_point last_{};
};

// A one-line text entry: where pasted text goes. The shell hands a paste to the entry on the
// focus path, if there is one; nothing else ever receives pasted text.
class TextEntry : public ftxui::ComponentBase {
  public:
    virtual void insert_text(std::string_view text) = 0;
};

// The text entry that has the focus under `root`, if any.
TextEntry* focused_entry(ftxui::ComponentBase* root);

// FTXUI's Input as a text entry (the palette's filter): a paste is typed into it character by
// character.
ftxui::Component as_text_entry(ftxui::Component input);

// A one-line entry for a secret: its text stays in `*content`; it shows one mask per character
// (a grapheme, however many bytes and cells it takes), the cursor in the column of its character.
// The arrows, Home and End move the cursor, Backspace and Delete remove a whole character, a
// click places the cursor. Tab, Enter and Escape are left to the screen.
ftxui::Component secret_entry(std::string* content, const std::string* placeholder);

}  // namespace nerio::tui
