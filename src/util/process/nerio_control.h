#pragma once
// Closing this installation's Nerio.exe (on a ProcessTable, util/process/sablewing.h) and
// launching 7-Zip to extract the update package over the installation. Never throw.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "const/constants.h"

namespace nerio {

class ExclusiveLock;
class HeldProcess;
class ProcessTable;

// The closing sequence concerns this installation's Nerio.exe only: a process whose image is
// the application folder's Nerio.exe. Another installation's Nerio (or another user's, when the
// updater runs elevated) is left alone and logged, and so is one that cannot be opened or whose
// image cannot be read: it holds no file of this installation that we know of.
std::filesystem::path installed_nerio_path();  // APP_PATH / Nerio.exe

// Every running instance of this installation's Nerio.exe, each held open, so that the process
// whose image was compared is the one ended and waited for (an id reused meanwhile is never hit).
std::vector<std::unique_ptr<HeldProcess>> open_installed_nerio(ProcessTable& processes);

// Closing sequence: when this installation's Nerio.exe runs, calls `before_kill` (the caller's
// indicator), ends every instance of it, waits 2 seconds and calls `after_wait`. Returns whether
// it was found running; when it was not, nothing is called and nothing waits.
bool close_nerio(const std::function<void()>& before_kill = {},
                 const std::function<void()>& after_wait = {});
// The same on a given process table (the tests give one that holds only their own processes).
bool close_nerio(ProcessTable& processes, const std::function<void()>& before_kill = {},
                 const std::function<void()>& after_wait = {});

// After the closing sequence: whether this installation's Nerio.exe has ended. One still running
// (a slow exit, an instance started meanwhile) is ended in turn and waited for on its own handle,
// NERIO_EXIT_WAIT at most; false when one is still there then (an extraction must not start).
bool wait_for_nerio_exit();
bool wait_for_nerio_exit(ProcessTable& processes,
                         std::chrono::milliseconds bound = NERIO_EXIT_WAIT);

// How the caller names the tool in the command text.
enum class ToolForm {
    full_path,          // APP_PATH joined with tools/7z.exe, in the system's form
    without_extension,  // APP_PATH's text + "\tools\7z" (Windows) or "/tools/7z"
};

std::filesystem::path extraction_tool_path();  // APP_PATH / tools/7z.exe
bool extraction_tool_exists();

// "<tool>" x "<package>" -y, each path in double quotes.
std::string extraction_command_text(ToolForm form);

// The line the command interpreter receives: cmd.exe /c start "" <command text>.
std::string extraction_launch_line(ToolForm form);

// Sets the updater aside (see set_own_program_aside) and starts the extraction detached from
// the updater; returns whether 7-Zip was started. On Windows 7-Zip is started directly (never
// through cmd.exe, which would read %NAME%, & and ^ in the path), in a console of its own, its
// working directory the application folder; on POSIX through /bin/sh in a session of its own,
// each argument single-quoted, its output appended to extract.log in the temp folder.
// `on_not_set_aside` is told why the running updater could not be set aside (the extraction then
// cannot replace it); it is logged as well. `update_lock`, the update lock this run holds: on
// Windows 7-Zip inherits it (and nothing else), so that no second update starts while 7-Zip
// writes; it ends with 7-Zip. POSIX keeps it to the updater (the lock's file goes with the
// updater's lock).
bool launch_extraction(ToolForm form,
                       const std::function<void(const std::string&)>& on_not_set_aside = {},
                       const ExclusiveLock* update_lock = nullptr);

namespace detail {
bool start_extraction(const std::filesystem::path& tool, const std::filesystem::path& package,
                      const std::string& launch_line, const ExclusiveLock* update_lock = nullptr);
}

}  // namespace nerio
