#include "tui/shell.h"

#include <ftxui/component/event.hpp>
#include <ftxui/dom/elements.hpp>

#include <algorithm>

#include "console/text.h"
#include "tui/theme.h"
#include "console/inert.h"

namespace nerio::tui {

using ftxui::Element;
using ftxui::Event;

namespace {

// The key as the footer and the key help panel show it.
std::string key_label(const std::string& key) {
    if (key == "escape") return "Esc";
    if (key.rfind("ctrl+", 0) == 0) return "^" + key.substr(5);
    return key;
}

std::string lowercase(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

Element titled_box(const std::string& title, Element content, ftxui::Color colour) {
    return ftxui::window(ftxui::text(" " + title + " ") | ftxui::bold, std::move(content) | ftxui::color(theme().foreground)) |
           ftxui::color(colour);
}

// ---- the modal list: the command palette and the theme chooser ---------------------------------

class Shell::Palette final : public ftxui::ComponentBase {
public:
    Palette(std::string title, std::vector<PaletteEntry> entries, std::function<void(std::optional<std::size_t>)> done)
        : title_(std::move(title)), entries_(std::move(entries)), done_(std::move(done)) {
        filter_input_ = ftxui::Input(&filter_, "输入以筛选…", themed_input(false));
        Add(filter_input_);
        refilter();
    }

    Element Render() override { return render(*width_); }

    // Drawn for the terminal's width: at most 64 columns, its entries wrapped whole.
    Element render(int terminal_width) {
        *width_ = terminal_width;
        const auto& t = theme();
        const int width = std::max(8, std::min(64, terminal_width - 2));
        ftxui::Elements rows;
        boxes_.resize(shown_.size());
        for (std::size_t i = 0; i < shown_.size(); ++i) {
            const auto& entry = entries_[shown_[i]];
            console::Text line;
            line.append(entry.title, console::Style::parse("bold")).append("  ").append(entry.help);
            auto row = ftxui::hbox({ftxui::text(" "), wrapped(line, width - 4), ftxui::filler()});
            if (i == selected_) {
                // Selected, not focused: the terminal's cursor stays in the filter.
                row = row | ftxui::bgcolor(t.accent) | ftxui::color(t.header_fg) | ftxui::select;
            } else {
                row = row | ftxui::color(t.foreground);
            }
            rows.push_back(row | ftxui::reflect(boxes_[i]));
        }
        if (rows.empty()) rows.push_back(ftxui::text(" 没有匹配的命令") | ftxui::color(t.muted));
        auto filter_line = ftxui::hbox({ftxui::text("> ") | ftxui::color(t.accent), filter_input_->Render() | ftxui::flex});
        auto content = ftxui::vbox({filter_line, ftxui::separatorLight() | ftxui::color(t.muted),
                                    scroll_body(ftxui::vbox(std::move(rows)), list_scroll_, true) | ftxui::reflect(list_box_)}) |
                       ftxui::bgcolor(t.panel);
        return titled_box(title_, content, t.accent) | ftxui::bgcolor(t.panel) |
               ftxui::size(ftxui::WIDTH, ftxui::EQUAL, width) | ftxui::clear_under;
    }

    bool OnEvent(Event event) override {
        if (finished_) return true;
        if (event == Event::Escape) return finish(std::nullopt);
        if (event == Event::Return) {
            return finish(shown_.empty() ? std::nullopt : std::optional<std::size_t>(shown_[selected_]));
        }
        if (event == Event::ArrowDown || event == Event::Tab) {
            if (!shown_.empty()) selected_ = (selected_ + 1) % shown_.size();
            return true;
        }
        if (event == Event::ArrowUp || event == Event::TabReverse) {
            if (!shown_.empty()) selected_ = (selected_ + shown_.size() - 1) % shown_.size();
            return true;
        }
        if (event.is_mouse()) {
            // An entry taller than the list's room is read with the wheel.
            if (auto rows = wheel_in(event, list_box_)) {
                list_scroll_->scroll_by(*rows);
                return true;
            }
            const auto& mouse = event.mouse();
            for (std::size_t i = 0; i < boxes_.size(); ++i) {
                if (boxes_[i].Contain(mouse.x, mouse.y) && mouse.button == ftxui::Mouse::Left &&
                    mouse.motion == ftxui::Mouse::Pressed) {
                    return finish(shown_[i]);
                }
            }
            return true;
        }
        const std::string before = filter_;
        const bool used = filter_input_->OnEvent(event);
        if (filter_ != before) refilter();
        return used || true;  // a modal: nothing reaches what lies under it
    }

    ftxui::Component ActiveChild() override { return filter_input_; }

private:
    void refilter() {
        shown_.clear();
        const auto needle = lowercase(filter_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (needle.empty() || lowercase(entries_[i].title).find(needle) != std::string::npos ||
                entries_[i].help.find(filter_) != std::string::npos) {
                shown_.push_back(i);
            }
        }
        selected_ = 0;
    }

    bool finish(std::optional<std::size_t> choice) {
        finished_ = true;
        done_(choice);
        return true;
    }

    std::string title_;
    std::vector<PaletteEntry> entries_;
    std::function<void(std::optional<std::size_t>)> done_;
    std::string filter_;
    ftxui::Component filter_input_;
    std::vector<std::size_t> shown_;
    std::size_t selected_ = 0;
    std::vector<ftxui::Box> boxes_;
    ftxui::Box list_box_;
    std::shared_ptr<ScrollState> list_scroll_ = std::make_shared<ScrollState>();
    std::shared_ptr<int> width_ = std::make_shared<int>(80);
    bool finished_ = false;
};

// ---- the root component ------------------------------------------------------------------------

class Shell::Root final : public ftxui::ComponentBase {
public:
    explicit Root(Shell& shell) : shell_(shell) {}
    Element Render() override {
        return responsive([this](int width) { return shell_.render(width); }, shell_.width_);
    }
    bool OnEvent(Event event) override { return shell_.on_event(std::move(event)); }
    ftxui::Component ActiveChild() override {
        if (shell_.modal_) return shell_.modal_;
        return shell_.current_ ? shell_.current_->component() : nullptr;
    }
    bool Focusable() const override { return true; }

private:
    Shell& shell_;
};

Shell::Shell(Host& host, WindowFactory factory, std::string title, std::string default_sub_title)
    : host_(host), factory_(std::move(factory)), title_(std::move(title)),
      default_sub_title_(std::move(default_sub_title)), root_(std::make_shared<Root>(*this)) {}

Shell::~Shell() { *alive_ = false; }

bool Shell::modal_open() const { return modal_ != nullptr; }

std::string Shell::key_name(const Event& event) {
    if (event == Event::Escape) return "escape";
    if (event == Event::Special("\x13")) return "ctrl+s";
    if (event == Event::Special("\x10")) return "ctrl+p";
    if (event == Event::Special("\x03")) return "ctrl+c";
    if (event.is_character()) {
        const auto& c = event.character();
        if (c.size() == 1 && c[0] > ' ' && c[0] < 0x7f) return c;
    }
    return {};
}

void Shell::switch_mode(std::string_view mode) {
    if (mode == mode_) return;
    auto found = windows_.find(mode);
    bool first = false;
    if (found == windows_.end()) {
        auto made = factory_(mode);
        if (!made) return;
        found = windows_.emplace(std::string(mode), std::move(made)).first;
        first = true;
    }
    // Only the screen on display is in the tree: a hidden one can take no key.
    if (current_ != nullptr) current_->component()->Detach();
    current_ = found->second.get();
    mode_ = std::string(mode);
    root_->Add(current_->component());
    if (first) current_->on_mount();
}

void Shell::quit() { host_.exit_loop(); }

void Shell::exit_app() { host_.exit_loop(); }

void Shell::bell() { host_.ring_bell(); }

void Shell::toast(const std::string& text, ToastKind kind) {
    const auto id = next_toast_++;
    toasts_.push_back({text, kind, id});
    while (toasts_.size() > MAX_TOASTS) toasts_.erase(toasts_.begin());
    host_.post_after(TOAST_TIME, [this, id, alive = alive_] {
        if (!*alive) return;
        std::erase_if(toasts_, [id](const Toast& t) { return t.id == id; });
    });
}

std::vector<PaletteEntry> Shell::get_system_commands() const {
    std::vector<PaletteEntry> entries = {
        {"Change themes", "切换主题"},
        {"Open settings", "打开设置"},
        {"Quit the application", "退出应用"},
    };
    if (key_panel_shown_) {
        entries.push_back({"Hide keys and help panel", "隐藏帮助面板"});
    } else {
        entries.push_back({"Show keys and help panel", "显示帮助面板"});
    }
    return entries;
}

void Shell::run_system_command(std::size_t index) {
    switch (index) {
        case 0: choose_theme(); break;
        case 1: switch_mode("settings"); break;
        case 2: quit(); break;
        case 3: key_panel_shown_ = !key_panel_shown_; break;
        default: break;
    }
}

void Shell::open_palette() {
    open_modal("命令面板", get_system_commands(), [this](std::size_t chosen) { run_system_command(chosen); });
}

void Shell::choose_theme() {
    std::vector<PaletteEntry> entries;
    const auto& current = theme().name;
    for (const auto& t : available_themes()) {
        entries.push_back({t.name, t.name == current ? "当前主题" : (t.dark ? "深色" : "浅色")});
    }
    open_modal("选择主题", entries, [entries](std::size_t chosen) { apply_theme(entries[chosen].title); });
}

void Shell::open_modal(std::string title, std::vector<PaletteEntry> entries, std::function<void(std::size_t)> on_choice) {
    close_modal();
    modal_ = std::make_shared<Palette>(std::move(title), std::move(entries),
                                       [this, on_choice = std::move(on_choice), alive = alive_](std::optional<std::size_t> chosen) {
        // The palette is still handling its key: it goes, and its choice runs, once that is over.
        host_.post([this, on_choice, chosen, alive] {
            if (!*alive) return;
            close_modal();
            if (chosen) on_choice(*chosen);
        });
    });
    root_->Add(modal_);
}

void Shell::close_modal() {
    if (!modal_) return;
    modal_->Detach();
    modal_.reset();
}

bool Shell::on_event(Event event) {
    if (modal_) return modal_->OnEvent(std::move(event));
    const auto key = key_name(event);
    if (key == "ctrl+p") {
        open_palette();
        return true;
    }
    if (key == "ctrl+c") {
        quit();
        return true;
    }
    if (current_ == nullptr) return false;
    for (const auto& binding : current_->key_bindings()) {
        if (binding.key == key) {
            current_->on_key(key);
            return true;
        }
    }
    return current_->component()->OnEvent(std::move(event));
}

// ---- drawing ----------------------------------------------------------------------------------

Element Shell::header(int width) const {
    const auto& t = theme();
    const std::string sub = current_ ? current_->sub_title() : default_sub_title_;
    const console::Text one(title_ + " — " + sub);
    Element content;
    if (one.cell_width() + 2 <= width) {
        content = ftxui::hbox({ftxui::filler(), styled_line(one), ftxui::filler()});
    } else {
        ftxui::Elements rows;
        for (const auto& part : {title_, sub}) {
            for (auto& line : console::wrap(console::Text(part), width)) {
                rows.push_back(ftxui::hbox({ftxui::filler(), styled_line(line), ftxui::filler()}));
            }
        }
        content = ftxui::vbox(std::move(rows));
    }
    return content | ftxui::bold | ftxui::color(t.header_fg) | ftxui::bgcolor(t.header_bg);
}

std::vector<std::pair<std::string, std::string>> Shell::screen_keys() const {
    std::vector<std::pair<std::string, std::string>> entries;
    if (current_) {
        for (const auto& b : current_->key_bindings()) entries.emplace_back(key_label(b.key), b.text);
    }
    entries.emplace_back("^p", "命令面板");
    return entries;
}

Element Shell::footer(int width) const {
    const auto& t = theme();
    // Whole entries only, in order, as many as the row holds; the key help panel lists them all.
    const auto entries = screen_keys();
    ftxui::Elements parts;
    int used = 0;
    for (const auto& [key, text] : entries) {
        const int need = console::cell_width(key) + console::cell_width(text) + 4;
        if (used + need > width) break;
        parts.push_back(ftxui::text(" " + key + " ") | ftxui::bold | ftxui::color(t.header_fg) | ftxui::bgcolor(t.accent));
        parts.push_back(ftxui::text(" " + text + " ") | ftxui::color(t.foreground));
        used += need;
    }
    parts.push_back(ftxui::filler());
    return ftxui::hbox(std::move(parts)) | ftxui::bgcolor(t.panel);
}

Element Shell::key_panel(int width) const {
    const auto& t = theme();
    auto entries = screen_keys();
    entries.emplace_back("Tab", "下一个控件");
    entries.emplace_back("⇧Tab", "上一个控件");
    entries.emplace_back("Enter", "按下 / 展开");
    entries.emplace_back("↑↓ PgUp PgDn", "滚动");
    entries.emplace_back("^c", "退出");
    const int inner = std::max(1, width - 2);
    ftxui::Elements rows;
    for (const auto& [key, text] : entries) {
        console::Text line;
        line.append(key, console::Style::parse("bold")).append(" ").append(text);
        rows.push_back(wrapped(line, inner));
    }
    return titled_box("按键", scroll_body(ftxui::vbox(std::move(rows)), key_panel_scroll_), t.accent) |
           ftxui::size(ftxui::WIDTH, ftxui::EQUAL, width);
}

Element Shell::toast_layer(int width) const {
    const auto& t = theme();
    const int toast_width = std::max(4, std::min(48, width - 2));
    ftxui::Elements stack;
    stack.push_back(ftxui::filler());
    for (const auto& toast : toasts_) {
        const auto colour = toast.kind == ToastKind::error ? t.error : t.accent;
        auto body = wrapped(console::Text(toast.text), toast_width - 4) | ftxui::color(t.foreground);
        auto box = ftxui::hbox({ftxui::text(" "), body, ftxui::text(" ")}) | ftxui::borderStyled(ftxui::ROUNDED, colour) |
                   ftxui::bgcolor(t.panel) | ftxui::clear_under;
        stack.push_back(ftxui::hbox({ftxui::filler(), box}));
    }
    stack.push_back(ftxui::text(""));  // the footer's row stays clear
    return ftxui::vbox(std::move(stack));
}

Element Shell::render(int width) {
    const auto& t = theme();
    Element body = current_ ? current_->component()->Render() : ftxui::filler();
    ftxui::Elements middle = {body | ftxui::flex};
    if (key_panel_shown_) middle.push_back(key_panel(std::min(26, std::max(8, width / 3))));
    ftxui::Elements layers = {
        ftxui::vbox({header(width), ftxui::hbox(std::move(middle)) | ftxui::flex, footer(width)}) |
        ftxui::color(t.foreground) | ftxui::bgcolor(t.background),
    };
    if (!toasts_.empty()) layers.push_back(toast_layer(width));
    if (modal_) {
        layers.push_back(ftxui::vbox({ftxui::filler(), ftxui::hbox({ftxui::filler(), modal_->render(width), ftxui::filler()}),
                                      ftxui::filler()}));
    }
    return ftxui::dbox(std::move(layers));
}

}  // namespace nerio::tui
