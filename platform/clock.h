// The one clock every wait of the system goes through. Production uses the
// real clock; tests install a FakeClock whose sleeps advance time at once.
#pragma once

#include <chrono>
#include <mutex>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The process's clock (the real one unless a test installed another).
Clock& clock();
// Installs `c` (not owned); nullptr restores the real clock.
void set_clock(Clock* c);

// Time stands still until a sleep or advance moves it.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  std::chrono::milliseconds slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_{std::chrono::system_clock::time_point{} +
                                              std::chrono::hours(24 * 365 * 56)};
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::milliseconds slept_{0};
};

// RAII installer for tests.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
