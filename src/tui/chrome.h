#pragma once
// The application's frame: the header line, toasts at the bottom right, and the key help panel.

#include "tui/finalcut.h"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tui/view_types.h"

namespace nerio::tui {

// One row at the top: the title and the current screen's subtitle.
class HeaderBar final : public finalcut::FWindow {
public:
    explicit HeaderBar(finalcut::FWidget* parent);
    void set_titles(const std::string& title, const std::string& subtitle);
    void adjustSize() override;

private:
    void draw() override;
    std::string title_;
    std::string subtitle_;
};

// A short message at the bottom right that goes by itself after a few seconds.
class Toast final : public finalcut::FWindow {
public:
    Toast(const std::string& text, ToastKind kind, finalcut::FWidget* parent);
    bool expired() const { return std::chrono::steady_clock::now() >= until_; }
    int rows() const { return 3; }
    int columns() const;

private:
    void draw() override;
    std::string text_;
    ToastKind kind_;
    std::chrono::steady_clock::time_point until_;
};

// Keeps the toasts stacked upwards from the bottom right and drops the expired ones.
class ToastStack {
public:
    explicit ToastStack(finalcut::FWidget& root) : root_(root) {}
    void show(const std::string& text, ToastKind kind);
    // Called on every pass of the loop: removes expired toasts and restacks.
    void tidy();
    void relayout();
    std::size_t count() const { return toasts_.size(); }

private:
    finalcut::FWidget& root_;
    std::list<std::unique_ptr<Toast>> toasts_;
};

// The key help panel at the right: the current screen's keys and the palette's key.
class KeyPanel final : public finalcut::FWindow {
public:
    explicit KeyPanel(finalcut::FWidget* parent);
    void set_bindings(const std::vector<KeyBinding>& bindings);
    void adjustSize() override;

private:
    void draw() override;
    std::vector<KeyBinding> bindings_;
};

}  // namespace nerio::tui
