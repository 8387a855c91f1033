// The piece table and the partial state of a resumable download.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "const/paths.h"
#include "download_support.h"
#include "settings/settings.h"
#include "sha256_known_answers.h"
#include "test_support.h"
#include "util/base/error.h"
#include "util/download/batch_download.h"
#include "util/download/download.h"
#include "util/download/resume.h"
#include "util/platform/digest.h"
#include "util/update/package.h"

namespace nerio {
namespace {

using namespace nerio::testing;  // the shared helpers of the download tests

// Drives one table of 100 bytes through a script of steps and checks the held ranges, the first
// gap and completion after each. Ranges are half-open. A gap is a stretch neither held nor
// assigned, so an empty gap while complete is false means that pieces already handed out still owe
// bytes.
TEST(PieceTable, HeldGapsAndCompletion) {
    struct Step {
        const char* op;  // "assign", "write", "cut"
        int id;
        ByteRange range;
        std::vector<ByteRange> held;
        ByteRange gap;
        bool complete;
    };
    // Piece 1 takes 0-100 and is cut to 0-50, which frees 50-100 for piece 2. After 50-90 is
    // written, 90-100 still belongs to piece 2, so no gap shows.
    const std::vector<Step> steps = {
        {"assign", 1, {0, 100}, {}, {}, false},      {"cut", 1, {0, 50}, {}, {50, 100}, false},
        {"assign", 2, {50, 100}, {}, {}, false},     {"write", 2, {50, 90}, {{50, 90}}, {}, false},
        {"write", 1, {0, 50}, {{0, 90}}, {}, false}, {"write", 2, {90, 100}, {{0, 100}}, {}, true},
    };
    PieceTable table(100);
    EXPECT_EQ(table.first_gap(), (ByteRange{0, 100}));
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.range.first) + "-" +
                     std::to_string(s.range.end));
        if (std::string(s.op) == "assign") table.assign(s.id, s.range);
        if (std::string(s.op) == "cut") table.cut_short(s.id, s.range.end);
        if (std::string(s.op) == "write") {
            // A write is reported twice: as a byte count to its piece and as a range to the held
            // bytes.
            table.advance(s.id, s.range.size());
            EXPECT_EQ(table.add_written(s.range), s.complete);
        }
        EXPECT_EQ(table.held(), s.held);
        EXPECT_EQ(table.first_gap(), s.gap);
        EXPECT_EQ(table.complete(), s.complete);
    }
    // Only the tail held (the start was cut): the gap is the start, and writing it completes.
    PieceTable tail(100, {{60, 100}});
    EXPECT_EQ(tail.first_gap(), (ByteRange{0, 60}));
    EXPECT_FALSE(tail.complete());
    tail.assign(1, {0, 60});
    EXPECT_TRUE(tail.first_gap().empty());
    EXPECT_FALSE(tail.add_written({0, 30}));
    EXPECT_EQ(tail.held(), (std::vector<ByteRange>{{0, 30}, {60, 100}}));
    EXPECT_TRUE(tail.add_written({30, 60}));
    // Pieces that touch or overlap merge; a table made from held ranges that cover it is complete.
    EXPECT_TRUE(PieceTable(10, {{0, 4}, {4, 10}}).complete());
    // Given out of order: 0-3 and 2-5 overlap and become 0-5, while 6-8 stays apart because byte 5
    // is missing.
    EXPECT_EQ(PieceTable(10, {{6, 8}, {0, 3}, {2, 5}}).held(),
              (std::vector<ByteRange>{{0, 5}, {6, 8}}));
    EXPECT_FALSE(PieceTable().complete()) << "unknown size";
    PieceTable unknown;
    // The 7 bytes held do not move the gap's start while the size is unknown; giving 7 as the end
    // then completes the table.
    unknown.add_written({0, 7});
    EXPECT_EQ(unknown.first_gap(), (ByteRange{0, PieceTable::UNKNOWN}))
        << "cut without a size: from the start";
    unknown.assign(1, {0, PieceTable::UNKNOWN});
    EXPECT_TRUE(unknown.first_gap().empty());
    EXPECT_TRUE(unknown.end_unknown_size(7));
}

// Each case stores 40 bytes of data and a state whose identity matches the one asked for, so the
// ranges alone decide.
TEST(PartialState, ListedRangesAreTakenOnlyWhenSound) {
    testing::TempDir dir;
    const auto destination = dir.path() / "p.zip";
    struct Case {
        const char* ranges;
        bool usable;
    };
    // Besides malformed lists, an overlap (5 lies inside 0-10) and an end of 60 past the total of
    // 40 are refused. So are 0-10 and 10-20, which PieceTable would merge: a stored list has to be
    // merged already.
    for (const Case c :
         {Case{"[[0, 10], [20, 30]]", true}, Case{"[[20, 30]]", true},
          Case{"[[0, 10], [5, 30]]", false}, Case{"[]", false}, Case{"[[0, 40]]", true},
          Case{"[[20, 10]]", false}, Case{"[[0, 60]]", false}, Case{"[[0, 10], [10, 20]]", false},
          Case{"[[0, \"x\"]]", false}}) {
        SCOPED_TRACE(c.ranges);
        // Written anew for each case, because a refused one deletes the data file.
        write_file(partial_data_path(destination), std::string(40, 'x'));
        write_file(
            partial_state_path(destination),
            std::string(
                R"({"identity": "v1 github", "validator": "\"e\"", "total": 40, "ranges": )") +
                c.ranges + "}");
        const auto state = usable_partial(destination, "v1 github");
        EXPECT_EQ(state.has_value(), c.usable);
        if (!state) {
            EXPECT_FALSE(std::filesystem::exists(partial_data_path(destination)))
                << "an unusable state goes";
        }
    }
}

}  // namespace
}  // namespace nerio
