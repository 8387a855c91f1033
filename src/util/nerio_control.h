#pragma once
// The two sequences built on Sablewing: closing a running Nerio.exe, and launching 7-Zip to
// extract the update package over the installation. Never throw.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "const/constants.h"

namespace nerio {

class ProcessTable;

// Closing sequence: when Nerio.exe runs, calls `before_kill` (the caller's indicator), kills
// it, waits 2 seconds and calls `after_wait`. Returns whether Nerio.exe was found running; when
// it was not, nothing is called and nothing waits.
bool close_nerio(const std::function<void()>& before_kill = {}, const std::function<void()>& after_wait = {});
// The same on a given process table (the tests give one that holds only their own processes).
bool close_nerio(ProcessTable& processes, const std::function<void()>& before_kill = {},
                 const std::function<void()>& after_wait = {});

// After the closing sequence: whether Nerio.exe has ended. One still running (a slow exit, a
// second instance) is ended in turn and waited for, NERIO_EXIT_WAIT at most; false when a
// process named exactly Nerio.exe is still there then (an extraction must not start).
bool wait_for_nerio_exit();
bool wait_for_nerio_exit(ProcessTable& processes, std::chrono::milliseconds bound = NERIO_EXIT_WAIT);

// How the caller names the tool in the command text.
enum class ToolForm {
    full_path,          // APP_PATH joined with tools/7z.exe, in the system's form
    without_extension,  // APP_PATH's text + "\tools\7z" (Windows) or "/tools/7z"
};

std::filesystem::path extraction_tool_path();  // APP_PATH / tools/7z.exe
bool extraction_tool_exists();

// "<tool>" x "<package>" -y, each path in double quotes.
std::string extraction_command_text(ToolForm form);

// The updater's own program while an extraction that may replace it runs. A running .exe cannot
// be overwritten on Windows, but it can be renamed: the running file moves to "<name>.old" and a
// copy of it takes its name, which the extraction can then write over (or leave as it is). The
// leftover goes on the next start. Nothing to do where a running program can be replaced.
// Returns false when the program could not be set aside.
bool set_own_program_aside();
void remove_own_program_leftover();

// The line the command interpreter receives: cmd.exe /c start "" <command text>.
std::string extraction_launch_line(ToolForm form);

// Starts the extraction detached from the updater and returns whether the interpreter was
// started. On Windows the launch line runs through Sablewing::life with the shell; on POSIX the
// tool runs through /bin/sh in a session of its own, each argument single-quoted, its output
// appended to extract.log in the temp folder.
bool launch_extraction(ToolForm form);

namespace detail {
bool start_extraction(const std::filesystem::path& tool, const std::filesystem::path& package,
                      const std::string& launch_line);
}

}  // namespace nerio
