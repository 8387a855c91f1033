// The terminal UI rendered headless on an FTXUI screen at several sizes: every named text intact
// (wrapped where the width asks for it), nothing drawn over anything else, the focus where it
// must be, and the keys reaching only the screen on display.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <filesystem>
#include <ftxui/component/event.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>
#include <ftxui/screen/terminal.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app.h"
#include "component/integrity_screen.h"
#include "console/text.h"
#include "test_support.h"
#include "tui/screens.h"
#include "tui/shell.h"
#include "tui/theme.h"

namespace nerio::testing {
namespace {

using ftxui::Event;

// The loop's side, driven by the test: posts wait until the test runs them.
// The colours of a terminal with 256 (as the program's tests in tmux use): FTXUI would otherwise
// give the themes' colours as their nearest of 16.
const bool kPalette256 =
    (ftxui::Terminal::SetColorSupport(ftxui::Terminal::Color::Palette256), true);

class FakeHost final : public tui::Host {
  public:
    void post(std::function<void()> action) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(action));
    }
    void post_after(std::chrono::milliseconds delay, std::function<void()> action) override {
        delays.push_back(delay);
        timed_.push_back(std::move(action));
    }
    void exit_loop() override { exited = true; }
    void ring_bell() override { ++bells; }
    void drain() {
        while (true) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex_);
                now.swap(queue_);
            }
            if (now.empty()) return;
            for (auto& action : now) action();
        }
    }
    void fire_timers() {
        auto due = std::move(timed_);
        timed_.clear();
        for (auto& action : due) action();
    }

    bool exited = false;
    int bells = 0;
    std::vector<std::chrono::milliseconds> delays;

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::function<void()>> timed_;
};

// A screen that is not mounted: the home screen's version fetch never starts here.
class Unmounted final : public tui::ScreenWindow {
  public:
    explicit Unmounted(std::unique_ptr<tui::ScreenWindow> inner) : inner_(std::move(inner)) {}
    ftxui::Component component() override { return inner_->component(); }
    std::string sub_title() const override { return inner_->sub_title(); }
    const std::vector<view::KeyBinding>& key_bindings() const override {
        return inner_->key_bindings();
    }
    void on_key(const std::string& key) override { inner_->on_key(key); }
    tui::ScreenWindow* inner() const { return inner_.get(); }

  private:
    std::unique_ptr<tui::ScreenWindow> inner_;
};

struct Frame {
    std::vector<std::string> rows;
    std::unique_ptr<ftxui::Screen> screen;

    std::string text() const {
        std::string all;
        for (const auto& row : rows) all += row + "\n";
        return all;
    }
    bool shows(const std::string& piece) const {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.find(piece) != std::string::npos;
        });
    }
    int row_of(const std::string& piece) const {
        for (std::size_t y = 0; y < rows.size(); ++y) {
            if (rows[y].find(piece) != std::string::npos) return static_cast<int>(y);
        }
        return -1;
    }
    // The column (in cells) where `piece` starts on row `y`.
    int column_of(int y, const std::string& piece) const {
        int x = 0;
        for (; x < screen->dimx(); ++x) {
            std::string rest;
            for (int k = x; k < screen->dimx(); ++k) rest += screen->PixelAt(k, y).character;
            if (rest.rfind(piece, 0) == 0) return x;
        }
        return -1;
    }
};

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(
            dir / "version.json",
            R"({"version": "4.0.0", "channel": "stable", "Proxys": ["https://ghproxy.example/"]})");
        write_file(dir / "data/globals.json", "{}");
        tui::apply_theme("nerio-dark");
    }
    void TearDown() override { tui::apply_theme("nerio-dark"); }

    // A shell whose screens are made but never mounted.
    std::unique_ptr<tui::Shell> make_shell() {
        auto shell = std::make_unique<tui::Shell>(
            host,
            [this](std::string_view mode) -> std::unique_ptr<tui::ScreenWindow> {
                auto window = NerioUpdaterApp::make_window(mode, *shell_, host);
                windows[std::string(mode)] = window.get();
                return std::make_unique<Unmounted>(std::move(window));
            },
            NerioUpdaterApp::TITLE, NerioUpdaterApp::SUB_TITLE());
        shell_ = shell.get();
        shell->switch_mode("home");
        return shell;
    }

    Frame frame(int width, int height) {
        Frame f;
        f.screen = std::make_unique<ftxui::Screen>(width, height);
        ftxui::Render(*f.screen, shell_->root()->Render());
        for (int y = 0; y < height; ++y) {
            std::string row;
            for (int x = 0; x < width; ++x) row += f.screen->PixelAt(x, y).character;
            f.rows.push_back(row);
        }
        return f;
    }

    // Every row the body shows from its top to its bottom, page by page.
    std::string whole_body(int width, int height) {
        // A first frame at this size brings the focused widget into view; then from the top.
        frame(width, height);
        for (int i = 0; i < 50; ++i) shell_->root()->OnEvent(Event::PageUp);
        std::string last = frame(width, height).text();
        std::string seen = last;
        // A focused text view pages itself first, out of sight: the bottom is where nothing moves
        // for a few presses.
        for (int i = 0, still = 0; i < 200 && still < 8; ++i) {
            shell_->root()->OnEvent(Event::PageDown);
            const auto next = frame(width, height).text();
            still = next == last ? still + 1 : 0;
            if (next != last) seen += next;
            last = next;
        }
        send({Event::ArrowLeft});  // a key gives the lead back to the focus
        return seen;
    }

    void send(const std::vector<Event>& events) {
        for (const auto& e : events) shell_->root()->OnEvent(e);
        host.drain();
    }
    void type(const std::string& text) {
        for (char c : text) shell_->root()->OnEvent(Event::Character(c));
        host.drain();
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};
    FakeHost host;
    tui::Shell* shell_ = nullptr;
    std::map<std::string, tui::ScreenWindow*> windows;
};

// Each piece of `text` as the width wraps it, found intact in `seen`.
void expect_intact(const std::string& seen, const std::string& text, int width) {
    for (const auto& piece : console::wrap(console::Text(text), width)) {
        const auto plain = piece.plain();
        EXPECT_NE(seen.find(plain), std::string::npos)
            << "\"" << plain << "\" at width " << width << " in\n"
            << seen;
    }
}

const std::vector<std::pair<int, int>> kSizes = {{120, 40}, {80, 24}, {60, 15}, {20, 5}};

TEST_F(Render, HomeShowsEveryTextIntactAtEverySize) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_text("installed-version", "已安装的版本: 4.0.0");
    home.set_text("latest-version", "最新的版本: v4.1.0");
    home.set_markdown("release-note", "**发布说明**\n\n- 更快的启动\n- 新的资源管理器");
    home.set_displayed("update-button", true);
    home.set_displayed("progress-container", true);
    home.set_progress("download-progress", 1000, 250);
    home.set_text("progress-label", "下载中: 250 B / 1000 B");
    home.append_line("10:00:00 | INFO | 正在获取最新版本信息...");
    home.append_line("10:00:01 | INFO | 获取成功");
    send({Event::TabReverse});  // from the section's header to the button before it

    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto first = frame(w, h);
        // The header names the application and the screen's subtitle, the footer whole keys only.
        expect_intact(first.rows[0] + (h > 1 ? first.rows[1] : ""), "Nerio Updater", w);
        const std::string footer = first.rows.back();
        EXPECT_EQ(footer.rfind(" s  设置 ", 0), 0u) << footer;
        if (w >= 80) {
            EXPECT_NE(footer.find(" l  显示/隐藏日志 "), std::string::npos) << footer;
        }
        EXPECT_EQ(footer.find("显示/隐藏日"), footer.find("显示/隐藏日志"))
            << "no key cut in half: " << footer;

        // The update button has the focus: drawn inverted, and in view.
        const int button_row = first.row_of("立即更新");
        ASSERT_GE(button_row, 0) << first.text();
        const int button_x = first.column_of(button_row, "立即更新");
        EXPECT_TRUE(first.screen->PixelAt(button_x, button_row).inverted);

        auto seen = whole_body(w, h);
        // The notes scroll in their own view: read with the arrows from the top, then the focus
        // goes back to the button.
        send({Event::Tab, Event::Tab, Event::Home});
        for (int i = 0; i < 4; ++i) {
            seen += frame(w, h).text();
            if (i < 3) send({Event::ArrowDown});  // four lines: the cursor stays in the notes
        }
        send({Event::TabReverse, Event::TabReverse});
        for (const std::string& text :
             {home.text("welcome-label"), home.text("app-path"), std::string("已安装的版本: 4.0.0"),
              std::string("最新的版本: v4.1.0"), std::string("更新渠道: GitHub + 代理"),
              std::string("更新内容"), std::string("日志"), std::string("获取成功")}) {
            expect_intact(seen, text, w - 1);  // the body's scroll indicator takes a column
        }
        // The notes: indented, with a scroll indicator of their own, list items indented again.
        for (const char* text : {"发布说明", "更快的启动", "新的资源管理器"})
            expect_intact(seen, text, w - 8);
        if (w >= 60) expect_intact(seen, "下载中: 250 B / 1000 B", w - 1);
    }
}

TEST_F(Render, HomeLeavesTheReleaseNotesRoomAndKeepsTheLogPanelBelowEverything) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "# 发布说明\n\n- 第一\n- 第二\n- 第三");
    home.set_displayed("update-button", true);
    home.set_displayed("progress-container", true);
    for (int i = 0; i < 20; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
    send({Event::TabReverse});  // the focus on the button
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {60, 15}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        frame(w, h);
        for (int i = 0; i < 10; ++i)
            send({Event::PageUp});  // the focused notes first, then the body
        auto f = frame(w, h);
        // The labels and the button on the first page, whole.
        for (const char* label : {"欢迎使用 Nerio 更新器！作者: Nerio Team", "已安装的版本",
                                  "更新渠道: GitHub + 代理", "立即更新"}) {
            EXPECT_GE(f.row_of(label), 0) << label << "\n" << f.text();
        }
        // The notes have rows of their own, which scroll in their view (they give rows up before
        // the log panel does), and the log panel comes below them, never over them.
        if (w == 80)
            send({Event::Tab, Event::Tab});  // the focus on the notes brings them into view
        send({Event::Home});
        EXPECT_GE(frame(w, h).row_of("发布说明"), 0) << frame(w, h).text();
        for (int i = 0; i < 8 && !frame(w, h).shows("第一"); ++i) send({Event::ArrowDown});
        f = frame(w, h);
        EXPECT_GE(f.row_of("第一"), 0) << f.text();
        const int log_top = f.row_of("╭ 日志");
        if (log_top >= 0) {
            EXPECT_GT(log_top, f.row_of("第一"));
        }
        // The newest log line is in the panel once it is in view.
        const auto seen = whole_body(w, h);
        EXPECT_NE(seen.find("行 19"), std::string::npos)
            << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
    }
    // Notes longer than their rows scroll inside their view.
    send({Event::Home});  // the notes have the focus: back to their top
    EXPECT_FALSE(frame(80, 24).shows("第三"));
    for (int i = 0; i < 8 && !frame(80, 24).shows("第三"); ++i) send({Event::PageDown});
    EXPECT_TRUE(frame(80, 24).shows("第三")) << frame(80, 24).text();
    // The wheel over the notes scrolls them too, whatever has the focus.
    send({Event::Home, Event::TabReverse});
    auto f = frame(80, 24);
    ASSERT_FALSE(f.shows("第三"));
    ftxui::Mouse wheel;
    wheel.button = ftxui::Mouse::WheelDown;
    wheel.motion = ftxui::Mouse::Pressed;
    wheel.x = 10;
    wheel.y = f.row_of("发布说明");
    for (int i = 0; i < 3 && !frame(80, 24).shows("第三"); ++i) send({Event::Mouse("", wheel)});
    EXPECT_TRUE(frame(80, 24).shows("第三")) << frame(80, 24).text();
}

TEST_F(Render, SettingsShowEveryRowAndReachTheChannelAtEverySize) {
    auto shell = make_shell();
    send({Event::Character('s')});
    ASSERT_EQ(shell->mode(), "settings");
    auto& settings = *windows["settings"];
    {
        const auto f = frame(80, 24);
        EXPECT_TRUE(f.shows("请输入 Mirror 酱 CDK")) << "the placeholder of the empty entry\n"
                                                     << f.text();
    }
    type("KEY-1");
    EXPECT_EQ(dynamic_cast<tui::SettingsWindow&>(settings).input_text("cdk-input"), "KEY-1");
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto seen = whole_body(w, h);
        for (const char* text :
             {"设置选项", "Mirror 酱 CDK:", "•••••", "Proxys:", "更新通道:", "stable", "beta"}) {
            expect_intact(seen, text, w - 1);
        }
        expect_intact(seen, "https://ghproxy.example/",
                      std::min(35, w - 5));  // the list keeps its margins
        EXPECT_EQ(seen.find("KEY-1"), std::string::npos) << "masked";
        // Tab brings the radio set into view with the focus on it.
        send({Event::Tab});
        auto f = frame(w, h);
        const int row = f.row_of("stable");
        ASSERT_GE(row, 0) << f.text();
        EXPECT_TRUE(f.screen->PixelAt(f.column_of(row, "stable"), row).inverted);
        send({Event::TabReverse});
    }
}

TEST_F(Render, PaletteFitsEverySizeOverTheKeyPanelWithItsCursorInTheFilter) {
    auto shell = make_shell();
    shell->run_system_command(3);  // the key help panel
    ASSERT_TRUE(shell->key_panel_shown());
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        send({Event::Special("\x10")});
        ASSERT_TRUE(shell->modal_open());
        auto f = frame(w, h);
        const int top = f.row_of("╭ 命令面板 ");
        ASSERT_GE(top, 0) << f.text();
        EXPECT_EQ(f.screen->cursor().y, top + 1) << "the filter's cursor";
        // Each entry comes into view as the selection reaches it, whole (on a terminal of five
        // rows the list has one: an entry's first row, the rest under the wheel).
        for (const auto& entry : shell->get_system_commands()) {
            f = frame(w, h);
            const std::string text = entry.title + "  " + entry.help;
            const int width = std::max(8, std::min(64, w - 2)) - 4;
            if (h >= 10) {
                expect_intact(f.text(), text, width);
            } else {
                EXPECT_TRUE(f.shows(console::wrap(console::Text(text), width).front().plain()))
                    << f.text();
            }
            send({Event::ArrowDown});
        }
        send({Event::Escape});
        EXPECT_FALSE(shell->modal_open());
    }
}

TEST_F(Render, ToastsStackWrapWholeAndLeaveAfterTheirTime) {
    auto shell = make_shell();
    const std::string long_text = "下载失败: " + std::string(90, 'x') + " 结束";
    shell->toast("对应架构和系统下的资源不存在", view::ToastKind::error);
    shell->toast("有新版本可用！", view::ToastKind::information);
    shell->toast(long_text, view::ToastKind::information);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{120, 40}, {80, 24}}) {
        const auto f = frame(w, h);
        EXPECT_TRUE(f.shows("对应架构和系统下的资源不存在"));
        EXPECT_TRUE(f.shows("有新版本可用！"));
        expect_intact(f.text(), long_text, std::min(48, w - 2) - 4);
        EXPECT_GT(f.row_of("有新版本可用！"), f.row_of("对应架构和系统下的资源不存在"))
            << "the newest below";
    }
    ASSERT_EQ(host.delays.size(), 3u);
    for (auto d : host.delays) EXPECT_EQ(d, tui::Shell::TOAST_TIME);
    host.fire_timers();
    host.drain();
    EXPECT_EQ(shell->toast_count(), 0u);
    EXPECT_FALSE(frame(80, 24).shows("有新版本可用！"));
}

TEST_F(Render, AThemeReachesEveryElementAtOnce) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_displayed("update-button", true);
    for (const auto& theme : tui::available_themes()) {
        SCOPED_TRACE(theme.name);
        tui::apply_theme(theme.name);
        const auto f = frame(80, 24);
        const int label = f.row_of("已安装的版本");
        ASSERT_GE(label, 0);
        const auto& pixel = f.screen->PixelAt(f.column_of(label, "已安装的版本"), label);
        EXPECT_TRUE(pixel.background_color == theme.background);
        EXPECT_TRUE(pixel.foreground_color == theme.foreground);
        const int button = f.row_of("立即更新");
        const auto& text = f.screen->PixelAt(f.column_of(button, "立即更新"), button);
        EXPECT_TRUE(text.foreground_color == theme.success ||
                    text.background_color == theme.success);
        const auto& border = f.screen->PixelAt(f.column_of(button, "立即更新") - 2, button);
        EXPECT_EQ(border.character, "│");
        EXPECT_TRUE(border.foreground_color == theme.success);
        const int log = f.row_of("╭ 日志");
        if (log >= 0) EXPECT_TRUE(f.screen->PixelAt(0, log).foreground_color == theme.accent);
    }
}

TEST_F(Render, TheIntegrityFailureShowsTheAddressAsWritten) {
    auto shell = make_shell();
    send({Event::Character('i')});
    ASSERT_EQ(shell->mode(), "integrity");
    auto& integrity = dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"]);
    const std::string error = "HTTP 404 (https://127.0.0.1:47321/resources/hash.json)";
    integrity.set_markdown("check-result", IntegrityScreen::failure_markdown(error));
    EXPECT_FALSE(frame(80, 24).shows("检查失败")) << "the section starts collapsed";
    send({Event::Tab, Event::Return});  // the check button, then the section's header
    ASSERT_TRUE(integrity.result_expanded());
    const auto f = frame(100, 24);
    EXPECT_TRUE(f.shows(error)) << f.text();
    EXPECT_EQ(f.text().find('\\'), std::string::npos) << f.text();
    const int row = f.row_of("检查失败");
    EXPECT_TRUE(f.screen->PixelAt(f.column_of(row, "检查失败"), row).bold);
}

TEST_F(Render, OnlyTheShownScreenTakesKeysAndAClosedPaletteGivesTheFocusBack) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_displayed("update-button", true);  // focused on home
    send({Event::Character('s'), Event::Special("\x10"), Event::Escape});
    ASSERT_FALSE(shell->modal_open());
    type("K");
    send({Event::Tab, Event::Return, Event::Character(' ')});
    EXPECT_EQ(shell->mode(), "settings");
    EXPECT_EQ(windows["settings"]->component()->Focused(), true);
    EXPECT_EQ(dynamic_cast<tui::SettingsWindow&>(*windows["settings"]).input_text("cdk-input"),
              "K");
    // The home screen's button never heard the Enter: no update was started (it would have made
    // the button unavailable at once).
    EXPECT_TRUE(home.available("update-button"));
    EXPECT_FALSE(home.component()->Focused()) << "the hidden screen holds no focus";
    send({Event::Escape});
    EXPECT_EQ(shell->mode(), "home");
}

TEST_F(Render, TheSystemEntriesOfThePalette) {
    auto shell = make_shell();
    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& e : shell->get_system_commands()) out.push_back(e.title + "|" + e.help);
        return out;
    };
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Change themes|切换主题", "Open settings|打开设置",
                                        "Quit the application|退出应用",
                                        "Show keys and help panel|显示帮助面板"}));
    shell->run_system_command(3);
    EXPECT_EQ(titles().back(), "Hide keys and help panel|隐藏帮助面板");
    shell->run_system_command(1);
    EXPECT_EQ(shell->mode(), "settings");
    shell->run_system_command(1);  // already there: nothing changes
    EXPECT_EQ(shell->mode(), "settings");
    EXPECT_FALSE(host.exited);
    shell->run_system_command(2);
    EXPECT_TRUE(host.exited);
}

// ---- focus, keys and overlays -------------------------------------------------------------------

// Cells of the body (between the header row and the footer) drawn inverted: how focus is marked.
int focus_marks(const Frame& f) {
    int n = 0;
    for (int y = 1; y + 1 < f.screen->dimy(); ++y) {
        for (int x = 0; x < f.screen->dimx(); ++x) n += f.screen->PixelAt(x, y).inverted;
    }
    return n;
}

// Where the body draws inverted cells, row by row.
std::string focus_map(const Frame& f) {
    std::string map;
    for (int y = 1; y + 1 < f.screen->dimy(); ++y) {
        for (int x = 0; x < f.screen->dimx(); ++x)
            map += f.screen->PixelAt(x, y).inverted ? '#' : '.';
        map += '\n';
    }
    return map;
}

Event left_button_at(int x, int y, ftxui::Mouse::Motion motion) {
    ftxui::Mouse mouse;
    mouse.button = ftxui::Mouse::Left;
    mouse.motion = motion;
    mouse.x = x;
    mouse.y = y;
    return Event::Mouse("", mouse);
}

Event press_at(int x, int y) { return left_button_at(x, y, ftxui::Mouse::Pressed); }
Event release_at(int x, int y) { return left_button_at(x, y, ftxui::Mouse::Released); }

TEST_F(Render, EnterActsOnlyOnWhatIsVisiblyFocused) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "- 第一\n- 第二");
    for (int i = 0; i < 3; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
    // No update on offer: something is visibly focused from the start.
    auto f = frame(100, 32);
    EXPECT_GT(focus_marks(f), 0) << f.text();

    // The update button appears late, while the user reads the notes: it takes no focus, so an
    // Enter meant for the notes starts nothing.
    f = frame(100, 32);
    send({press_at(10, f.row_of("第一")), release_at(10, f.row_of("第一"))});
    home.set_displayed("update-button", true);
    frame(100, 32);
    send({Event::Return});
    EXPECT_TRUE(home.available("update-button")) << "no update started";

    // The log focused with a click, then hidden: the focus moves at once, visibly, and Enter
    // reaches nothing that is not marked.
    f = frame(100, 32);
    const int log_row = f.row_of("行 2");
    ASSERT_GE(log_row, 0) << f.text();
    send({press_at(10, log_row), release_at(10, log_row)});
    send({Event::Character('l')});
    f = frame(100, 32);
    ASSERT_FALSE(f.shows("行 2"));
    EXPECT_GT(focus_marks(f), 0) << "the focus moved somewhere visible\n" << f.text();
    const int button_row = f.row_of("立即更新");
    const bool button_marked =
        f.screen->PixelAt(f.column_of(button_row, "立即更新"), button_row).inverted;
    send({Event::Return});
    EXPECT_EQ(home.available("update-button"), !button_marked) << f.text();
    host.drain();
}

// Every stop of the Tab order draws itself differently: Tab goes round exactly the widgets shown,
// each marked when it has the focus.
TEST_F(Render, EveryFocusableWidgetShowsItsFocus) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "- 第一");
    home.append_line("10:00:00 | INFO | 行 1");
    home.set_displayed("update-button", true);
    const auto cycle = [&](std::size_t stops) {
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < stops + 1; ++i) {
            const auto f = frame(120, 40);
            seen.push_back(f.text() + focus_map(f));
            send({Event::Tab});
        }
        for (std::size_t i = 0; i < stops; ++i) {
            for (std::size_t j = i + 1; j < stops; ++j)
                EXPECT_NE(seen[i], seen[j]) << "stops " << i << " and " << j << "\n" << seen[i];
        }
        EXPECT_EQ(seen[0], seen[stops]) << "Tab comes round after " << stops << " stops";
    };
    {
        SCOPED_TRACE("home: button, section header, notes, log");
        cycle(4);
    }
    send({Event::Character('i')});
    auto& integrity = dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"]);
    integrity.set_displayed("download-missing-button", true);
    {
        SCOPED_TRACE("integrity: two buttons and the section header");
        cycle(3);
    }
    send({Event::Escape, Event::Character('s')});
    {
        SCOPED_TRACE("settings: the entry and the radio set");
        cycle(2);
    }
}

TEST_F(Render, CtrlCQuitsWithThePaletteOrTheThemeChooserOpen) {
    auto shell = make_shell();
    send({Event::Special("\x10")});
    ASSERT_TRUE(shell->modal_open());
    send({Event::Special("\x03")});
    EXPECT_TRUE(host.exited) << "with the palette open";
    host.exited = false;
    send({Event::Escape});
    shell->run_system_command(0);
    host.drain();
    ASSERT_TRUE(shell->modal_open());
    send({Event::Special("\x03")});
    EXPECT_TRUE(host.exited) << "with the theme chooser open";
}

// What a terminal shows of each row: the text FTXUI writes, escape sequences left out.
std::vector<std::string> terminal_rows(const ftxui::Screen& screen) {
    std::vector<std::string> rows(1);
    const auto out = screen.ToString();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b') {
            while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
            continue;
        }
        if (out[i] == '\r') continue;
        if (out[i] == '\n') {
            rows.emplace_back();
            continue;
        }
        rows.back() += out[i];
    }
    return rows;
}

TEST_F(Render, AWideGlyphUnderAnOverlaysEdgeLeavesTheRowItsWidth) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    // Two rows of wide glyphs, one shifted by a column: one of them straddles each edge.
    std::string wide;
    for (int i = 0; i < 70; ++i) wide += "宽";
    home.set_markdown("release-note",
                      wide + "\n\n" + "x" + wide + "\n\n" + wide + "\n\n" + "x" + wide);
    for (int i = 0; i < 8; ++i) home.append_line(i % 2 ? "x" + wide : wide);
    for (int i = 0; i < 5; ++i)
        shell->toast(i % 2 ? "提示" : "提示x", view::ToastKind::information);
    send({Event::Special("\x10")});
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{120, 40}, {119, 40}, {80, 24}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto f = frame(w, h);
        const auto rows = terminal_rows(*f.screen);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(h));
        for (const auto& row : rows) EXPECT_EQ(console::cell_width(row), w) << row;
    }
}

TEST_F(Render, TheLightThemeReachesTheReleaseNotes) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "用 `inline` 写\n\n```\nblock line\n```\n\n- 条目\n\n---\n");
    tui::apply_theme("nerio-light");
    const auto& t = tui::theme();
    const auto f = frame(100, 32);
    const auto cell = [&](const std::string& piece) -> const ftxui::Pixel& {
        const int row = f.row_of(piece);
        EXPECT_GE(row, 0) << piece << "\n" << f.text();
        return f.screen->PixelAt(std::max(0, f.column_of(std::max(0, row), piece)),
                                 std::max(0, row));
    };
    for (const char* piece : {"block line", "inline"}) {
        SCOPED_TRACE(piece);
        const auto& pixel = cell(piece);
        EXPECT_TRUE(pixel.background_color == t.panel) << "a code surface of the theme";
        EXPECT_TRUE(pixel.foreground_color == t.code) << "code in the theme's code colour";
    }
    const int item = f.row_of("条目");
    ASSERT_GE(item, 0) << f.text();
    EXPECT_TRUE(f.screen->PixelAt(f.column_of(item, "条目") - 2, item).foreground_color == t.accent)
        << "the bullet";
}

TEST_F(Render, TheSmallSizesKeepWhatMattersInView) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "# 发布说明\n\n- 第一\n- 第二\n- 第三");
    home.set_displayed("update-button", true);
    for (int i = 0; i < 20; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
    // 80x24: the newest log line above the footer without a key; the notes give up rows first.
    auto f = frame(80, 24);
    const int newest = f.row_of("行 19");
    EXPECT_GE(newest, 0) << f.text();
    EXPECT_LT(newest, 23) << f.text();
    EXPECT_GE(f.row_of("立即更新"), 0) << f.text();
    // 60 columns: the footer keeps the palette's key.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{60, 15}, {40, 10}, {20, 5}}) {
        f = frame(w, h);
        EXPECT_NE(f.rows.back().find("^p"), std::string::npos) << w << ": " << f.rows.back();
    }
    // Settings at 60x15: the title line in view; at 40x10 Tab brings the whole radio set.
    send({Event::Character('s')});
    f = frame(60, 15);
    EXPECT_GE(f.row_of("设置选项"), 0) << f.text();
    frame(40, 10);
    send({Event::Tab});
    f = frame(40, 10);
    EXPECT_GE(f.row_of("stable"), 0) << f.text();
    EXPECT_GE(f.row_of("beta"), 0) << f.text();
}

// Home and End as tmux, screen and the Linux console send them.
TEST_F(Render, HomeAndEndArriveInEveryEncoding) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    for (int i = 0; i < 40; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
    auto f = frame(100, 32);
    const int row = f.row_of("行 39");
    ASSERT_GE(row, 0) << f.text();
    send({press_at(10, row), release_at(10, row)});
    for (const char* home_key : {"\x1b[1~", "\x1b[7~", "\x1bOH"}) {
        SCOPED_TRACE(home_key + 1);
        send({Event::Special(home_key)});
        f = frame(100, 32);
        EXPECT_GE(f.row_of("行 0"), 0) << f.text();
        EXPECT_LT(f.row_of("行 39"), 0) << f.text();
        send({Event::Special(std::string(home_key) == "\x1bOH"    ? "\x1bOF"
                             : std::string(home_key) == "\x1b[1~" ? "\x1b[4~"
                                                                  : "\x1b[8~")});
        f = frame(100, 32);
        EXPECT_GE(f.row_of("行 39"), 0) << f.text();
    }
}

TEST_F(Render, AClickOnAToastReachesNothingUnderIt) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "- 第一");
    for (int i = 0; i < 5; ++i)
        shell->toast("提示 " + std::to_string(i), view::ToastKind::information);
    // 18 rows: the five toasts reach up over the section's header.
    auto f = frame(80, 18);
    const int header = f.row_of("更新内容");
    ASSERT_GE(header, 0) << f.text();
    ASSERT_TRUE(f.shows("第一"));
    const int x = 78;
    ASSERT_TRUE(f.screen->PixelAt(x, header).background_color == tui::theme().panel)
        << "a toast covers the row\n"
        << f.text();
    send({press_at(x, header), release_at(x, header)});
    EXPECT_TRUE(frame(80, 18).shows("第一")) << "the section under the toast did not collapse";
}

// A channel that cannot be stored: an error toast, and the radio set keeps the stored one.
TEST_F(Render, AChannelThatCannotBeStoredShowsTheFailure) {
    write_file(dir / "version.json", R"({"version": "4.0.0", "channel": "beta"})");
    auto shell = make_shell();
    send({Event::Character('s')});
    auto f = frame(80, 24);
    ASSERT_TRUE(f.shows("◉ beta")) << f.text();
    std::filesystem::remove(dir / "version.json");
    std::filesystem::create_directory(dir / "version.json");  // exists, cannot be written
    send({Event::Tab, Event::ArrowUp, Event::Character(' ')});
    f = frame(80, 24);
    EXPECT_TRUE(f.shows("◉ beta")) << f.text();
    EXPECT_TRUE(f.shows("○ stable")) << f.text();
    EXPECT_TRUE(f.shows("设置更新通道失败")) << f.text();
}

// A press on the settings screen where the hidden home screen's button lies reaches nothing else.
TEST_F(Render, AMouseEventTheShownScreenDeclinesReachesNoHiddenScreen) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_displayed("update-button", true);
    auto f = frame(100, 32);
    const int row = f.row_of("立即更新");
    const int x = f.column_of(row, "立即更新");
    send({Event::Character('s')});
    const auto before = frame(100, 32).text();
    send({press_at(x, row), release_at(x, row), Event::Return});
    EXPECT_TRUE(home.available("update-button"));
    EXPECT_EQ(shell->mode(), "settings");
    EXPECT_FALSE(host.exited);
}

// ---- one owner of the focus, one scroll model
// ----------------------------------------------------

Event wheel_at(int x, int y, bool down) {
    ftxui::Mouse mouse;
    mouse.button = down ? ftxui::Mouse::WheelDown : ftxui::Mouse::WheelUp;
    mouse.motion = ftxui::Mouse::Pressed;
    mouse.x = x;
    mouse.y = y;
    return Event::Mouse("", mouse);
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Whether the update button is drawn with its focus mark.
bool button_marked(const Frame& f) {
    const int row = f.row_of("立即更新");
    return row >= 0 && f.screen->PixelAt(f.column_of(row, "立即更新"), row).inverted;
}

// A key for the focused button scrolled out of view brings it back and does nothing else.
TEST_F(Render, AKeyForAFocusedButtonOutOfViewOnlyBringsItBack) {
    const std::vector<std::pair<std::string, std::vector<Event>>> scrolled_away = {
        {"three wheel ticks over the body",
         {wheel_at(5, 5, true), wheel_at(5, 5, true), wheel_at(5, 5, true)}},
        {"PageDown", {Event::PageDown}},
    };
    for (const auto& [name, away] : scrolled_away) {
        SCOPED_TRACE(name);
        auto shell = make_shell();
        auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
        home.set_displayed("update-button", true);
        for (int i = 0; i < 20; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
        send({Event::TabReverse});
        auto f = frame(60, 15);
        ASSERT_TRUE(button_marked(f)) << f.text();
        send(away);
        f = frame(60, 15);
        ASSERT_LT(f.row_of("立即更新"), 0) << f.text();
        for (const auto& key : {Event::Return, Event::Character(' ')}) {
            send({key});
            EXPECT_TRUE(home.available("update-button")) << "no update started";
            f = frame(60, 15);
            EXPECT_TRUE(button_marked(f)) << "back in view, marked\n" << f.text();
            send(away);
        }
    }
}

// Only Tab and Shift+Tab move the focus: the keys the containers of the toolkit would take, and
// the wheel anywhere, leave it on the button.
TEST_F(Render, OnlyTabMovesTheFocus) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "- 第一");
    home.append_line("10:00:00 | INFO | 行 1");
    home.set_displayed("update-button", true);
    send({Event::TabReverse});
    ASSERT_TRUE(button_marked(frame(120, 40)));
    const std::vector<std::pair<std::string, Event>> keys = {
        {"Home", Event::Home},
        {"End", Event::End},
        {"j", Event::Character('j')},
        {"k", Event::Character('k')},
        {"↓", Event::ArrowDown},
        {"↑", Event::ArrowUp},
        {"←", Event::ArrowLeft},
        {"→", Event::ArrowRight},
        {"PageDown", Event::PageDown},
        {"wheel at 0,0", wheel_at(0, 0, true)},
        {"wheel at 1,1", wheel_at(1, 1, true)},
    };
    for (const auto& [name, key] : keys) {
        send({key});
        const auto f = frame(120, 40);
        EXPECT_TRUE(button_marked(f)) << name << "\n" << f.text() << focus_map(f);
    }
}

// The first wheel tick over notes that have no focus moves them by rows at once.
TEST_F(Render, TheFirstWheelTickMovesUnfocusedNotes) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    std::string notes;
    for (int i = 0; i < 60; ++i) notes += "- 条目 " + std::to_string(i) + "\n";
    home.set_markdown("release-note", notes);
    auto before = frame(120, 40);
    const int y = before.row_of("条目 0");
    ASSERT_GE(y, 0) << before.text();
    send({wheel_at(10, y, true)});
    auto after = frame(120, 40);
    EXPECT_NE(after.text(), before.text());
    EXPECT_LT(after.row_of("条目 0"), 0) << after.text();
    send({wheel_at(10, y, false)});
    EXPECT_EQ(frame(120, 40).text(), before.text());
}

// At 40x10 every entry of the key panel is reached with the wheel, and toasts keep their text
// and leave the footer alone (down to 60x15, where the fifth once covered it).
TEST_F(Render, SmallTerminalsScrollTheKeyPanelAndKeepToastsWhole) {
    auto shell = make_shell();
    shell->run_system_command(3);
    auto f = frame(40, 10);
    std::string seen = f.text();
    for (int i = 0, still = 0; i < 40 && still < 3; ++i) {
        send({wheel_at(36, 4, true)});
        const auto next = frame(40, 10).text();
        still = next == f.text() ? still + 1 : 0;
        seen += next;
        f = frame(40, 10);
    }
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"s", "设置"},
        {"i", "文件完整性检查"},
        {"q", "退出"},
        {"r", "刷新"},
        {"l", "显示/隐藏日志"},
        {"^p", "命令面板"},
        {"Tab", "下一个控件"},
        {"⇧Tab", "上一个控件"},
        {"Enter Space", "按下 / 展开"},
        {"↑↓ j k", "滚动一行"},
        {"PgUp PgDn", "滚动一页"},
        {"Home End", "到顶 / 到底"},
        {"鼠标", "点击选中，滚轮滚动"},
        {"^c", "退出"},
    };
    for (const auto& [key, text] : entries) expect_intact(seen, key + " " + text, 13 - 3);
    shell->run_system_command(3);

    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 10}, {60, 15}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto footer = frame(w, h).rows.back();
        for (int i = 0; i < 5; ++i)
            shell->toast("提示 " + std::to_string(i), view::ToastKind::information);
        f = frame(w, h);
        EXPECT_EQ(f.rows.back(), footer);
        const int boxes = static_cast<int>(occurrences(f.text(), "╭─"));
        int texts = 0;
        for (int i = 0; i < 5; ++i) texts += f.shows("提示 " + std::to_string(i));
        EXPECT_TRUE(f.shows("提示 4")) << f.text();
        EXPECT_EQ(boxes, texts) << "no box without its text\n" << f.text();
        host.fire_timers();
        host.drain();
    }
}

// Space presses a button as Enter does (the check button has the focus; the check's end, posted
// to the loop, is not run here).
TEST_F(Render, SpacePressesButtons) {
    auto shell = make_shell();
    send({Event::Character('i')});
    auto& integrity = dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"]);
    ASSERT_TRUE(integrity.available("check-button"));
    shell->root()->OnEvent(Event::Character(' '));
    EXPECT_FALSE(integrity.available("check-button"));
}

// Relative luminance of a colour of the 256-colour palette (the themes use its cube and greys).
double luminance(const ftxui::Color& colour) {
    const auto code = colour.Print(false);
    const int index = std::stoi(code.substr(code.rfind(';') + 1));
    int rgb[3];
    if (index >= 232) {
        rgb[0] = rgb[1] = rgb[2] = 8 + 10 * (index - 232);
    } else {
        const int levels[] = {0, 95, 135, 175, 215, 255};
        const int cube = index - 16;
        rgb[0] = levels[cube / 36];
        rgb[1] = levels[(cube / 6) % 6];
        rgb[2] = levels[cube % 6];
    }
    double l[3];
    for (int i = 0; i < 3; ++i) {
        const double v = rgb[i] / 255.0;
        l[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}

double contrast(const ftxui::Color& a, const ftxui::Color& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text is readable (4.5:1) and focus marks are seen (3:1) in every theme; the CDK entry shows its
// focus by its frame and a cursor, also while empty.
TEST_F(Render, TextAndFocusMarksStandOutInEveryTheme) {
    for (const auto& t : tui::available_themes()) {
        SCOPED_TRACE(t.name);
        const std::vector<std::tuple<const char*, ftxui::Color, ftxui::Color, double>> pairs = {
            {"text", t.foreground, t.background, 4.5},
            {"text on the panel", t.foreground, t.panel, 4.5},
            {"code", t.code, t.panel, 4.5},
            {"muted text", t.muted, t.background, 4.5},
            {"muted on the panel", t.muted, t.panel, 4.5},
            {"accent text", t.accent, t.background, 4.5},
            {"accent on the panel", t.accent, t.panel, 4.5},
            {"button text", t.success, t.background, 4.5},
            {"error text", t.error, t.background, 4.5},
            {"keys and choice", t.header_fg, t.header_bg, 4.5},
            {"error toast frame", t.error, t.panel, 3.0},
            {"entry frame", t.accent, t.background, 3.0},
        };
        for (const auto& [what, fg, bg, least] : pairs) EXPECT_GE(contrast(fg, bg), least) << what;
    }
    auto shell = make_shell();
    send({Event::Character('s')});
    const auto entry_marks = [&](const Frame& f) {
        const int row = f.row_of("请输入 Mirror 酱 CDK");
        int inverted = 0;
        for (int x = 0; row >= 0 && x < f.screen->dimx(); ++x)
            inverted += f.screen->PixelAt(x, row).inverted;
        return std::pair{inverted, f.shows("┏")};
    };
    EXPECT_EQ(entry_marks(frame(80, 24)), (std::pair{1, true})) << frame(80, 24).text();
    send({Event::Tab});
    EXPECT_EQ(entry_marks(frame(80, 24)), (std::pair{0, false})) << frame(80, 24).text();
}

// A paste is text for the entry: its tab neither moves the focus nor drops the rest, and no key
// in it acts; Ctrl+C is no text: it quits, also in the middle of a paste.
TEST_F(Render, APastedTabStaysInTheEntry) {
    auto shell = make_shell();
    send({Event::Character('s')});
    send({Event::Special("\x1b[200~")});
    type("AB");
    send({Event::Tab, Event::Return});
    type("CDq");
    send({Event::Special("\x1b[201~")});
    type("E");
    EXPECT_EQ(dynamic_cast<tui::SettingsWindow&>(*windows["settings"]).input_text("cdk-input"),
              "ABCDqE");
    EXPECT_EQ(shell->mode(), "settings");
    EXPECT_FALSE(host.exited);
    send({Event::Special("\x1b[200~")});
    type("FG");
    send({Event::Special("\x03")});
    EXPECT_TRUE(host.exited);
}

// ---- pastes
// ----------------------------------------------------------------------------------------

std::vector<Event> characters(std::string_view text) {
    std::vector<Event> events;
    for (char c : text) events.push_back(Event::Character(c));
    return events;
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A paste as FTXUI 5.0.0's input parser delivers its bytes: the start mark, one event per
// character ("\r" comes as Return, "\t" as Tab), the end mark. A pasted trailing ESC is read
// together with the end mark's first bytes (ESC ESC [), and the mark's rest comes as characters.
struct Pasted {
    const char* what;
    std::vector<Event> events;  // between the start mark and the end
    bool own_end;               // the events end the paste themselves
    std::string text;           // what a text entry receives
};

const std::vector<Pasted>& pastes() {
    static const std::vector<Pasted> all = {
        {"a CDK with spaces", characters("my cdk 123"), false, "my cdk 123"},
        {"a space", characters(" "), false, " "},
        {"an Enter", characters("a") + std::vector<Event>{Event::Return} + characters("b"), false,
         "ab"},
        {"a Tab", characters("x") + std::vector<Event>{Event::Tab} + characters("y"), false, "xy"},
        {"j and k", characters("jjkkj"), false, "jjkkj"},
        {"the screens' keys", characters("q s i r l"), false, "q s i r l"},
        {"a trailing ESC",
         characters("abc") + std::vector<Event>{Event::Special("\x1b\x1b[")} + characters("201~"),
         true, "abc"},
    };
    return all;
}

std::vector<Event> as_paste(const Pasted& paste) {
    auto events = std::vector<Event>{Event::Special("\x1b[200~")} + paste.events;
    if (!paste.own_end) events.push_back(Event::Special("\x1b[201~"));
    return events;
}

// Every focusable widget of every screen and the palette's filter, each pasted into with texts
// holding what would press, switch, toggle or scroll: nothing changes but an entry's text, and
// the keys act again once the paste has ended.
TEST_F(Render, APasteChangesNothingButAnEntrysText) {
    struct Widget {
        const char* name;
        std::function<void()> focus;              // from a new shell's home screen
        std::function<std::string()> entry_text;  // for a text entry
    };
    tui::HomeWindow* home = nullptr;
    tui::IntegrityWindow* integrity = nullptr;
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "- 第 " + std::to_string(i) + " 行\n";
    const auto fill_home = [&] {
        home = &dynamic_cast<tui::HomeWindow&>(*windows["home"]);
        home->set_markdown("release-note", lines);
        for (int i = 0; i < 40; ++i) home->append_line("10:00:00 | INFO | 行 " + std::to_string(i));
        home->set_displayed("update-button", true);
        frame(100, 32);
    };
    const auto open_integrity = [&] {
        send({Event::Character('i')});
        integrity = &dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"]);
        integrity->set_markdown("check-result", lines);
        integrity->set_displayed("download-missing-button", true);
        frame(100, 32);
    };
    const std::vector<Widget> widgets = {
        {"update button",
         [&] {
             fill_home();
             send({Event::TabReverse});
         },
         nullptr},
        {"notes' section header", [&] { fill_home(); }, nullptr},
        {"release notes",
         [&] {
             fill_home();
             send({Event::Tab});
         },
         nullptr},
        {"log panel",
         [&] {
             fill_home();
             send({Event::Tab, Event::Tab});
         },
         nullptr},
        {"check button", [&] { open_integrity(); }, nullptr},
        {"download button",
         [&] {
             open_integrity();
             send({Event::Tab});
         },
         nullptr},
        {"result's section header",
         [&] {
             open_integrity();
             send({Event::Tab, Event::Tab});
         },
         nullptr},
        {"check result",
         [&] {
             open_integrity();
             send({Event::Tab, Event::Tab, Event::Return, Event::Tab});
         },
         nullptr},
        {"channel radio set",
         [&] {
             send({Event::Character('s'), Event::Tab});
         },
         nullptr},
        {"CDK entry", [&] { send({Event::Character('s')}); },
         [&] {
             return dynamic_cast<tui::SettingsWindow&>(*windows["settings"])
                 .input_text("cdk-input");
         }},
        {"palette's filter", [&] { send({Event::Special("\x10")}); },
         [&] {
             const auto f = frame(100, 32);
             const int row = f.row_of("> ");
             return row < 0 ? std::string() : f.rows[static_cast<std::size_t>(row)];
         }},
    };
    const auto state = [&] {
        std::string all = shell_->mode() + (host.exited ? " exited" : "") +
                          (shell_->modal_open() ? " palette" : "") + "\n";
        for (const auto& [mode, window] : windows) {
            auto* inner = dynamic_cast<tui::WindowBase*>(window);
            for (const char* id : {"update-button", "check-button", "download-missing-button"}) {
                try {
                    all += mode + " " + id +
                           (inner->available(id) ? " available" : " unavailable") + "\n";
                } catch (const std::logic_error&) {
                }
            }
        }
        if (home != nullptr) all += home->log_shown() ? "log shown\n" : "log hidden\n";
        const auto f = frame(100, 32);
        return all + f.text() + focus_map(f);
    };
    for (const auto& widget : widgets) {
        for (const auto& paste : pastes()) {
            SCOPED_TRACE(std::string(widget.name) + " <- " + paste.what);
            home = nullptr;
            integrity = nullptr;
            windows.clear();
            auto shell = make_shell();
            widget.focus();
            host.drain();
            const auto text_before = widget.entry_text ? widget.entry_text() : std::string();
            const auto before = state();
            send(as_paste(paste));
            EXPECT_FALSE(shell->pasting()) << "the paste has ended";
            if (widget.entry_text) {
                const auto text_after = widget.entry_text();
                if (std::string(widget.name) == "CDK entry") {
                    EXPECT_EQ(text_after, text_before + paste.text);
                } else {
                    EXPECT_NE(text_after.find("> " + paste.text), std::string::npos) << text_after;
                }
            } else {
                EXPECT_EQ(state(), before);
            }
            EXPECT_FALSE(host.exited);
        }
    }
}

// The filter is where a paste's end is decided: by its end mark however the bytes before it end,
// by a mouse report (no pasted byte makes one), by Ctrl+C (it acts), and by a pause.
TEST(PasteFilter, EndsOnItsMarkAMouseReportCtrlCOrAPause) {
    using Clock = tui::PasteFilter::Clock;
    using Kind = tui::PasteFilter::Decision::Kind;
    const auto t0 = Clock::now();
    const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
    ftxui::Mouse click;
    click.button = ftxui::Mouse::Left;
    click.motion = ftxui::Mouse::Pressed;
    struct Case {
        const char* what;
        std::vector<Event> events;         // after the start mark, 1 ms apart
        std::vector<std::string> outcome;  // "text:<text>" and "key:<input>", in order
    };
    const std::vector<Case> cases = {
        {"its end mark",
         characters("ab") + std::vector<Event>{Event::Special("\x1b[201~")} + characters("q"),
         {"text:ab", "key:q"}},
        {"a trailing ESC",
         characters("ab") + std::vector<Event>{Event::Special("\x1b\x1b[")} + characters("201~q"),
         {"text:ab", "key:q"}},
        // ESC P (a device control string) holds everything up to ESC \ in one event.
        {"a pasted ESC P",
         characters("ab") + std::vector<Event>{Event::Special("\x1bPxy\x1b[201~")} +
             characters("q"),
         {"text:abPxy", "key:q"}},
        {"a line break and a tab",
         characters("a") + std::vector<Event>{Event::Return, Event::Tab} + characters("b") +
             std::vector<Event>{Event::Special("\x1b[201~")},
         {"text:ab"}},
        {"a mouse report",
         characters("ab") + std::vector<Event>{Event::Mouse("\x1b[<0;1;1M", click)} +
             characters("q"),
         {"text:ab", "key:\x1b[<0;1;1M", "key:q"}},
        {"Ctrl+C",
         characters("ab") + std::vector<Event>{Event::Special("\x03")} + characters("q"),
         {"text:ab", "key:\x03", "key:q"}},
        {"a redraw is no input",
         characters("a") + std::vector<Event>{Event::Custom} + characters("b") +
             std::vector<Event>{Event::Special("\x1b[201~")},
         {std::string("key:") + Event::Custom.input(), "text:ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tui::PasteFilter filter;
        EXPECT_TRUE(filter.feed(Event::Special("\x1b[200~"), ms(0)).empty());
        std::vector<std::string> outcome;
        int at = 1;
        for (const auto& event : c.events) {
            for (const auto& d : filter.feed(event, ms(at++))) {
                outcome.push_back(d.kind == Kind::text ? "text:" + d.text
                                                       : "key:" + d.event.input());
            }
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_FALSE(filter.pasting());
    }
    // No end mark: the paste ends once it has been idle, and the next key acts.
    tui::PasteFilter filter;
    filter.feed(Event::Special("\x1b[200~"), ms(0));
    filter.feed(Event::Character("x"), ms(1));
    EXPECT_FALSE(
        filter.expire(ms(1) + tui::PasteFilter::PASTE_IDLE - std::chrono::milliseconds(1)));
    EXPECT_TRUE(filter.pasting());
    EXPECT_EQ(filter.expire(ms(1) + tui::PasteFilter::PASTE_IDLE), std::optional<std::string>("x"));
    EXPECT_FALSE(filter.pasting());
    filter.feed(Event::Special("\x1b[200~"), ms(1000));
    filter.feed(Event::Character("y"), ms(1001));
    const auto late = filter.feed(Event::Character("q"), ms(1001) + tui::PasteFilter::PASTE_IDLE);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].text, "y");
    EXPECT_EQ(late[1].event, Event::Character("q"));
    EXPECT_EQ(late[1].kind, Kind::key);
}

// After a paste that ended in ESC, the keys act at once.
TEST_F(Render, AfterAPasteEndingInEscTheKeysAct) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    send(as_paste(pastes().back()));
    ASSERT_TRUE(home.log_shown());
    send({Event::Character('l')});
    EXPECT_FALSE(home.log_shown());
    send({Event::Character('s')});
    EXPECT_EQ(shell->mode(), "settings");
}

// ---- widths -----------------------------------------------------------------------------------

// Flags (two code points each) and CJK in a label, the notes, a table cell and the log: what the
// terminal receives has every cell, and each row is as wide as the screen.
TEST_F(Render, FlagsAndCjkReachTheTerminalWithoutASkippedCell) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    const std::string flags = "🇨🇳🇨🇳🇨🇳 三面旗";
    home.set_text("latest-version", "最新的版本: " + flags);
    home.set_markdown("release-note", flags +
                                          "\n\n| 国家 | 代码 |\n|---|---|\n| 🇨🇳 中国 | CN |\n| "
                                          "👨‍👩‍👧 家 | 🇯🇵x |");
    home.append_line("10:00:00 | INFO | " + flags + " 🇯🇵日本");
    for (const int w : {120, 100, 81, 80, 61, 40}) {
        SCOPED_TRACE(w);
        const auto f = frame(w, 40);
        const auto rows = terminal_rows(*f.screen);
        std::string all;
        for (const auto& row : rows) {
            EXPECT_EQ(console::cell_width(row), w) << row;
            all += row + "\n";
        }
        for (const std::string& piece : std::vector<std::string>{flags, "🇨🇳 中国", "家", "🇯🇵x"}) {
            EXPECT_NE(all.find(piece), std::string::npos) << piece << "\n" << all;
        }
        if (w > 60) EXPECT_NE(all.find("🇯🇵日本"), std::string::npos) << all;
    }
    // A flag measures two cells, as a terminal draws it; so does FTXUI's skip after it.
    EXPECT_EQ(console::cell_width("🇨🇳"), 2);
    EXPECT_EQ(console::cell_width("🇨🇳🇨🇳🇨🇳 三面旗"), 13);
    EXPECT_EQ(console::cell_width("1️⃣"), 2);
    EXPECT_EQ(console::cell_width("e\u0301"), 1);
}

// The CDK entry shows one mask per character, whatever its bytes, and a click puts the cursor on
// the character under it.
TEST_F(Render, TheCdkEntryMasksEachCharacterOnceAndPlacesTheCursorByColumn) {
    auto shell = make_shell();
    send({Event::Character('s')});
    auto& settings = dynamic_cast<tui::SettingsWindow&>(*windows["settings"]);
    const auto masks = [&] {
        const auto f = frame(100, 32);
        const int row = f.row_of("•");
        return row < 0 ? 0
                       : static_cast<int>(occurrences(f.rows[static_cast<std::size_t>(row)], "•"));
    };
    type("ab");
    send({Event::Character("中"), Event::Character("文"), Event::Character("🇨🇳")});
    EXPECT_EQ(settings.input_text("cdk-input"), "ab中文🇨🇳");
    // The flag came as two events of one character each, and is one character.
    EXPECT_EQ(masks(), 5) << frame(100, 32).text();
    send({Event::Backspace});
    EXPECT_EQ(settings.input_text("cdk-input"), "ab中文");
    EXPECT_EQ(masks(), 4);
    // A click on the second mask puts the cursor before "b": typed text lands there.
    const auto f = frame(100, 32);
    const int row = f.row_of("•");
    const int first = f.column_of(row, "•");
    send({press_at(first + 1, row), release_at(first + 1, row)});
    type("X");
    EXPECT_EQ(settings.input_text("cdk-input"), "aXb中文");
    send({Event::End, Event::Character("Z"), Event::Home, Event::Delete});
    EXPECT_EQ(settings.input_text("cdk-input"), "Xb中文Z");
}

// A check cut short leaves its bar where it stopped, without an estimate of the time left.
TEST_F(Render, AStoppedBarShowsNoEstimate) {
    auto shell = make_shell();
    send({Event::Character('i')});
    auto& integrity = dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"]);
    const auto bar_row = [&] {
        const auto f = frame(100, 32);
        const int row = f.row_of("%");
        return row < 0 ? std::string() : f.rows[static_cast<std::size_t>(row)];
    };
    // Progress until an estimate shows (it needs samples some time apart).
    for (std::uint64_t done = 1; done < 990 && bar_row().find("-:--:--") != std::string::npos;
         ++done) {
        integrity.set_progress("check-progress", 1000, done);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(bar_row().find("-:--:--"), std::string::npos) << bar_row();
    const auto percent = bar_row().substr(bar_row().find('%') - 3, 4);
    integrity.stop_progress("check-progress");
    EXPECT_NE(bar_row().find("-:--:--"), std::string::npos) << bar_row();
    EXPECT_NE(bar_row().find(percent), std::string::npos)
        << "the bar stays where it stopped: " << bar_row();
}

// Every text view scrolls with j and k (as with the arrows) while it has the focus, and shows
// that focus with a heavy bar down its left side.
TEST_F(Render, JAndKScrollEveryFocusedTextViewWhichShowsItsFocus) {
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "- 第 " + std::to_string(i) + " 行\n";
    struct View {
        const char* name;
        std::vector<Event> focus;  // from the home screen
        bool follows_end;          // the log starts at its newest line
    };
    const std::vector<View> views = {
        {"release notes", {Event::Tab}, false},
        {"log panel", {Event::Tab, Event::Tab}, true},
        {"check result", {Event::Character('i'), Event::Tab, Event::Return, Event::Tab}, false},
    };
    const auto bars = [](const Frame& f) {
        int n = 0;
        for (std::size_t y = 1; y + 1 < f.rows.size(); ++y)
            n += f.rows[y].find("▌") != std::string::npos;
        return n;
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.name);
        windows.clear();
        auto shell = make_shell();
        auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
        home.set_markdown("release-note", lines);
        for (int i = 0; i < 40; ++i)
            home.append_line("10:00:00 | INFO | 第 " + std::to_string(i) + " 行");
        if (view.focus.front() == Event::Character('i')) {
            send({view.focus.front()});
            dynamic_cast<tui::IntegrityWindow&>(*windows["integrity"])
                .set_markdown("check-result", lines);
            send(std::vector<Event>(view.focus.begin() + 1, view.focus.end()));
        } else {
            send(view.focus);
        }
        const auto start = frame(100, 32);
        EXPECT_GT(bars(start), 0) << start.text();
        const char away = view.follows_end ? 'k' : 'j';
        const char back = view.follows_end ? 'j' : 'k';
        send({Event::Character(away), Event::Character(away), Event::Character(away)});
        const auto moved = frame(100, 32);
        EXPECT_NE(moved.text(), start.text()) << "j/k moved the view";
        EXPECT_EQ(moved.rows.front(), start.rows.front());
        EXPECT_EQ(shell->mode(),
                  start.text().find("检查结果") != std::string::npos ? "integrity" : "home");
        send({Event::Character(back), Event::Character(back), Event::Character(back)});
        EXPECT_EQ(frame(100, 32).text(), start.text()) << "and back";
        send({Event::TabReverse});
        if (view.follows_end) send({Event::Tab, Event::Tab});  // round to the section's header
        const auto after = frame(100, 32);
        EXPECT_EQ(bars(after), 0) << "the bar goes with the focus\n" << after.text();
    }
}

// The footer keeps every key of the shown screen it can: with texts while they fit, then bare,
// then "…" for those that do not fit at all; the palette's key always.
TEST_F(Render, TheFooterKeepsEveryKeyOrSaysThatThereAreMore) {
    auto shell = make_shell();
    for (const char* mode : {"home", "integrity", "settings"}) {
        shell->switch_mode(mode);
        for (int w = 12; w <= 120; ++w) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(w));
            const auto footer = frame(w, 12).rows.back();
            EXPECT_NE(footer.find(" ^p "), std::string::npos) << footer;
            bool all = true;
            for (const auto& binding : windows[mode]->key_bindings()) {
                const auto key = binding.key == "escape"              ? std::string("Esc")
                                 : binding.key.rfind("ctrl+", 0) == 0 ? "^" + binding.key.substr(5)
                                                                      : binding.key;
                all = all && footer.find(" " + key + " ") != std::string::npos;
            }
            EXPECT_TRUE(all || footer.find("…") != std::string::npos) << footer;
            if (w >= 25) EXPECT_TRUE(all) << "every key fits from 25 columns: " << footer;
        }
    }
}

// A click beside the palette closes it and reaches nothing under it; one inside keeps it open.
TEST_F(Render, AClickBesideThePaletteClosesIt) {
    auto shell = make_shell();
    send({Event::Special("\x10")});
    auto f = frame(100, 32);
    const int top = f.row_of("╭ 命令面板 ");
    ASSERT_GE(top, 0) << f.text();
    const int left = f.column_of(top, "╭ 命令面板 ");
    send({press_at(left + 3, top + 1), release_at(left + 3, top + 1)});
    EXPECT_TRUE(shell->modal_open());
    send({press_at(1, 2), release_at(1, 2)});
    EXPECT_FALSE(shell->modal_open());
    EXPECT_EQ(shell->mode(), "home");
}

// An error's log line stands out from the information lines: it is drawn in the error colour.
TEST_F(Render, ErrorLinesOfTheLogShowInTheErrorColour) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.append_line("10:00:00 | INFO | 一切正常");
    home.append_line("10:00:01 | ERROR | 下载失败: 超时");
    const auto f = frame(100, 32);
    const auto colour_of = [&](const std::string& piece) {
        const int row = f.row_of(piece);
        EXPECT_GE(row, 0) << piece << "\n" << f.text();
        return f.screen
            ->PixelAt(std::max(0, f.column_of(std::max(0, row), piece)), std::max(0, row))
            .foreground_color;
    };
    EXPECT_TRUE(colour_of("下载失败: 超时") == tui::theme().error);
    EXPECT_TRUE(colour_of("ERROR") == tui::theme().error);
    EXPECT_TRUE(colour_of("一切正常") == tui::theme().foreground);
}

}  // namespace
}  // namespace nerio::testing
