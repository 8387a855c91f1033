#pragma once
// Process control: kill a process, tell whether one runs, start a command. Never throws.
// The platform parts live in sablewing_posix.cpp / sablewing_windows.cpp.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio {

// One process held open (a handle on Windows, a pidfd on Linux): what is read of it and what is
// done to it concern this very process, even when its id has meanwhile been given to another.
class HeldProcess {
  public:
    virtual ~HeldProcess() = default;
    // The full path of its executable; nullopt when it cannot be read (it has ended, access
    // denied).
    virtual std::optional<std::filesystem::path> image_path() = 0;
    // Terminates it at once by force; false when it could not.
    virtual bool terminate() = 0;
    // True once it has ended, waiting at most `bound`.
    virtual bool wait_for_exit(std::chrono::milliseconds bound) = 0;
};

// The system's process list behind a small interface, so that the matching rules can be tested
// against a fake list.
class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // Process ids in the order the system lists them.
    virtual std::vector<long long> list() = 0;
    // The name of a running process (its executable's file name); nullopt when it has gone, is
    // no longer running, or cannot be read.
    virtual std::optional<std::string> name(long long pid) = 0;
    // Terminates at once by force; false when it could not.
    virtual bool kill(long long pid) = 0;
    // Opens the process with this id; nullptr, with the reason in `why_not`, when it has gone or
    // may not be opened (another user's, an elevated one).
    virtual std::unique_ptr<HeldProcess> open(long long pid, std::string& why_not) = 0;
};

// A fresh view of the system's processes. Each caller takes its own, so that two closing
// sequences at once (the home screen's update and the integrity repair) share no listing.
std::unique_ptr<ProcessTable> make_system_process_table();

namespace detail {
// Whether a process's image path names the file `expected` (as the platform compares paths:
// letter case ignored on Windows, short and long forms alike).
bool same_image(const std::filesystem::path& image, const std::filesystem::path& expected);
}  // namespace detail

class Sablewing {
  public:
    Sablewing() = delete;

    // Kills the first listed process whose name equals `process` exactly (letter case included);
    // later ones are left running. Processes whose name cannot be read are passed over.
    static void touch(std::string_view process);
    static void touch(ProcessTable& table, std::string_view process);
    // Kills the process with this id; nothing happens for an id that does not exist.
    static void touch(long long pid);

    // True when the name of some running process contains `process_name`, letter case ignored.
    static bool look(std::string_view process_name);
    static bool look(ProcessTable& table, std::string_view process_name);

    // Starts `path` as a command line (through the command interpreter when `shell`) and returns
    // as soon as the process exists: true when it was started. Never waits for it.
    static bool life(const std::string& path, bool shell = false);
};

}  // namespace nerio
