// The run loop over one Boost.Asio io_context.
//
// Timers and delayed calls are kept in one queue ordered by their due time on
// the process clock (platform::clock().steady_now()), not on Asio's own
// clock, so that tests can drive them with a FakeClock. A single Asio timer
// (the waker) wakes the loop's thread at the earliest due time; with a fake
// clock installed the waker only polls every few milliseconds, and run_for
// moves the fake time forward from one due entry to the next instead of
// waiting.
#include "platform/run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace platform {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {
constexpr std::chrono::milliseconds kFakeClockPoll{5};

// One watched descriptor. It watches a duplicate of the caller's descriptor,
// so the caller keeps ownership of its own. The descriptor object lives only
// while the loop does: the loop closes it when either side goes first.
struct FdSource : std::enable_shared_from_this<FdSource> {
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  RunLoop::Callback on_readable;
  std::atomic<bool> active{true};

  void close() {
    if (!descriptor) return;
    boost::system::error_code ignored;
    descriptor->cancel(ignored);
    descriptor->close(ignored);
    descriptor.reset();
  }

  void call() {
    if (!active || !descriptor) return;
    on_readable();
    if (active && descriptor) rearm();
  }

  void wait() {
    descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             if (!ec) self->call();
                           });
  }

  // Level-triggered: data the callback left unread calls it again.
  void rearm() {
    pollfd p{descriptor->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      asio::post(descriptor->get_executor(), [self = shared_from_this()] { self->call(); });
    } else {
      wait();
    }
  }
};
}  // namespace

struct RunLoop::Impl : std::enable_shared_from_this<RunLoop::Impl> {
  struct Entry {
    SteadyTime due;
    Duration interval{0};
    std::shared_ptr<Callback> fn;
    std::string key;  // delayed calls only
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  asio::steady_timer waker{io};
  std::atomic<bool> stopped{false};

  mutable std::mutex mutex;
  std::uint64_t next_id = 1;
  std::multimap<SteadyTime, std::uint64_t> queue;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::unordered_map<std::string, std::uint64_t> keyed;
  bool wake_posted = false;
  std::vector<std::weak_ptr<FdSource>> sources;

  // --- queue (callers hold mutex) ---
  std::uint64_t insert_locked(Entry e) {
    std::uint64_t id = next_id++;
    queue.emplace(e.due, id);
    if (!e.key.empty()) keyed[e.key] = id;
    entries.emplace(id, std::move(e));
    return id;
  }

  void erase_locked(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    auto range = queue.equal_range(it->second.due);
    for (auto q = range.first; q != range.second; ++q) {
      if (q->second == id) {
        queue.erase(q);
        break;
      }
    }
    if (!it->second.key.empty()) {
      auto k = keyed.find(it->second.key);
      if (k != keyed.end() && k->second == id) keyed.erase(k);
    }
    entries.erase(it);
  }

  std::optional<SteadyTime> earliest() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return std::nullopt;
    return queue.begin()->first;
  }

  // Asks the loop's thread to re-arm the waker (the queue changed).
  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (wake_posted) return;
      wake_posted = true;
    }
    asio::post(io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard<std::mutex> lock(self->mutex);
          self->wake_posted = false;
        }
        self->arm();
      }
    });
  }

  // Runs every entry due at the clock's present time, one at a time, so that
  // a callback may add or cancel entries.
  void fire_due() {
    for (;;) {
      std::shared_ptr<Callback> fn;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return;
        SteadyTime now = clock().steady_now();
        auto first = queue.begin();
        if (first->first > now) return;
        std::uint64_t id = first->second;
        queue.erase(first);
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        Entry& e = it->second;
        fn = e.fn;
        if (e.interval.count() > 0) {
          SteadyTime next = e.due + e.interval;
          if (next <= now) next = now + e.interval;  // missed beats are skipped, not replayed
          e.due = next;
          queue.emplace(next, id);
        } else {
          if (!e.key.empty()) keyed.erase(e.key);
          entries.erase(it);
        }
      }
      (*fn)();
    }
  }

  void arm() {
    fire_due();
    auto next = earliest();
    waker.cancel();
    if (!next) return;
    const bool fake = dynamic_cast<FakeClock*>(&clock()) != nullptr;
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock().steady_now());
    if (delay.count() < 0) delay = Duration(0);
    if (fake && delay > kFakeClockPoll) delay = kFakeClockPoll;
    waker.expires_after(delay + std::chrono::microseconds(200));
    waker.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->arm();
    });
  }
};

// --- Registration -------------------------------------------------------------

RunLoop::Registration& RunLoop::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    cancel_ = std::move(o.cancel_);
    o.cancel_ = nullptr;
  }
  return *this;
}

void RunLoop::Registration::reset() {
  if (cancel_) {
    auto c = std::move(cancel_);
    cancel_ = nullptr;
    c();
  }
}

// --- RunLoop --------------------------------------------------------------------

RunLoop::RunLoop() : impl_(std::make_shared<Impl>()) {}

RunLoop::~RunLoop() {
  impl_->stopped = true;
  impl_->io.stop();
  std::vector<std::shared_ptr<FdSource>> sources;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& w : impl_->sources) {
      if (auto s = w.lock()) sources.push_back(std::move(s));
    }
  }
  for (auto& s : sources) {
    s->active = false;
    s->close();
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queue.clear();
  impl_->entries.clear();
  impl_->keyed.clear();
}

void RunLoop::run() {
  if (impl_->stopped) return;
  impl_->wake();
  impl_->io.run();
}

void RunLoop::run_for(Duration d) {
  if (impl_->stopped) return;
  auto* fake = dynamic_cast<FakeClock*>(&clock());
  if (!fake) {
    impl_->wake();
    impl_->io.run_for(d);
    return;
  }
  // Simulated time: run what is ready, then jump to the next due entry, until
  // d has passed on the fake clock.
  const SteadyTime end = fake->steady_now() + d;
  for (;;) {
    impl_->io.poll();
    if (impl_->stopped) return;
    impl_->fire_due();
    auto next = impl_->earliest();
    SteadyTime now = fake->steady_now();
    if (next && *next <= now) continue;
    if (now >= end) break;
    SteadyTime target = (next && *next < end) ? *next : end;
    fake->advance(std::chrono::ceil<std::chrono::milliseconds>(target - now));
  }
  impl_->io.poll();
  impl_->fire_due();
}

void RunLoop::stop() {
  impl_->stopped = true;
  impl_->io.stop();
}

void RunLoop::post(Callback fn) { asio::post(impl_->io, std::move(fn)); }

RunLoop::Registration RunLoop::add_timer(Duration first, Duration interval, Callback fn) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl::Entry e;
    e.due = clock().steady_now() + first;
    e.interval = interval;
    e.fn = std::make_shared<Callback>(std::move(fn));
    id = impl_->insert_locked(std::move(e));
  }
  impl_->wake();
  return Registration([weak = std::weak_ptr<Impl>(impl_), id] {
    if (auto impl = weak.lock()) {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->erase_locked(id);
    }
  });
}

void RunLoop::call_later(const std::string& key, Duration delay, Callback fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto k = impl_->keyed.find(key);
    if (k != impl_->keyed.end()) impl_->erase_locked(k->second);
    Impl::Entry e;
    e.due = clock().steady_now() + delay;
    e.fn = std::make_shared<Callback>(std::move(fn));
    e.key = key;
    impl_->insert_locked(std::move(e));
  }
  impl_->wake();
}

void RunLoop::cancel(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto k = impl_->keyed.find(key);
  if (k != impl_->keyed.end()) impl_->erase_locked(k->second);
}

bool RunLoop::pending(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->keyed.count(key) != 0;
}

RunLoop::Registration RunLoop::add_fd_source(int fd, Callback on_readable) {
  int copy = ::dup(fd);
  if (copy < 0) return Registration();
  auto source = std::make_shared<FdSource>();
  source->descriptor = std::make_unique<asio::posix::stream_descriptor>(impl_->io, copy);
  source->on_readable = std::move(on_readable);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::erase_if(impl_->sources, [](const std::weak_ptr<FdSource>& w) { return w.expired(); });
    impl_->sources.push_back(source);
  }
  asio::post(impl_->io, [source] {
    if (source->active) source->rearm();
  });
  return Registration([weak = std::weak_ptr<Impl>(impl_), source] {
    source->active = false;
    if (auto impl = weak.lock()) {
      asio::post(impl->io, [source] { source->close(); });
    }
  });
}

asio::io_context& RunLoop::io() { return impl_->io; }

// --- the main run loop ----------------------------------------------------------

namespace {
std::atomic<RunLoop*> g_main{nullptr};
}

RunLoop& main_run_loop() {
  if (RunLoop* loop = g_main.load(std::memory_order_acquire)) return *loop;
  // Never destroyed: plug-ins may hold registrations until the process ends.
  static RunLoop* fallback = new RunLoop();
  return *fallback;
}

void set_main_run_loop(RunLoop* loop) { g_main.store(loop, std::memory_order_release); }

}  // namespace platform
