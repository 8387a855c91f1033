// Nerio's version.json as anything at all: the getters fall back, a setter either rewrites the
// file with every other member unchanged byte for byte, or leaves the file exactly as it was and
// says so in the log. A setter that quietly writes nothing is a fault.
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "util/base/json_text.h"
#include "util/base/log.h"
#include "util/remote/local_version.h"

namespace {

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::ostringstream records;

bool prepared = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("nerio-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    // Nothing stays behind once the fuzzer ends (a crash's leftovers go with the campaign's
    // folder).
    static const auto made = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::current_path(made.parent_path(), ec);
        std::filesystem::remove_all(made, ec);
    });
    nerio::logger().sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(records));
    return true;
}();

// True when the last setter logged its failure.
bool setter_failed() {
    const bool failed = records.str().find("设置更新通道失败") != std::string::npos;
    records.str("");
    return failed;
}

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
    records.str("");
    nerio::set_channel("beta");
    const bool failed = setter_failed();
    const std::string after_text = read("version.json");
    if (failed || !before || !before->is_object()) {
        // A file that is no object, or a write that failed (and said so): the file stays as it was.
        if (after_text != input) std::abort();
        return 0;
    }
    // The setter claims success: the file holds the new channel and every other member.
    nerio::Json after;
    try {
        after = nerio::parse_json_text(after_text);
    } catch (const std::exception&) {
        std::abort();
    }
    if (!after.is_object() || after.value("channel", "") != "beta") std::abort();
    for (const auto& [name, value] : before->items()) {
        if (name == "channel") continue;
        const auto it = after.find(name);
        if (it == after.end() || nerio::dump_nerio_layout(*it) != nerio::dump_nerio_layout(value))
            std::abort();
    }
    return 0;
}
