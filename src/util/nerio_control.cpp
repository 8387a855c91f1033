/*
 * Ends the copies of Nerio that run from this installation, moves files into place even over the
 * updater's own program, and builds and starts the extraction command. Both closing functions take
 * their targets from open_installed_nerio, which hands back opened processes, so the kill and the
 * later wait act on the same ones. launch_extraction makes no check for running copies, so a
 * caller closes them and waits for their exit first.
 */
#include "util/nerio_control.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/sablewing.h"

namespace nerio {

// Tries the rename at least once and repeats it until REPLACE_RETRY_FOR has passed, then throws
// NerioError with the last failure's text.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (const auto folder = to.parent_path(); !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message());
    }
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + detail::REPLACE_RETRY_FOR;
    auto pause = std::chrono::milliseconds(10);
    const auto rename = [&](std::error_code& failed) { std::filesystem::rename(from, to, failed); };
    bool moved_aside = false;
    for (;;) {
        rename(ec);
        if (!ec) return;
        // Windows cannot write over a running program, the updater's own included.
        if (!moved_aside && is_own_program(to)) {
            // Set before the attempt, so one call moves the own program aside at most once; a
            // further failure falls through to the timed retry.
            moved_aside = true;
            if (replace_own_program_with(to, [&] {
                    std::error_code again;
                    rename(again);
                    return !again;
                })) {
                return;
            }
            continue;
        }
        if (Clock::now() >= give_up) throw NerioError("cannot replace " + path_to_utf8(to) + ": " + ec.message());
        std::this_thread::sleep_for(pause);
        // The pauses run 10, 20, 40, 80, 160 and then 200 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

std::filesystem::path installed_nerio_path() { return APP_PATH / std::string(NERIO_PROCESS); }

// A process that cannot be opened, or whose path cannot be read, is logged and left out, so an
// empty result means that none was confirmed as this installation's.
std::vector<std::unique_ptr<HeldProcess>> open_installed_nerio(ProcessTable& processes) {
    const auto expected = installed_nerio_path();
    const std::string wanted = detail::lower_case(NERIO_PROCESS);
    std::vector<std::unique_ptr<HeldProcess>> found;
    for (const long long pid : processes.list()) {
        // Only what is named like Nerio.exe is opened at all; the image path decides.
        const auto name = processes.name(pid);
        if (!name || detail::lower_case(*name) != wanted) continue;
        std::string why_not;
        auto process = processes.open(pid, why_not);
        if (!process) {
            logger().info("未关闭 Nerio.exe（进程 {}）: 无法打开该进程（{}）", pid, why_not);
            continue;
        }
        // One that has ended already (its id not yet let go) is nothing to close.
        if (process->wait_for_exit(std::chrono::milliseconds(0))) continue;
        const auto image = process->image_path();
        if (!image) {
            logger().info("未关闭 Nerio.exe（进程 {}）: 无法读取其程序路径", pid);
            continue;
        }
        if (!detail::same_image(*image, expected)) {
            logger().info("未关闭 Nerio.exe（进程 {}）: 它属于另一个安装目录 {}", pid, path_to_utf8(*image));
            continue;
        }
        found.push_back(std::move(process));
    }
    return found;
}

bool close_nerio(const std::function<void()>& before_kill, const std::function<void()>& after_wait) {
    return close_nerio(*make_system_process_table(), before_kill, after_wait);
}

// The wait is fixed and no exit is checked: true says that a copy was found, and
// wait_for_nerio_exit tells whether it is gone.
bool close_nerio(ProcessTable& processes, const std::function<void()>& before_kill,
                 const std::function<void()>& after_wait) {
    const auto running = open_installed_nerio(processes);
    if (running.empty()) return false;
    if (before_kill) before_kill();
    for (const auto& process : running) process->terminate();
    std::this_thread::sleep_for(CLOSE_WAIT);
    if (after_wait) after_wait();
    return true;
}

bool wait_for_nerio_exit() { return wait_for_nerio_exit(*make_system_process_table()); }

// Each round lists the processes afresh, so a copy started during the last round is caught. With a
// bound of zero it only looks: a running copy gives false before anything is terminated.
bool wait_for_nerio_exit(ProcessTable& processes, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const auto running = open_installed_nerio(processes);
        if (running.empty()) return true;
        // One deadline for every round: a Nerio that something starts again never ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (const auto& process : running) process->terminate();
        for (const auto& process : running) {
            // Rounded up, so 0.4 ms left still waits 1 ms; a deadline already past becomes a zero
            // wait, which only asks whether the process has ended.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!process->wait_for_exit(std::max(left, std::chrono::milliseconds(0)))) return false;
        }
    }
}

bool replace_own_program_with(const std::filesystem::path& path, const std::function<bool()>& replace) {
    if (!is_own_program(path)) return false;
    bool replaced = false;
    detail::without_interrupt([&] {
        std::string why_not;
        if (!move_own_program_aside(why_not)) return;
        // `replace` runs only once the name is free, and must report failure by returning false,
        // since that result is what puts the own program back.
        replaced = replace();
        if (!replaced) restore_own_program();
    });
    return replaced;
}

std::filesystem::path extraction_tool_path() { return APP_PATH / EXTRACT_TOOL; }

bool extraction_tool_exists() {
    std::error_code ec;
    // The error code overload turns a failed lookup into false instead of an exception.
    return std::filesystem::exists(extraction_tool_path(), ec);
}

std::string extraction_command_text(ToolForm form) {
    std::string tool;
    if (form == ToolForm::full_path) {
        tool = path_to_utf8(extraction_tool_path().make_preferred());
    } else {
#ifdef _WIN32
        tool = path_to_utf8(APP_PATH) + "\\tools\\7z";
#else
        tool = path_to_utf8(APP_PATH) + "/tools/7z";
#endif
    }
    // A copy, because make_preferred changes the path in place.
    auto package = TEMP_DOWNLOAD_FILE;
    return "\"" + tool + "\" x \"" + path_to_utf8(package.make_preferred()) + "\" -y";
}

std::string extraction_launch_line(ToolForm form) {
    // `start` takes its first quoted argument as the window title; without the empty one it would
    // take the quoted tool path for it.
    return "cmd.exe /c start \"\" " + extraction_command_text(form);
}

bool launch_extraction(ToolForm form, const std::function<void(const std::string&)>& on_not_set_aside) {
    // A failure here is logged and passed to the callback, but the extraction still starts.
    if (std::string why_not; !set_own_program_aside(why_not)) {
        logger().error("无法移开正在运行的更新程序，解压将无法替换它: {}", why_not);
        if (on_not_set_aside) on_not_set_aside(why_not);
    }
    return detail::start_extraction(extraction_tool_path(), TEMP_DOWNLOAD_FILE, extraction_launch_line(form));
}

}  // namespace nerio
