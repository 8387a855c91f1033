#include "util/update/update_lock.h"

#include "const/constants.h"
#include "const/paths.h"
#include "util/base/error.h"
#include "util/platform/fs.h"

namespace nerio {

std::filesystem::path update_lock_file() { return TEMP_DOWNLOAD_DIR / LOCK_NAME; }

std::unique_ptr<ExclusiveLock> try_lock_updates() {
    std::error_code ec;
    std::filesystem::create_directories(TEMP_DOWNLOAD_DIR, ec);
    if (ec) throw NerioError("无法创建 " + path_to_utf8(TEMP_DOWNLOAD_DIR) + ": " + ec.message());
    return ExclusiveLock::try_acquire(update_lock_file());
}

UpdateLock enter_update() {
    UpdateLock lock;
    try {
        lock.held = try_lock_updates();
        lock.held_elsewhere = !lock.held;
    } catch (const std::exception&) {
    }
    return lock;
}

}  // namespace nerio
