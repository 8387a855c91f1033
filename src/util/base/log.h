#pragma once
// The process-wide logger. It starts without any destination: records written during a
// command-line run go nowhere; the terminal UI adds its log panel as the one destination.

#include <spdlog/spdlog.h>

namespace nerio {

spdlog::logger& logger();

}  // namespace nerio
