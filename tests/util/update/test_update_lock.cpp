// The update lock: taken, held elsewhere, or impossible to take (with the reason); the update by
// difference and the finish at start never run without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "const/paths.h"
#include "test_support.h"
#include "util/base/json_text.h"
#include "util/update/journal.h"
#include "util/update/update_lock.h"

namespace nerio {
namespace {

class UpdateLockTest : public ::testing::Test {
  protected:
    void SetUp() override { set_app_path(app.path()); }
    testing::TempDir app;
};

// Holders come and go as fast as they can, each removing the lock's file as it lets go: one that
// opened the file just before its holder removed it must not count its lock on the removed file
// as the lock, or two would hold it at once. Many threads, each with its own opens, as many
// processes would.
TEST_F(UpdateLockTest, NeverTwoHoldersAtOnceWhileHoldersComeAndGo) {
    std::filesystem::create_directories(TEMP_DOWNLOAD_DIR);
    const auto file = update_lock_file();
    std::atomic<int> inside{0}, most{0}, taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int t = 0; t < 4; ++t) {
        holders.emplace_back([&] {
            while (!stop) {
                auto lock = ExclusiveLock::try_acquire(file);
                if (!lock) continue;
                const int now = ++inside;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                ++taken;
                std::this_thread::yield();
                --inside;
            }
        });
    }
    // Bounded by work done, not by time: enough rounds for the window between an open and its
    // lock to be met many times over (none may have taken it yet when the wait begins).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken < 1500 && most <= 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& h : holders) h.join();
    EXPECT_GE(taken.load(), 500);
    EXPECT_EQ(most.load(), 1) << "two holders at once after " << taken.load() << " rounds";
}

TEST_F(UpdateLockTest, TakenHeldElsewhereOrUnavailableWithItsReason) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool held, elsewhere, unavailable;
    };
    std::unique_ptr<UpdateLock> other;
    const std::vector<Case> cases{
        {"a free lock", [] {}, true, false, false},
        // Another holder: a second open of the file is refused (flock per open file; on Windows
        // no sharing), in this process as in another.
        {"held by another holder", [&] { other = std::make_unique<UpdateLock>(enter_update()); },
         false, true, false},
        {"a folder where the lock file belongs",
         [&] { std::filesystem::create_directories(update_lock_file()); }, false, false, true},
        {"a file where temp/ belongs",
         [&] {
             std::filesystem::remove_all(TEMP_DOWNLOAD_DIR);
             testing::write_file(TEMP_DOWNLOAD_DIR, "x");
         },
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(TEMP_DOWNLOAD_DIR);
        c.arrange();
        {
            const auto lock = enter_update();
            EXPECT_EQ(lock.held != nullptr, c.held);
            EXPECT_EQ(lock.held_elsewhere, c.elsewhere);
            EXPECT_EQ(!lock.unavailable.empty(), c.unavailable) << lock.unavailable;
            if (c.unavailable) {
                EXPECT_NE(lock.unavailable.find("无法取得更新锁"), std::string::npos);
            }
            // Only a lock this process holds counts, and only while it lives.
            EXPECT_EQ(update_lock_held(), c.held || other != nullptr);
        }
        other.reset();
        EXPECT_FALSE(update_lock_held());
    }
}

// A journal waiting at start and a lock that cannot be taken: nothing is touched, the reason is
// given, nothing throws.
TEST_F(UpdateLockTest, TheFinishAtStartNeedsTheLock) {
    std::filesystem::create_directories(TEMP_DOWNLOAD_DIR);
    const auto journal = dump_nerio_layout(make_journal("4.1.0", {}));
    testing::write_file(difference_journal(), journal);
    std::filesystem::create_directories(update_lock_file());
    InterruptedUpdate outcome;
    EXPECT_NO_THROW(outcome = finish_interrupted_update());
    EXPECT_EQ(outcome.state, InterruptedUpdate::State::pending);
    EXPECT_NE(outcome.problem.find("无法取得更新锁"), std::string::npos) << outcome.problem;
    EXPECT_EQ(testing::read_file(difference_journal()), journal);
}

}  // namespace
}  // namespace nerio
