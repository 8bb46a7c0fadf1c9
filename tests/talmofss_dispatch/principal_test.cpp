// The principal object through the bundle's C entry points: class and
// instance set-up, the 1800-second session refresh on the main run loop
// (driven by a fake clock), and the reply convention at the C boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelhub/context.h"
#include "keelhub/plugin_api.h"
#include "platform/clock.h"
#include "platform/plist/value.h"
#include "platform/run_loop.h"
#include "support.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/power_policy.h"

namespace {

using plist::Dictionary;
using plist::Value;
using std::chrono::seconds;

// The tests create the plugin themselves, after SetUp has installed the run loop and the handlers,
// and their local pointer destroys it before TearDown takes the loop away. clock_ comes before
// installed_, which holds its address, and so outlives it.
class Principal : public ::testing::Test {
 protected:
  void SetUp() override {
    // No logind here, whatever the machine has.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sandbox_.root() + "/no-bus").c_str(), 1);
    platform::set_main_run_loop(&loop_);
    talmofss::Handlers& h = talmofss::handlers();
    h.get_role = [this] { return role_; };
    h.refresh_vorn_session_ids = [this] { ++advertised_refreshes_; };
    // Hands over the id of the thread it runs on. A promise can be set only once, so a second
    // proxy refresh in the same test would throw.
    h.threaded_refresh_proxy_clients = [this] { proxy_refresh_.set_value(std::this_thread::get_id()); };
  }
  void TearDown() override {
    // loop_ is a member and is about to be destroyed, so the global pointer to it is cleared
    // first.
    platform::set_main_run_loop(nullptr);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  talmofss_test::Sandbox sandbox_;
  platform::FakeClock clock_;
  platform::ScopedClock installed_{&clock_};
  platform::RunLoop loop_;
  std::string role_ = "CONTROLLER";
  int advertised_refreshes_ = 0;
  std::promise<std::thread::id> proxy_refresh_;
};

TEST_F(Principal, CreationIgnoresSigpipeAndSurvivesWithoutLogind) {
  // Starts from the default action, so that SIG_IGN found below must come from creating the
  // plugin.
  signal(SIGPIPE, SIG_DFL);
  // The C entry point returns an untyped pointer; the unique_ptr takes ownership and deletes the
  // object at the end of the test.
  std::unique_ptr<talmofss::keelhub_talmofss> plugin(static_cast<talmofss::keelhub_talmofss*>(keelhub_plugin_create()));
  ASSERT_TRUE(plugin);
  struct sigaction now = {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_TRUE(sandbox_.logged(talmofss::kNoLogindLine));
  EXPECT_FALSE(sandbox_.logged("ERROR"));
  EXPECT_FALSE(plugin->power_policy().registered());
}

TEST_F(Principal, SessionRefreshEvery1800Seconds) {
  std::unique_ptr<talmofss::keelhub_talmofss> plugin(static_cast<talmofss::keelhub_talmofss*>(keelhub_plugin_create()));
  sandbox_.enable_tracing();
  auto proxy = proxy_refresh_.get_future();

  // Stops one second short of the interval, so the next single second must bring the first
  // refresh.
  loop_.run_for(seconds(1799));
  EXPECT_EQ(advertised_refreshes_, 0);
  loop_.run_for(seconds(1));
  EXPECT_EQ(advertised_refreshes_, 1);
  // The proxy refresh runs on a thread of its own, never on the run loop's.
  ASSERT_EQ(proxy.wait_for(seconds(30)), std::future_status::ready);
  // The future delivers the id that the handler recorded, which must differ from the thread
  // running the loop here.
  EXPECT_NE(proxy.get(), std::this_thread::get_id());
  EXPECT_TRUE(sandbox_.logged("refreshSessionIDs: Refreshing remote proxy session IDs by connecting to all clients"));

  // The promise is spent: without a proxy refresh module, none is started.
  talmofss::handlers().threaded_refresh_proxy_clients = nullptr;
  // A second full interval brings the count to 2, which shows that the timer repeats.
  loop_.run_for(seconds(1800));
  EXPECT_EQ(advertised_refreshes_, 2);
}

TEST_F(Principal, ClientRefreshesOnlyItsAdvertisedSessions) {
  role_ = "CLIENT";
  std::atomic<int> proxy_refreshes{0};
  // The counter is declared before the plugin and so outlives it, which the captured reference
  // needs.
  talmofss::handlers().threaded_refresh_proxy_clients = [&] { ++proxy_refreshes; };
  std::unique_ptr<talmofss::keelhub_talmofss> plugin(static_cast<talmofss::keelhub_talmofss*>(keelhub_plugin_create()));
  // Called directly, without waiting for the timer: the role alone has to keep the proxy refresh
  // from starting.
  plugin->refreshSessionIDs();
  EXPECT_EQ(advertised_refreshes_, 1);
  EXPECT_EQ(proxy_refreshes, 0);
}

TEST_F(Principal, EntryPointsFollowTheReplyConvention) {
  std::unique_ptr<talmofss::keelhub_talmofss> plugin(static_cast<talmofss::keelhub_talmofss*>(keelhub_plugin_create()));
  keelhub::Context context;
  context.user = "alice";
  int lock_fd = 3;
  Value reply = "untouched";

  // The command is a number and not a string. Such a request returns 0 and must leave the reply as
  // it was.
  const Value malformed = Dictionary{{"command", 42}};
  EXPECT_EQ(keelhub_plugin_process_input(plugin.get(), &malformed, &context, &lock_fd, &reply), 0);
  EXPECT_EQ(reply, Value("untouched"));

  const Value state = Dictionary{{"command", "getState"}};
  EXPECT_EQ(keelhub_plugin_process_input(plugin.get(), &state, &context, &lock_fd, &reply), 1);
  // Only the type is checked, because the value depends on whether an fsmpm process is running.
  EXPECT_TRUE(reply.get("state") && reply.get("state")->is_string());

  EXPECT_EQ(keelhub_plugin_process_input(nullptr, &state, &context, &lock_fd, &reply), 0);
  EXPECT_EQ(keelhub_plugin_process_input(plugin.get(), nullptr, &context, &lock_fd, &reply), 0);

  int idle_calls = 0;
  talmofss::handlers().process_notifications = [&](keelhub::Context*) {
    ++idle_calls;
    return talmofss::Error("CANNOT_MALLOC_ERR");
  };
  const char* argv[] = {"keelhubd", "idle", "4"};
  // The handler's error passes through the C boundary as the idle result 12. Call number 4 is a
  // later call, so no start-up runs first.
  EXPECT_EQ(keelhub_plugin_process_args(plugin.get(), 3, argv, &context, &lock_fd), 12);
  EXPECT_EQ(idle_calls, 1);
}

}  // namespace
