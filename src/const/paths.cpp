/*
 * Holds the application folder and the two download paths derived from it; set_app_path assigns
 * all three together, in order, so that they stay in step.
 */
#include "const/paths.h"

#include "const/constants.h"

namespace nerio {

std::filesystem::path APP_PATH;
std::filesystem::path TEMP_DOWNLOAD_DIR;
std::filesystem::path TEMP_DOWNLOAD_FILE;

void set_app_path(const std::filesystem::path& folder) {
    APP_PATH = folder;
    TEMP_DOWNLOAD_DIR = APP_PATH / TEMP_DIR_NAME;
    TEMP_DOWNLOAD_FILE = TEMP_DOWNLOAD_DIR / PACKAGE_NAME;
}

void init_app_path(std::string_view argv0) {
    set_app_path(executable_path_as_started(argv0).parent_path());
}

}  // namespace nerio
