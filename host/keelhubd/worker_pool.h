// The threads that authenticate requests and call the plug-ins.
//
// A request hops from a network thread to a worker and, when its plug-in's
// lock was busy, from the releasing worker to another: every hop to a
// sleeping thread costs a futex wake-up, which on a loaded or virtual machine
// takes longer than the work itself. So a worker that runs out of jobs first
// spins a short while (at most kMaxSpinners of them at once, for about as long as a reply takes to come back as the
// next request) before it sleeps; a job posted meanwhile is taken without any system call. A post wakes a sleeper only
// when the queued jobs outnumber the spinners.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keelhubd {

class WorkerPool {
 public:
  static constexpr int kMaxSpinners = 4;
  static constexpr std::chrono::microseconds kSpin{200};

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker. After stop() jobs are dropped.
  void post(std::function<void()> job);
  // Jobs still queued are dropped; running ones finish. Then join().
  void stop();
  void join();

 private:
  void run();
  // Waits for a job, spinning first when allowed; false once stopped.
  bool take(std::function<void()>* job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  int sleepers_ = 0;                        // under mutex_
  int spinners_ = 0;                        // under mutex_
  bool stopped_ = false;                    // under mutex_
  std::atomic<std::size_t> queued_{0};      // jobs_.size(), read by spinners without the mutex
  std::vector<std::thread> threads_;
};

}  // namespace keelhubd
