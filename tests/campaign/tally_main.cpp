// The campaign's main: runs the cases and prints, per area, how many were tried, how many held
// and how many were skipped ("TALLY <area> <tried> <held> <skipped>"), for scripts/campaign.sh to
// add up. A skipped case is neither tried nor held: it is shown as skipped, never hidden.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class Tally final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::string area = info.test_suite_name();
        if (const auto slash = area.find('/'); slash != std::string::npos) area = area.substr(slash + 1);
        auto& count = counts_[area];
        if (info.result()->Skipped()) {
            ++count.skipped;
            return;
        }
        ++count.tried;
        if (info.result()->Passed()) ++count.held;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        for (const auto& [area, count] : counts_) {
            std::printf("TALLY %s %d %d %d\n", area.c_str(), count.tried, count.held, count.skipped);
        }
    }

private:
    struct Count {
        int tried = 0;
        int held = 0;
        int skipped = 0;
    };
    std::map<std::string, Count> counts_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Tally);
    return RUN_ALL_TESTS();
}
