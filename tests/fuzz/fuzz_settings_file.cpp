// Nerio's version.json as anything at all: the getters fall back, a setter either rewrites the
// file with every other member unchanged byte for byte, or leaves the file exactly as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "util/json_text.h"
#include "util/local_version.h"

namespace {

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool prepared = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("nerio-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out("version.json", std::ios::binary | std::ios::trunc);
        out << input;
    }
    (void)nerio::get_local_version();
    (void)nerio::get_channel();
    (void)nerio::get_proxys();

    std::optional<nerio::Json> before;
    try {
        before = nerio::parse_json_text(input);
    } catch (const std::exception&) {
    }
    nerio::set_channel("beta");
    const std::string after_text = read("version.json");
    if (!before || !before->is_object()) {
        if (after_text != input) std::abort();  // a file that is no object stays as it was
        return 0;
    }
    nerio::Json after;
    try {
        after = nerio::parse_json_text(after_text);
    } catch (const std::exception&) {
        // Writing may fail (text the layout cannot hold): then the file must be untouched.
        if (after_text != input) std::abort();
        return 0;
    }
    if (after_text == input) return 0;
    if (!after.is_object() || after.value("channel", "") != "beta") std::abort();
    for (const auto& [name, value] : before->items()) {
        if (name == "channel") continue;
        const auto it = after.find(name);
        if (it == after.end() || nerio::dump_nerio_layout(*it) != nerio::dump_nerio_layout(value)) std::abort();
    }
    return 0;
}
