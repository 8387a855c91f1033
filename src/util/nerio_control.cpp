#include "util/nerio_control.h"

#include <optional>
#include <thread>

#include "const/constants.h"
#include "const/paths.h"
#include "util/fs.h"
#include "util/sablewing.h"

namespace nerio {

bool close_nerio(const std::function<void()>& before_kill, const std::function<void()>& after_wait) {
    return close_nerio(*make_system_process_table(), before_kill, after_wait);
}

bool close_nerio(ProcessTable& processes, const std::function<void()>& before_kill,
                 const std::function<void()>& after_wait) {
    if (!Sablewing::look(processes, NERIO_PROCESS)) return false;
    if (before_kill) before_kill();
    Sablewing::touch(processes, NERIO_PROCESS);
    std::this_thread::sleep_for(CLOSE_WAIT);
    if (after_wait) after_wait();
    return true;
}

namespace {

bool nerio_running(ProcessTable& processes) {
    for (const auto pid : processes.list()) {
        if (processes.name(pid) == std::optional<std::string>(NERIO_PROCESS)) return true;
    }
    return false;
}

}  // namespace

bool wait_for_nerio_exit() { return wait_for_nerio_exit(*make_system_process_table()); }

bool wait_for_nerio_exit(ProcessTable& processes, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (nerio_running(processes)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sablewing::touch(processes, NERIO_PROCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

std::filesystem::path extraction_tool_path() { return APP_PATH / EXTRACT_TOOL; }

bool extraction_tool_exists() {
    std::error_code ec;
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
    auto package = TEMP_DOWNLOAD_FILE;
    return "\"" + tool + "\" x \"" + path_to_utf8(package.make_preferred()) + "\" -y";
}

std::string extraction_launch_line(ToolForm form) {
    return "cmd.exe /c start \"\" " + extraction_command_text(form);
}

bool launch_extraction(ToolForm form) {
    set_own_program_aside();
    return detail::start_extraction(extraction_tool_path(), TEMP_DOWNLOAD_FILE, extraction_launch_line(form));
}

}  // namespace nerio
