// The main run loop: one Boost.Asio io_context run by keelhubd's main thread.
// It carries timers, repeating timers, delayed calls cancellable by key,
// file-descriptor sources and work posted from any thread. Every
// registration is an object whose destruction undoes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace platform {

class RunLoop {
 public:
  using Duration = std::chrono::milliseconds;
  using Callback = std::function<void()>;

  // Undoes a timer or fd source when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    explicit Registration(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Registration(Registration&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();
    bool active() const { return static_cast<bool>(cancel_); }

   private:
    std::function<void()> cancel_;
  };

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs until stop(); returns at once if stopped before.
  void run();
  // Runs ready handlers and those due within `d`, then returns (tests).
  void run_for(Duration d);
  void stop();

  // Runs fn on the loop's thread; callable from any thread.
  void post(Callback fn);

  // One-shot when interval is zero, else repeating every interval after first.
  [[nodiscard]] Registration add_timer(Duration first, Duration interval, Callback fn);

  // A delayed call under a key: scheduling a key that is pending replaces it
  // (the delay starts again); cancel drops it. Callable from any thread.
  void call_later(const std::string& key, Duration delay, Callback fn);
  void cancel(const std::string& key);
  bool pending(const std::string& key) const;

  // Calls on_readable on the loop's thread whenever fd is readable.
  [[nodiscard]] Registration add_fd_source(int fd, Callback on_readable);

  boost::asio::io_context& io();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The host's main run loop (set by keelhubd; plug-ins schedule on it).
RunLoop& main_run_loop();
void set_main_run_loop(RunLoop* loop);

}  // namespace platform
