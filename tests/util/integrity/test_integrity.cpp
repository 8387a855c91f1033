// The check's worker window: results come once per entry, in manifest order, whatever order the
// workers finish in, with failures at the start, in the middle and at the end of a long manifest.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "test_support.h"
#include "util/integrity/integrity.h"

namespace nerio {
namespace {

using State = FileCheck::State;

TEST(CheckFiles, ALongManifestComesBackWholeAndInOrder) {
    testing::TempDir base;
    constexpr std::size_t kCount = 300;
    // Failures at both ends and in the middle; a few large files among the small ones so that
    // the workers finish out of order.
    const std::map<std::size_t, State> failing = {
        {0, State::mismatch},  {1, State::missing}, {149, State::error},    {150, State::mismatch},
        {151, State::missing}, {298, State::error}, {299, State::mismatch},
    };
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::string name =
            "dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin";
        const std::string content = (i % 50 == 3)
                                        ? std::string(3 << 20, static_cast<char>('a' + i % 26))
                                        : "content of " + std::to_string(i);
        entries.push_back({name, testing::sha256_hex(content)});
        const auto it = failing.find(i);
        const State state = it == failing.end() ? State::passed : it->second;
        if (state == State::missing) continue;
        if (state == State::error) {
            std::filesystem::create_directories(base / name);  // a folder where the file belongs
        } else {
            testing::write_file(base / name, state == State::mismatch ? content + "!" : content);
        }
    }

    std::vector<std::size_t> order;
    std::vector<State> states(kCount, State::passed);
    std::set<std::thread::id> callers;
    check_files(base.path(), entries, [&](std::size_t index, const FileCheck& result) {
        order.push_back(index);
        callers.insert(std::this_thread::get_id());
        if (index < kCount) states[index] = result.state;
        if (result.state == State::error) {
            EXPECT_FALSE(result.error.empty()) << index;
        }
    });

    ASSERT_EQ(order.size(), kCount) << "one result per entry";
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i) << "in manifest order";
    EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()})
        << "on the calling thread";
    for (std::size_t i = 0; i < kCount; ++i) {
        const auto it = failing.find(i);
        EXPECT_EQ(states[i], it == failing.end() ? State::passed : it->second) << entries[i].name;
    }
}

TEST(CheckFiles, AStopEndsTheCheckEarlyWithoutSkippingAnyReportedEntry) {
    testing::TempDir base;
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "f" + std::to_string(i);
        testing::write_file(base / name, name);
        entries.push_back({name, testing::sha256_hex(name)});
    }
    std::stop_source stop;
    std::vector<std::size_t> order;
    check_files(
        base.path(), entries,
        [&](std::size_t index, const FileCheck&) {
            order.push_back(index);
            if (index == 20) stop.request_stop();
        },
        stop.get_token());
    ASSERT_GE(order.size(), 21u);
    EXPECT_LT(order.size(), 200u) << "the stop ends the check";
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace nerio

namespace nerio {
namespace {

// Names Windows reads as something else than a file of that name are refused (the manifest
// describes a Windows installation): devices, with or without an extension and in any letter
// case, a final dot or blank, streams and characters no file name may hold. Names that only
// resemble them pass.
TEST(Confinement, NamesWindowsGivesAnotherMeaningAreRefused) {
    testing::TempDir base;
    for (const char* name : {"CON", "con", "NUL.txt", "data/PRN", "aux.json", "COM1", "lpt9.log",
                             "COM\xC2\xB9", "CONIN$", "a.", "dir./x", "a ", "a:b", "data/a:stream",
                             "what?.txt", "x*y", "tab\there"}) {
        const auto confined = confine_to(base.path(), name);
        EXPECT_FALSE(confined.path) << name;
        EXPECT_FALSE(confined.reason.empty()) << name;
    }
    for (const char* name :
         {"CONSOLE.txt", "com10", "nul_file", "a.b", "data/config.json", "资源 文件/说明 1.txt"}) {
        const auto confined = confine_to(base.path(), name);
        EXPECT_TRUE(confined.path) << name << ": " << confined.reason;
    }
}

// Confinement compares whole folder names: a sibling whose name starts like the base's is outside.
TEST(Confinement, ASiblingFolderThatStartsLikeTheBaseIsOutside) {
    testing::TempDir parent;
    const auto base = parent.path() / "Nerio";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(parent.path() / "Nerio-x");
    for (const char* name :
         {"../Nerio-x/escape.txt", "../Nerio2/escape.txt", "..\\Nerio-x\\escape.txt"}) {
        const auto confined = confine_to(base, name);
        EXPECT_FALSE(confined.path) << name;
    }
    EXPECT_TRUE(confine_to(base, "sub/../inside.txt").path);
}

}  // namespace
}  // namespace nerio
