// The run loop: posted work, timers and repeating timers, keyed delayed
// calls, descriptor sources, and registrations that undo themselves. Time is
// a FakeClock except where real waiting is the point.
#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;
using platform::RunLoop;

class FakeTimeLoop : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the fake clock is installed
  // before the loop exists and both outlive it. Moving loop_ up would build it under the real
  // clock.
  platform::FakeClock clock_;
  platform::ScopedClock installed_{&clock_};
  RunLoop loop_;
};

TEST_F(FakeTimeLoop, PostedWorkRunsOnTheLoopThreadInOrder) {
  std::vector<int> order;
  std::thread::id ran_on;
  // The thread is joined before the loop runs, so both items are queued by then. The loop thread
  // is the one that calls run_for, here the test's own.
  std::thread poster([&] {
    loop_.post([&] {
      order.push_back(1);
      ran_on = std::this_thread::get_id();
    });
    loop_.post([&] { order.push_back(2); });
  });
  poster.join();
  loop_.run_for(0ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(FakeTimeLoop, OneShotTimerFiresOnceWhenDue) {
  int fired = 0;
  // An interval of 0 means the timer fires once. The registration has to be kept in t, as its
  // destruction would stop the timer.
  auto t = loop_.add_timer(1000ms, 0ms, [&] { ++fired; });
  loop_.run_for(999ms);
  EXPECT_EQ(fired, 0);
  loop_.run_for(1ms);
  EXPECT_EQ(fired, 1);
  loop_.run_for(10s);
  EXPECT_EQ(fired, 1);
}

TEST_F(FakeTimeLoop, RepeatingTimerFiresEveryIntervalAtTheRightTimes) {
  std::vector<long> at;
  auto start = clock_.steady_now();
  // The callback reads the clock itself, so the fake time must stand at each due time while it
  // runs, not at the end of run_for. The delay of 500 and then steps of 1000 give 500, 1500, 2500
  // and 3500; 4500 lies beyond 3600.
  auto t = loop_.add_timer(500ms, 1000ms, [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - start).count());
  });
  loop_.run_for(3600ms);
  EXPECT_EQ(at, (std::vector<long>{500, 1500, 2500, 3500}));
}

TEST_F(FakeTimeLoop, DestroyingOrResettingTheRegistrationStopsTheTimer) {
  int fired = 0;
  {
    auto t = loop_.add_timer(0ms, 100ms, [&] { ++fired; });
    loop_.run_for(250ms);
  }
  int after_scope = fired;
  // With no delay and an interval of 100 ms, the 250 ms cover firings at 0, 100 and 200.
  EXPECT_EQ(after_scope, 3);
  loop_.run_for(1s);
  EXPECT_EQ(fired, after_scope);

  auto t = loop_.add_timer(100ms, 0ms, [&] { ++fired; });
  EXPECT_TRUE(t.active());
  t.reset();
  EXPECT_FALSE(t.active());
  loop_.run_for(1s);
  EXPECT_EQ(fired, after_scope);
}

TEST_F(FakeTimeLoop, MovedRegistrationKeepsTheTimerAndAssignmentDropsTheOldOne) {
  int a = 0, b = 0;
  RunLoop::Registration r = loop_.add_timer(100ms, 100ms, [&] { ++a; });
  RunLoop::Registration moved = std::move(r);
  EXPECT_FALSE(r.active());
  loop_.run_for(100ms);
  EXPECT_EQ(a, 1);
  // Assigning over an active registration stops its timer, so a stays at 1. The new timer starts
  // at fake time 100 ms and fires at 200, 300 and 400.
  moved = loop_.add_timer(100ms, 100ms, [&] { ++b; });
  loop_.run_for(300ms);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
}

TEST_F(FakeTimeLoop, DelayedCallUnderAKeyIsReplacedAndRestartsItsDelay) {
  std::vector<std::string> calls;
  loop_.call_later("sync", 2000ms, [&] { calls.push_back("first"); });
  loop_.run_for(1500ms);
  // Replaced at 1500 ms, the call is now due at 3500 instead of 2000. The next run ends at 3499,
  // well past the first due time, and still nothing may have run.
  loop_.call_later("sync", 2000ms, [&] { calls.push_back("second"); });
  EXPECT_TRUE(loop_.pending("sync"));
  loop_.run_for(1999ms);
  EXPECT_TRUE(calls.empty());
  loop_.run_for(1ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
  EXPECT_FALSE(loop_.pending("sync"));
}

TEST_F(FakeTimeLoop, CancelDropsOnlyItsKey) {
  std::vector<std::string> calls;
  loop_.call_later("a", 1s, [&] { calls.push_back("a"); });
  loop_.call_later("b", 1s, [&] { calls.push_back("b"); });
  loop_.cancel("a");
  loop_.cancel("never-scheduled");
  EXPECT_FALSE(loop_.pending("a"));
  loop_.run_for(2s);
  EXPECT_EQ(calls, (std::vector<std::string>{"b"}));
}

TEST_F(FakeTimeLoop, DelayedCallMayRescheduleItsOwnKey) {
  int runs = 0;
  // The function captures itself by reference and must outlive the run. Its key has to be free
  // again while the call is running: it runs at 1, 2 and 3 s, and the third run schedules nothing.
  std::function<void()> again = [&] {
    if (++runs < 3) loop_.call_later("self", 1s, again);
  };
  loop_.call_later("self", 1s, again);
  loop_.run_for(10s);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(loop_.pending("self"));
}

TEST_F(FakeTimeLoop, DelayedCallsFromOtherThreadsRun) {
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread uses its own key, k0 to k3, as equal keys would replace one another. The fake
    // clock stands still meanwhile, so all four calls are due at 10 ms.
    threads.emplace_back(
        [&, i] { loop_.call_later(std::string("k").append(std::to_string(i)), 10ms, [&] { ++ran; }); });
  }
  for (auto& t : threads) t.join();
  loop_.run_for(10ms);
  EXPECT_EQ(ran, 4);
}

TEST_F(FakeTimeLoop, StopBeforeRunReturnsAtOnce) {
  bool ran = false;
  loop_.post([&] { ran = true; });
  loop_.stop();
  // A stop that comes before run is remembered, and the work posted earlier is not run.
  loop_.run();
  EXPECT_FALSE(ran);
}

// A pipe with fds_[0] as the reading end. The test bodies keep their sources in locals, which are
// gone before TearDown closes the descriptors.
class FdSourceTest : public FakeTimeLoop {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(FdSourceTest, ReadableDescriptorCallsBackUntilDrained) {
  std::string got;
  int calls = 0;
  auto source = loop_.add_fd_source(fds_[0], [&] {
    ++calls;
    char c;
    if (read(fds_[0], &c, 1) == 1) got += c;  // one byte per call: the rest must call again
  });
  loop_.run_for(0ms);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  // The number of rounds is bounded, so a callback that does not come fails the test instead of
  // hanging it.
  for (int i = 0; i < 50 && got.size() < 3; ++i) loop_.run_for(1ms);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(calls, 3);
}

TEST_F(FdSourceTest, ResetSourceIsNotCalledAndLeavesTheCallersDescriptorOpen) {
  int calls = 0;
  auto source = loop_.add_fd_source(fds_[0], [&] { ++calls; });
  source.reset();
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  loop_.run_for(5ms);
  EXPECT_EQ(calls, 0);
  char c;
  EXPECT_EQ(read(fds_[0], &c, 1), 1);
}

TEST(RealTimeLoop, TimerWakesABlockingRunAndStopEndsIt) {
  RunLoop loop;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  auto t = loop.add_timer(30ms, 0ms, [&] {
    waited = std::chrono::steady_clock::now() - started;
    loop.stop();
  });
  loop.run();
  EXPECT_GE(waited, 30ms);
}

TEST(RealTimeLoop, StopFromAnotherThreadEndsRun) {
  RunLoop loop;
  std::atomic<bool> seen{false};
  std::thread stopper([&] {
    // Waiting until the posted work has run keeps stop from arriving before run, which would then
    // return without running it.
    loop.post([&] { seen = true; });
    while (!seen) std::this_thread::yield();
    loop.stop();
  });
  loop.run();
  stopper.join();
  EXPECT_TRUE(seen);
}

TEST(MainRunLoop, IsTheInstalledLoopElseOneDefault) {
  RunLoop& fallback = platform::main_run_loop();
  EXPECT_EQ(&fallback, &platform::main_run_loop());
  RunLoop mine;
  platform::set_main_run_loop(&mine);
  EXPECT_EQ(&platform::main_run_loop(), &mine);
  // The default must be back before mine goes out of scope, or the main loop would point to a
  // destroyed object.
  platform::set_main_run_loop(nullptr);
  EXPECT_EQ(&platform::main_run_loop(), &fallback);
}

}  // namespace
