// The terminal UI rendered headless on an FTXUI screen at several sizes: every named text intact
// (wrapped where the width asks for it), nothing drawn over anything else, the focus where it
// must be, and the keys reaching only the screen on display.
#include <gtest/gtest.h>

#include <ftxui/component/event.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <set>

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
    const std::vector<view::KeyBinding>& key_bindings() const override { return inner_->key_bindings(); }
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
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(piece) != std::string::npos; });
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
        write_file(dir / "version.json", R"({"version": "4.0.0", "channel": "stable", "Proxys": ["https://ghproxy.example/"]})");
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
        for (int i = 0; i < 200; ++i) {
            shell_->root()->OnEvent(Event::PageDown);
            const auto next = frame(width, height).text();
            if (next == last) break;  // the bottom
            seen += next;
            last = next;
        }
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
        EXPECT_NE(seen.find(plain), std::string::npos) << "\"" << plain << "\" at width " << width << " in\n" << seen;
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

    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto first = frame(w, h);
        // The header names the application and the screen's subtitle, the footer whole keys only.
        expect_intact(first.rows[0] + (h > 1 ? first.rows[1] : ""), "Nerio Updater", w);
        const std::string footer = first.rows.back();
        EXPECT_EQ(footer.rfind(" s  设置 ", 0), 0u) << footer;
        if (w >= 80) EXPECT_NE(footer.find(" l  显示/隐藏日志 "), std::string::npos) << footer;
        EXPECT_EQ(footer.find("显示/隐藏日"), footer.find("显示/隐藏日志")) << "no key cut in half: " << footer;

        // The update button has the focus since it appeared: drawn inverted, and in view.
        const int button_row = first.row_of("立即更新");
        ASSERT_GE(button_row, 0) << first.text();
        const int button_x = first.column_of(button_row, "立即更新");
        EXPECT_TRUE(first.screen->PixelAt(button_x, button_row).inverted);

        const auto seen = whole_body(w, h);
        for (const std::string text : {home.text("welcome-label"), home.text("app-path"), std::string("已安装的版本: 4.0.0"),
                                       std::string("最新的版本: v4.1.0"), std::string("更新渠道: GitHub + 代理"),
                                       std::string("更新内容"), std::string("发布说明"), std::string("更快的启动"),
                                       std::string("新的资源管理器"), std::string("日志"), std::string("获取成功")}) {
            expect_intact(seen, text, w);
        }
        if (w >= 60) expect_intact(seen, "下载中: 250 B / 1000 B", w);
    }
}

TEST_F(Render, HomeLeavesTheReleaseNotesRoomAndKeepsTheLogPanelBelowEverything) {
    auto shell = make_shell();
    auto& home = dynamic_cast<tui::HomeWindow&>(*windows["home"]);
    home.set_markdown("release-note", "# 发布说明\n\n- 第一\n- 第二\n- 第三");
    home.set_displayed("update-button", true);
    home.set_displayed("progress-container", true);
    for (int i = 0; i < 20; ++i) home.append_line("10:00:00 | INFO | 行 " + std::to_string(i));
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {60, 15}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        frame(w, h);
        send({Event::PageUp, Event::PageUp});
        auto f = frame(w, h);
        // The labels and the button on the first page, whole.
        for (const char* label : {"欢迎使用 Nerio 更新器！作者: Nerio Team", "已安装的版本", "更新渠道: GitHub + 代理", "立即更新"}) {
            EXPECT_GE(f.row_of(label), 0) << label << "\n" << f.text();
        }
        // The notes have rows of their own (at 80x24 on the same page), and the log panel comes
        // below them, never over them.
        if (h < 24) send({Event::Tab, Event::Tab});  // the focus on the notes brings them into view
        f = frame(w, h);
        EXPECT_GE(f.row_of("发布说明"), 0) << f.text();
        EXPECT_GE(f.row_of("第一"), 0) << f.text();
        const int log_top = f.row_of("╭ 日志");
        if (log_top >= 0) EXPECT_GT(log_top, f.row_of("第一"));
        // The newest log line is in the panel once it is in view.
        const auto seen = whole_body(w, h);
        EXPECT_NE(seen.find("行 19"), std::string::npos);
    }
    // Notes longer than their rows scroll inside their view.
    send({Event::Home});  // the notes have the focus: back to their top
    EXPECT_FALSE(frame(80, 24).shows("第三"));
    send({Event::PageDown});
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
    send({Event::Mouse("", wheel)});
    EXPECT_TRUE(frame(80, 24).shows("第三")) << frame(80, 24).text();
}

TEST_F(Render, SettingsShowEveryRowAndReachTheChannelAtEverySize) {
    auto shell = make_shell();
    send({Event::Character('s')});
    ASSERT_EQ(shell->mode(), "settings");
    auto& settings = *windows["settings"];
    {
        const auto f = frame(80, 24);
        EXPECT_TRUE(f.shows("请输入 Mirror 酱 CDK")) << "the placeholder of the empty entry\n" << f.text();
    }
    type("KEY-1");
    EXPECT_EQ(dynamic_cast<tui::SettingsWindow&>(settings).input_text("cdk-input"), "KEY-1");
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto seen = whole_body(w, h);
        for (const char* text : {"设置选项", "Mirror 酱 CDK:", "•••••", "Proxys:", "更新通道:", "stable", "beta"}) {
            expect_intact(seen, text, w);
        }
        expect_intact(seen, "https://ghproxy.example/", std::min(35, w - 4));  // the list keeps its margins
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
                EXPECT_TRUE(f.shows(console::wrap(console::Text(text), width).front().plain())) << f.text();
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
        EXPECT_GT(f.row_of("有新版本可用！"), f.row_of("对应架构和系统下的资源不存在")) << "the newest below";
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
        EXPECT_TRUE(text.foreground_color == theme.success || text.background_color == theme.success);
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
    EXPECT_EQ(dynamic_cast<tui::SettingsWindow&>(*windows["settings"]).input_text("cdk-input"), "K");
    // The home screen's button never heard the Enter: no update was started (it would have made
    // the button unavailable at once).
    EXPECT_TRUE(home.available("update-button"));
    EXPECT_EQ(home.component()->Parent(), nullptr) << "the hidden screen is out of the tree";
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
    EXPECT_EQ(titles(), (std::vector<std::string>{"Change themes|切换主题", "Open settings|打开设置", "Quit the application|退出应用",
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

}  // namespace
}  // namespace nerio::testing
