#include "util/remote/local_version.h"

#include "const/constants.h"
#include "settings/nerio_files.h"

namespace nerio {

std::string get_local_version() {
    const auto version = read_nerio_object(std::filesystem::path(VERSION_FILE));
    if (!version) return std::string(NO_VERSION);
    const auto member = version->find("version");
    if (member == version->end() || !member->is_string()) return std::string(NO_VERSION);
    return member->get<std::string>();
}

}  // namespace nerio
