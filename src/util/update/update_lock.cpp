/*
 * Takes the lock file in the temp folder and counts the live registrations in a process-wide
 * atomic; enter_update turns an exception into a reason text, and update_lock_held only reads the
 * count.
 */
#include "util/update/update_lock.h"

#include <atomic>

#include "const/constants.h"
#include "const/paths.h"
#include "util/base/error.h"
#include "util/base/failure_cause.h"
#include "util/platform/fs.h"

namespace nerio {

std::filesystem::path update_lock_file() { return TEMP_DOWNLOAD_DIR / LOCK_NAME; }

std::unique_ptr<ExclusiveLock> try_lock_updates() {
    std::error_code ec;
    std::filesystem::create_directories(TEMP_DOWNLOAD_DIR, ec);
    if (ec) throw NerioError("无法创建 " + path_to_utf8(TEMP_DOWNLOAD_DIR) + ": " + ec.message());
    return ExclusiveLock::try_acquire(update_lock_file());
}

namespace {
std::atomic<int> holders{0};
}  // namespace

UpdateLock enter_update() {
    UpdateLock lock;
    try {
        lock.held = try_lock_updates();
        lock.held_elsewhere = !lock.held;
    } catch (const std::exception& ex) {
        lock.unavailable = std::string("无法取得更新锁: ") + describe_failure(ex);
        return lock;
    }
    if (lock.held) {
        ++holders;
        // A shared_ptr made from a null pointer still runs its deleter when the last copy goes, so
        // copies of one registration count once.
        lock.registration = std::shared_ptr<void>(nullptr, [](void*) { --holders; });
    }
    return lock;
}

bool update_lock_held() { return holders.load() > 0; }

}  // namespace nerio
