#pragma once
// The FINAL CUT side of a screen: a full-width window under the header whose widgets are found by
// id. Each screen lays its widgets out top to bottom; a widget without display takes no room.

#include "tui/finalcut.h"

#include <map>
#include <string>
#include <vector>

#include "tui/view_types.h"
#include "tui/widgets.h"

namespace nerio::tui {

class ScreenWindow : public finalcut::FWindow, public ScreenView {
public:
    explicit ScreenWindow(finalcut::FWidget* parent);

    virtual std::string sub_title() const = 0;
    virtual const std::vector<KeyBinding>& key_bindings() const = 0;
    // A key of the screen's footer, delivered on the UI thread.
    virtual void on_key(const std::string& key) = 0;
    // Called once, the first time the screen is shown.
    virtual void on_mount() {}

    // ScreenView
    void set_text(std::string_view id, const std::string& text) override;
    void set_displayed(std::string_view id, bool displayed) override;
    void set_available(std::string_view id, bool available) override;
    void set_progress(std::string_view id, std::optional<std::uint64_t> total, std::uint64_t completed) override;
    void set_markdown(std::string_view id, const std::string& markdown) override;
    std::string input_text(std::string_view id) override;

    void adjustSize() override;
    // Escape reaches the window, not the footer's key: hand it to the screen when it is bound.
    void onKeyPress(finalcut::FKeyEvent* ev) override;
    void relayout();
    bool displayed(std::string_view id) const;

protected:
    // Places the widgets in the client area; called after every size or display change.
    virtual void layout(int width, int height) = 0;
    void draw() override;

    void register_label(const std::string& id, finalcut::FLabel& label);
    void register_widget(const std::string& id, finalcut::FWidget& widget);
    template <typename T>
    T* find(std::string_view id) const {
        const auto it = widgets_.find(std::string(id));
        return it == widgets_.end() ? nullptr : dynamic_cast<T*>(it->second);
    }

private:
    std::map<std::string, finalcut::FWidget*> widgets_;
    std::map<std::string, bool> displayed_;
};

}  // namespace nerio::tui
