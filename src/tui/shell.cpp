#include "tui/shell.h"

#include <algorithm>
#include <ftxui/component/event.hpp>
#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/elements.hpp>

#include "console/text.h"
#include "tui/theme.h"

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

// Home and End as tmux, screen, the Linux console and terminals in application mode send them;
// FTXUI knows only "ESC [ H" and "ESC [ F".
std::optional<Event> home_or_end(const Event& event) {
    if (event == Event::Special("\x1b[1~") || event == Event::Special("\x1b[7~") ||
        event == Event::Special("\x1bOH")) {
        return Event::Home;
    }
    if (event == Event::Special("\x1b[4~") || event == Event::Special("\x1b[8~") ||
        event == Event::Special("\x1bOF")) {
        return Event::End;
    }
    return std::nullopt;
}

constexpr const char* PALETTE_SEPARATOR = "  ";

}  // namespace

Shell::Shell(Host& host, WindowFactory factory, std::string title, std::string default_sub_title)
    : host_(host),
      factory_(std::move(factory)),
      title_(std::move(title)),
      default_sub_title_(std::move(default_sub_title)) {
    screens_ = ftxui::Container::Tab({}, &shown_screen_);
    frame_ = ftxui::CatchEvent(
        ftxui::Renderer(
            screens_,
            [this] { return responsive([this](int width) { return render(width); }, width_); }),
        [this](const Event& event) {
            // A toast lies over the screen: a click on it reaches nothing under it.
            if (!const_cast<Event&>(event).is_mouse()) return false;
            const auto& mouse = const_cast<Event&>(event).mouse();
            if (std::any_of(toast_boxes_.begin(), toast_boxes_.end(),
                            [&](const ftxui::Box& box) { return box.Contain(mouse.x, mouse.y); })) {
                return true;
            }
            // The key help panel scrolls under the wheel.
            if (auto rows = wheel_in(event, key_panel_box_)) {
                key_panel_top_ = std::clamp(key_panel_top_ + *rows, 0, key_panel_last_top_);
                return true;
            }
            return false;
        });

    filter_input_ = as_text_entry(ftxui::Input(&filter_, "输入以筛选…", themed_input(false)));
    ftxui::MenuOption list_option;
    list_option.entries = &shown_labels_;
    list_option.selected = &selected_;
    list_option.entries_option.transform = [this](const ftxui::EntryState& state) {
        const auto& t = theme();
        const auto cut = state.label.find(PALETTE_SEPARATOR);
        console::Text line;
        line.append(state.label.substr(0, cut), console::Style::parse("bold"));
        if (cut != std::string::npos) line.append(state.label.substr(cut));
        const int inner = std::max(8, std::min(64, *width_ - 2)) - 4;
        ftxui::Elements rows;
        for (const auto& part : console::wrap(line, inner))
            rows.push_back(ftxui::hbox({ftxui::text(" "), styled_line(part), ftxui::filler()}));
        // Selected, not focused: the terminal's cursor stays in the filter. The list brings the
        // entry's first row into view; a taller entry is read with the wheel.
        if (!state.active) return ftxui::vbox(std::move(rows)) | ftxui::color(t.foreground);
        rows.front() = rows.front() | ftxui::select;
        return ftxui::vbox(std::move(rows)) | ftxui::bgcolor(t.header_bg) |
               ftxui::color(t.header_fg);
    };
    list_ = ftxui::Menu(list_option);
    // Modal routes the keys and the focus to the palette while it is open. The palette is drawn
    // with the frame, which knows the terminal's width at once (Modal would draw it before it).
    palette_ = ftxui::CatchEvent(ftxui::Renderer(ftxui::Container::Vertical({filter_input_, list_}),
                                                 [] { return ftxui::emptyElement(); }),
                                 [this](const Event& event) { return on_palette_key(event); });

    auto with_palette = ftxui::Modal(frame_, palette_, &palette_open_);
    // Every event of the terminal's passes the paste filter first: a paste is text for the
    // focused entry and nothing else; what is left acts as keys, Ctrl+C first.
    root_ = ftxui::CatchEvent(with_palette, [this, with_palette](const Event& event) {
        for (const auto& decision : paste_.feed(event, PasteFilter::Clock::now())) {
            if (decision.kind == PasteFilter::Decision::Kind::text) {
                paste_text(decision.text);
            } else if (auto alias = home_or_end(decision.event)) {
                with_palette->OnEvent(*alias);
            } else if (!on_global_key(decision.event)) {
                with_palette->OnEvent(decision.event);
            }
        }
        if (paste_.pasting()) arm_paste_expiry();
        return true;
    });
}

void Shell::paste_text(const std::string& text) {
    if (text.empty()) return;
    auto* entry = focused_entry(palette_open_ ? palette_.get() : screens_.get());
    if (entry != nullptr) entry->insert_text(text);
}

// A paste whose end mark never comes ends when it has been idle for a moment: the text it
// brought goes to the entry, and the keys act again.
void Shell::arm_paste_expiry() {
    if (paste_expiry_armed_) return;
    paste_expiry_armed_ = true;
    host_.post_after(PasteFilter::PASTE_IDLE, [this, alive = alive_] {
        if (!*alive) return;
        paste_expiry_armed_ = false;
        if (auto text = paste_.expire(PasteFilter::Clock::now())) paste_text(*text);
        if (paste_.pasting()) arm_paste_expiry();
    });
}

Shell::~Shell() { *alive_ = false; }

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

ScreenWindow* Shell::current() const {
    if (windows_.empty()) return nullptr;
    return windows_[static_cast<std::size_t>(shown_screen_)].second.get();
}

// The keys of the whole application, before any widget: Ctrl+C first (it quits whatever is
// open), then the palette's key, then the shown screen's keys (not while the palette is open).
bool Shell::on_global_key(const Event& event) {
    const auto key = key_name(event);
    if (key == "ctrl+c") {
        quit();
        return true;
    }
    if (palette_open_) return false;
    if (key == "ctrl+p") {
        open_palette();
        return true;
    }
    auto* screen = current();
    if (screen == nullptr || key.empty()) return false;
    for (const auto& binding : screen->key_bindings()) {
        if (binding.key == key) {
            screen->on_key(key);
            return true;
        }
    }
    return false;
}

void Shell::switch_mode(std::string_view mode) {
    if (mode == mode_) return;
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [&](const auto& w) { return w.first == mode; });
    bool first = false;
    if (found == windows_.end()) {
        auto made = factory_(mode);
        if (!made) return;
        screens_->Add(made->component());
        windows_.emplace_back(std::string(mode), std::move(made));
        found = windows_.end() - 1;
        first = true;
    }
    shown_screen_ = static_cast<int>(found - windows_.begin());
    mode_ = std::string(mode);
    if (first) found->second->on_mount();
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

// ---- the palette ------------------------------------------------------------------------------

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
        case 0:
            choose_theme();
            break;
        case 1:
            switch_mode("settings");
            break;
        case 2:
            quit();
            break;
        case 3:
            key_panel_shown_ = !key_panel_shown_;
            break;
        default:
            break;
    }
}

void Shell::open_palette() {
    open_modal("命令面板", get_system_commands(),
               [this](std::size_t chosen) { run_system_command(chosen); });
}

void Shell::choose_theme() {
    std::vector<PaletteEntry> entries;
    const auto& current = theme().name;
    for (const auto& t : available_themes()) {
        entries.push_back({t.name, t.name == current ? "当前主题" : (t.dark ? "深色" : "浅色")});
    }
    open_modal("选择主题", entries,
               [entries](std::size_t chosen) { apply_theme(entries[chosen].title); });
}

void Shell::open_modal(std::string title, std::vector<PaletteEntry> entries,
                       std::function<void(std::size_t)> on_choice) {
    palette_title_ = std::move(title);
    entries_ = std::move(entries);
    on_choice_ = std::move(on_choice);
    filter_.clear();
    filtered_for_ = "\x01";  // no filter matches: the list is made anew when drawn
    shown_entries_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) shown_entries_.push_back(i);
    shown_labels_.clear();
    for (const auto& e : entries_) shown_labels_.push_back(e.title + PALETTE_SEPARATOR + e.help);
    selected_ = 0;
    palette_open_ = true;
    filter_input_->TakeFocus();
}

void Shell::choose(std::size_t shown_index) {
    palette_open_ = false;
    if (shown_index >= shown_entries_.size()) return;
    // The choice may open the palette again (the theme chooser): it runs on copies.
    const auto action = on_choice_;
    action(shown_entries_[shown_index]);
}

bool Shell::on_palette_key(const Event& event) {
    const int n = static_cast<int>(shown_entries_.size());
    if (event == Event::Escape) {
        palette_open_ = false;
        return true;
    }
    if (event == Event::Return) {
        if (n > 0) {
            choose(static_cast<std::size_t>(selected_));
        } else {
            palette_open_ = false;
        }
        return true;
    }
    // The filter keeps the focus; these move the selection in the list.
    if (n > 0 && (event == Event::ArrowDown || event == Event::Tab))
        selected_ = (selected_ + 1) % n;
    if (n > 0 && (event == Event::ArrowUp || event == Event::TabReverse))
        selected_ = (selected_ + n - 1) % n;
    if (n > 0 && (event == Event::Home || event == Event::PageUp)) selected_ = 0;
    if (n > 0 && (event == Event::End || event == Event::PageDown)) selected_ = n - 1;
    if (event == Event::ArrowDown || event == Event::Tab || event == Event::ArrowUp ||
        event == Event::TabReverse || event == Event::Home || event == Event::PageUp ||
        event == Event::End || event == Event::PageDown) {
        return true;
    }
    if (const_cast<Event&>(event).is_mouse()) {
        const auto& mouse = const_cast<Event&>(event).mouse();
        const bool wheel =
            mouse.button == ftxui::Mouse::WheelUp || mouse.button == ftxui::Mouse::WheelDown;
        const bool click =
            mouse.button == ftxui::Mouse::Left && mouse.motion == ftxui::Mouse::Released;
        // A click beside the palette closes it, and reaches nothing under it.
        if (mouse.button == ftxui::Mouse::Left && mouse.motion == ftxui::Mouse::Pressed &&
            !palette_box_.Contain(mouse.x, mouse.y)) {
            palette_open_ = false;
            return true;
        }
        if (wheel || click) list_->OnEvent(event);
        // The menu takes the focus when an entry is clicked: that entry is chosen.
        if (click && list_->Focused()) {
            filter_input_->TakeFocus();
            choose(static_cast<std::size_t>(selected_));
        }
        return true;  // a modal: nothing reaches what lies under it
    }
    return false;  // to the filter
}

Element Shell::palette(int terminal_width) {
    const auto& t = theme();
    if (filter_ != filtered_for_) {
        filtered_for_ = filter_;
        shown_entries_.clear();
        shown_labels_.clear();
        const auto needle = lowercase(filter_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (needle.empty() || lowercase(entries_[i].title).find(needle) != std::string::npos ||
                entries_[i].help.find(filter_) != std::string::npos) {
                shown_entries_.push_back(i);
                shown_labels_.push_back(entries_[i].title + PALETTE_SEPARATOR + entries_[i].help);
            }
        }
        selected_ = 0;
    }
    // At most 64 columns; on a short terminal the list gives up rows and scrolls.
    const int width = std::max(8, std::min(64, terminal_width - 2));
    Element list = shown_entries_.empty() ? ftxui::text(" 没有匹配的命令") | ftxui::color(t.muted)
                                          : list_->Render() | ftxui::vscroll_indicator |
                                                ftxui::yframe | ftxui::yflex_shrink;
    auto filter_line = ftxui::hbox(
        {ftxui::text("> ") | ftxui::color(t.accent), filter_input_->Render() | ftxui::flex});
    auto content =
        ftxui::vbox({filter_line, ftxui::separatorLight() | ftxui::color(t.muted), list}) |
        ftxui::bgcolor(t.panel);
    return whole_glyphs_under(titled_box(palette_title_, content, t.accent) |
                              ftxui::bgcolor(t.panel) |
                              ftxui::size(ftxui::WIDTH, ftxui::EQUAL, width) | ftxui::clear_under) |
           ftxui::yflex_shrink | ftxui::reflect(palette_box_);
}

// ---- drawing ----------------------------------------------------------------------------------

Element Shell::header(int width) const {
    const auto& t = theme();
    const auto* screen = current();
    const std::string sub = screen ? screen->sub_title() : default_sub_title_;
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
    if (const auto* screen = current()) {
        for (const auto& b : screen->key_bindings()) entries.emplace_back(key_label(b.key), b.text);
    }
    entries.emplace_back("^p", "命令面板");
    return entries;
}

Element Shell::footer(int width) const {
    const auto& t = theme();
    // The palette's key always stays (it is the only way to the themes and the key panel), without
    // its text when the row is short. The screen's keys come in order, with their texts while the
    // keys after them still fit without theirs (the first keeps its text whenever it fits), then
    // bare; keys that do not fit at all leave "…" in their place. The key help panel lists them
    // all.
    auto entries = screen_keys();
    const auto palette_key = entries.back();
    entries.pop_back();
    const auto need = [](const std::string& key, const std::string& text) {
        return console::cell_width(key) + 2 + (text.empty() ? 0 : console::cell_width(text) + 2);
    };
    const int palette_full = need(palette_key.first, palette_key.second);
    const int palette_short = need(palette_key.first, "");
    constexpr int MORE = 1;  // "…"
    ftxui::Elements parts;
    const auto add = [&](const std::string& key, const std::string& text) {
        parts.push_back(ftxui::text(" " + key + " ") | ftxui::bold | ftxui::color(t.header_fg) |
                        ftxui::bgcolor(t.header_bg));
        if (!text.empty())
            parts.push_back(ftxui::text(" " + text + " ") | ftxui::color(t.foreground));
    };
    std::vector<int> keys_after(entries.size() + 1, 0);
    for (std::size_t i = entries.size(); i-- > 0;)
        keys_after[i] = keys_after[i + 1] + need(entries[i].first, "");
    int used = 0;
    bool texts = true;  // once a key goes without its text, the keys after it do too
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, text] = entries[i];
        const int whole = need(key, text);
        const int bare = need(key, "");
        if (texts && (used + whole + keys_after[i + 1] + palette_short <= width ||
                      (i == 0 && whole + MORE + palette_short <= width))) {
            add(key, text);
            used += whole;
        } else if (used + bare + keys_after[i + 1] + palette_short <= width) {
            texts = false;
            add(key, "");
            used += bare;
        } else {
            for (; i < entries.size() &&
                   used + need(entries[i].first, "") + MORE + palette_short <= width;
                 ++i) {
                add(entries[i].first, "");
                used += need(entries[i].first, "");
            }
            parts.push_back(ftxui::text("…") | ftxui::color(t.muted));
            used += MORE;
            break;
        }
    }
    add(palette_key.first, used + palette_full <= width ? palette_key.second : "");
    parts.push_back(ftxui::filler());
    return ftxui::hbox(std::move(parts)) | ftxui::bgcolor(t.panel);
}

Element Shell::key_panel(int width) {
    const auto& t = theme();
    auto entries = screen_keys();
    entries.emplace_back("Tab", "下一个控件");
    entries.emplace_back("⇧Tab", "上一个控件");
    entries.emplace_back("Enter Space", "按下 / 展开");
    entries.emplace_back("↑↓ j k", "滚动一行");
    entries.emplace_back("PgUp PgDn", "滚动一页");
    entries.emplace_back("Home End", "到顶 / 到底");
    entries.emplace_back("鼠标", "点击选中，滚轮滚动");
    if (host_.can_suspend()) entries.emplace_back("^z", "挂起（fg 恢复）");
    entries.emplace_back("^c", "退出");
    const int inner = std::max(1, width - 3);
    ftxui::Elements rows;
    for (const auto& [key, text] : entries) {
        console::Text line;
        line.append(key, console::Style::parse("bold")).append(" ").append(text);
        for (const auto& part : console::wrap(line, inner)) rows.push_back(styled_line(part));
    }
    const int count = static_cast<int>(rows.size());
    auto list = paged(ftxui::vbox(std::move(rows)) | ftxui::vscroll_indicator, &key_panel_top_,
                      [this, count](int room) { key_panel_last_top_ = std::max(0, count - room); });
    return titled_box("按键", list | ftxui::reflect(key_panel_box_), t.accent) |
           ftxui::size(ftxui::WIDTH, ftxui::EQUAL, width);
}

Element Shell::toast_layer(int width) {
    const auto& t = theme();
    const int toast_width = std::max(4, std::min(48, width - 2));
    toast_boxes_.resize(toasts_.size());
    ftxui::Elements stack;
    for (std::size_t i = 0; i < toasts_.size(); ++i) {
        const auto& toast = toasts_[i];
        const auto colour = toast.kind == ToastKind::error ? t.error : t.accent;
        auto body =
            wrapped(console::Text(toast.text), toast_width - 4) | ftxui::color(t.foreground);
        auto box = ftxui::hbox({ftxui::text(" "), body, ftxui::text(" ")}) |
                   ftxui::borderStyled(ftxui::ROUNDED, colour) | ftxui::bgcolor(t.panel) |
                   ftxui::clear_under | ftxui::reflect(toast_boxes_[i]);
        stack.push_back(ftxui::hbox({ftxui::filler(), whole_glyphs_under(box)}));
    }
    // The newest at the bottom, each whole; those that no longer fit are left out. The footer's
    // row stays clear.
    return bottom_up(std::move(stack), 1);
}

Element Shell::render(int width) {
    const auto& t = theme();
    ftxui::Elements middle = {screens_->Render() | ftxui::flex};
    key_panel_box_ = {};
    if (key_panel_shown_) middle.push_back(key_panel(std::min(26, std::max(8, width / 3))));
    ftxui::Elements layers = {
        ftxui::vbox({header(width), ftxui::hbox(std::move(middle)) | ftxui::flex, footer(width)}) |
            ftxui::color(t.foreground) | ftxui::bgcolor(t.background),
    };
    toast_boxes_.clear();
    if (!toasts_.empty()) layers.push_back(toast_layer(width));
    if (palette_open_) {
        layers.push_back(ftxui::vbox(
            {ftxui::filler(), ftxui::hbox({ftxui::filler(), palette(width), ftxui::filler()}),
             ftxui::filler()}));
    }
    return ftxui::dbox(std::move(layers));
}

}  // namespace nerio::tui
