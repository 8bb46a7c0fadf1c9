// The process clock and the fake clock of tests.
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

// Hands out one process-wide clock through an atomic pointer that starts at the real clock, so
// callers of clock() follow whatever set_clock() last stored. The fake clock keeps its own wall
// and steady times behind a mutex and moves the two together.
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};

}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

// The stored pointer is never null, so clock() can dereference it unchecked.
void set_clock(Clock* c) { g_clock.store(c ? c : &g_real, std::memory_order_release); }

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

// Returns at once. Unlike advance(), it also adds d to the total that slept() reports.
void FakeClock::sleep_for(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ += d;
  steady_ += d;
  slept_ += d;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ += d;
  steady_ += d;
}

std::chrono::milliseconds FakeClock::slept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slept_;
}

}  // namespace platform
