/*
 * Runs a modal command picker and returns the index of the chosen entry. run_palette() builds the
 * dialog on the stack and blocks in exec(); meanwhile typing in the filter line rebuilds the list
 * through refilter(). Keys that move the selection are forwarded to the list, whereas Enter,
 * Escape and a click on an item lead to choose() or cancel(). shown_ ties the two sides together
 * by mapping list rows to positions in the caller's entries.
 */
#include "tui/palette.h"

#include <algorithm>

#include "console/text.h"
#include "tui/theme.h"
#include "tui/widgets.h"

namespace nerio::tui {

using finalcut::FKey;
using finalcut::FPoint;
using finalcut::FSize;

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which the bytes of UTF-8
    // text can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class PaletteDialog;

// The filter line: typing refilters; the list's keys are passed on to the list.
class FilterEdit final : public finalcut::FLineEdit {
public:
    FilterEdit(PaletteDialog& dialog, finalcut::FWidget* parent) : FLineEdit(parent), dialog_(dialog) {}
    void onKeyPress(finalcut::FKeyEvent* ev) override;

private:
    PaletteDialog& dialog_;
};

class PaletteDialog final : public finalcut::FDialog {
public:
    PaletteDialog(finalcut::FWidget* parent, const std::string& title, const std::vector<PaletteEntry>& entries)
        : FDialog(parent), entries_(entries) {
        setText(to_fstring(title));
        setModal();
        setShadow(false);
        filter_.setShadow(false);
        filter_.setLabelText("");
        list_.addCallback("clicked", [this] { choose(); });
        refilter();
    }

    void initLayout() override {
        const std::size_t width = std::min<std::size_t>(64, getDesktopWidth() > 4 ? getDesktopWidth() - 4 : 10);
        // With 5 entries on 80 by 24 cells the dialog is 64 by 11 at column 9, and the list gets
        // 62 by 7, two rows more than its entries. A long list is capped by the desktop's height.
        const std::size_t height = std::min<std::size_t>(entries_.size() + 6, getDesktopHeight() > 4 ? getDesktopHeight() - 2 : 6);
        setGeometry(FPoint{static_cast<int>((getDesktopWidth() - width) / 2 + 1), 3}, FSize{width, height});
        filter_.setGeometry(FPoint{2, 1}, FSize{width - 4, 1});
        list_.setGeometry(FPoint{1, 3}, FSize{width - 2, height - 4});
        FDialog::initLayout();
    }

    void refilter() {
        // shown_ and the list are rebuilt together in the same order, which choose() relies on.
        shown_ = filter_entries(entries_, from_fstring(filter_.getText()));
        list_.clear();
        for (const auto index : shown_) {
            const auto& e = entries_[index];
            list_.insert(finalcut::FListBoxItem(to_fstring(e.title + "  —  " + e.help)));
        }
        if (!shown_.empty()) list_.setCurrentItem(1);
        list_.redraw();
    }

    void pass_to_list(finalcut::FKeyEvent* ev) {
        // The focus stays on the filter line, so the list gets the key as an event of its own;
        // accepting the original marks it as handled.
        finalcut::FKeyEvent copy(finalcut::Event::KeyPress, ev->key());
        finalcut::FApplication::sendEvent(&list_, &copy);
        ev->accept();
    }

    void choose() {
        const std::size_t current = list_.currentItem();
        // List items count from 1, and with nothing selected the dialog stays open. With shown_
        // {2, 5} and current item 2 the result is 5.
        if (current >= 1 && current <= shown_.size()) {
            chosen_ = shown_[current - 1];
            done(ResultCode::Accept);
        }
    }

    void cancel() { done(ResultCode::Reject); }

    void onShow(finalcut::FShowEvent* ev) override {
        FDialog::onShow(ev);
        filter_.setFocus();
    }

    void onKeyPress(finalcut::FKeyEvent* ev) override {
        // Serves when a key reaches the dialog itself; the filter line handles and accepts its own
        // Enter and Escape.
        if (ev->key() == FKey::Escape || ev->key() == FKey::Escape_mintty) {
            cancel();
            ev->accept();
            return;
        }
        if (ev->key() == FKey::Enter || ev->key() == FKey::Return) {
            choose();
            ev->accept();
            return;
        }
        FDialog::onKeyPress(ev);
    }

    std::optional<std::size_t> chosen() const { return chosen_; }

private:
    std::vector<PaletteEntry> entries_;
    std::vector<std::size_t> shown_;
    std::optional<std::size_t> chosen_;
    FilterEdit filter_{*this, this};
    finalcut::FListBox list_{this};
};

void FilterEdit::onKeyPress(finalcut::FKeyEvent* ev) {
    switch (ev->key()) {
        case FKey::Up:
        case FKey::Down:
        case FKey::Page_up:
        case FKey::Page_down:
            dialog_.pass_to_list(ev);
            return;
        case FKey::Enter:
        case FKey::Return:
            dialog_.choose();
            ev->accept();
            return;
        case FKey::Escape:
        case FKey::Escape_mintty:
            dialog_.cancel();
            ev->accept();
            return;
        default:
            // The line edit takes the key first, so that refilter() reads the text as it is after
            // the edit.
            FLineEdit::onKeyPress(ev);
            dialog_.refilter();
    }
}

}  // namespace

std::vector<std::size_t> filter_entries(const std::vector<PaletteEntry>& entries, const std::string& filter) {
    std::vector<std::size_t> kept;
    // Titles match without regard to ASCII case, help texts exactly: "UP" finds the title "Update"
    // but not the help text "update". Indices come out in the entries' order.
    const std::string wanted = lower(filter);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (wanted.empty() || lower(entries[i].title).find(wanted) != std::string::npos ||
            entries[i].help.find(filter) != std::string::npos) {
            kept.push_back(i);
        }
    }
    return kept;
}

std::optional<std::size_t> run_palette(finalcut::FWidget* parent, const std::string& title,
                                       const std::vector<PaletteEntry>& entries) {
    PaletteDialog dialog(parent, title, entries);
    // exec() shows the dialog and runs its loop; a modal dialog's show() would run one already.
    dialog.exec();
    return dialog.chosen();
}

}  // namespace nerio::tui
