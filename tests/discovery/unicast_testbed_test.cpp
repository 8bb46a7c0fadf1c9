// The unicast path on the test bed: the two controllers and the two clients
// hear no multicast DNS from each other (the bed's --mdns-split), yet every
// registry becomes complete through registration with the controllers; and
// a stranger at a computer's address, which cannot prove the SAN's secret,
// has its registration refused, as has a registration naming another
// computer's address.
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/testbed/testbed.h"

using namespace std::chrono_literals;
using plist::Value;

namespace {

using test_support::read_text;
using test_support::write_text;

constexpr int kInterval = 2;

class UnicastOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override {
    return {.computers = 4,
            .controllers = 2,
            .keelhubd_args = {"--registration-interval", std::to_string(kInterval)},
            .mdns_split = 2};
  }

  void SetUp() override {
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
  }

  // The addresses of a computer's registry (its diagnostic file).
  static std::set<std::string> registry(const testbed::Computer& c) {
    std::set<std::string> out;
    auto systems = plist::read_file(c.root + "/var/run/vorn_systems_cache.plist");
    const plist::Array* a = systems ? systems->array_if() : nullptr;
    if (!a) return out;
    for (const Value& r : *a) {
      if (r.get_dict("properties")) out.insert(r.string_at("IPv4Address"));
    }
    return out;
  }
  bool complete(const testbed::Computer& c) {
    const std::set<std::string> held = registry(c);
    for (const auto& other : bed().computers()) {
      if (other.name != c.name && !held.count(other.address)) return false;
    }
    return true;
  }
  // The services avahi resolves in the computer.
  std::set<std::string> multicast_heard(const testbed::Computer& c) {
    testbed::Result r = bed().exec(c.name, {"timeout", "3", "avahi-browse", "-rpt", "_vornsystem._tcp"});
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, ';');) f.push_back(x);
      if (f.size() > 7 && f[0] == "=") out.insert(f[7]);
    }
    return out;
  }
  // An anonymous "registerMember" sent from computer `from` to `to` with
  // curl, as a registrant sends it; the reply's text.
  std::string register_from(const testbed::Computer& from, const testbed::Computer& to, const std::string& name,
                            const std::string& address) {
    const std::string body = *plist::to_xml(
        Value(plist::Dictionary{{"command", "registerMember"}, {"ServiceName", name}, {"IPv4Address", address}}));
    const std::string file = bed().dir() + "/register-" + from.name + ".plist";
    write_text(file, body);
    testbed::Result r = bed().exec(from.name, {"curl", "-sk", "--max-time", "30", "-H", "X-Keelhub-Anonymous: 1", "-H",
                                               "Content-Type: application/xml", "--data-binary", "@" + file,
                                               "https://" + to.address + ":311/commands/keelhub_talmofss"});
    return r.out;
  }
};

TEST_F(UnicastOnTheTestbed, WithoutMulticastBetweenTheHalvesEveryRegistryIsCompleteAndAStrangerIsRefused) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& client1 = bed().computer("client1");
  const testbed::Computer& client2 = bed().computer("client2");
  // Multicast does not cross the split: client1 hears only its own half.
  const std::set<std::string> heard = multicast_heard(client1);
  EXPECT_EQ(heard.count(mdc1.address), 0u) << "the split lets multicast through";

  for (const auto& c : bed().computers()) {
    EXPECT_TRUE(testbed::wait_until([&] { return complete(c); }, 30s, 250ms))
        << c.name << " holds only " << registry(c).size() << " computers";
  }

  // client2 stops being a member, and every registry lets it go.
  bed().stop(client2.name, "keelhubd");
  for (const auto& c : bed().computers()) {
    if (c.name == client2.name) continue;
    EXPECT_TRUE(testbed::wait_until([&] { return !registry(c).count(client2.address); }, 30s, 250ms))
        << c.name << ": a stopped computer's lease never ended";
  }
  // A stranger of the test's own takes its address. mdc1 still holds the
  // pin of client2's certificate: the stranger's is refused before anything
  // is asked.
  const std::string rogue_dir = bed().dir() + "/rogue";
  std::filesystem::create_directories(rogue_dir);
  bed().exec(client2.name, {"sh", "-c",
                            "setsid " + testbed::build_dir() + "/test-bin/rogue_peer --bind " + client2.address +
                                " --record " + rogue_dir + "/received.log --ready " + rogue_dir + "/ready >" +
                                rogue_dir + "/rogue.out 2>&1 </dev/null &"});
  ASSERT_TRUE(testbed::wait_until([&] { return std::filesystem::exists(rogue_dir + "/ready"); }, 20s))
      << read_text(rogue_dir + "/rogue.out");
  const std::string mismatch = register_from(client2, mdc1, "C:47:roguetoken:4:", client2.address);
  EXPECT_NE(mismatch.find("MEMBER_REGISTRATION_REFUSED"), std::string::npos) << mismatch;
  EXPECT_EQ(read_text(rogue_dir + "/received.log").find("proveMembership"), std::string::npos);

  // At an address mdc1 never pinned, the stranger is challenged, and its
  // answer, made without the secret, is refused.
  std::filesystem::remove(mdc1.root + "/var/keelhubd/peer_certificates/" + client2.address + "_311");
  std::this_thread::sleep_for(std::chrono::seconds(11));  // past the refusal's cool-down
  const std::string refused = register_from(client2, mdc1, "C:47:roguetoken:4:", client2.address);
  EXPECT_NE(refused.find("MEMBER_REGISTRATION_REFUSED"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("<key>status</key>"), std::string::npos) << refused;
  EXPECT_NE(read_text(rogue_dir + "/received.log").find("proveMembership"), std::string::npos)
      << "the controller never challenged the registrant";

  // A registration for another computer's address is refused before any call.
  const std::string received_before = read_text(rogue_dir + "/received.log");
  const std::string other = register_from(client2, mdc1, "C:47:roguetoken2:4:", client1.address);
  EXPECT_NE(other.find("MEMBER_REGISTRATION_REFUSED"), std::string::npos) << other;

  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  for (const auto& c : bed().computers()) {
    if (c.name == client2.name) continue;
    EXPECT_EQ(registry(c).count(client2.address), 0u) << c.name << " took the stranger in";
  }
  EXPECT_EQ(read_text(rogue_dir + "/received.log").find("X-Keelhub-Session: nobody@roguetoken2"), std::string::npos);
  EXPECT_EQ(received_before.find("roguetoken2"), std::string::npos);
}

}  // namespace
