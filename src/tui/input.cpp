/*
 * Turns terminal events into keys or pasted text and supplies the entries that receive the text.
 * PasteFilter is a small state machine: feed() passes events through until a start mark, then
 * gathers raw bytes until something closes the paste, and finish() cleans them with text_of().
 * focused_entry() finds the target, whose insert_text() takes the text. InputEntry replays it as
 * character events, while SecretEntry edits the caller's string itself and draws masks. Both rely
 * on cluster_bounds(), so that text is handled in whole graphemes.
 */
#include "tui/input.h"

#include <utf8proc.h>

#include <algorithm>
#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/elements.hpp>

#include "tui/theme.h"

namespace nerio::tui {

using ftxui::Element;
using ftxui::Event;

namespace {

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
const Event CTRL_C = Event::Special("\x03");

// The byte offsets at which the grapheme clusters of `text` start, and its size at the end. A
// byte that is no part of UTF-8 is a cluster of its own.
std::vector<std::size_t> cluster_bounds(std::string_view text) {
    // The result has one more item than there are clusters: "e" with a two-byte combining accent,
    // then "a", gives {0, 3, 4}, and an empty text gives {0}. Cluster i is the bytes from
    // bounds[i] up to bounds[i + 1].
    std::vector<std::size_t> bounds;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (at < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto n =
            utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
        if (n <= 0) {
            bounds.push_back(at);
            ++at;
            // Forgetting the previous code point makes the next valid character start a cluster,
            // so it can't join the bad byte.
            previous = -1;
            continue;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state))
            bounds.push_back(at);
        previous = cp;
        at += static_cast<std::size_t>(n);
    }
    bounds.push_back(text.size());
    return bounds;
}

}  // namespace

// ---- the paste ---------------------------------------------------------------------------------

std::vector<PasteFilter::Decision> PasteFilter::feed(const Event& event, Clock::time_point now) {
    using Kind = Decision::Kind;
    std::vector<Decision> out;
    auto& e = const_cast<Event&>(event);
    // A redraw (a worker's post, a resize) is no input: it neither belongs to a paste nor ends one.
    if (event == Event::Custom) {
        out.push_back({Kind::key, event, {}});
        return out;
    }
    // A pause closes the old paste first, and the event is then judged afresh: with the last byte
    // at 0 ms, a key at 300 ms yields the text and then the key. Redraws have returned before this
    // test, so a paste with no further input is closed by expire().
    if (pasting_ && now - last_ >= PASTE_IDLE) out.push_back({Kind::text, Event::Custom, finish()});
    if (!pasting_) {
        if (event.input() == PASTE_START) {
            pasting_ = true;
            bytes_.clear();
            last_ = now;
        } else {
            out.push_back({Kind::key, event, {}});
        }
        return out;
    }
    // Ctrl+C ends the run whatever else is going on; a mouse report is the user's hand.
    if (event == CTRL_C || e.is_mouse() || e.is_cursor_reporting()) {
        out.push_back({Kind::text, Event::Custom, finish()});
        out.push_back({Kind::key, event, {}});
        return out;
    }
    last_ = now;
    bytes_ += event.input();
    // The search covers all the bytes gathered, since the mark may arrive split over several
    // events.
    if (const auto end = bytes_.find(PASTE_END); end != std::string::npos) {
        // Whatever came in the same event after the mark is the rest of an escape sequence that
        // swallowed it (a pasted ESC P or ESC ]): no key of the user's.
        bytes_.resize(end);
        out.push_back({Kind::text, Event::Custom, finish()});
    }
    return out;
}

std::optional<std::string> PasteFilter::expire(Clock::time_point now) {
    if (!pasting_ || now - last_ < PASTE_IDLE) return std::nullopt;
    return finish();
}

// Every way of closing a paste comes through here, so the buffer is left empty each time. last_
// may stay old, as it is read only while pasting.
std::string PasteFilter::finish() {
    pasting_ = false;
    auto text = text_of(bytes_);
    bytes_.clear();
    return text;
}

std::string PasteFilter::text_of(std::string_view bytes) {
    std::string text;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        utf8proc_int32_t cp = 0;
        const auto n =
            utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(bytes.size() - at), &cp);
        // Skips a single undecodable byte, so the valid characters after it are kept.
        if (n <= 0) {
            ++at;
            continue;
        }
        const auto category = utf8proc_category(cp);
        // Category Cc takes in tab, line breaks, ESC and DEL: "a\tb\n" becomes "ab".
        const bool control = category == UTF8PROC_CATEGORY_CC;
        if (!control) text.append(bytes.substr(at, static_cast<std::size_t>(n)));
        at += static_cast<std::size_t>(n);
    }
    return text;
}

// ---- text entries ------------------------------------------------------------------------------

TextEntry* focused_entry(ftxui::ComponentBase* root) {
    // Goes down the active children and stops at the outermost TextEntry; a component that can't
    // take focus ends the search with null. The caller gets a borrowed pointer.
    for (auto* at = root; at != nullptr && at->Focusable();) {
        if (auto* entry = dynamic_cast<TextEntry*>(at)) return entry;
        auto next = at->ActiveChild();
        at = next.get();
    }
    return nullptr;
}

namespace {

class InputEntry final : public TextEntry {
  public:
    explicit InputEntry(ftxui::Component input) { Add(std::move(input)); }
    void insert_text(std::string_view text) override {
        const auto bounds = cluster_bounds(text);
        // A whole cluster goes into one event, so a combining mark reaches the input together with
        // its base character.
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            children_[0]->OnEvent(
                Event::Character(std::string(text.substr(bounds[i], bounds[i + 1] - bounds[i]))));
        }
    }
};

// Edits `*content` in place through a borrowed pointer, so that string and the placeholder must
// outlive the component. cursor_ is a byte offset meant to lie on a cluster bound; as the caller
// may change the text between calls, clamp_cursor() runs before the offset is used.
class SecretEntry final : public TextEntry {
  public:
    SecretEntry(std::string* content, const std::string* placeholder)
        : content_(content), placeholder_(placeholder) {}

    void insert_text(std::string_view text) override {
        // Needed before the insert: an offset past the end, such as the initial npos, would make
        // std::string::insert throw.
        clamp_cursor();
        content_->insert(cursor_, text);
        cursor_ += text.size();
    }

    Element Render() override {
        const auto& t = theme();
        const bool focused = Focused();
        clamp_cursor();
        if (content_->empty()) {
            // The placeholder dimmed; while focused, a block cursor where typing starts.
            auto hint = ftxui::text(*placeholder_) | ftxui::color(t.muted);
            Element shown =
                focused ? ftxui::hbox({ftxui::text(" ") | ftxui::inverted | ftxui::focus |
                                           ftxui::reflect(cursor_box_),
                                       hint})
                        : ftxui::hbox({ftxui::text("") | ftxui::reflect(cursor_box_), hint});
            return shown | ftxui::xflex | ftxui::frame | ftxui::reflect(box_);
        }
        const auto bounds = cluster_bounds(*content_);
        const std::size_t count = bounds.size() - 1;
        // After the clamp the cursor is found in `bounds`. With 5 characters and `at` 2 the row is
        // 2 masks, the cursor's mask and 5 - 2 - 1 = 2 more; at the end (`at` 5) it is 5 masks and
        // a blank cursor cell.
        const std::size_t at = static_cast<std::size_t>(
            std::find(bounds.begin(), bounds.end(), cursor_) - bounds.begin());
        ftxui::Elements masks;
        const auto before = static_cast<int>(std::min(at, count));
        if (before > 0) masks.push_back(ftxui::text(repeat(before)));
        auto cursor = ftxui::text(at < count ? "•" : " ") | ftxui::reflect(cursor_box_);
        if (focused) cursor = cursor | ftxui::inverted | ftxui::focus;
        masks.push_back(cursor);
        if (at + 1 < count) masks.push_back(ftxui::text(repeat(static_cast<int>(count - at - 1))));
        return ftxui::hbox(std::move(masks)) | ftxui::color(t.foreground) | ftxui::xflex |
               ftxui::frame | ftxui::reflect(box_);
    }

    bool OnEvent(Event event) override {
        // Mouse events come before the focus test because a click can give this entry the focus.
        if (event.is_mouse()) return on_mouse(event);
        if (!Focused()) return false;
        clamp_cursor();
        const auto bounds = cluster_bounds(*content_);
        const auto at = static_cast<std::size_t>(std::find(bounds.begin(), bounds.end(), cursor_) -
                                                 bounds.begin());
        if (event.is_character()) {
            insert_text(event.character());
            return true;
        }
        if (event == Event::ArrowLeft) {
            if (at > 0) cursor_ = bounds[at - 1];
            return true;
        }
        if (event == Event::ArrowRight) {
            if (at + 1 < bounds.size()) cursor_ = bounds[at + 1];
            return true;
        }
        if (event == Event::Home) {
            cursor_ = 0;
            return true;
        }
        if (event == Event::End) {
            cursor_ = content_->size();
            return true;
        }
        if (event == Event::Backspace) {
            if (at > 0) {
                // With bounds {0, 3, 4} and the cursor at 3 this erases bytes 0 to 2 and leaves
                // the cursor at 0.
                content_->erase(bounds[at - 1], cursor_ - bounds[at - 1]);
                cursor_ = bounds[at - 1];
            }
            return true;
        }
        if (event == Event::Delete) {
            if (at + 1 < bounds.size()) content_->erase(cursor_, bounds[at + 1] - cursor_);
            return true;
        }
        return false;
    }

    bool Focusable() const override { return true; }

  private:
    static std::string repeat(int n) {
        std::string masks;
        for (int i = 0; i < n; ++i) masks += "•";
        return masks;
    }

    // Kept on a character's first byte: the text may have changed under it.
    void clamp_cursor() {
        // Brings npos, or an offset past a shortened text, back to the end. A position inside a
        // cluster then moves to its start: bounds {0, 3, 4} and cursor 1 give 0. The first bound
        // is 0, so std::prev has an element to step to.
        cursor_ = std::min(cursor_, content_->size());
        const auto bounds = cluster_bounds(*content_);
        if (!std::binary_search(bounds.begin(), bounds.end(), cursor_)) {
            cursor_ = *std::prev(std::upper_bound(bounds.begin(), bounds.end(), cursor_));
        }
    }

    // A click places the cursor on the character under it (each shows as one cell).
    bool on_mouse(Event& event) {
        const auto& mouse = event.mouse();
        if (mouse.button != ftxui::Mouse::Left || mouse.motion != ftxui::Mouse::Pressed ||
            !box_.Contain(mouse.x, mouse.y)) {
            return false;
        }
        TakeFocus();
        clamp_cursor();
        const auto bounds = cluster_bounds(*content_);
        const auto at =
            static_cast<int>(std::find(bounds.begin(), bounds.end(), cursor_) - bounds.begin());
        // Counted from where the cursor was last drawn, not from the left edge, since the frame
        // may have scrolled. With the cursor on index 2 at column 12, a click at column 15 gives
        // 5; a click beyond the text clamps to its start or end.
        const int target =
            std::clamp(at + mouse.x - cursor_box_.x_min, 0, static_cast<int>(bounds.size()) - 1);
        cursor_ = bounds[static_cast<std::size_t>(target)];
        return true;
    }

    std::string* content_;
    const std::string* placeholder_;
    std::size_t cursor_ = std::string::npos;  // at the end until moved
    ftxui::Box box_;
    ftxui::Box cursor_box_;
};

}  // namespace

ftxui::Component as_text_entry(ftxui::Component input) {
    return std::make_shared<InputEntry>(std::move(input));
}

ftxui::Component secret_entry(std::string* content, const std::string* placeholder) {
    return std::make_shared<SecretEntry>(content, placeholder);
}

}  // namespace nerio::tui
