#pragma once
// The installation's paths under the application folder. They are fixed once at start by
// init_app_path() (tests may point them elsewhere); version.json and data/ are named relative to
// the working directory instead and have no constant here.

#include <filesystem>
#include <string_view>

namespace nerio {

extern std::filesystem::path APP_PATH;            // the folder that holds the running executable
extern std::filesystem::path TEMP_DOWNLOAD_DIR;   // APP_PATH / "temp"
extern std::filesystem::path TEMP_DOWNLOAD_FILE;  // TEMP_DOWNLOAD_DIR / "NerioUpdate.zip"

// Fixes the three paths from the executable's path as the process was started (argv[0]): made
// absolute against the working directory, links and ".." steps left as they are.
void init_app_path(std::string_view argv0);

// Points the three paths at a given application folder.
void set_app_path(const std::filesystem::path& folder);

// The executable's path as started, made absolute, "." steps dropped; platform specific.
std::filesystem::path executable_path_as_started(std::string_view argv0);

}  // namespace nerio
