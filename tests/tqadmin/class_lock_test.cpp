// The TQAdmin class lock: recursive, and free in the order it was asked
// for, so that a thread that takes it again and again (a walk of quota
// records, one exchange each) cannot keep a waiter out.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "tests/support/threads.h"

namespace {

using test_support::waits_in_futex;

TEST(ClassLock, IsRecursive) {
  std::atomic<bool> taken{false};
  std::thread other;
  {
    TQAdminLock outer("test");
    { TQAdminLock inner("test"); }
    other = std::thread([&] {
      TQAdminLock l("other");
      taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken) << "taken twice and freed once, it is still held";
  }
  other.join();
  EXPECT_TRUE(taken);
}

// A walker takes the lock for each of its steps; a waiter that asked while
// one step ran gets it before the walker's next step.
TEST(ClassLock, AWaiterComesBeforeTheHoldersNextTurn) {
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> asking{false};
  std::atomic<int> steps{0};
  std::atomic<int> steps_before_waiter{-1};
  std::atomic<bool> waiter_done{false};
  std::thread walker([&] {
    while (!waiter_done && steps < 100000) {
      TQAdminLock step("walker");
      ++steps;
      // A step that lasts: the waiter asks during one of them.
      if (asking && waiter_tid != 0) {
        for (int i = 0; i < 200 && !waits_in_futex(waiter_tid); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (steps_before_waiter < 0) steps_before_waiter = steps.load();
      }
    }
  });
  while (steps < 10) std::this_thread::yield();
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    asking = true;
    TQAdminLock l("waiter");
    const int at = steps;
    waiter_done = true;
    // The step during which it asked, and no other.
    EXPECT_LE(at - steps_before_waiter, 0) << "the walker went on " << at - steps_before_waiter << " steps";
  });
  waiter.join();
  walker.join();
}

}  // namespace
