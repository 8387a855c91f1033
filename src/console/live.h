#pragma once
// The two live displays: a status line (spinner and text) and a progress display. Both are
// transient: they disappear when they end. Updates may come from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "console/console.h"

namespace nerio::console {

class Status final : public LiveContent {
public:
    enum class Spinner {
        dots,  // ⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏
        line,  // - \ | /
    };
    // Shown from construction to destruction.
    Status(Console& console, Text text, Spinner spinner = Spinner::dots);
    ~Status() override;
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    void update(Text text);
    std::vector<Text> frame(int width) override;

private:
    Console& console_;
    Spinner spinner_;
    std::mutex mutex_;
    Text text_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// How a progress display looks.
struct ProgressLook {
    Style description;                      // laid under the description's own styles
    int bar_width = 40;                     // 0: all the width the other columns leave
    Style bar_done = Style::parse("pink");  // the finished part while running
    Style bar_finished = Style::parse("dark_green");  // the whole bar once complete
    Style bar_back = Style::parse("grey23");
    bool percentage = true;
    // The transfer speed (as curl and pip show it), while the task counts bytes.
    bool speed = false;
    // How a byte count is written (the speed column and the summary): the caller's own format.
    std::function<std::string(double bytes)> size_format;
    bool transient = true;  // removed at the end; otherwise its last state stays on the screen
};

// One task: description, bar, percentage, speed and time remaining. When the line is narrow, the
// description keeps its place longest: the bar shrinks first (to kMinBar cells), then the speed
// goes, then the bar, then the percentage when that leaves room for the whole description, and
// only then is the description cut; the time remaining always stays.
class Progress final : public LiveContent {
public:
    explicit Progress(Console& console, ProgressLook look = {});
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void start();
    void stop();

    void set_description(Text description);
    // A description made afresh for each frame from the counts (and whatever else the maker
    // reads): for one that shows a count changing thousands of times a second, which costs far
    // less to make when drawn than at every change. Replaced by the next set_description.
    using DescriptionMaker = std::function<Text(std::uint64_t completed, std::uint64_t total)>;
    void set_description(DescriptionMaker maker);
    void set_total(std::uint64_t total);
    void set_completed(std::uint64_t completed);
    // The count starts at `held` (bytes an earlier attempt or run left): they are shown, but
    // neither the speed nor the summary counts them as transferred now.
    void resume_from(std::uint64_t held);
    // Whether the task counts bytes (the default; the speed column shows) or items.
    void set_counting_bytes(bool bytes);
    std::uint64_t total();

    // What a finished transfer took, for the line after it: "共 56.78 MB，用时 0:00:12，平均
    // 4.73 MB/s", with "（本次 …）" after the size when part of it was held already.
    Text summary();
    // "4.73 MB/s" in the look's size format; "" when nothing moved or there is no format.
    std::string format_speed(double bytes_per_second) const;
    static constexpr int kMinBar = 10;

    std::vector<Text> frame(int width) override;

    // "-:--:--" when unknown, else H:MM:SS.
    static std::string format_remaining(std::optional<double> seconds);
    // The bar alone, `width` cells, for a share in 0..1.
    static Text bar(double share, int width, bool finished, const ProgressLook& look = {});
    // The moving indicator shown instead while bytes arrive and the size is unknown.
    static Text pulse(int width, std::chrono::steady_clock::duration elapsed, const ProgressLook& look = {});
    // The description cut to `room` cells (with "…"), or nothing when no room is left.
    static Text fit_description(const Text& description, int room);
    void advance(std::uint64_t by = 1);

private:
    std::optional<double> remaining_seconds_locked() const;
    std::optional<double> speed_locked() const;

    Console& console_;
    ProgressLook look_;
    bool started_ = false;
    std::mutex mutex_;
    Text description_;
    DescriptionMaker description_maker_;
    std::uint64_t total_ = 0;
    std::uint64_t completed_ = 0;
    bool counting_bytes_ = true;
    std::uint64_t transferred_ = 0;  // bytes that arrived while shown (resumed ones excluded)
    std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> started_at_;
    // (time, completed) samples of the last 30 seconds, for the speed.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

}  // namespace nerio::console
