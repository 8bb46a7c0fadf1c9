// The plug-in lock: one holder at a time under many threads, no waiter
// forgotten when the lock comes free, and a waiter that loses its next try
// keeps its place.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "call_lock.h"
#include "worker_pool.h"

namespace {

using namespace std::chrono_literals;
using keelhubd::CallLock;

TEST(CallLock, AWaiterThatLosesItsNextTryKeepsItsPlace) {
  CallLock lock;
  std::vector<std::string> woken;
  std::function<void()> wake_a = [&] { woken.push_back("a"); };
  std::function<void()> wake_b = [&] { woken.push_back("b"); };
  ASSERT_TRUE(lock.try_acquire_or_queue(nullptr));
  EXPECT_FALSE(lock.try_acquire_or_queue(wake_a));
  EXPECT_FALSE(lock.try_acquire_or_queue(wake_b));

  lock.release();  // free, and a is told
  EXPECT_EQ(woken, std::vector<std::string>{"a"});
  // Someone else takes the free lock before a's next try.
  ASSERT_TRUE(lock.try_acquire_or_queue(nullptr));
  EXPECT_FALSE(lock.try_acquire_or_queue(wake_a, 0ns, true));
  lock.release();  // a again, not b
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "a"}));
  ASSERT_TRUE(lock.try_acquire_or_queue(wake_a, 0ns, true));
  lock.release();
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "a", "b"}));
  ASSERT_TRUE(lock.try_acquire_or_queue(wake_b, 0ns, true));
  lock.release();  // nobody waits
  EXPECT_EQ(woken.size(), 3u);
  EXPECT_TRUE(lock.try_acquire_or_queue(nullptr));
}

TEST(CallLock, ASpinTakesALockFreedMeanwhile) {
  CallLock lock;
  ASSERT_TRUE(lock.try_acquire_or_queue(nullptr));
  std::thread holder([&] {
    std::this_thread::sleep_for(20ms);
    lock.release();
  });
  bool queued = false;
  EXPECT_TRUE(lock.try_acquire_or_queue([&] { queued = true; }, 10s));
  holder.join();
  EXPECT_FALSE(queued);
  lock.release();
}

// Callers on many threads arriving together, queuing at once when the lock
// is taken and trying again on a pool as the daemon does: never
// two inside at once, and every round ends. A waiter forgotten when the lock
// came free would stall its round, since nothing else would free it.
TEST(CallLock, CallersArrivingTogetherRunOneAtATimeAndNoneIsForgotten) {
  CallLock lock;
  keelhubd::WorkerPool pool(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::function<void(bool)> call = [&](bool again) {
    auto retry = [&] { pool.post([&] { call(true); }); };
    if (!lock.try_acquire_or_queue(retry, 0us, again)) return;
    if (inside.fetch_add(1) != 0) ++overlaps;
    // A little work the compiler cannot drop, so that overlaps would show.
    volatile int sink = 0;
    for (int i = 0; i < 200; ++i) sink = sink + i;
    inside.fetch_sub(1);
    ++done;
    lock.release();
  };
  std::barrier start(kThreads + 1);
  std::atomic<bool> stalled{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        if (stalled) return;
        call(false);
      }
    });
  }
  for (int round = 1; round <= kRounds && !stalled; ++round) {
    start.arrive_and_wait();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (done.load() < round * kThreads) {
      if (std::chrono::steady_clock::now() > until) {
        stalled = true;
        ADD_FAILURE() << "round " << round << " stalled with " << done.load() << " calls done";
        break;
      }
      std::this_thread::yield();
    }
  }
  if (stalled) {
    start.arrive_and_drop();
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlaps.load(), 0);
  pool.stop();
  pool.join();
}

}  // namespace
