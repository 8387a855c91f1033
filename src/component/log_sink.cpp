/*
 * Turns each log record into a line of text on the logging thread and posts it to the UI thread,
 * which appends it to the log panel.
 */
#include "component/log_sink.h"

#include <ctime>

namespace nerio::view {

std::string LogPanelSink::format_line(const spdlog::details::log_msg& msg) {
    const auto seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string level = msg.level == spdlog::level::err ? "ERROR"
                        : msg.level == spdlog::level::warn ? "WARNING"
                                                           : "INFO";
    std::string line = std::string(clock) + " | " + level + " | " +
                       std::string(msg.payload.data(), msg.payload.size());
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    const auto last = line.find_last_not_of(" \t\r\n\v\f");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

void LogPanelSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The line is formatted before posting: msg only refers to the caller's payload, which may be
    // gone when the action runs, while the captured string is a copy.
    ui_.post([this, line = format_line(msg)] { view_.append_line(line); });
}

}  // namespace nerio::view
