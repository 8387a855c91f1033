// Whether a path names the running program itself: decided by the file, however its folder is
// reached, never by the spelling of the path.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "test_support.h"
#include "util/platform/own_program.h"

namespace nerio {
namespace {

TEST(OwnProgram, TheRunningProgramIsKnownByItsFileNotByItsPath) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    testing::TempDir dir;
    std::filesystem::create_directory_symlink(program.parent_path(), dir / "linked-folder");
    std::filesystem::copy_file(program, dir / "copy");
    std::filesystem::create_symlink(program, dir / "link-to-it");
    struct Case {
        const char* what;
        std::filesystem::path path;
        bool own;
    };
    const Case cases[] = {
        {"its own path", program, true},
        {"through a linked folder", dir / "linked-folder" / program.filename(), true},
        {"with a dot step", program.parent_path() / "." / program.filename(), true},
        {"a copy of it", dir / "copy", false},
        // A rename over this name replaces the link, never the running program.
        {"a link named otherwise that leads to it", dir / "link-to-it", false},
        {"its folder", program.parent_path(), false},
        {"a path that does not exist", dir / "absent", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_program(c.path), c.own) << c.what;
}

}  // namespace
}  // namespace nerio
