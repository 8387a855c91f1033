#include "app.h"

#include <clocale>
#include <cstring>
#include <functional>
#include <langinfo.h>

#include "tui/finalcut.h"

#include "const/constants.h"
#include "tui/chrome.h"
#include "tui/screens.h"
#include "tui/theme.h"
#include "tui/ui_queue.h"
#include "tui/widgets.h"

namespace nerio {

using finalcut::FKey;
using finalcut::FPoint;
using finalcut::FSize;

std::string NerioUpdaterApp::SUB_TITLE() { return "Nerio 更新器 " + std::string(VERSION); }

namespace {

// FINAL CUT's application: drains our queue on every pass of its loop.
class Application final : public finalcut::FApplication {
public:
    Application(int& argc, char** argv, NerioUpdaterApp::Impl& owner) : FApplication(argc, argv), owner_(owner) {}

protected:
    void processExternalUserEvent() override;

private:
    NerioUpdaterApp::Impl& owner_;
};

// The one child of the application; everything else hangs under it.
class Root final : public finalcut::FWidget {
public:
    Root(finalcut::FWidget* parent, NerioUpdaterApp::Impl& owner) : FWidget(parent), owner_(owner) {}
    void adjustSize() override;

private:
    void draw() override {
        const auto& t = tui::theme();
        setColor(t.foreground, t.background);
        for (std::size_t row = 1; row <= getHeight(); ++row) {
            print() << FPoint{1, static_cast<int>(row)} << finalcut::FString(getWidth(), L' ');
        }
    }
    NerioUpdaterApp::Impl& owner_;
};

// An invisible receiver of one global key.
class AccelTarget final : public finalcut::FWidget {
public:
    AccelTarget(finalcut::FWidget* parent, std::function<void()> action) : FWidget(parent), action_(std::move(action)) {
        unsetFocusable();
    }
    void onAccel(finalcut::FAccelEvent* ev) override {
        ev->accept();
        action_();
    }

private:
    void draw() override {}
    std::function<void()> action_;
};

FKey key_of(const std::string& name) {
    if (name == "escape") return FKey::Escape;
    if (name == "ctrl+s") return FKey::Ctrl_s;
    return static_cast<FKey>(static_cast<unsigned char>(name.at(0)));
}

// FINAL CUT wants a terminal encoding it can draw with; Chinese text needs UTF-8.
void ensure_utf8_locale() {
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) {
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "en_US.UTF-8");
    }
}

}  // namespace

struct NerioUpdaterApp::Impl {
    NerioUpdaterApp& self;
    tui::UiQueue queue;
    std::unique_ptr<Application> app;
    std::unique_ptr<Root> root;
    std::unique_ptr<tui::HeaderBar> header;
    std::unique_ptr<finalcut::FStatusBar> footer;
    std::unique_ptr<tui::KeyPanel> key_panel;
    std::unique_ptr<tui::ToastStack> toasts;
    std::vector<std::unique_ptr<AccelTarget>> global_keys;
    std::vector<std::unique_ptr<finalcut::FStatusKey>> keys;
    std::unique_ptr<tui::HomeWindow> home;
    std::unique_ptr<tui::IntegrityWindow> integrity;
    std::unique_ptr<tui::SettingsWindow> settings;
    tui::ScreenWindow* current = nullptr;
    std::string mode;
    bool key_panel_shown = false;

    explicit Impl(NerioUpdaterApp& owner) : self(owner) {}

    tui::ScreenWindow* screen_for(std::string_view name) {
        if (name == "home") {
            if (!home) home = std::make_unique<tui::HomeWindow>(root.get(), self, queue);
            return home.get();
        }
        if (name == "integrity") {
            if (!integrity) integrity = std::make_unique<tui::IntegrityWindow>(root.get(), self, queue);
            return integrity.get();
        }
        if (name == "settings") {
            if (!settings) settings = std::make_unique<tui::SettingsWindow>(root.get(), self);
            return settings.get();
        }
        return nullptr;
    }

    void show_mode(std::string_view name) {
        if (name == mode) return;
        const bool first = (name == "home" && !home) || (name == "integrity" && !integrity) ||
                           (name == "settings" && !settings);
        tui::ScreenWindow* next = screen_for(name);
        if (next == nullptr) return;
        if (current != nullptr) current->hide();
        current = next;
        mode = std::string(name);
        current->relayout();
        current->show();
        finalcut::FWindow::raiseWindow(current);
        current->activateWindow();
        finalcut::FWindow::setActiveWindow(current);
        if (auto* focus = current->getWindowFocusWidget()) {
            focus->setFocus();
        } else {
            current->focusFirstChild();
        }
        header->set_titles(TITLE, current->sub_title());
        rebuild_keys();
        if (key_panel_shown) key_panel->set_bindings(current->key_bindings());
        root->redraw();
        current->redraw();
        header->redraw();
        if (first) current->on_mount();
    }

    void rebuild_keys() {
        for (auto& key : keys) footer->remove(key.get());
        keys.clear();
        for (const auto& binding : current->key_bindings()) {
            auto key = std::make_unique<finalcut::FStatusKey>(key_of(binding.key), tui::to_fstring(binding.text), footer.get());
            // Deferred: a key's callback must not delete its own key, which a mode switch does.
            key->addCallback("activate", [this, name = binding.key, screen = current] {
                queue.post([screen, name] { screen->on_key(name); });
            });
            keys.push_back(std::move(key));
        }
        footer->redraw();
    }

    void toggle_key_panel() {
        key_panel_shown = !key_panel_shown;
        if (key_panel_shown) {
            key_panel->set_bindings(current->key_bindings());
            key_panel->show();
        } else {
            key_panel->hide();
        }
        root->redraw();
    }

    void open_palette() {
        const auto entries = self.get_system_commands();
        const auto chosen = tui::run_palette(root.get(), "命令面板", entries);
        // The nested loop has ended: the chosen action runs now.
        if (chosen) self.run_system_command(*chosen);
        root->redraw();
    }

    void choose_theme() {
        std::vector<tui::PaletteEntry> entries;
        for (const auto& t : tui::available_themes()) {
            entries.push_back({t.name, t.name == tui::current_theme_name() ? "当前主题" : (t.dark ? "深色" : "浅色")});
        }
        const auto chosen = tui::run_palette(root.get(), "选择主题", entries);
        if (!chosen) return;
        tui::apply_theme(entries[*chosen].title);
        app->resetColors();
        root->resetColors();
        root->redraw();
    }

    // True when something changed on the screen.
    bool pump() {
        const bool ran = queue.drain() > 0;
        const std::size_t before = toasts ? toasts->count() : 0;
        if (toasts) toasts->tidy();
        return ran || (toasts && toasts->count() != before);
    }
};

void Application::processExternalUserEvent() {
    // Changes made here come from outside FINAL CUT's own events: bring them to the terminal now
    // rather than with the next key.
    if (owner_.pump()) forceTerminalUpdate();
}

void Root::adjustSize() {
    FWidget::adjustSize();
    if (owner_.toasts) owner_.toasts->relayout();
}

NerioUpdaterApp::NerioUpdaterApp() : impl_(std::make_unique<Impl>(*this)) {}

NerioUpdaterApp::~NerioUpdaterApp() = default;

int NerioUpdaterApp::run(const char* program_name) {
    ensure_utf8_locale();
    auto& options = finalcut::FStartOptions::getInstance();
    options.color_change = false;        // leave the terminal's palette alone
    options.terminal_data_request = false;  // no wait for an answer that tmux never sends
    options.encoding = finalcut::Encoding::UTF8;
    // FINAL CUT reads the process's arguments itself: give it the program name only.
    static char name_buffer[256];
    std::strncpy(name_buffer, program_name, sizeof name_buffer - 1);
    static char* argv[] = {name_buffer, nullptr};
    static int argc = 1;
    finalcut::FKeyboard::setReadBlockingTime(10000);  // µs: input wakes the loop quickly

    auto& impl = *impl_;
    impl.app = std::make_unique<Application>(argc, argv, impl);
    tui::apply_theme("nerio-dark");
    impl.root = std::make_unique<Root>(impl.app.get(), impl);
    finalcut::FWidget::setMainWidget(impl.root.get());
    impl.root->setGeometry(FPoint{1, 1}, FSize{impl.root->getDesktopWidth(), impl.root->getDesktopHeight()});
    impl.header = std::make_unique<tui::HeaderBar>(impl.root.get());
    impl.footer = std::make_unique<finalcut::FStatusBar>(impl.root.get());
    impl.key_panel = std::make_unique<tui::KeyPanel>(impl.root.get());
    impl.toasts = std::make_unique<tui::ToastStack>(*impl.root);
    // Ctrl+P opens the palette, from the loop rather than inside the key's dispatch; Ctrl+C quits.
    impl.global_keys.push_back(std::make_unique<AccelTarget>(impl.root.get(), [&impl] {
        impl.queue.post([&impl] { impl.open_palette(); });
    }));
    impl.root->addAccelerator(FKey::Ctrl_p, impl.global_keys.back().get());
    impl.global_keys.push_back(std::make_unique<AccelTarget>(impl.root.get(), [this] { quit(); }));
    impl.root->addAccelerator(FKey::Ctrl_c, impl.global_keys.back().get());
    impl.root->show();
    impl.header->adjustSize();
    impl.header->set_titles(TITLE, SUB_TITLE());
    impl.header->show();
    impl.key_panel->hide();
    impl.show_mode("home");
    const int status = impl.app->exec();
    // Background work may still run (a fetch waiting on the network): from now on its widget
    // changes are dropped, and the screens' logic outlives the widgets (see the windows'
    // destructors). The widgets go, the application last, which gives the terminal back.
    impl.queue.close();
    impl.toasts.reset();
    impl.keys.clear();
    impl.global_keys.clear();
    impl.home.reset();
    impl.integrity.reset();
    impl.settings.reset();
    impl.key_panel.reset();
    impl.footer.reset();
    impl.header.reset();
    impl.root.reset();
    impl.app.reset();
    return status;
}

void NerioUpdaterApp::switch_mode(std::string_view mode) { impl_->show_mode(mode); }

void NerioUpdaterApp::quit() { finalcut::FApplication::exit(0); }

void NerioUpdaterApp::exit_app() { finalcut::FApplication::exit(0); }

void NerioUpdaterApp::bell() { finalcut::FVTerm::getFOutput()->beep(); }

void NerioUpdaterApp::toast(const std::string& text, tui::ToastKind kind) { impl_->toasts->show(text, kind); }

std::vector<tui::PaletteEntry> NerioUpdaterApp::get_system_commands() const {
    std::vector<tui::PaletteEntry> entries = {
        {"Change themes", "切换主题"},
        {"Open settings", "打开设置"},
        {"Quit the application", "退出应用"},
    };
    if (impl_->key_panel_shown) {
        entries.push_back({"Hide keys and help panel", "隐藏帮助面板"});
    } else {
        entries.push_back({"Show keys and help panel", "显示帮助面板"});
    }
    return entries;
}

void NerioUpdaterApp::run_system_command(std::size_t index) {
    switch (index) {
        case 0: impl_->choose_theme(); break;
        case 1: switch_mode("settings"); break;
        case 2: quit(); break;
        case 3: impl_->toggle_key_panel(); break;
        default: break;
    }
}

}  // namespace nerio
