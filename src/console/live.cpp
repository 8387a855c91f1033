#include "console/live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nerio::console {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDots[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kLine[] = {"-", "\\", "|", "/"};

}  // namespace

Status::Status(Console& console, Text text, Spinner spinner)
    : console_(console), spinner_(spinner), text_(std::move(text)) {
    console_.start_live(*this);
}

Status::~Status() { console_.stop_live(); }

void Status::update(Text text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::vector<Text> Status::frame(int /*width*/) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    const char* glyph = spinner_ == Spinner::dots ? kDots[(elapsed / 80) % 10] : kLine[(elapsed / 130) % 4];
    Text line(glyph, Style::parse("green"));
    line.append(" ");
    std::lock_guard lock(mutex_);
    line.append(text_);
    return {line};
}

Progress::Progress(Console& console, ProgressLook look) : console_(console), look_(std::move(look)) {}

Progress::~Progress() { stop(); }

void Progress::start() {
    if (started_) return;
    started_ = true;
    console_.start_live(*this);
}

void Progress::stop() {
    if (!started_) return;
    started_ = false;
    console_.stop_live();
    if (!look_.transient) console_.print_lines(frame(console_.width()));
}

void Progress::set_description(Text description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void Progress::set_total(std::uint64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

std::uint64_t Progress::total() {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::advance(std::uint64_t by) {
    std::uint64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        next = completed_ + by;
    }
    set_completed(next);
}

void Progress::set_completed(std::uint64_t completed) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (completed < completed_) samples_.clear();  // a new attempt starts again from zero
    completed_ = completed;
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(50)) {
        samples_.emplace_back(now, completed);
    }
    while (!samples_.empty() && now - samples_.front().first > std::chrono::seconds(30)) samples_.pop_front();
}

std::optional<double> Progress::remaining_seconds_locked() const {
    if (total_ == 0) return std::nullopt;
    if (completed_ >= total_) return 0.0;
    if (samples_.size() < 2) return std::nullopt;
    const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    const double bytes = static_cast<double>(samples_.back().second - samples_.front().second);
    if (seconds <= 0 || bytes <= 0) return std::nullopt;
    return static_cast<double>(total_ - completed_) / (bytes / seconds);
}

std::string Progress::format_remaining(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return "-:--:--";
    const auto whole = static_cast<long long>(std::ceil(*seconds));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
    return buffer;
}

Text Progress::bar(double share, int width, bool finished, const ProgressLook& look) {
    share = std::clamp(share, 0.0, 1.0);
    const int halves = static_cast<int>(share * width * 2);
    const int full = halves / 2;
    const bool half = halves % 2 == 1;
    const Style done = finished ? look.bar_finished : look.bar_done;
    const Style back = look.bar_back;
    Text out;
    std::string complete;
    for (int i = 0; i < full; ++i) complete += "━";
    out.append(complete, done);
    int used = full;
    if (half && used < width) {
        out.append("╸", done);
        ++used;
    }
    std::string rest;
    if (used < width) {
        // The back of the bar: a half stroke joins the finished part cleanly when it ends on a whole.
        rest += (!half && used > 0) ? "╺" : "━";
        for (int i = used + 1; i < width; ++i) rest += "━";
    }
    out.append(rest, back);
    return out;
}

std::vector<Text> Progress::frame(int width) {
    std::lock_guard lock(mutex_);
    const double share = total_ == 0 ? 0.0 : static_cast<double>(completed_) / static_cast<double>(total_);
    const Text description = description_.styled(look_.description);
    std::string percent;
    if (look_.percentage) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, " %3.0f%%", std::floor(share * 100.0));
        percent = buffer;
    }
    const std::string remaining = " " + format_remaining(remaining_seconds_locked());
    int bar_width = look_.bar_width;
    if (bar_width <= 0) {
        // Everything the other columns leave, one cell short of the edge.
        bar_width = std::max(10, width - 1 - description.cell_width() - 1 - cell_width(percent) -
                                     cell_width(remaining));
    }
    Text line = description;
    line.append(" ");
    line.append(bar(share, bar_width, total_ > 0 && completed_ >= total_, look_));
    if (!percent.empty()) line.append(percent, Style::parse("magenta"));
    line.append(remaining, Style::parse("cyan"));
    return {line};
}

}  // namespace nerio::console
