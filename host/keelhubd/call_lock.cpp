// The plug-in lock: an atomic flag, and a queue of callbacks for those who
// found it taken.
#include "call_lock.h"

namespace keelhubd {

namespace {

// A hint to the processor that this is a wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool CallLock::try_acquire_or_queue(std::function<void()> retry, std::chrono::nanoseconds spin, bool again) {
  if (take()) return true;
  if (spin > std::chrono::nanoseconds::zero()) {
    const auto until = std::chrono::steady_clock::now() + spin;
    // The clock is read now and then: in a virtual machine a read can cost
    // as much as the wait it measures.
    for (unsigned turn = 1;; ++turn) {
      if (!held_.load(std::memory_order_relaxed) && take()) return true;
      cpu_relax();
      if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Counted before the last try: a release after it sees this waiter.
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  if (take()) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  if (again) {
    waiters_.push_front(std::move(retry));
  } else {
    waiters_.push_back(std::move(retry));
  }
  return false;
}

void CallLock::release() {
  held_.store(false, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiters_.empty()) return;  // the taker counted got the lock
    next = std::move(waiters_.front());
    waiters_.pop_front();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  next();
}

}  // namespace keelhubd
