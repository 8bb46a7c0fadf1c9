// keelhubd's worker pool: jobs run side by side up to the pool's size, a job
// posted to sleeping workers is taken, stop drops what is queued, and a job
// that throws does not take its worker with it.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using keelhubd::WorkerPool;
using namespace std::chrono_literals;

// Jobs that count themselves in and wait for a gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  int done = 0;
  bool open = false;

  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex);
      most_inside = std::max(most_inside, ++inside);
      changed.notify_all();
      changed.wait_for(lock, 20s, [this] { return open; });
      --inside;
      ++done;
      changed.notify_all();
    };
  }
  // Waits (bounded) until pred holds; the daemon's threads, not ours, are under test.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, pred);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasWorkersAndTheRestAfter) {
  WorkerPool pool(4);
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.post(gate.job());
  ASSERT_TRUE(gate.wait([&] { return gate.inside == 4; })) << "inside: " << gate.inside;
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.done == 6; })) << "done: " << gate.done;
  EXPECT_EQ(gate.most_inside, 4);
}

TEST(WorkerPool, JobsPostedToSleepingWorkersAllRun) {
  // Each job finds the workers past their spin, asleep; from one poster and
  // from several at once.
  for (int posters : {1, 4}) {
    SCOPED_TRACE(posters);
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    std::atomic<int> stuck{0};  // posters whose job was not taken in 5 s
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100 && stuck.load() == 0; ++i) {
          std::atomic<bool> taken{false};
          pool.post([&] {
            taken = true;
            ++ran;
          });
          for (int w = 0; w < 50000 && !taken.load(); ++w) std::this_thread::sleep_for(100us);
          if (!taken.load()) {
            ++stuck;
            return;
          }
          std::this_thread::sleep_for(WorkerPool::kSpin * 3);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(ran.load(), posters * 100);
  }
}

TEST(WorkerPool, StopDropsQueuedJobsAndLetsTheRunningOneFinish) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> queued_ran{false}, late_ran{false};
  pool.post(gate.job());
  ASSERT_TRUE(gate.wait([&] { return gate.inside == 1; }));
  pool.post([&] { queued_ran = true; });
  pool.stop();
  pool.post([&] { late_ran = true; });
  gate.release();
  pool.join();
  EXPECT_EQ(gate.done, 1);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
}

TEST(WorkerPool, AThrowingJobLeavesItsWorkerServing) {
  WorkerPool pool(1);
  std::atomic<bool> after{false};
  pool.post([] { throw std::runtime_error("bad request"); });
  pool.post([] { throw 7; });
  pool.post([&] { after = true; });
  for (int w = 0; w < 2000 && !after.load(); ++w) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(after.load());
}

}  // namespace
