#pragma once
// The CDK's remaining time: the expiry minus now, both taken as local times of day.

#include <chrono>
#include <string>

namespace nerio {

struct RemainingTime {
    bool expired = true;
    long long days = 0;
    int hours = 0;
    int minutes = 0;

    // "已过期", or "<days>天 <hours>小时 <minutes>分钟": as both front ends show it.
    std::string text() const;
};

// `expiry` in Unix seconds. An expiry too far from now to be a local date counts by plain
// arithmetic instead. Never throws.
RemainingTime remaining_time(
    long long expiry, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace nerio
