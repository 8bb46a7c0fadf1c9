// This computer's advertisement on a Parley backend kept in memory: the
// one-second coalescing on the fake clock, which services are published on
// which interface for each role, the registration name, refused
// registrations, withdrawal and the refresh of the advertised session.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <future>

#include "common/talmo_common.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "talmofss/ParleyBrowserDelegate.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/VornParleyPublisher.h"
#include "tests/discovery/fake_parley.h"
#include "tests/registry/registry_fixture.h"
#include "tests/support/eventually.h"

namespace {

using registry_test::Dictionary;
using registry_test::Value;
using talmofss::VornParleyPublisher;

// Each test runs against a fake clock, a run loop installed as the process's main loop, a backend
// in memory and a LUN counter of its own, so nothing happens until the test turns the loop.
// Requests go in through registerWithParley, which waits on the loop, or through
// _registerWithParleyNow, which skips the delay. The outcome is read back from parley_ and from
// the log. Process-wide hooks set in SetUp are undone in TearDown, before the members they point
// at are destroyed.
class PublisherTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    platform::set_main_run_loop(&loop_);
    VornParleyPublisher::setLUNCounterForTesting([this] { return luns_; });
  }
  void TearDown() override {
    // The publishers go first, while the loop and the backend still exist. The zero-length run
    // then lets the loop finish what is already due before it stops being the main loop.
    ParleyPublisher::releasePublishersWithUniqueID(talmofss::kVornParleyUniqueID);
    VornParleyPublisher::setLUNCounterForTesting(nullptr);
    loop_.run_for(std::chrono::milliseconds(0));
    platform::set_main_run_loop(nullptr);
    RegistryTest::TearDown();
  }
  void role(const std::string& role, const std::string& interface_name = "") {
    std::string body = "<key>role</key><string>" + role + "</string>";
    // With no interface name the key is left out altogether, so a test can tell "not configured"
    // from a configured interface.
    if (!interface_name.empty()) body += "<key>interfaceName</key><string>" + interface_name + "</string>";
    write(std::string(registry_test::kConfigDir) + "role.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n");
  }
  // Runs the main loop for ms of fake time.
  void run(int ms) { loop_.run_for(std::chrono::milliseconds(ms)); }

  platform::FakeClock clock_;
  // Declared after clock_, whose address it holds, and so destroyed before it. Keep this order.
  platform::ScopedClock scoped_{&clock_};
  platform::RunLoop loop_;
  discovery_test::FakeParley parley_;
  // The counter installed in SetUp reads this at each call, so assigning to it changes what the
  // next registration reports.
  std::int64_t luns_ = 3;
};

TEST_F(PublisherTest, BurstOfRequestsEndsInOneRegistrationASecondAfterTheLast) {
  role("CONTROLLER");
  // Three requests within half a second, from other threads.
  for (int i = 0; i < 3; ++i) {
    // Joining before the loop moves fixes the order: the requests come at 0, 250 and 500 ms of
    // fake time, whatever the scheduler does.
    std::thread([] { VornParleyPublisher::registerWithParley(); }).join();
    run(250);
  }
  // 500 ms after the first request's loop turn; the last came at 500 ms.
  const struct {
    int until_ms;  // fake time since the last request
    // Three is one registration of a controller's three services; one registration per request
    // would give nine. A delay counted from the first request would end 500 ms after the last one
    // and fail the 990 ms row.
    std::size_t registrations;
  } steps[] = {{250, 0}, {990, 0}, {1010, 3}, {5000, 3}};
  int elapsed = 250;  // the loop already ran 250 ms after the last request
  for (const auto& s : steps) {
    // until_ms is a point in time, not a duration, so only the difference is run: 0, 740, 20 and
    // 3990 ms.
    run(s.until_ms - elapsed);
    elapsed = s.until_ms;
    EXPECT_EQ(parley_.registered().size(), s.registrations) << "at " << s.until_ms << " ms";
  }
  EXPECT_TRUE(logged("registerWithBeckon: performing coalesce on non-main thread"));
  EXPECT_TRUE(logged("registerWithBeckonMainThread: will register with beckon in 1 second (coalescing)"));
}

TEST_F(PublisherTest, ServicesAndInterfacePerRole) {
  // The index is looked up because it belongs to the machine. It must not be 0, which the table
  // uses for "no particular interface".
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  const struct {
    const char* role;
    const char* interface_name;
    std::vector<std::string> types;
    // A configured interface narrows the advertisement for a CONTROLLER only: the CLIENT row with
    // "lo" still expects 0.
    int index;
  } cases[] = {
      {"CONTROLLER", "lo", {"_vornsystem._tcp", "_vornclient._tcp", "_vornserver._tcp"}, lo},
      {"CONTROLLER", "", {"_vornsystem._tcp", "_vornclient._tcp", "_vornserver._tcp"}, 0},
      {"CLIENT", "lo", {"_vornsystem._tcp", "_vornclient._tcp"}, 0},
      {"CLIENT", "", {"_vornsystem._tcp", "_vornclient._tcp"}, 0},
  };
  for (const auto& c : cases) {
    role(c.role, c.interface_name);
    VornParleyPublisher::_registerWithParleyNow();
    // Earlier rows leave nothing behind here, because each registration withdraws the one before
    // it. Otherwise the types would pile up from row to row.
    const auto live = parley_.live();
    std::vector<std::string> types;
    for (const auto& l : live) {
      types.push_back(l.wanted.type);
      EXPECT_EQ(l.wanted.interface_index, c.index) << c.role << " " << c.interface_name << " " << l.wanted.type;
      EXPECT_EQ(l.wanted.port, 687);
      EXPECT_EQ(l.wanted.domain, "local.");
    }
    // The order counts too: the system service comes first, which is why live[0] can be read for
    // the name below.
    EXPECT_EQ(types, c.types) << c.role << " " << c.interface_name;
    ASSERT_FALSE(live.empty());
    // Only the system service carries a name: the registration name.
    ASSERT_TRUE(live[0].wanted.name);
    EXPECT_TRUE(talmofss::registration_name_parses(*live[0].wanted.name)) << *live[0].wanted.name;
    EXPECT_EQ(get_role_from_registered_name(*live[0].wanted.name), c.role);
    for (std::size_t i = 1; i < live.size(); ++i) EXPECT_FALSE(live[i].wanted.name);
  }
}

TEST_F(PublisherTest, EachRegistrationWithdrawsThePreviousAndRenewsTheName) {
  role("CONTROLLER");
  VornParleyPublisher::_registerWithParleyNow();
  const std::string first = *parley_.live()[0].wanted.name;
  luns_ = 7;
  VornParleyPublisher::_registerWithParleyNow();
  // registered() keeps withdrawn registrations, so two rounds of three services make six, while
  // live() holds the last three.
  EXPECT_EQ(parley_.registered().size(), 6u);
  const auto live = parley_.live();
  ASSERT_EQ(live.size(), 3u);
  const std::string second = *live[0].wanted.name;
  EXPECT_NE(first, second);  // a new unprivileged session
  // Fields are counted from 0 and split at the colons: in "C:47:Tok3n:4:" field 3 is "4", the
  // number of LUNs.
  EXPECT_EQ(talmo::registration_name_fields(second)[3], "7");
  EXPECT_EQ(ParleyPublisher::publisherLookup().size(), 3u);
  EXPECT_TRUE(logged("registerWithBeckonNow: Device manager reports 7 LUNs"));
}

// Without Fibre Channel LUNs the count comes from the labeling tool, which
// waits for the admin client's lock: the registration request on the main
// thread returns at once, and the services are published with the tool's
// count once it is known, under one name.
TEST_F(PublisherTest, TheLabelingToolsCountNeverHoldsUpTheMainThread) {
  if (!talmofss::DeviceManager::defaultManager().LUNs().empty()) GTEST_SKIP() << "the monitor sees LUNs here";
  role("CONTROLLER");
  // The fixture's counter would answer 3 at once, and the labeling tool would not be asked.
  VornParleyPublisher::setLUNCounterForTesting(nullptr);
  std::promise<void> tool_may_answer;
  // A shared_future can be copied along with the lambda that captures it and waited on more than
  // once; a plain future can do neither.
  std::shared_future<void> gate = tool_may_answer.get_future().share();
  VornParleyPublisher::setToolLUNCounterForTesting([gate] {
    gate.wait();
    return std::int64_t{5};
  });
  // The call runs on a thread of its own, so that a registration which blocks shows up as a
  // time-out instead of hanging the test.
  std::future<void> registration =
      std::async(std::launch::async, [] { VornParleyPublisher::_registerWithParleyNow(); });
  // This waits in real time, not on the fake clock. The result is only kept here and is asserted
  // once the gate is open.
  const bool returned = registration.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(parley_.registered().empty()) << "published before the count was known";
  // The gate must open before any ASSERT can leave the test: the destructor of a future from
  // std::async waits for its task, which could otherwise be stuck at the gate for good.
  tool_may_answer.set_value();
  registration.wait();
  ASSERT_TRUE(returned) << "the registration waited for the labeling tool";

  ASSERT_TRUE(test_support::eventually([&] { return logged("registerWithBeckonNow: kzlabel reports 5 LUNs"); }));
  // The loop is turned in every attempt, since the tool's thread may post the registration only
  // after its log line has appeared.
  ASSERT_TRUE(test_support::eventually([&] {
    run(0);  // the registration the count posted
    return parley_.live().size() == 3u;
  }));
  EXPECT_EQ(parley_.registered().size(), 3u);
  EXPECT_EQ(talmo::registration_name_fields(*parley_.live()[0].wanted.name)[3], "5");
  // TearDown clears the other counter but not this one, so a later test would inherit it.
  VornParleyPublisher::setToolLUNCounterForTesting(nullptr);
}

TEST_F(PublisherTest, RefusedRegistrationIsLoggedAndTheOthersArePublished) {
  role("CONTROLLER");
  parley_.refuse("_vornsystem._tcp", -8);
  VornParleyPublisher::_registerWithParleyNow();
  std::vector<std::string> types;
  for (const auto& l : parley_.live()) types.push_back(l.wanted.type);
  // One refused service does not end the round: the remaining two are still published, in their
  // usual order.
  EXPECT_EQ(types, (std::vector<std::string>{"_vornclient._tcp", "_vornserver._tcp"}));
  EXPECT_TRUE(logged("ERROR: vornPublish: DNSServiceRegister failed with -8"));
  EXPECT_TRUE(logged("ERROR: registerWithBeckonNow: Registration of C:") ||
              logged("ERROR: registerWithBeckonNow: Registration of S:"));
}

TEST_F(PublisherTest, RegistrationOutcomeIsLoggedOnTheMainLoop) {
  role("CLIENT");
  parley_.answer(-17);
  VornParleyPublisher::_registerWithParleyNow();
  // The backend's answer is not handled inside the call. It waits for the loop, and run(0) is
  // enough to deliver it.
  EXPECT_FALSE(logged("VornPublishDNSCallback"));
  run(0);
  EXPECT_TRUE(logged("ERROR: VornPublishDNSCallback: Failed to registered _vornclient._tcp//687: -17"));
  parley_.answer(0);
  VornParleyPublisher::_registerWithParleyNow();
  run(0);
  EXPECT_TRUE(logged("VornPublishDNSCallback: Registered _vornclient._tcp//687"));
}

TEST_F(PublisherTest, RefreshTouchesTheAdvertisedSessionFile) {
  role("CLIENT");
  VornParleyPublisher::_registerWithParleyNow();
  const std::string name = *parley_.live()[0].wanted.name;
  const std::string session = *get_sessionid_from_registered_name(name);
  const std::string file = path("/var/keelhubd/sessions/" + session);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  // Both file times go back to 1000 s after the epoch. The check against 1000000 s, under twelve
  // days after it, then shows a touch without having to know the present time.
  utimbuf old{1000, 1000};
  ASSERT_EQ(::utime(file.c_str(), &old), 0);
  VornParleyPublisher::refreshVornSessionIDs();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000);
  EXPECT_TRUE(logged("refreshVornSessionIDs: Refreshing advertised session ID '" + session + "'"));
}

TEST_F(PublisherTest, BrowserHandsServicesToItsDelegateOnItsLoop) {
  // One list with "+" and "-" prefixes records both the kind and the order of the events. The
  // recorder is declared before the browser, so the delegate pointer stays valid as long as the
  // browser lives.
  struct Recorder : ParleyBrowserDelegateInterface {
    std::vector<std::string> events;
    void parleyBrowserAddedService(ParleyBrowser&, const Value& s) override {
      events.push_back("+" + *s.get("ServiceName")->string_if());
    }
    void parleyBrowserRemovedService(ParleyBrowser&, const Value& s) override {
      events.push_back("-" + *s.get("ServiceName")->string_if());
    }
  } recorder;
  auto browser = ParleyBrowser::browserWithServiceType("_vornsystem._tcp", "local.", 0, &loop_);
  browser->setDelegate(&recorder);
  ASSERT_TRUE(browser->startSearching());
  // The thread is joined first, so both events have been sent by the time the list is found empty:
  // they are waiting on the loop, not still on their way.
  std::thread([this] {
    parley_.add(Value(Dictionary{{"ServiceName", "a"}}));
    parley_.remove(Value(Dictionary{{"ServiceName", "a"}}));
  }).join();
  EXPECT_TRUE(recorder.events.empty());  // not on the backend's thread
  run(0);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"+a", "-a"}));
  // Nothing reaches a browser that is gone.
  parley_.add(Value(Dictionary{{"ServiceName", "b"}}));
  // "b" was added while the browser still existed, so its delivery may already be waiting on the
  // loop. The next run must drop it, leaving two events.
  browser.reset();
  run(0);
  EXPECT_EQ(recorder.events.size(), 2u);
}

}  // namespace
