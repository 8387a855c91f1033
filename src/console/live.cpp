/*
 * Draws two kinds of live content on a console: a spinner with a text, and a task line with bar,
 * percentage, speed and time remaining. Both hand themselves to the console with start_live,
 * produce their current line whenever frame is called, and leave through stop_live. Updates store
 * new values under mutex_, and frame takes the same mutex to turn them into a line. In Progress,
 * set_completed also records timed samples, from which the helpers ending in _locked derive speed
 * and remaining time while their caller holds the mutex. Since std::mutex is not recursive, a
 * method that holds it must not call another that locks it.
 */
#include "console/live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace nerio::console {
namespace {

using Clock = std::chrono::steady_clock;

// Status::frame indexes these with % 10 and % 4, so a change in the length of either array must be
// made there too.
constexpr const char* kDots[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kLine[] = {"-", "\\", "|", "/"};

}  // namespace

Status::Status(Console& console, Text text, Spinner spinner)
    : console_(console), spinner_(spinner), text_(std::move(text)) {
    // Comes last, when the members are initialised, because frame reads the text, the spinner and
    // the start time.
    console_.start_live(*this);
}

// Runs before the members are destroyed, so the text and the mutex still exist while the console
// ends the display.
Status::~Status() { console_.stop_live(); }

void Status::update(Text text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::vector<Text> Status::frame(int /*width*/) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    // The glyph follows from the elapsed time, not from a count of frames, so the redraw rate does
    // not change its pace. After 1000 ms the dots are at 12 % 10 = 2 and the line at 7 % 4 = 3.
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
    {
        std::lock_guard lock(mutex_);
        // Kept through a stop and a second start, so summary measures from the first start.
        if (!started_at_) started_at_ = Clock::now();
    }
    console_.start_live(*this);
}

// Does nothing unless started, so the destructor can follow an explicit stop without printing the
// last state twice.
void Progress::stop() {
    if (!started_) return;
    started_ = false;
    console_.stop_live();
    if (!look_.transient) console_.print_lines(frame(console_.width()));
}

void Progress::set_description(Text description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
    // Otherwise the next frame would overwrite the new text with one from the old maker.
    description_maker_ = {};
}

void Progress::set_description(DescriptionMaker maker) {
    std::lock_guard lock(mutex_);
    description_maker_ = std::move(maker);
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

void Progress::set_counting_bytes(bool bytes) {
    std::lock_guard lock(mutex_);
    counting_bytes_ = bytes;
}

// The single sample left here is the baseline for the speed: with 40 MB held, the next sample at
// 45 MB counts as 5 MB moved. transferred_ stays as it is, which keeps the held bytes out of the
// summary's mean.
void Progress::resume_from(std::uint64_t held) {
    std::lock_guard lock(mutex_);
    completed_ = held;
    samples_.clear();
    samples_.emplace_back(Clock::now(), held);
}

void Progress::set_completed(std::uint64_t completed) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (completed < completed_) samples_.clear();  // a new attempt starts again from zero
    // Only growth is added and a fall subtracts nothing, so bytes fetched again after a restart
    // count again.
    if (completed > completed_) transferred_ += completed - completed_;
    completed_ = completed;
    // Samples lie at least 50 ms apart, which bounds the queue however often this is called.
    // completed_ itself is updated on each call.
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(50)) {
        samples_.emplace_back(now, completed);
    }
    while (!samples_.empty() && now - samples_.front().first > std::chrono::seconds(30)) samples_.pop_front();
}

// Divides what is left by the mean rate over the whole sample window, which is steadier than the
// shorter one of speed_locked. With 10 MB between the first and last sample, 5 s apart, and 20 MB
// left, the result is 10 s. Nothing is returned while the total is unknown or the samples show no
// progress.
std::optional<double> Progress::remaining_seconds_locked() const {
    if (total_ == 0) return std::nullopt;
    // Also keeps the unsigned subtraction below from wrapping when the count passes the total.
    if (completed_ >= total_) return 0.0;
    if (samples_.size() < 2) return std::nullopt;
    const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    const double bytes = static_cast<double>(samples_.back().second - samples_.front().second);
    if (seconds <= 0 || bytes <= 0) return std::nullopt;
    return static_cast<double>(total_ - completed_) / (bytes / seconds);
}

std::optional<double> Progress::speed_locked() const {
    // Over the last few seconds: a speed that follows the link, not the whole download's mean.
    if (samples_.size() < 2) return std::nullopt;
    const auto now = samples_.back().first;
    auto first = samples_.begin();
    while (std::next(first) != samples_.end() && now - first->first > std::chrono::seconds(5))
        ++first;
    // When the sample before the newest is more than 5 s old, the loop ends on the newest itself,
    // which has no span. Stepping back one keeps a speed: samples at 0 s and 8 s give the mean
    // over those 8 s.
    if (std::next(first) == samples_.end()) first = std::prev(std::prev(samples_.end()));
    const double seconds = std::chrono::duration<double>(now - first->first).count();
    if (seconds <= 0) return std::nullopt;
    return static_cast<double>(samples_.back().second - first->second) / seconds;
}

std::string Progress::format_speed(double bytes_per_second) const {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // speeds.
    if (!look_.size_format || !(bytes_per_second > 0) || !std::isfinite(bytes_per_second))
        return {};
    return look_.size_format(bytes_per_second) + "/s";
}

Text Progress::summary() {
    std::lock_guard lock(mutex_);
    const double seconds =
        started_at_ ? std::chrono::duration<double>(Clock::now() - *started_at_).count() : 0.0;
    // With an unknown total (0) the count itself is the size.
    const std::uint64_t size = std::max(total_, completed_);
    const auto sized = [&](std::uint64_t bytes) {
        return look_.size_format ? look_.size_format(static_cast<double>(bytes))
                                 : std::to_string(bytes) + " B";
    };
    std::string text = "共 " + sized(size);
    if (transferred_ < size) text += "（本次 " + sized(transferred_) + "）";
    text += "，用时 " + format_remaining(seconds);
    if (const std::string mean =
            format_speed(seconds > 0 ? static_cast<double>(transferred_) / seconds : 0.0);
        !mean.empty()) {
        text += "，平均 " + mean;
    }
    return Text(text);
}

std::string Progress::format_remaining(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return "-:--:--";
    // Rounded up, so that 0.2 s left reads 0:00:01 and zero appears only at the end; 3725.2 s
    // becomes 3726 and reads 1:02:06.
    const auto whole = static_cast<long long>(std::ceil(*seconds));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
    return buffer;
}

Text Progress::bar(double share, int width, bool finished, const ProgressLook& look) {
    share = std::clamp(share, 0.0, 1.0);
    // Counted in half cells for twice the resolution. Share 0.25 of width 10 gives 5 halves: two
    // full strokes, one half stroke, and 7 cells of background.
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

// At width 40 the stretch is 10 cells and one pass takes 49 steps of 25 ms; at the last step the
// head is at 48 and only cell 39 is still lit. Width 0 would make the modulus zero, hence the test
// before it.
Text Progress::pulse(int width, std::chrono::steady_clock::duration elapsed, const ProgressLook& look) {
    // A lit stretch of a quarter of the bar that sweeps across it about once a second.
    const int lit = std::max(1, width / 4);
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 25;
    // The stretch's head enters at the left edge and leaves at the right one.
    const int head = width > 0 ? static_cast<int>(step % (width + lit - 1)) : 0;
    Text out;
    for (int i = 0; i < width; ++i) out.append("━", i <= head && i > head - lit ? look.bar_done : look.bar_back);
    return out;
}

// Takes whole characters while they fit in room - 1 cells. With room 6 and double-width
// characters, two fit and the ellipsis makes 5 cells, so the result can be narrower than the room.
Text Progress::fit_description(const Text& description, int room) {
    if (room <= 0) return {};
    if (description.cell_width() <= room) return description;
    // Cut short, with an ellipsis in the last cell.
    const auto cells = to_cells(description);
    std::size_t end = 0;
    int used = 0;
    while (end < cells.size() && used + cells[end].width <= room - 1) used += cells[end++].width;
    Text out = from_cells(cells, 0, end);
    // The ellipsis takes the style of the last character kept, or of the first one when none fits.
    out.append("…", cells.empty() ? Style{} : cells[end > 0 ? end - 1 : 0].style);
    return out;
}

std::vector<Text> Progress::frame(int width) {
    std::lock_guard lock(mutex_);
    // The maker runs with mutex_ held, so it must work from its arguments and not call back into
    // this object's locking methods.
    if (description_maker_) description_ = description_maker_(completed_, total_);
    const bool known = total_ > 0;
    const double share = known ? static_cast<double>(completed_) / static_cast<double>(total_) : 0.0;
    std::string percent;
    if (look_.percentage) {
        char buffer[16];
        if (known) {
            // Rounded down, so 99.9 % does not read as 100 %. Both forms take five cells up to 100
            // %, which keeps the bar in place when the total becomes known.
            std::snprintf(buffer, sizeof buffer, " %3.0f%%", std::floor(share * 100.0));
        } else {
            std::snprintf(buffer, sizeof buffer, "  --%%");
        }
        percent = buffer;
    }
    const std::string remaining = " " + format_remaining(remaining_seconds_locked());
    std::string speed;
    if (look_.speed && look_.size_format && counting_bytes_) {
        const std::string shown = format_speed(speed_locked().value_or(0.0));
        // A column of steady width, so that the bar does not jump as the digits change.
        speed = " " +
                std::string(std::max(0, 11 - cell_width(shown.empty() ? "-- B/s" : shown)), ' ') +
                (shown.empty() ? "-- B/s" : shown);
    }

    // The line stays one cell short of the edge, and the time remaining always shows. The
    // description keeps its place longest: the bar shrinks first, then the speed goes, then the
    // bar, then the percentage (when that leaves room for the whole description: it names the
    // counts itself), and only then is the description cut.
    const Text full_description = description_.styled(look_.description);
    const int description_width = full_description.cell_width();
    // Dropped only if that saves the whole description. At width 40, with 5 cells of percentage
    // and 8 of time, 26 cells remain: a description of 28 fits in the 31 without the percentage,
    // while one of 35 is cut either way and the percentage stays.
    if (!percent.empty() &&
        width - 1 - cell_width(percent) - cell_width(remaining) < description_width &&
        width - 1 - cell_width(remaining) >= description_width) {
        percent.clear();
    }
    const int room = std::max(0, width - 1 - cell_width(percent) - cell_width(remaining));
    const int gap = description_width > 0 ? 1 : 0;
    const auto bar_room = [&](int speed_width) {
        return room - description_width - gap - speed_width;
    };
    int bar_width = 0;
    const int speed_width = cell_width(speed);
    // At width 80, with a description of 20, 5 cells of percentage, 8 of time and 12 of speed, the
    // room is 66 and the bar gets 66 - 20 - 1 - 12 = 33 cells, under the default limit of 40.
    if (bar_room(speed_width) >= kMinBar) {
        bar_width = look_.bar_width > 0 ? std::min(look_.bar_width, bar_room(speed_width))
                                        : bar_room(speed_width);
    } else {
        speed.clear();
        if (bar_room(0) >= kMinBar)
            bar_width = look_.bar_width > 0 ? std::min(look_.bar_width, bar_room(0)) : bar_room(0);
    }
    const int description_room = bar_width > 0 ? room - bar_width - cell_width(speed) - 1 : room;
    const Text description = fit_description(full_description, description_room);

    Text line = description;
    if (bar_width > 0) {
        if (!description.empty()) line.append(" ");
        // With an unknown total, an empty bar stands until the first bytes arrive, then the pulse
        // takes over.
        if (known || completed_ == 0) {
            line.append(bar(share, bar_width, known && completed_ >= total_, look_));
        } else {
            line.append(pulse(bar_width, Clock::now() - created_, look_));
        }
    }
    if (!percent.empty()) line.append(percent, Style::parse("magenta"));
    if (!speed.empty()) line.append(speed, Style::parse("red"));
    line.append(remaining, Style::parse("cyan"));
    return {line};
}

}  // namespace nerio::console
