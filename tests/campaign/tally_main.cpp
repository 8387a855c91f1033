// The campaign's main: runs the cases and prints, per area, how many were tried and how many
// held ("TALLY <area> <tried> <held>"), for scripts/campaign.sh to add up.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class Tally final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result()->Skipped()) return;
        std::string area = info.test_suite_name();
        if (const auto slash = area.find('/'); slash != std::string::npos) area = area.substr(slash + 1);
        auto& [tried, held] = counts_[area];
        ++tried;
        if (info.result()->Passed()) ++held;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        for (const auto& [area, count] : counts_) {
            std::printf("TALLY %s %d %d\n", area.c_str(), count.first, count.second);
        }
    }

private:
    std::map<std::string, std::pair<int, int>> counts_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Tally);
    return RUN_ALL_TESTS();
}
