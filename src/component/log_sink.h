#pragma once
// The log panel as the logger's destination: each record becomes one line
// "HH:MM:SS | LEVEL | message", stripped of white space at both ends, appended on the UI thread.

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "component/view.h"

namespace nerio::view {

class LogPanelSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogPanelSink(UiThread& ui, LogView& view) : ui_(ui), view_(view) {}

    static std::string format_line(const spdlog::details::log_msg& msg);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    UiThread& ui_;
    LogView& view_;
};

}  // namespace nerio::view
