// "getRemoteProperties" as a console sends it, between the computers of a
// test bed with two networks: the session a password opens is kept for all
// of the peer's addresses and then serves alone, a wrong password revokes
// it, a cut-off computer answers "UNREACHABLE_HOST" without delaying a
// request to another, and a computer whose first network is cut is reached
// through its second address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using plist::Value;
using test_support::read_text;

namespace {

class ProxyOnTestbed : public testbed::TestbedSuite<ProxyOnTestbed> {
 public:
  // Two of the three computers are the controllers mdc1, which sends every request, and mdc2;
  // client1 is the third. The second network is what gives a peer the address2 that the tests
  // compare and fall back to.
  static testbed::Options options() { return {.computers = 3, .controllers = 2, .second_network = true}; }

 protected:
  void SetUp() override {
    TestbedSuite::SetUp();
    // A skip or fatal failure in the base SetUp leaves only that function, so it has to be asked
    // for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
  }

  // getRemoteProperties sent to mdc1 for target_address; extra KEY=VALUE.
  Value remote(const std::string& target_address, std::vector<std::string> extra) {
    std::vector<std::string> args = {"keelhub_talmofss", "getRemoteProperties", "ipAddress=" + target_address};
    args.insert(args.end(), extra.begin(), extra.end());
    const testbed::Result r = bed().ctl("mdc1", args);
    Value v = test_support::ctl_reply(r.out, r.err, r.status);
    EXPECT_TRUE(v.is_dictionary()) << r.out << r.err;
    return v;
  }
  Value with_password(const std::string& address, const std::string& password) {
    return remote(address, {"userName=" + bed().admin_user(), "password=" + password});
  }
  std::string saved(const std::string& address) const {
    return read_text(bed().computer("mdc1").root + "/var/keelhubd/proxied_sessions/" + address);
  }
  static std::string status_of(const Value& reply) {
    const Value* s = reply.get("sessionStatus");
    return s ? s->string_or() : "";
  }
};

TEST_F(ProxyOnTestbed, APasswordSessionIsKeptForAllAddressesServesAloneAndAWrongPasswordRevokesIt) {
  const testbed::Computer& peer = bed().computer("client1");
  Value first = with_password(peer.address, bed().admin_password());
  ASSERT_NE(first.get("properties"), nullptr) << first.describe();
  EXPECT_EQ(first.get("userName")->string_or(), bed().admin_user());
  EXPECT_EQ(status_of(first), "");
  const std::string session = saved(peer.address);
  ASSERT_FALSE(session.empty());
  // Only the first address was asked, yet the same session must be stored under the second as
  // well; the fallback in the last test relies on this.
  EXPECT_EQ(saved(peer.address2), session);

  // The user name is empty and no password is sent, so the session alone must open the peer.
  Value second = remote(peer.address, {"userName=", "sessionID=" + session});
  ASSERT_NE(second.get("properties"), nullptr) << second.describe();
  EXPECT_EQ(*second.get("properties"), *first.get("properties"));

  // The session sent along is still the good one, so this shows that a wrong password isn't
  // rescued by it.
  Value refused =
      remote(peer.address, {"userName=" + bed().admin_user(), "password=not-the-password", "sessionID=" + session});
  EXPECT_EQ(refused.get("userName"), nullptr);
  EXPECT_EQ(refused.get("password"), nullptr);
  // Finding the word at position 0 tests for a prefix, so the status may carry more text after it.
  EXPECT_EQ(status_of(refused).rfind("AUTHENTICATION_FAILED", 0), 0u) << refused.describe();
  EXPECT_FALSE(std::filesystem::exists(bed().computer("mdc1").root + "/var/keelhubd/proxied_sessions/" + peer.address));
  // This repeats the request that succeeded as "second"; its failure shows that the session itself
  // has ended, not just the saved file.
  Value after = remote(peer.address, {"userName=", "sessionID=" + session});
  EXPECT_EQ(after.get("properties"), nullptr);
  EXPECT_EQ(status_of(after).rfind("AUTHENTICATION_FAILED", 0), 0u) << after.describe();
}

TEST_F(ProxyOnTestbed, ACutOffComputerIsUnreachableWithinSixteenSecondsAndDelaysNoOther) {
  const testbed::Computer& dead = bed().computer("client1");
  const testbed::Computer& live = bed().computer("mdc2");
  bed().cut(dead.name);
  auto started = std::chrono::steady_clock::now();
  // The async policy forces a thread of its own; the default policy could put the call off until
  // get(), and the two requests would never overlap.
  auto unreachable = std::async(std::launch::async, [&] { return with_password(dead.address, "whatever"); });
  // The pause lets the request to the cut computer get under way first, so that the live one is
  // really sent while the other is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto live_started = std::chrono::steady_clock::now();
  Value answered = with_password(live.address, bed().admin_password());
  // Taken before get(), so that the wait for the cut computer doesn't count towards the live one.
  const auto live_took = std::chrono::steady_clock::now() - live_started;
  Value reply = unreachable.get();
  const auto dead_took = std::chrono::steady_clock::now() - started;
  // Reconnecting comes before the checks, because a failing ASSERT returns at once and would leave
  // the computer cut off.
  bed().reconnect(dead.name);

  EXPECT_EQ(status_of(reply), "UNREACHABLE_HOST") << reply.describe();
  EXPECT_LT(dead_took, std::chrono::seconds(16));
  ASSERT_NE(answered.get("properties"), nullptr) << answered.describe();
  EXPECT_LT(live_took, std::chrono::seconds(4));
}

TEST_F(ProxyOnTestbed, AComputerWhoseFirstNetworkIsCutIsReachedThroughItsSecondAddress) {
  const testbed::Computer& peer = bed().computer("mdc2");
  Value first = with_password(peer.address, bed().admin_password());
  ASSERT_NE(first.get("properties"), nullptr) << first.describe();
  const std::string session = saved(peer.address);
  ASSERT_EQ(saved(peer.address2), session);

  bed().cut(peer.name, 1);
  // The request still names the first, now cut address; only the ipAddress in the reply tells
  // which address answered.
  Value through_second = remote(peer.address, {"userName=", "sessionID=" + session});
  const auto again_started = std::chrono::steady_clock::now();
  Value again = remote(peer.address, {"userName=", "sessionID=" + session});
  const auto again_took = std::chrono::steady_clock::now() - again_started;
  bed().reconnect(peer.name, 1);

  EXPECT_EQ(through_second.get("ipAddress")->string_or(), peer.address2) << through_second.describe();
  EXPECT_NE(through_second.get("properties"), nullptr) << through_second.describe();
  // The next call goes straight to the remembered address: no five-second
  // test of the cut one.
  EXPECT_EQ(again.get("ipAddress")->string_or(), peer.address2);
  EXPECT_NE(again.get("properties"), nullptr);
  EXPECT_LT(again_took, std::chrono::seconds(4));
}

}  // namespace
