// What one frame of the terminal UI costs, without a terminal: the home screen with release notes
// and a full log panel built, laid out and turned into the text FTXUI writes, at 100x32 and at
// 200x60. Prints the median and the worst of 500 frames for each size. Then the CPU time of a key
// (a page key, alternately down and up) and the frame after it in an integrity result of 6,000
// failing files, each key's effect checked. For bench/run_tui.sh.
#include <ftxui/component/event.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

#include <stdlib.h>
#include <time.h>

#include "app.h"
#include "component/integrity_screen.h"
#include "tui/screens.h"
#include "tui/theme.h"

namespace {

class Host final : public nerio::tui::Host {
public:
    void post(std::function<void()>) override {}
    void post_after(std::chrono::milliseconds, std::function<void()>) override {}
    void exit_loop() override {}
    void ring_bell() override {}
};

class Unmounted final : public nerio::tui::ScreenWindow {
public:
    explicit Unmounted(std::unique_ptr<nerio::tui::ScreenWindow> inner) : inner_(std::move(inner)) {}
    ftxui::Component component() override { return inner_->component(); }
    std::string sub_title() const override { return inner_->sub_title(); }
    const std::vector<nerio::view::KeyBinding>& key_bindings() const override { return inner_->key_bindings(); }
    void on_key(const std::string& key) override { inner_->on_key(key); }
    nerio::tui::ScreenWindow* inner() const { return inner_.get(); }

private:
    std::unique_ptr<nerio::tui::ScreenWindow> inner_;
};

}  // namespace

int main() {
    // A fresh private folder: the screens read no settings of the machine, and two runs at once
    // do not share it.
    std::string pattern = (std::filesystem::temp_directory_path() / "nerio-tui-frame-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::current_path(dir);
    Host host;
    nerio::tui::Shell* shell_ptr = nullptr;
    nerio::tui::HomeWindow* home = nullptr;
    nerio::tui::IntegrityWindow* integrity = nullptr;
    nerio::tui::Shell shell(
        host,
        [&](std::string_view mode) -> std::unique_ptr<nerio::tui::ScreenWindow> {
            auto window = nerio::NerioUpdaterApp::make_window(mode, *shell_ptr, host);
            if (mode == "home") home = dynamic_cast<nerio::tui::HomeWindow*>(window.get());
            if (mode == "integrity") integrity = dynamic_cast<nerio::tui::IntegrityWindow*>(window.get());
            return std::make_unique<Unmounted>(std::move(window));
        },
        nerio::NerioUpdaterApp::TITLE, nerio::NerioUpdaterApp::SUB_TITLE());
    shell_ptr = &shell;
    shell.switch_mode("home");
    nerio::tui::apply_theme("nerio-dark");
    home->set_markdown("release-note", "# 4.1.0\n\n- 更快的启动\n- 新的资源管理器\n\n| 项目 | 说明 |\n|---|---|\n| a | b |\n");
    home->set_displayed("update-button", true);
    home->set_displayed("progress-container", true);
    for (int i = 0; i < 2000; ++i) home->append_line("10:00:00 | INFO | 下载中: 第 " + std::to_string(i) + " 块");
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{100, 32}, {200, 60}}) {
        std::vector<double> micros;
        for (int i = 0; i < 500; ++i) {
            home->set_progress("download-progress", 1000, static_cast<std::uint64_t>(i));
            const auto start = std::chrono::steady_clock::now();
            ftxui::Screen screen(w, h);
            ftxui::Render(screen, shell.root()->Render());
            const auto text = screen.ToString();
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (text.empty()) {
                std::filesystem::current_path(dir.parent_path());
                std::filesystem::remove_all(dir);
                return 1;
            }
        }
        std::sort(micros.begin(), micros.end());
        std::printf("frame %dx%d: median %.0f us, worst %.0f us\n", w, h, micros[micros.size() / 2], micros.back());
    }

    // The integrity result: 6,000 names, the section expanded, its view focused.
    shell.switch_mode("integrity");
    std::vector<std::string> names;
    for (int i = 0; i < 6000; ++i) names.push_back("资源/目录 " + std::to_string(i / 100) + "/文件 " + std::to_string(i) + ".dat");
    integrity->set_markdown("check-result", nerio::IntegrityScreen::result_markdown(names));
    const auto draw = [&] {
        ftxui::Screen screen(100, 32);
        ftxui::Render(screen, shell.root()->Render());
        return screen.ToString();
    };
    draw();
    for (const auto& key : {ftxui::Event::Tab, ftxui::Event::Return, ftxui::Event::Tab}) {
        shell.root()->OnEvent(key);
        draw();
    }
    const auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    std::vector<double> micros;
    int without_effect = 0;
    std::string last = draw();
    for (int i = 0; i < 200; ++i) {
        const double start = cpu();
        shell.root()->OnEvent((i / 20) % 2 == 0 ? ftxui::Event::PageDown : ftxui::Event::PageUp);
        const auto text = draw();
        micros.push_back(cpu() - start);
        without_effect += text == last;
        last = text;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("6,000-line integrity result, page key and frame: CPU median %.0f us, worst %.0f us (%d of 200 without their effect)\n",
                micros[micros.size() / 2], micros.back(), without_effect);
    std::filesystem::current_path(dir.parent_path());
    std::filesystem::remove_all(dir);
    return 0;
}
