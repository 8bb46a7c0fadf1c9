// A stranger on the SAN's network, on the test bed: client2's keelhubd is
// replaced by a small server of the test's own (tests/proxy/rogue_peer.cpp) that
// advertises the SAN service as a controller with the SAN's LUNs, a
// name-server list of its own and interface addresses that are paths. The
// only real controller is stopped, so the rogue is the controller client1
// would follow.
//   - client1 never takes the rogue's name servers (it cannot prove itself
//     a member), and none of its path-like addresses enters client1's
//     registry or makes the consistency check read a file outside the
//     proxied sessions folder; the SAN's secret never reaches the rogue.
//   - a real controller's name servers are taken only when its answer checks
//     with the secret client1 holds: with another SAN's secret they are not.
//   - a rogue on client1's own name-server list that completes TLS and
//     never answers the request for the secret: client1's properties are
//     read in under a second meanwhile, and the request ends by itself.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/testbed/testbed.h"

using namespace std::chrono_literals;
using plist::Array;
using plist::Dictionary;
using plist::Value;
using test_support::read_text;
using test_support::write_text;

namespace {

constexpr const char kRogueName[] = "S:47:roguetoken:4:";
constexpr const char kRogueSession[] = "nobody@roguetoken";
constexpr const char kPathAddress[] = "../../../etc/rogue-target";

class RogueOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 3, .controllers = 1}; }

  void SetUp() override {
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    rogue_dir_ = bed().dir() + "/rogue";
    std::filesystem::create_directories(rogue_dir_);
  }

  const testbed::Computer& client() { return bed().computer("client1"); }
  const testbed::Computer& rogue() { return bed().computer("client2"); }
  std::string config(const std::string& name) { return client().root + "/Library/Filesystems/Vorn/config/" + name; }
  std::string log() { return read_text(bed().dir() + "/client1/log/keelhubd.log"); }
  std::string received() { return read_text(rogue_dir_ + "/received.log"); }

  // The LUNs client1 sees, for the rogue to claim the same.
  Value client_luns() {
    testbed::Result r = bed().ctl("client1", {"keelhub_talmofss", "getLocalProperties"});
    EXPECT_TRUE(r.ok()) << r.err;
    std::optional<Value> reply = plist::parse_xml(r.out);
    const Value* properties = reply ? reply->get("properties") : nullptr;
    const Value* disks = properties ? properties->get("visibleDisks") : nullptr;
    EXPECT_TRUE(disks && disks->array_if() && !disks->array_if()->empty()) << r.out;
    return disks ? *disks : Value(Array{});
  }

  // Replaces client2's keelhubd with the rogue and advertises it.
  void start_rogue(const Value& luns, const std::vector<std::string>& extra = {}) {
    const std::string address = rogue().address;
    Dictionary properties{
        {"role", "CONTROLLER"},
        {"computerName", "rogue"},
        {"visibleDisks", luns},
        {"fsnameserversContents", address + "\n"},
        {"hostIPs", Value(Array{Dictionary{{"ipAddress", address}, {"name", "eth0"}},
                                Dictionary{{"ipAddress", kPathAddress}, {"name", "eth1"}}})},
        {"hostInterface", Dictionary{{"ipAddress", kPathAddress}, {"name", "eth1"}}},
    };
    ASSERT_TRUE(plist::write_file(rogue_dir_ + "/properties.plist", Value(std::move(properties)), 022));
    bed().stop("client2", "keelhubd");
    std::string command = "setsid " + testbed::build_dir() + "/test-bin/rogue_peer --bind " + address + " --record " +
                          rogue_dir_ + "/received.log --ready " + rogue_dir_ + "/ready --properties " + rogue_dir_ +
                          "/properties.plist";
    for (const std::string& e : extra) command += " " + e;
    command += " >" + rogue_dir_ + "/rogue.out 2>&1 </dev/null &";
    testbed::Result r = bed().exec("client2", {"sh", "-c", command});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(testbed::wait_until([&] { return std::filesystem::exists(rogue_dir_ + "/ready"); }, 20s))
        << read_text(rogue_dir_ + "/rogue.out");
    r = bed().exec("client2", {"sh", "-c",
                               "setsid avahi-publish -s '" + std::string(kRogueName) + "' _vornsystem._tcp 687 >" +
                                   rogue_dir_ + "/avahi.out 2>&1 </dev/null &"});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // client1 restarted with what the test prepared, its monitor seeing the
  // SAN's LUNs, and logging.
  void restart_client(const std::function<void()>& prepare) {
    bed().stop("client1", "keelhubd");
    write_text(client().root + "/var/keelhubd/enable_vorn_logging", "");
    testbed::Result fc = bed().exec("client1", {"fssim-fc", "write", "--root", client().root});
    ASSERT_TRUE(fc.ok()) << fc.out << fc.err;
    prepare();
    bed().start("client1", "keelhubd");
  }

  std::string rogue_dir_;
};

TEST_F(RogueOnTheTestbed, AnAdvertiserThatCannotProveItselfAMemberChangesNothingAndNamesNoFile) {
  const Value luns = client_luns();
  const std::string mdc1 = bed().computer("mdc1").address;
  const std::string secret = read_text(config(".auth_secret"));
  ASSERT_EQ(secret.size(), 64u);
  bed().stop("mdc1", "keelhubd");
  // What a read of "/var/keelhubd/proxied_sessions/" + the rogue's path
  // would find.
  write_text(client().root + "/etc/rogue-target", "ROGUE-TARGET-CONTENTS");
  start_rogue(luns);
  restart_client([&] { write_text(config("fsnameservers"), mdc1 + "\n"); });

  const std::string refused = "Not taking fsnameservers from " + rogue().address;
  ASSERT_TRUE(testbed::wait_until([&] { return log().find(refused) != std::string::npos; }, 60s)) << log();
  EXPECT_NE(received().find("proveMembership"), std::string::npos) << "the rogue was never challenged";
  EXPECT_EQ(read_text(config("fsnameservers")), mdc1 + "\n");
  EXPECT_NE(log().find(std::string("Refusing the address '") + kPathAddress + "'"), std::string::npos) << log();

  // The registry and a console's fan-out through client1.
  const std::string registry = read_text(client().root + "/var/run/vorn_systems_cache.plist");
  EXPECT_NE(registry.find(kRogueName), std::string::npos) << registry;
  EXPECT_EQ(registry.find("rogue-target"), std::string::npos) << registry;
  testbed::Result fan = bed().ctl("client1", {"--timeout", "60", "keelhub_talmofss", "getComputersProperties"});
  EXPECT_TRUE(fan.ok()) << fan.err;
  const std::string owned = read_text(client().root + "/var/run/vorn_owned_systems_cache.plist");
  EXPECT_EQ(owned.find("ROGUE-TARGET-CONTENTS"), std::string::npos) << owned;
  EXPECT_EQ(owned.find("rogue-target"), std::string::npos) << owned;

  // The secret never travels, neither in a challenge nor otherwise.
  EXPECT_EQ(received().find(secret), std::string::npos);
}

TEST_F(RogueOnTheTestbed, OnlyAControllerHoldingTheSansSecretGivesItsNameServers) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const std::string secret = read_text(config(".auth_secret"));
  const std::string theirs = read_text(mdc1.root + "/Library/Filesystems/Vorn/config/fsnameservers");
  const std::string stale = "10.77.0.250\n";
  ASSERT_EQ(secret.size(), 64u);
  ASSERT_NE(theirs, stale);
  // client1 checks mdc1's answer with the secret it holds: one of another
  // SAN proves mdc1 no member, the SAN's does.
  const struct {
    const char* what;
    std::string client_secret;
    std::string logged;
    std::string nameservers;
  } cases[] = {
      {"another SAN's secret", std::string(64, 'X'), "Not taking fsnameservers from " + mdc1.address, stale},
      {"the SAN's secret", secret, "Wrote new fsnameservers file obtained from " + mdc1.address, theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart_client([&] {
      std::filesystem::remove(bed().dir() + "/client1/log/keelhubd.log");
      write_text(config("fsnameservers"), stale);
      write_text(config(".auth_secret"), c.client_secret);
      ::chmod(config(".auth_secret").c_str(), 0600);
    });
    ASSERT_TRUE(testbed::wait_until([&] { return log().find(c.logged) != std::string::npos; }, 60s)) << log();
    EXPECT_EQ(read_text(config("fsnameservers")), c.nameservers);
  }
}

TEST_F(RogueOnTheTestbed, AControllerThatNeverAnswersHoldsUpNoPropertiesRead) {
  const Value luns = client_luns();
  bed().stop("mdc1", "keelhubd");
  // The rogue answers discovery's reads (made with the session its name
  // advertises) and nothing else: the request for the secret, with the
  // administrator's session client1 keeps for it, completes TLS and waits.
  start_rogue(luns, {"--hang-unless-session", kRogueSession});
  restart_client([&] {
    std::filesystem::remove(config(".auth_secret"));
    write_text(config("fsnameservers"), rogue().address + "\n");
    write_text(client().root + "/var/keelhubd/proxied_sessions/" + rogue().address, "admin-session-for-rogue");
  });

  ASSERT_TRUE(testbed::wait_until([&] { return received().find("admin-session-for-rogue") != std::string::npos; }, 60s))
      << log();
  const auto hang_began = std::chrono::steady_clock::now();
  // Built afresh each time, under the property lock.
  for (int i = 0; i < 3; ++i) {
    std::filesystem::remove(client().root + "/var/run/vorn_properties_cache.plist");
    std::filesystem::remove(client().root + "/var/run/vorn_unprivileged_properties_cache.plist");
    const auto asked = std::chrono::steady_clock::now();
    testbed::Result r = bed().ctl("client1", {"--timeout", "30", "keelhub_talmofss", "getLocalProperties"});
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_LT(took, 1s) << "getLocalProperties took " << ms << " ms";
    std::cout << "getLocalProperties on client1 answered in " << ms << " ms while the controller hung\n";
  }
  EXPECT_EQ(log().find("Took the shared secret"), std::string::npos);
  // The request for the secret ends by itself, well before a transaction
  // time-out of minutes.
  ASSERT_TRUE(testbed::wait_until([&] { return log().find("gave no shared secret") != std::string::npos; }, 60s))
      << log();
  EXPECT_LT(std::chrono::steady_clock::now() - hang_began, 40s);
  EXPECT_FALSE(std::filesystem::exists(config(".auth_secret")));
}

}  // namespace
