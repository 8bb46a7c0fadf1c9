// The workers: a queue under one mutex, a few spinning takers, the rest asleep.
#include "worker_pool.h"

#include <exception>
#include <string>

#include "platform/log_sink.h"

namespace keelhubd {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

void WorkerPool::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // Each spinner takes one job; the rest need a sleeper.
    wake = sleepers_ > 0 && jobs_.size() > static_cast<std::size_t>(spinners_);
  }
  if (wake) wake_.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
    queued_.store(0, std::memory_order_release);
  }
  wake_.notify_all();
  // Outside the lock: what the jobs hold may post again as it goes.
  dropped.clear();
}

void WorkerPool::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

bool WorkerPool::take(std::function<void()>* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped_) return false;
    if (!jobs_.empty()) {
      *job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      return true;
    }
    if (spinners_ < kMaxSpinners) {
      ++spinners_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinners_;
      // A post seen while spinning, or one that counted on this spinner.
      if (!jobs_.empty() || stopped_) continue;
    }
    ++sleepers_;
    wake_.wait(lock);
    --sleepers_;
  }
}

void WorkerPool::run() {
  std::function<void()> job;
  while (take(&job)) {
    try {
      job();
    } catch (const std::exception& e) {
      platform::log_line(std::string("keelhubd: a worker's job failed: ") + e.what());
    } catch (...) {
      platform::log_line("keelhubd: a worker's job failed");
    }
    job = nullptr;  // what it held goes now, not with the next job
  }
}

}  // namespace keelhubd
