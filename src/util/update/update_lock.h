#pragma once
// One update at a time: temp/NerioUpdate.lock, held open (flock; on Windows without sharing) for
// the whole update and released by the system however the process ends.

#include <filesystem>
#include <memory>

#include "util/platform/fs.h"

namespace nerio {

std::filesystem::path update_lock_file();  // temp/NerioUpdate.lock

// The lock; nullptr while another process holds it. Throws NerioError when temp/ or the lock
// file cannot be made.
std::unique_ptr<ExclusiveLock> try_lock_updates();

// What an update flow holds for its whole run. `held_elsewhere`: another process updates now, and
// this flow must stop before it asks or writes anything. Where temp/ cannot be written at all,
// nothing is held and nothing stops: such a run cannot stage or download either, and fails where
// it would have. Never throws.
struct UpdateLock {
    std::unique_ptr<ExclusiveLock> held;
    bool held_elsewhere = false;
};
UpdateLock enter_update();

}  // namespace nerio
