// Manifest names of any form: a name is either refused or resolves inside the base folder, and
// checking it reads nothing outside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/base/json_text.h"
#include "util/integrity/integrity.h"

namespace {

const std::filesystem::path& sandbox() {
    static const std::filesystem::path base = [] {
        const auto root = std::filesystem::temp_directory_path() /
                          ("nerio-fuzz-manifest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "install/sub");
        std::filesystem::create_directories(root / "outside");
        std::error_code ec;
        std::filesystem::create_symlink(root / "outside", root / "install/escape", ec);
        // Nothing stays behind once the fuzzer ends (a crash's leftovers go with the campaign's
        // folder).
        static const auto made = root;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::filesystem::canonical(root / "install");
    }();
    return base;
}

bool inside(const std::filesystem::path& p, const std::filesystem::path& base) {
    const auto rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
}

void check_name(const std::string& name) {
    const auto confined = nerio::confine_to(sandbox(), name);
    if (confined.path) {
        std::error_code ec;
        const auto real = std::filesystem::weakly_canonical(*confined.path, ec);
        if (!ec && !inside(real, sandbox()) && real != sandbox()) std::abort();
    }
    (void)nerio::check_file(sandbox(), {name, "00"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_name(input);  // the raw bytes as one name: NUL, invalid UTF-8, very long
    try {
        for (const auto& entry : nerio::manifest_entries(nerio::parse_json_text(input)))
            check_name(entry.name);
    } catch (const std::exception&) {
    }
    return 0;
}
