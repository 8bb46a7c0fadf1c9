// The lock around a plug-in's request calls.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace keelhubd {

// A lock whose waiters are callbacks, so nobody blocks on it. Taking a free
// lock and freeing one nobody waits for are single atomic operations.
class CallLock {
 public:
  // True when the lock was free, or came free within spin, and is now the
  // caller's. Otherwise retry is queued: once the lock comes free, the
  // releasing thread runs it (without the lock), and it should schedule
  // the caller's next try, made with again set so that it keeps its place
  // ahead of the waiters queued after it.
  //
  // The lock is freed, not handed on: a waiter still on its way to its next
  // try would hold it meanwhile, and everyone else would wait for that
  // hand-off. Most holders keep the lock a few microseconds (until they
  // unlock early), so a short spin usually takes it without queuing.
  bool try_acquire_or_queue(std::function<void()> retry,
                            std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero(), bool again = false);
  void release();

 private:
  bool take() { return !held_.exchange(true, std::memory_order_seq_cst); }

  std::atomic<bool> held_{false};
  // Queued waiters and takers on the queue's side of the mutex. A release
  // that sees none has nobody to tell; one that sees some looks under the
  // mutex, where a taker either has the lock or has queued.
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  std::deque<std::function<void()>> waiters_;  // under mutex_
};

}  // namespace keelhubd
