#pragma once
// Writes a download's state file (util/download/resume.h) on a thread of its own, so that
// replacing a file, which costs far more than receiving a MiB on a fast link, never holds up the
// transfer loop. Only the latest state matters: one handed over while another is written replaces
// the one waiting, and saves come at most every few milliseconds (a fast link's MiBs of that time
// are one save; a kill loses at most that much more). A state that cannot be written is logged as
// a warning: the bytes stay, only their record is older.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "util/download/resume.h"

namespace nerio {

class StateSaver {
  public:
    explicit StateSaver(const std::filesystem::path& destination) : destination_(destination) {}
    StateSaver(const StateSaver&) = delete;
    StateSaver& operator=(const StateSaver&) = delete;
    ~StateSaver();

    void save(PartialState state);
    // Waits until nothing waits or is being written. It comes before the state is removed or
    // written directly, so an older state never lands after a newer one or after the removal.
    void settle();

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kGap = std::chrono::milliseconds(5);

    void run();

    const std::filesystem::path destination_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<PartialState> waiting_;
    Clock::time_point written_at_{};
    bool writing_ = false;
    bool settling_ = false;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace nerio
