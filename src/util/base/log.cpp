#include "util/base/log.h"

#include <memory>

namespace nerio {

spdlog::logger& logger() {
    // Built on first use and never destroyed, so that records written from worker threads during
    // shutdown still find it.
    static auto* instance = [] {
        auto made = std::make_shared<spdlog::logger>("nerio");
        made->set_level(spdlog::level::info);
        made->flush_on(spdlog::level::info);
        return new std::shared_ptr<spdlog::logger>(std::move(made));
    }();
    return **instance;
}

}  // namespace nerio
