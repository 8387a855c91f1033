/*
 * Ends the running Nerio.exe of this installation and starts 7-Zip on the downloaded package.
 * open_installed_nerio picks the processes by name and then by image path; close_nerio and
 * wait_for_nerio_exit both build on it and end what it returns. close_nerio waits a fixed time and
 * confirms nothing, so wait_for_nerio_exit comes after it and before launch_extraction, which does
 * not look for running instances itself.
 */
#include "util/process/nerio_control.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "util/base/error.h"
#include "util/base/log.h"
#include "util/base/text.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"
#include "util/process/sablewing.h"

namespace nerio {

std::filesystem::path installed_nerio_path() { return APP_PATH / std::string(NERIO_PROCESS); }

std::vector<std::unique_ptr<HeldProcess>> open_installed_nerio(ProcessTable& processes) {
    const auto expected = installed_nerio_path();
    const std::string wanted = lower_case(NERIO_PROCESS);
    std::vector<std::unique_ptr<HeldProcess>> found;
    for (const long long pid : processes.list()) {
        // Only what is named like Nerio.exe is opened at all; the image path decides.
        const auto name = processes.name(pid);
        if (!name || lower_case(*name) != wanted) continue;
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
            logger().info("未关闭 Nerio.exe（进程 {}）: 它属于另一个安装目录 {}", pid,
                          path_to_utf8(*image));
            continue;
        }
        // The handle moves to the caller, who keeps the process open until the vector is
        // destroyed.
        found.push_back(std::move(process));
    }
    return found;
}

bool close_nerio(const std::function<void()>& before_kill,
                 const std::function<void()>& after_wait) {
    // The temporary table lives until the full call returns, so the reference stays valid
    // throughout.
    return close_nerio(*make_system_process_table(), before_kill, after_wait);
}

bool close_nerio(ProcessTable& processes, const std::function<void()>& before_kill,
                 const std::function<void()>& after_wait) {
    const auto running = open_installed_nerio(processes);
    if (running.empty()) return false;
    if (before_kill) before_kill();
    // Results are not looked at here: true means an instance was found, not that it ended.
    for (const auto& process : running) process->terminate();
    std::this_thread::sleep_for(CLOSE_WAIT);
    if (after_wait) after_wait();
    return true;
}

bool wait_for_nerio_exit() { return wait_for_nerio_exit(*make_system_process_table()); }

bool wait_for_nerio_exit(ProcessTable& processes, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Listed afresh each round, which catches an instance started since the last one. An empty
        // list gives true even past the deadline, while a bound of 0 with one running gives false
        // before anything is ended.
        const auto running = open_installed_nerio(processes);
        if (running.empty()) return true;
        // One deadline for every round: a Nerio that something starts again never ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // All are ended before the first wait, so they shut down side by side within the one
        // remaining time.
        for (const auto& process : running) process->terminate();
        for (const auto& process : running) {
            // Rounded up, so that 0.4 ms left waits 1 ms rather than 0; a deadline already passed
            // becomes 0, a mere check.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!process->wait_for_exit(std::max(left, std::chrono::milliseconds(0)))) return false;
        }
    }
}

std::filesystem::path extraction_tool_path() { return APP_PATH / EXTRACT_TOOL; }

bool extraction_tool_exists() {
    std::error_code ec;
    // With the error code overload a failed lookup gives false instead of throwing.
    return std::filesystem::exists(extraction_tool_path(), ec);
}

std::string extraction_command_text(ToolForm form) {
    std::string tool;
    if (form == ToolForm::full_path) {
        // On Windows a folder spelled C:/Nerio gives C:\Nerio\tools\7z.exe here, but
        // C:/Nerio\tools\7z in the other form.
        tool = path_to_utf8(extraction_tool_path().make_preferred());
    } else {
        // The application folder as it is spelled, then the tool's path without its extension.
        tool = path_to_utf8(APP_PATH) +
               path_to_utf8((std::filesystem::path("/") / EXTRACT_TOOL).replace_extension().make_preferred());
    }
    // A copy, because make_preferred rewrites the path it is called on.
    auto package = TEMP_DOWNLOAD_FILE;
    return "\"" + tool + "\" x \"" + path_to_utf8(package.make_preferred()) + "\" -y";
}

std::string extraction_launch_line(ToolForm form) {
    // `start` takes its first quoted argument as the window title; without the empty one it would
    // take the quoted tool path for it.
    return "cmd.exe /c start \"\" " + extraction_command_text(form);
}

bool launch_extraction(ToolForm form,
                       const std::function<void(const std::string&)>& on_not_set_aside,
                       const ExclusiveLock* update_lock) {
    // Done before the start, since 7-Zip runs on its own from then on and may reach the updater's
    // file at any moment. A failure is reported but does not stop the extraction.
    if (std::string why_not; !set_own_program_aside(why_not)) {
        logger().error("无法移开正在运行的更新程序，解压将无法替换它: {}", why_not);
        if (on_not_set_aside) on_not_set_aside(why_not);
    }
    return detail::start_extraction(extraction_tool_path(), TEMP_DOWNLOAD_FILE,
                                    extraction_launch_line(form), update_lock);
}

}  // namespace nerio
