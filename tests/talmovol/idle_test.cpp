// The volume plug-in's idle entry: the wait for the port mapper on the first
// call only, on a thread of its own, with its three log lines, and one history update per volume of
// the SAN whose first error decides the result. Waits run on the fake clock.
// The program runs in a PID namespace of its own where it can, so that only
// the fsmpm it starts counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support.h"
#include "talmovol/keelhub_talmovoldispatcher.h"
#include "tests/support/plugin_dispatch.h"

namespace {

using talmovol::Error;

class Idle : public ::testing::Test {
 protected:
  void SetUp() override {
    talmovol::handlers().update_named_history_data = [this](const std::string& volume, keelhub::Context* c) {
      EXPECT_EQ(c, &context_);
      updated_.push_back(volume);
      auto it = errors_.find(volume);
      // A volume without an entry in errors_ counts as updated without error.
      return it == errors_.end() ? Error() : it->second;
    };
  }

  int idle(std::vector<const char*> argv) {
    return talmovol::doProcessArgs(static_cast<int>(argv.size()), argv.data(), &context_, &lock_fd_);
  }

  void add_volume(const std::string& name) { sandbox_.add_volume(name); }

  // The first idle call, and the end of the wait for fsmpm it starts.
  void first_call_and_its_wait() {
    EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);
    talmovol::finish_fsmpm_wait();
  }

  // The plug-in runs inside the test process, so the pid in its log lines is the test's own.
  std::string pid_line(const std::string& rest) const { return "vorn: [" + std::to_string(getpid()) + "] " + rest; }

  talmovol_test::Sandbox sandbox_;
  keelhub::Context context_;
  int lock_fd_ = 3;
  std::vector<std::string> updated_;
  std::map<std::string, Error> errors_;
};

TEST_F(Idle, OtherCallsDoNothing) {
  add_volume("vol1");
  for (const auto& argv : test_support::not_idle_calls()) EXPECT_EQ(idle(argv), 0);
  EXPECT_EQ(talmovol::doProcessArgs(3, nullptr, &context_, nullptr), 0);
  EXPECT_TRUE(updated_.empty());
}

TEST_F(Idle, LaterCallsUpdateEveryVolumeWithoutWaiting) {
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);
  EXPECT_EQ(idle({"x", "idle", "1"}), 0);
  EXPECT_TRUE(updated_.empty());
  for (const char* v : {"beta", "alpha", "gamma"}) add_volume(v);
  // An empty configuration file does not make a volume, so "empty" must be missing from the list
  // below. The volumes were added out of order and come back sorted by name.
  sandbox_.write("/Library/Filesystems/Vorn/config/empty.cfg", "");
  EXPECT_EQ(idle({"x", "idle"}), 0);
  EXPECT_EQ(updated_, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(0));
  EXPECT_EQ(sandbox_.count("Done waiting for fsmpm"), 0);
}

TEST_F(Idle, FirstErrorOfAnyVolumeWins) {
  for (const char* v : {"a", "b", "c"}) add_volume(v);
  struct Row {
    Error a, b, c;
    int result;
  } rows[] = {{std::nullopt, "SETTING_NOT_FOUND_ERR", "CANNOT_MALLOC_ERR", 2},
              {"CANNOT_MALLOC_ERR", "SETTING_NOT_FOUND_ERR", std::nullopt, 12},
              {std::nullopt, std::nullopt, "UNREACHABLE_HOST_ERR", 13},
              {std::nullopt, std::nullopt, std::nullopt, 0}};
  // An error does not end the walk: in the first row b fails with 2 and c with 12, the result is
  // b's 2, and all three volumes are still updated.
  for (const Row& r : rows) {
    errors_ = {{"a", r.a}, {"b", r.b}, {"c", r.c}};
    updated_.clear();
    EXPECT_EQ(idle({"x", "idle", "7"}), r.result);
    EXPECT_EQ(updated_, (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST_F(Idle, FirstCallWaitsNinetySecondsForAMissingFsmpm) {
  if (talmovol_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  add_volume("vol1");
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);
  first_call_and_its_wait();
  EXPECT_EQ(clock.slept(), std::chrono::seconds(90));
  EXPECT_TRUE(sandbox_.logged(pid_line("ERROR: main: waited 90 secs for fsmpm to start (still not running!)")));
  EXPECT_TRUE(sandbox_.logged(pid_line("Done waiting for fsmpm to start")));
  EXPECT_EQ(updated_, std::vector<std::string>{"vol1"});
}

TEST_F(Idle, FirstCallStopsWaitingWhenFsmpmComes) {
  if (talmovol_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  talmovol_test::FsmpmStartingClock clock(4, sandbox_.root());
  platform::ScopedClock installed(&clock);
  first_call_and_its_wait();
  EXPECT_EQ(clock.slept(), std::chrono::seconds(4));
  EXPECT_TRUE(sandbox_.logged(pid_line("main: waited 4 secs for fsmpm to start (now running)")));
  EXPECT_TRUE(sandbox_.logged(pid_line("Done waiting for fsmpm to start")));
}

TEST_F(Idle, FirstCallWithFsmpmRunningLogsOnlyTheEnd) {
  if (talmovol_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  talmovol_test::FakeFsmpm fsmpm(sandbox_.root());
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);
  first_call_and_its_wait();
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(0));
  EXPECT_EQ(sandbox_.count("for fsmpm to start ("), 0);
  EXPECT_TRUE(sandbox_.logged(pid_line("Done waiting for fsmpm to start")));
}

// A clock whose sleeps hold until the test opens it.
class GateClock : public platform::FakeClock {
 public:
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    // Checking the flag lets a sleep that begins after open() pass at once. The time is added only
    // once the gate is open.
    opened_.wait(lock, [this] { return open_; });
    FakeClock::sleep_for(d);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST_F(Idle, FirstCallReturnsWhileTheWaitForFsmpmGoesOn) {
  if (talmovol_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  add_volume("vol1");
  GateClock clock;
  platform::ScopedClock installed(&clock);
  // The wait's first sleep holds, yet the call is over and the volumes updated.
  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);
  EXPECT_EQ(updated_, std::vector<std::string>{"vol1"});
  EXPECT_EQ(sandbox_.count("Done waiting for fsmpm"), 0);
  // Stopped (as when the plug-in goes away): after the sleep, without its lines.
  talmovol::stop_fsmpm_wait();
  // The stop comes before the gate opens, or the wait could go on and log. The gate must open
  // before finish_fsmpm_wait(), which would otherwise wait for a thread that is still held.
  clock.open();
  talmovol::finish_fsmpm_wait();
  EXPECT_EQ(sandbox_.count("for fsmpm to start"), 0);
}

}  // namespace
