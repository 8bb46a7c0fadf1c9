// The SAN plug-in loaded by a real keelhubd and asked through keelhubctl
// over HTTPS: the service state as fsmpm comes and goes, the administrator
// rule, malformed requests answered "UNEXPECTED_COMMAND" by the host, and
// idle calls that run the start-up once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "support.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/members.h"

namespace fs = std::filesystem;
using plist::Dictionary;
using plist::Value;

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (talmofss_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
    fs::copy(TALMOFSS_BUNDLE_DIR, daemon_.root + "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle",
             fs::copy_options::recursive);
    fs::create_directories(daemon_.root + "/var/keelhubd");
    std::ofstream(daemon_.root + "/var/keelhubd/enable_vorn_logging");
  }

  void start_daemon() {
    // No logind for the sleep policy, whatever this machine has.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + daemon_.root + "/no-bus").c_str(), 1);
    daemon_.start({"--idle-interval", "0.1"});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The reply keelhubctl printed, or null when there was none.
  // keelhubctl exits 1 exactly for a reply with an error or a non-zero status.
  static Value reply_of(const DaemonFixture::Result& r) { return test_support::ctl_reply(r.out, r.err, r.status); }

  Value admin(const std::vector<std::string>& args) { return reply_of(daemon_.admin(args)); }

  Value admin_request(const Value& request) {
    const std::string file = daemon_.root + "/request.plist";
    EXPECT_TRUE(plist::write_file(file, request, 022));
    // Refused by the plug-in, not by keelhubctl's check of its table.
    return admin({"--no-check", "keelhub_talmofss", "--request", file});
  }

  int log_count(const std::string& text) const {
    int n = 0;
    const std::string log = daemon_.log();
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Polls the daemon's log (the daemon's own timing, not ours, is under test).
  bool wait_for_log(const std::string& text, int times = 1) const {
    for (int i = 0; i < 600 && log_count(text) < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return log_count(text) >= times;
  }

  DaemonFixture daemon_;
  const Value kUnexpected = Dictionary{{"error", "UNEXPECTED_COMMAND"}};
};

TEST_F(EndToEnd, StateRightsAndMalformedRequests) {
  auto fsmpm = std::make_unique<talmofss_test::FakeFsmpm>(daemon_.root);
  start_daemon();
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "RUNNING"}}));
  fsmpm.reset();
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "STOPPED"}}));
  fsmpm = std::make_unique<talmofss_test::FakeFsmpm>(daemon_.root);
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "RUNNING"}}));

  const Value details = admin({"keelhub_talmofss", "getState", "variant=withDetails"});
  EXPECT_EQ(details.get("readWriteSettingsVersion") ? *details.get("readWriteSettingsVersion") : Value(), Value(1))
      << details.describe();
  EXPECT_EQ(details.dict_if() ? details.dict_if()->size() : 0u, 11u);

  EXPECT_EQ(
      reply_of(daemon_.ctl({"--user", "guest", "--password", daemon_.guest_password, "keelhub_talmofss", "getState"})),
      (Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}}));

  EXPECT_EQ(admin_request(Dictionary{{"variant", "withDetails"}}), kUnexpected);
  EXPECT_EQ(admin_request(Dictionary{{"command", 42}}), kUnexpected);
  EXPECT_EQ(admin_request(
                Dictionary{{"command", "tailFile"}, {"path", "/var/log/system.log"}, {"offset", "0"}, {"amount", 100}}),
            kUnexpected);
  EXPECT_EQ(admin({"keelhub_talmofss", "noSuchCommand"}), kUnexpected);
}

TEST_F(EndToEnd, StatusShowsThisComputerAndRefusesWhatTheDaemonRefuses) {
  auto fsmpm = std::make_unique<talmofss_test::FakeFsmpm>(daemon_.root);
  start_daemon();
  auto r = daemon_.admin({"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto screen = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(screen.is_object()) << r.out;
  EXPECT_EQ(screen["service"], "RUNNING");
  ASSERT_EQ(screen["computers"].size(), 1u) << r.out;
  const auto& me = screen["computers"][0];
  EXPECT_EQ(me["address"], "127.0.0.1");
  EXPECT_EQ(me["reachable"], true);
  EXPECT_EQ(me["role"], "CLIENT");
  EXPECT_EQ(me["fsmpm"], true);
  EXPECT_TRUE(screen["volumes"].is_array());
  EXPECT_TRUE(screen["luns"].is_array());
  // No syslog file here yet: the system log is keelhubd's own log file, so
  // the events are its last lines.
  ASSERT_TRUE(screen["events"].is_array()) << r.out;
  EXPECT_FALSE(screen["events"].empty()) << r.out;
  EXPECT_NE(screen["events"].dump().find("vorn: ["), std::string::npos) << r.out;
  EXPECT_FALSE(screen.contains("eventsProblem")) << r.out;

  // Recent events: the last ten whole lines of the plug-in's log.
  fs::create_directories(daemon_.root + "/var/log");
  {
    std::ofstream log(daemon_.root + "/var/log/syslog");
    for (int i = 1; i <= 12; ++i) log << "Dec 19 00:00:" << 10 + i << " mdc1 keelhubd: vorn: event " << i << "\n";
    log << "Dec 19 00:00:23 mdc1 keelhubd: vorn: half a line";
  }
  r = daemon_.admin({"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  screen = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(screen.is_object()) << r.out;
  ASSERT_EQ(screen["events"].size(), 10u) << r.out;
  EXPECT_EQ(screen["events"][0], "Dec 19 00:00:13 mdc1 keelhubd: vorn: event 3");
  EXPECT_EQ(screen["events"][9], "Dec 19 00:00:22 mdc1 keelhubd: vorn: event 12");
  EXPECT_FALSE(screen.contains("eventsProblem")) << r.out;
  // The human form lists them, one a line.
  r = daemon_.admin({"--output", "human", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vorn: event 12\n"), std::string::npos) << r.out;

  // A user outside the administrators' group is told why, and status fails.
  auto guest = daemon_.ctl({"--user", "guest", "--password", daemon_.guest_password, "status"});
  EXPECT_EQ(guest.status, 1);
  EXPECT_EQ(guest.err, "keelhubctl: getState: NOT_ENOUGH_PRIVS_ERR\n");
}

TEST_F(EndToEnd, RequestsAnswerWhileTheFirstIdleCallWaitsForFsmpm) {
  start_daemon();
  ASSERT_TRUE(wait_for_log("Waiting for fsmpm for 90 more seconds")) << daemon_.log();
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "STOPPED"}}));
  EXPECT_EQ(admin({"keelhub_talmofss", "noSuchCommand"}), kUnexpected);
  EXPECT_EQ(log_count("secs for fsmpm to start"), 0) << "the requests waited for the start-up\n" << daemon_.log();
  // The wait ends once fsmpm runs, so the daemon stops at once.
  auto fsmpm = std::make_unique<talmofss_test::FakeFsmpm>(daemon_.root);
  ASSERT_TRUE(wait_for_log("secs for fsmpm to start (now running)")) << daemon_.log();
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "RUNNING"}}));
}

TEST_F(EndToEnd, StartUpRunsOnTheFirstIdleCallOnly) {
  // A context saved by an earlier run of the host, with stores start-up drops.
  fs::create_directories(daemon_.root + "/var/keelhubd/contexts");
  ASSERT_TRUE(plist::write_file(daemon_.root + "/var/keelhubd/contexts/keelhub_talmofss.plist",
                                Dictionary{{"cpuUsageStore", 5}, {"fibreThroughputStore", 6}, {"kept", "yes"}}, 077));
  start_daemon();

  // The first idle call waits for fsmpm; it ends the wait once fsmpm runs.
  ASSERT_TRUE(wait_for_log("Waiting for fsmpm for 90 more seconds")) << daemon_.log();
  auto fsmpm = std::make_unique<talmofss_test::FakeFsmpm>(daemon_.root);
  ASSERT_TRUE(wait_for_log("secs for fsmpm to start (now running)")) << daemon_.log();
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "RUNNING"}}));
  auto saved = plist::read_file(daemon_.root + "/var/keelhubd/contexts/keelhub_talmofss.plist");
  ASSERT_TRUE(saved);
  // The dropped stores are the first measurement's again, which had nothing
  // to compute rates against.
  EXPECT_EQ(*saved->get("kept"), Value("yes")) << saved->describe();
  EXPECT_EQ(*saved->get("contextDirty"), Value(false)) << saved->describe();
  ASSERT_TRUE(saved->get_dict("cpuUsageStore")) << saved->describe();
  ASSERT_TRUE(saved->get_dict("fibreThroughputStore")) << saved->describe();
  EXPECT_EQ(*saved->get("cpuUsagesArray"), Value(plist::Array{})) << saved->describe();
  EXPECT_EQ(*saved->get("fibreThroughputsArray"), Value(plist::Array{})) << saved->describe();

  // Without fsmpm, a second start-up would wait (and log) again; the idle
  // calls that follow ("1", "2", ...) must not.
  fsmpm.reset();
  const int waits = log_count("Waiting for fsmpm for");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // some twenty idle calls at 0.1 s
  EXPECT_EQ(admin({"keelhub_talmofss", "getState"}), (Dictionary{{"state", "STOPPED"}}));
  EXPECT_EQ(log_count("Waiting for fsmpm for"), waits);
  // The context is saved again only when a measurement (every five seconds)
  // changed it, and then it kept the stores: the processors got rates.
  auto later = plist::read_file(daemon_.root + "/var/keelhubd/contexts/keelhub_talmofss.plist");
  ASSERT_TRUE(later);
  if (*later->get("cpuUsageSampleTime") != *saved->get("cpuUsageSampleTime")) {
    EXPECT_NE(*later->get("cpuUsagesArray"), Value(plist::Array{})) << later->describe();
  }
  EXPECT_EQ(log_count("keelhubd: idle call"), 0) << daemon_.log();
}

}  // namespace
