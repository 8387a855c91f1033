#pragma once
// One update at a time: temp/NerioUpdate.lock, held open (flock; on Windows without sharing) for
// the whole update and released by the system however the process ends. On Windows the
// extraction's 7-Zip inherits it (launch_extraction), so that it lasts until 7-Zip has written
// the release; on POSIX it ends with the updater.

#include <filesystem>
#include <memory>
#include <string>

#include "util/platform/fs.h"

namespace nerio {

std::filesystem::path update_lock_file();  // temp/NerioUpdate.lock

// The lock; nullptr while another process holds it. Throws NerioError when temp/ or the lock
// file cannot be made.
std::unique_ptr<ExclusiveLock> try_lock_updates();

// What an update flow holds for its whole run. `held_elsewhere`: another process updates now, and
// this flow must stop before it asks or writes anything. `unavailable`: the lock could not be
// taken at all (temp/ or the lock file cannot be made or opened: a folder in its place, another
// user's file), and why; the flow must not stage or move anything then (the update by difference
// and the finish at start refuse to run without the lock), and tells the user the reason. Never
// throws.
struct UpdateLock {
    std::unique_ptr<ExclusiveLock> held;
    bool held_elsewhere = false;
    std::string unavailable;
    std::shared_ptr<void> registration;  // counted by update_lock_held while it lives
};
UpdateLock enter_update();

// True while an UpdateLock of this process holds the lock.
bool update_lock_held();

}  // namespace nerio
