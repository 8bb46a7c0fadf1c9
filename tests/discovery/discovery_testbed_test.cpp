// Discovery end to end on the test bed (two controllers, two clients, each
// keelhubd publishing and browsing through its own avahi-daemon): every
// registry holds the other computers with their kept properties soon after
// start; a stopped keelhubd leaves the others' registries once its
// advertisement is withdrawn and comes back when it starts again; an address
// added to an interface is in the computer's properties within 3 seconds,
// and the re-registration it causes never drops the computer from a peer's
// registry.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/plist/xml.h"
#include "tests/testbed/testbed.h"

using namespace std::chrono_literals;
using plist::Value;

namespace {

const char* const kKept[] = {
    "role",         "computerName", "clientFileSystemVersion", "serverFileSystemVersion", "fsnameserversContents",
    "fsmpmRunning", "visibleDisks", "sanInfoDictionary",       "failoverPriority",        "hostInterface",
    "hostIPs"};

class DiscoveryOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 4, .controllers = 2}; }

  void SetUp() override {
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    start_ = std::chrono::steady_clock::now();
  }

  // "discoveredIPAddressesArray" of the computer's "getState" withDetails.
  std::set<std::string> discovered(const std::string& name) {
    testbed::Result r = bed().ctl(name, {"--timeout", "20", "keelhub_talmofss", "getState", "variant=withDetails"});
    std::set<std::string> out;
    if (!r.ok()) return out;
    std::optional<Value> reply = plist::parse_xml(r.out);
    const Value* list = reply ? reply->get("discoveredIPAddressesArray") : nullptr;
    if (const plist::Array* a = list ? list->array_if() : nullptr) {
      for (const Value& v : *a) {
        if (const std::string* s = v.string_if()) out.insert(*s);
      }
    }
    return out;
  }
  bool holds(const std::string& name, const std::string& address) { return discovered(name).count(address) != 0; }
  std::set<std::string> others(const std::string& name) {
    std::set<std::string> out;
    for (const auto& c : bed().computers()) {
      if (c.name != name) out.insert(c.address);
    }
    return out;
  }
  bool holds_all_others(const std::string& name) {
    const std::set<std::string> seen = discovered(name);
    for (const std::string& a : others(name)) {
      if (!seen.count(a)) return false;
    }
    return true;
  }
  // The registry record of `address` in the computer's diagnostic file.
  static std::optional<Value> record(const testbed::Computer& c, const std::string& address) {
    auto systems = plist::read_file(c.root + "/var/run/vorn_systems_cache.plist");
    const plist::Array* a = systems ? systems->array_if() : nullptr;
    if (!a) return std::nullopt;
    for (const Value& r : *a) {
      const Value* ip = r.get("IPv4Address");
      if (ip && ip->string_if() && *ip->string_if() == address) return r;
    }
    return std::nullopt;
  }
  std::string local_properties(const std::string& name) {
    testbed::Result r = bed().ctl(name, {"keelhub_talmofss", "getLocalProperties"});
    return r.ok() ? r.out : std::string();
  }

  std::chrono::steady_clock::time_point start_;
};

TEST_F(DiscoveryOnTheTestbed, RegistriesHoldTheOthersAndFollowTheirAdvertisements) {
  // Within 10 seconds every registry holds the three others.
  for (const auto& c : bed().computers()) {
    const auto left = 10s - (std::chrono::steady_clock::now() - start_);
    EXPECT_TRUE(testbed::wait_until([&] { return holds_all_others(c.name); },
                                    std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, 1ns)), 250ms))
        << c.name << " holds only " << discovered(c.name).size();
  }
  // With their kept properties only.
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  for (const auto& peer : bed().computers()) {
    if (peer.name == mdc1.name) continue;
    auto r = record(mdc1, peer.address);
    ASSERT_TRUE(r) << peer.name;
    const Value* props = r->get("properties");
    ASSERT_TRUE(props && props->is_dictionary()) << peer.name;
    for (const auto& [key, value] : *props->dict_if()) {
      EXPECT_NE(std::find(std::begin(kKept), std::end(kKept), key), std::end(kKept)) << peer.name << ": " << key;
    }
    ASSERT_TRUE(props->get("role")) << peer.name;
    EXPECT_EQ(props->get("role")->string_or(), peer.role) << peer.name;
    EXPECT_TRUE(props->get("hostIPs") && props->get("hostIPs")->is_array()) << peer.name;
  }

  // A stopped keelhubd withdraws its advertisement; five seconds later the
  // others forget it.
  const testbed::Computer& client2 = bed().computer("client2");
  bed().stop(client2.name, "keelhubd");
  for (const char* name : {"mdc1", "mdc2", "client1"}) {
    EXPECT_TRUE(testbed::wait_until([&] { return !holds(name, client2.address); }, 15s, 250ms)) << name;
  }
  bed().start(client2.name, "keelhubd");
  for (const char* name : {"mdc1", "mdc2", "client1"}) {
    EXPECT_TRUE(testbed::wait_until([&] { return holds(name, client2.address); }, 15s, 250ms)) << name;
  }
}

TEST_F(DiscoveryOnTheTestbed, AddedAddressIsPublishedAndTheReRegistrationKeepsTheComputer) {
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const testbed::Computer& client1 = bed().computer("client1");
  ASSERT_TRUE(testbed::wait_until([&] { return holds(client1.name, mdc2.address); }, 15s, 250ms));
  ASSERT_TRUE(local_properties(mdc2.name).find(mdc2.address) != std::string::npos);  // caches made

  // On the same network, so that peers reach it whichever address they resolve.
  const std::string added =
      "10.77.0." + std::to_string(100 + std::stoi(mdc2.address.substr(mdc2.address.rfind('.') + 1)));
  const auto at = std::chrono::steady_clock::now();
  testbed::Result r = bed().exec(mdc2.name, {"ip", "addr", "add", added + "/24", "dev", "eth0"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(testbed::wait_until(
      [&] { return local_properties(mdc2.name).find(added) != std::string::npos; },
      std::chrono::duration_cast<std::chrono::milliseconds>(3s - (std::chrono::steady_clock::now() - at)), 100ms));

  // The change re-registers mdc2 (withdrawn, then published under a new
  // name); client1 keeps it throughout and learns the new address.
  bool dropped = false;
  const bool learned = testbed::wait_until(
      [&] {
        auto rec = record(client1, mdc2.address);
        if (!rec) {
          dropped = true;
          return false;
        }
        const Value* props = rec->get("properties");
        const Value* ips = props ? props->get("hostIPs") : nullptr;
        return ips && plist::to_xml(*ips).value_or("").find(added) != std::string::npos;
      },
      15s, 100ms);
  EXPECT_TRUE(learned);
  EXPECT_FALSE(dropped);
  // Past the five seconds of the withdrawn name's removal, it is still there.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(record(client1, mdc2.address));
  EXPECT_TRUE(holds(client1.name, mdc2.address));
}

TEST_F(DiscoveryOnTheTestbed, HostNameCollisionLeavesTheComputerPublished) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& client1 = bed().computer("client1");
  ASSERT_TRUE(testbed::wait_until([&] { return holds(mdc1.name, client1.address); }, 15s, 250ms));
  // client1's avahi-daemon takes mdc1's host name, collides and picks another.
  testbed::Result h = bed().exec(mdc1.name, {"hostname"});
  ASSERT_TRUE(h.ok()) << h.err;
  const std::string taken = h.out.substr(0, h.out.find('\n'));
  testbed::Result r = bed().exec(client1.name, {"avahi-set-host-name", taken});
  ASSERT_TRUE(r.ok()) << r.err;
  // Whether mdc1's avahi-browse resolves client1's service on a host name
  // that begins with host.
  auto resolved_on = [&](const std::string& host) {
    testbed::Result b = bed().exec(mdc1.name, {"avahi-browse", "-rpt", "_vornsystem._tcp"});
    std::istringstream lines(b.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("=;", 0) == 0 && line.find(";" + client1.address + ";") != std::string::npos &&
          line.find(";" + host) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(testbed::wait_until([&] { return resolved_on(taken + "-"); }, 20s, 500ms));
  EXPECT_TRUE(holds(mdc1.name, client1.address));
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(holds(mdc1.name, client1.address));
}

TEST_F(DiscoveryOnTheTestbed, RestartedAvahiDaemonGetsTheServicesBack) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& client1 = bed().computer("client1");
  ASSERT_TRUE(testbed::wait_until([&] { return holds(client1.name, mdc1.address); }, 15s, 250ms));
  ASSERT_TRUE(testbed::wait_until([&] { return holds(mdc1.name, client1.address); }, 15s, 250ms));
  bed().restart(mdc1.name, "avahi-daemon");
  // keelhubd reconnects, publishes again and browses again.
  auto published = [&] {
    testbed::Result b = bed().exec(client1.name, {"avahi-browse", "-rpt", "_vornserver._tcp"});
    return b.out.find(";" + mdc1.address + ";") != std::string::npos;
  };
  EXPECT_TRUE(testbed::wait_until(published, 20s, 500ms));
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(holds(client1.name, mdc1.address));
  EXPECT_TRUE(holds(mdc1.name, client1.address));
}

}  // namespace
