#pragma once
// What the download tests share: a body of known bytes and what the observers saw.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/download/download.h"

namespace nerio::testing {

inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

// What the observers saw during one download.
struct Observed {
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> progress;
    SizeCallback size_cb() {
        return [this](std::uint64_t total) { sizes.push_back(total); };
    }
    ProgressCallback progress_cb() {
        return [this](std::uint64_t n) { progress.push_back(n); };
    }
    // Each step adds at most 8192 bytes and the count grows.
    void expect_chunked(std::uint64_t final_count) const {
        ASSERT_FALSE(progress.empty());
        std::uint64_t last = 0;
        for (auto n : progress) {
            EXPECT_GT(n, last);
            EXPECT_LE(n - last, 8192u);
            last = n;
        }
        EXPECT_EQ(last, final_count);
    }
};

inline std::size_t files_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace nerio::testing
