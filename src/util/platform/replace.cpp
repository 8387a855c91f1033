/*
 * Puts a new file in an old one's place, even where the target is the running program.
 * move_into_place makes the folder and passes a rename to replace_with_retry, which repeats it
 * until it succeeds, fails for good or runs out of time. At most once per call it goes through
 * replace_own_program_with, which reports by its result, where the other two throw NerioError.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "const/constants.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"
#include "util/platform/own_program.h"

namespace nerio {

bool replace_own_program_with(const std::filesystem::path& path,
                              const std::function<bool()>& replace) {
    if (!is_own_program(path)) return false;
    bool replaced = false;
    detail::without_interrupt([&] {
        std::string why_not;
        if (!move_own_program_aside(why_not)) return;
        replaced = replace();
        if (!replaced) restore_own_program();
    });
    return replaced;
}

void replace_with_retry(const std::filesystem::path& to,
                        const std::function<RenameAttempt()>& attempt) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + REPLACE_RETRY_FOR;
    auto pause = std::chrono::milliseconds(10);
    bool moved_aside = false;
    for (;;) {
        const auto result = attempt();
        if (result.ok) return;
        // Windows cannot write over a running program, the updater's own included, but can
        // rename it: it goes aside and the new file takes its name at once.
        if (!moved_aside && is_own_program(to)) {
            // Set before the try, so a failed move aside is not repeated: the loop goes on with
            // plain attempts, the first without a pause.
            moved_aside = true;
            if (replace_own_program_with(to, [&] { return attempt().ok; })) return;
            continue;
        }
        // The deadline is looked at only after a failed attempt, so at least one is made; a
        // failure not marked `held` throws at once.
        if (!result.held || Clock::now() >= give_up)
            throw NerioError("cannot replace " + path_to_utf8(to) + ": " + result.error, result.failure);
        std::this_thread::sleep_for(pause);
        // Pauses run 10, 20, 40, 80, 160, then stay at 200 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (const auto folder = to.parent_path();
        !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) throw NerioError("cannot create " + path_to_utf8(folder) + ": " + ec.message(), file_system_failure(ec));
    }
    replace_with_retry(to, [&] { return rename_over(from, to, false); });
}

}  // namespace nerio
