/*
 * Checks how remaining_time splits the span from a moment to an expiry in Unix seconds into days,
 * hours and minutes, and when it reports the expiry as past. The split follows local time, so each
 * test picks a zone through the fixture before calling, and the fixture restores the previous zone
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/remote/remaining_time.h"

namespace nerio {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class RemainingTimeTest : public ::testing::Test {
  protected:
    void use_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one can mean different zones, so an absent variable is removed
        // again, not set to empty text.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Read while the fixture is constructed, before a test body changes TZ, and copied because
    // setenv may invalidate getenv's pointer.
    std::optional<std::string> saved_ =
        std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(RemainingTimeTest, WholeDaysHoursAndMinutes) {
    use_zone("UTC");
    const long long now = 1'700'000'000;
    // The quarter second shortens each span: 7 days and 1 second ahead leaves 7 days and 0.75
    // seconds, still 7 whole days.
    const auto at = system_clock::time_point(seconds(now)) + std::chrono::milliseconds(250);
    const struct {
        long long ahead;
        bool expired;
        long long days;
        int hours, minutes;
    } cases[] = {
        {86400 + 2 * 3600 + 3 * 60 + 59, false, 1, 2, 3},
        {7 * 86400 + 1, false, 7, 0, 0},
        {6 * 86400 + 23 * 3600 + 5 * 60 + 30, false, 6, 23, 5},
        {1, false, 0, 0, 0},  // 0.75 s left: not yet expired
        {0, true, 0, 0, 0},   // "now" has a fraction past the expiry
        {-100, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = remaining_time(now + c.ahead, at);
        EXPECT_EQ(r.expired, c.expired) << c.ahead;
        if (!c.expired) {
            EXPECT_EQ(r.days, c.days) << c.ahead;
            EXPECT_EQ(r.hours, c.hours) << c.ahead;
            EXPECT_EQ(r.minutes, c.minutes) << c.ahead;
        }
    }
    EXPECT_TRUE(remaining_time(now, system_clock::time_point(seconds(now))).expired);
}

TEST_F(RemainingTimeTest, CountsWallClockAcrossDaylightSaving) {
    // Europe/Berlin moves its clocks forward one hour on 2024-03-31 at 02:00.
    use_zone("Europe/Berlin");
    const long long before = 1711836000;  // 2024-03-30 23:00 local (UTC+1)
    const long long after =
        before + 2 * 86400;  // two real days later, local 2024-04-02 00:00 (UTC+2)
    // Local clocks read 23:00 on 30 March and 00:00 on 2 April, so 48 real hours count as 2 days
    // and 1 hour.
    const auto r = remaining_time(after, system_clock::time_point(seconds(before)));
    EXPECT_FALSE(r.expired);
    EXPECT_EQ(r.days, 2);
    EXPECT_EQ(r.hours, 1);
    EXPECT_EQ(r.minutes, 0);
}

TEST_F(RemainingTimeTest, ExpiriesBeyondTheCalendarDoNotFail) {
    use_zone("UTC");
    const auto now = system_clock::time_point(seconds(1'700'000'000));
    EXPECT_FALSE(remaining_time(std::numeric_limits<long long>::max(), now).expired);
    EXPECT_TRUE(remaining_time(std::numeric_limits<long long>::min(), now).expired);
}

}  // namespace
}  // namespace nerio
