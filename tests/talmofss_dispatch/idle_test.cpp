// Idle processing: which calls run what, the mapping of errors to results,
// and the start-up on the first call with its wait for fsmpm (on a fake
// clock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "platform/clock.h"
#include "platform/plist/value.h"
#include "support.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "tests/support/plugin_dispatch.h"

namespace {

using plist::Dictionary;
using plist::Value;
using talmofss::Error;

// Replaces each handler the idle path uses with a recorder that appends to calls_, so a test can
// compare one list for both which steps ran and their order.
class Idle : public ::testing::Test {
 protected:
  void SetUp() override {
    talmofss::Handlers& h = talmofss::handlers();
    // The recorders capture the fixture and read the error member when they run, so a test can
    // change the outcome between two idle calls without installing them again.
    h.update_history_data = [this](keelhub::Context* c) {
      EXPECT_EQ(c, &context_);
      calls_.push_back("history");
      return history_error_;
    };
    h.process_notifications = [this](keelhub::Context* c) {
      EXPECT_EQ(c, &context_);
      calls_.push_back("notifications");
      return notifications_error_;
    };
    h.start_parley_browser = [this](const std::string& type, const std::string& domain, int interface_index) {
      calls_.push_back("browser " + type + " " + domain + " " + std::to_string(interface_index));
    };
    h.start_network_watcher = [this] { calls_.push_back("network watcher"); };
    h.register_with_parley = [this] { calls_.push_back("publisher"); };
    h.start_device_monitor = [this] { calls_.push_back("device monitor"); };
    h.update_all_var_run_cache = [this] { calls_.push_back("caches"); };
    // The context points at the fixture's own value, so whatever the start-up removes or sets
    // shows up directly in dictionary_.
    context_.dictionary = &dictionary_;
  }

  // The array has no terminating null pointer, so argc is its only bound.
  int idle(std::vector<const char*> argv) {
    return talmofss::doProcessArgs(static_cast<int>(argv.size()), argv.data(), &context_, nullptr);
  }

  talmofss_test::Sandbox sandbox_;
  keelhub::Context context_;
  // The start-up drops the three stores; "kept" shows that other keys survive it.
  Value dictionary_ =
      Dictionary{{"cpuUsageStore", 1}, {"networkThroughputStore", 2}, {"fibreThroughputStore", 3}, {"kept", "yes"}};
  std::vector<std::string> calls_;
  Error history_error_;
  Error notifications_error_;
};

// Order matters, as whole lists are compared. The first entry is the browser recorder's type,
// domain and interface index joined by spaces.
const std::vector<std::string> kStartUp = {"browser _vornsystem._tcp local. 0", "network watcher", "publisher",
                                           "device monitor", "caches"};
const std::vector<std::string> kEveryCall = {"history", "notifications"};

// Takes the first list by value, so appending leaves the shared constant unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Idle, LaterCallsRunHistoryThenNotificationsOnly) {
  // A copy taken beforehand shows that a later call neither drops the stores nor sets
  // contextDirty.
  const Value before = dictionary_;
  EXPECT_EQ(idle({"keelhubd", "idle", "1"}), 0);
  EXPECT_EQ(calls_, kEveryCall);
  EXPECT_EQ(dictionary_, before);
  calls_.clear();
  // A missing call number is not the first call.
  EXPECT_EQ(idle({"keelhubd", "idle"}), 0);
  EXPECT_EQ(calls_, kEveryCall);
}

TEST_F(Idle, OtherCallsDoNothing) {
  for (const auto& argv : test_support::not_idle_calls()) EXPECT_EQ(idle(argv), 0);
  // A null argument array must be tolerated even when the count claims three entries.
  EXPECT_EQ(talmofss::doProcessArgs(3, nullptr, &context_, nullptr), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Idle, FirstErrorWinsAndBothStepsRun) {
  struct Row {
    Error history, notifications;
    int result;
  } rows[] = {{"CANNOT_MALLOC_ERR", "OTHER_ERR", 12},
              {std::nullopt, "SETTING_NOT_FOUND_ERR", 2},
              {"SETTING_NOT_FOUND_ERR", "CANNOT_MALLOC_ERR", 2},
              {"UNREACHABLE_HOST_ERR", std::nullopt, 13},
              {std::nullopt, std::nullopt, 0}};
  for (const Row& r : rows) {
    history_error_ = r.history;
    notifications_error_ = r.notifications;
    calls_.clear();
    EXPECT_EQ(idle({"keelhubd", "idle", "3"}), r.result);
    // Holds for the failing rows too: an error from history must not skip notifications.
    EXPECT_EQ(calls_, kEveryCall);
  }
}

TEST_F(Idle, EmptyIdleSlotsAreNoErrors) {
  talmofss::handlers() = talmofss::Handlers{};
  // No fsmpm is started here, so on the real clock call "0" could wait the full ninety seconds.
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);
  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);
  EXPECT_EQ(idle({"keelhubd", "idle", "1"}), 0);
}

TEST_F(Idle, StartUpWaitsNinetySecondsForAMissingFsmpm) {
  if (talmofss_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  sandbox_.enable_tracing();
  platform::FakeClock clock;
  // Declared after the clock, so it is destroyed first and the clock outlives its installation.
  platform::ScopedClock installed(&clock);

  // Giving up on fsmpm is logged but is no error of the call, so the result stays 0.
  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);

  EXPECT_EQ(clock.slept(), std::chrono::seconds(90));
  // The history recorder measures nothing, so the dropped stores stay away and only the untouched
  // key and the dirty mark remain.
  EXPECT_EQ(dictionary_, (Dictionary{{"kept", "yes"}, {"contextDirty", true}}));
  EXPECT_EQ(calls_, concat(kStartUp, kEveryCall));
  // The message gives the seconds left, from 90 down to 1; at 0 the wait is over and only the
  // summary line follows.
  EXPECT_TRUE(sandbox_.logged("Waiting for fsmpm for 90 more seconds"));
  EXPECT_TRUE(sandbox_.logged("Waiting for fsmpm for 1 more seconds"));
  EXPECT_FALSE(sandbox_.logged("Waiting for fsmpm for 0 more seconds"));
  const std::string line =
      "vorn: [" + std::to_string(getpid()) + "] ERROR: main: Waited 90 secs for fsmpm to start (still not running!)";
  EXPECT_TRUE(sandbox_.logged(line));
}

TEST_F(Idle, StartUpStopsWaitingWhenFsmpmComes) {
  if (talmofss_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  // Sleeping on this clock is what brings fsmpm up, after 5 seconds, so the wait must look again
  // between sleeps rather than sleep 90 seconds in one go.
  talmofss_test::FsmpmStartingClock clock(5, sandbox_.root());
  platform::ScopedClock installed(&clock);

  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);

  EXPECT_EQ(clock.slept(), std::chrono::seconds(5));
  // The text has "main:" right after the process id, so the line would not match if it carried the
  // "ERROR:" of the timed-out case.
  EXPECT_TRUE(
      sandbox_.logged("vorn: [" + std::to_string(getpid()) + "] main: Waited 5 secs for fsmpm to start (now running)"));
  EXPECT_EQ(calls_, concat(kStartUp, kEveryCall));
}

TEST_F(Idle, StartUpWithFsmpmRunningDoesNotWaitOrLog) {
  // Must exist before the idle call, and stays until the test ends.
  talmofss_test::FakeFsmpm fsmpm(sandbox_.root());
  sandbox_.enable_tracing();
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);

  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);

  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(0));
  EXPECT_EQ(calls_, concat(kStartUp, kEveryCall));
  for (const std::string& line : sandbox_.log_lines()) EXPECT_EQ(line.find("Waited"), std::string::npos) << line;
}

TEST_F(Idle, FailingServiceDoesNotStopTheStartUp) {
  talmofss_test::FakeFsmpm fsmpm(sandbox_.root());
  // Overwrites only the publisher's recorder, so "publisher" is absent from the expected list
  // while the steps after it still appear. The exception must be caught inside the call, which
  // still returns 0.
  talmofss::handlers().register_with_parley = [] { throw std::runtime_error("no avahi"); };
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);

  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);

  EXPECT_EQ(calls_, (std::vector<std::string>{"browser _vornsystem._tcp local. 0", "network watcher", "device monitor",
                                              "caches", "history", "notifications"}));
  EXPECT_TRUE(sandbox_.logged("ERROR: doProcessArgs: Starting VornParleyPublisher failed (no avahi)"));
}

TEST_F(Idle, StartUpMakesAContextDictionaryOfANullOne) {
  talmofss_test::FakeFsmpm fsmpm(sandbox_.root());
  // The context still points at this value; only its content is null. No fake clock is needed, as
  // the running fsmpm leaves nothing to wait for.
  dictionary_ = nullptr;
  EXPECT_EQ(idle({"keelhubd", "idle", "0"}), 0);
  EXPECT_EQ(dictionary_, (Dictionary{{"contextDirty", true}}));
  // No context at all is survived too.
  talmofss::handlers() = talmofss::Handlers{};
  // The handlers are emptied first because the recorders expect the fixture's context and would
  // fail on a null one. The temporary vector lives until the call returns.
  EXPECT_EQ(talmofss::doProcessArgs(3, std::vector<const char*>{"keelhubd", "idle", "0"}.data(), nullptr, nullptr), 0);
}

}  // namespace
