#include "util/remote/remaining_time.h"

#include <cmath>
#include <ctime>
#include <optional>

namespace nerio {
namespace {

// Seconds of a local date and time of day counted as if it were UTC: the difference of two such
// values is the difference of the wall clocks, daylight-saving shifts included.
std::optional<long long> local_wall_seconds(long long unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    if (static_cast<long long>(t) != unix_seconds) return std::nullopt;
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) return std::nullopt;
    const auto wall = _mkgmtime(&local);
#else
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    const auto wall = timegm(&local);
#endif
    if (wall == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<long long>(wall);
}

}  // namespace

RemainingTime remaining_time(long long expiry, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto now_us = duration_cast<microseconds>(now.time_since_epoch()).count();
    const long long now_s = now_us >= 0 ? now_us / 1000000 : (now_us - 999999) / 1000000;
    const double now_fraction = static_cast<double>(now_us - now_s * 1000000) / 1e6;

    const auto expiry_wall = local_wall_seconds(expiry);
    const auto now_wall = local_wall_seconds(now_s);
    double left = 0;
    if (expiry_wall && now_wall) {
        left = static_cast<double>(*expiry_wall - *now_wall) - now_fraction;
    } else {
        left = static_cast<double>(expiry) - static_cast<double>(now_s) - now_fraction;
    }
    RemainingTime result;
    if (!(left > 0)) return result;
    result.expired = false;
    const double days = std::floor(left / 86400.0);
    result.days = static_cast<long long>(days);
    const auto rest = static_cast<long long>(left - days * 86400.0);
    result.hours = static_cast<int>(rest / 3600);
    result.minutes = static_cast<int>((rest % 3600) / 60);
    return result;
}

std::string RemainingTime::text() const {
    if (expired) return "已过期";
    return std::to_string(days) + "天 " + std::to_string(hours) + "小时 " + std::to_string(minutes) + "分钟";
}

}  // namespace nerio
