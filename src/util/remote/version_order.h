#pragma once
// Version texts and their order: epoch, release, pre-release (a, b, rc), post-release,
// development release and local label, as Python packages number their releases.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerio {

struct Version {
    // Numbers are kept as decimal digit strings without leading zeros, so that any size compares.
    std::string epoch = "0";
    std::vector<std::string> release;
    std::optional<std::pair<int, std::string>> pre;  // 0 a, 1 b, 2 rc; number
    std::optional<std::string> post;
    std::optional<std::string> dev;
    std::optional<std::vector<std::string>> local;  // parts in lower case

    // nullopt when the text is not a version.
    static std::optional<Version> parse(std::string_view text);
};

// <0, 0, >0 as a is below, equal to or above b.
int compare_versions(const Version& a, const Version& b);

// True when `candidate` is strictly above `installed`. Throws NerioError naming the text that is
// not a version.
bool is_newer_version(std::string_view candidate, std::string_view installed);

}  // namespace nerio
