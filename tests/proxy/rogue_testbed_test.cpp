// Strangers on the SAN's network, on a test bed of two controllers and two
// more computers whose keelhubd is replaced, at an address whose pins are
// forgotten, by a stranger of the test's own
// (tests/proxy/rogue_peer.cpp): client1's advertises the SAN service and
// claims mdc2's address as its own, answers every login with IDs of its own
// and records every header it receives; client2's completes TLS and never
// answers but discovery's unprivileged reads. Discovery, a console's reads
// and writes and the fan-out run against them: neither ever receives a
// session ID or password of a real computer, the real computers' saved
// sessions stay as they were, one call ends within the 30 s peer call
// deadline and a fan-out over the four computers within 35 s.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/plist/xml.h"
#include "platform/text.h"
#include "tests/support/files.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;
using test_support::read_text;
using test_support::string_member;

namespace {

using Clock = std::chrono::steady_clock;

class StrangersOnTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 4, .controllers = 2}; }

  std::string cache_of(const std::string& name) {
    return read_text(bed().computer(name).root + "/var/run/vorn_systems_cache.plist");
  }
  // Every saved proxied session of a computer: address -> ID.
  std::map<std::string, std::string> sessions_of(const std::string& name) {
    std::map<std::string, std::string> out;
    const std::string dir = bed().computer(name).root + "/var/keelhubd/proxied_sessions";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename()] = read_text(e.path());
    return out;
  }
  // A request (property list) from the console to mdc1, as it is: past
  // keelhubctl's check of the plug-in's table.
  Value send(const Value& request) {
    const std::string file = bed().dir() + "/request.plist";
    std::ofstream(file, std::ios::trunc) << plist::to_xml(request).value_or("");
    const testbed::Result r =
        bed().ctl("mdc1", {"--request", file, "--output", "xml", "--no-check", "keelhub_talmofss"});
    Value v = test_support::ctl_reply(r.out, r.err, r.status);
    EXPECT_TRUE(v.is_dictionary()) << r.out << r.err;
    return v;
  }
  Value admin_entry(const std::string& address, const Dictionary& more = {}) {
    Dictionary d{{"ipAddress", address}, {"userName", bed().admin_user()}, {"password", bed().admin_password()}};
    for (const auto& [k, v] : more) d.set(k, v);
    return d;
  }
  // Replaces the computer's keelhubd by a stranger advertised as `service`.
  void replace_by_stranger(const std::string& name, const std::string& service, const Value& properties,
                           const std::string& how) {
    const testbed::Computer& c = bed().computer(name);
    const std::string dir = bed().dir() + "/" + name + "/stranger";
    std::filesystem::create_directories(dir);
    plist::write_file(dir + "/properties.plist", properties, 022);
    bed().stop(name, "keelhubd");
    // A stranger at an address nobody has met: the certificates pinned for
    // the real computer there are forgotten (the stranger could not show it).
    for (const auto& other : bed().computers()) {
      std::filesystem::remove(other.root + "/var/keelhubd/peer_certificates/" + c.address + "_311");
    }
    std::string command = "setsid " + testbed::build_dir() + "/test-bin/rogue_peer --bind " + c.address + " --record " +
                          dir + "/record --ready " + dir + "/ready --properties " + dir + "/properties.plist" + how +
                          " >" + dir + "/log 2>&1 </dev/null & setsid avahi-publish -s '" + service +
                          "' _vornsystem._tcp 687 >" + dir + "/avahi.log 2>&1 </dev/null &";
    const testbed::Result r = bed().exec(name, {"sh", "-c", command});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(testbed::wait_until([&] { return std::filesystem::exists(dir + "/ready"); }, std::chrono::seconds(10)))
        << read_text(dir + "/log");
  }
  std::string record_of(const std::string& name) { return read_text(bed().dir() + "/" + name + "/stranger/record"); }
  // Whether mdc1's registry knows a computer, with its properties, by
  // that registration name.
  bool known_on_mdc1(const std::string& service) {
    const auto cache = plist::read_file(bed().computer("mdc1").root + "/var/run/vorn_systems_cache.plist");
    if (!cache || !cache->is_array()) return false;
    for (const Value& r : *cache->array_if()) {
      if (string_member(r, "ServiceName") == service && r.get("properties")) return true;
    }
    return false;
  }
  static long long seconds_since(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }
};

TEST_F(StrangersOnTestbed, NeitherAClaimingNorASilentStrangerGetsASessionOrStallsTheConsole) {
  TESTBED_REQUIRE("keelhubd");
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const testbed::Computer& client1 = bed().computer("client1");
  const testbed::Computer& client2 = bed().computer("client2");
  for (const char* on : {"mdc1", "mdc2"}) {
    ASSERT_TRUE(testbed::wait_until(
        [&] {
          const std::string text = cache_of(on);
          for (const auto& c : bed().computers())
            if (c.name != on && text.find("<string>" + c.address + "</string>") == std::string::npos) return false;
          return true;
        },
        std::chrono::seconds(30)))
        << on << " did not discover the others";
  }
  // The administrator's sessions for the real computers, kept on mdc1.
  Value first = send(Dictionary{{"command", "getComputersProperties"},
                                {"computers", Array{admin_entry(mdc1.address), admin_entry(mdc2.address)}}});
  const std::map<std::string, std::string> kept = sessions_of("mdc1");
  ASSERT_EQ(kept.count(mdc2.address), 1u) << first.describe();

  // client1: a stranger that advertises itself as a controller with mdc2's
  // address among its own.
  const Value claims = Dictionary{
      {"role", "CONTROLLER"},
      {"computerName", "client1"},
      {"hostIPs", Array{Dictionary{{"ipAddress", client1.address}}, Dictionary{{"ipAddress", mdc2.address}}}}};
  replace_by_stranger("client1", "S:47:strangertoken0123456789:1:", claims, "");
  // client2: answers discovery's unprivileged reads, so that it stays
  // listed, and nothing else.
  const std::string silent_name = "C:47:silentstrangertoken0123:0:";
  replace_by_stranger("client2", silent_name,
                      Dictionary{{"role", "CLIENT"},
                                 {"computerName", "client2"},
                                 {"hostIPs", Array{Dictionary{{"ipAddress", client2.address}}}}},
                      " --silent --answer-unprivileged");
  ASSERT_TRUE(testbed::wait_until([&] { return known_on_mdc1(silent_name); }, std::chrono::seconds(30)))
      << cache_of("mdc1");
  // Discovery on both controllers reads the claiming stranger.
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        const std::string record = record_of("client1");
        std::size_t reads = 0;
        for (std::size_t at = record.find("/commands/keelhub_talmofss"); at != std::string::npos;
             at = record.find("/commands/keelhub_talmofss", at + 1))
          ++reads;
        return reads >= 2;
      },
      std::chrono::seconds(30)))
      << record_of("client1") << read_text(bed().dir() + "/client1/stranger/avahi.log")
      << read_text(bed().dir() + "/client1/stranger/log") << read_text(bed().dir() + "/mdc1/log/keelhubd.log");

  // One call to the silent stranger, with the administrator's password.
  auto started = Clock::now();
  Value one = send(Dictionary{{"command", "getRemoteProperties"},
                              {"ipAddress", client2.address},
                              {"userName", bed().admin_user()},
                              {"password", bed().admin_password()}});
  const long long one_ms = seconds_since(started);
  EXPECT_EQ(string_member(one, "sessionStatus").rfind("TIMED_OUT", 0), 0u) << one.describe();
  EXPECT_LT(one_ms, 30'000 + 1'000) << one_ms << " ms";

  // The console's poll, read and write, over all four computers: the real
  // ones and the silent stranger (at its own address) with the
  // administrator's password, the claiming stranger with nothing.
  for (const char* command : {"getComputersProperties", "setComputersProperties"}) {
    SCOPED_TRACE(command);
    const Dictionary none{{"properties", Dictionary{}}};
    started = Clock::now();
    Value all = send(Dictionary{
        {"command", command},
        {"computers", Array{admin_entry(mdc1.address, none), admin_entry(mdc2.address, none),
                            Dictionary{{"ipAddress", client1.address}}, admin_entry(client2.address, none)}}});
    const long long all_ms = seconds_since(started);
    EXPECT_LT(all_ms, 35'000) << all_ms << " ms";
    std::map<std::string, Value> found;
    for (const Value& r : test_support::array_member(all, "computers")) found[string_member(r, "ipAddress")] = r;
    const Value* silent = found[client2.address].get("sessionStatus");
    EXPECT_TRUE(silent && silent->string_or().rfind("TIMED_OUT", 0) == 0) << found[client2.address].describe();
    std::cerr << command << " over four computers with the silent one: " << all_ms << " ms\n";
  }
  // The console reads the claiming stranger by itself.
  Value stranger = send(Dictionary{{"command", "getRemoteProperties"}, {"ipAddress", client1.address}});
  std::cerr << "one call to the silent stranger: " << one_ms << " ms\n";

  // No real session nor the administrator's password ever reached them, and
  // the real computers' sessions on mdc1 are as they were.
  const std::string basic = platform::base64_encode(bed().admin_user() + ":" + bed().admin_password());
  for (const char* name : {"client1", "client2"}) {
    const std::string record = record_of(name);
    for (const auto& [address, id] : kept) EXPECT_EQ(record.find(id), std::string::npos) << name << ": " << record;
    for (const char* on : {"mdc1", "mdc2"}) {
      for (const auto& [address, id] : sessions_of(on)) {
        if (address == mdc1.address || address == mdc2.address) {
          EXPECT_EQ(record.find(id), std::string::npos) << name << " got " << on << "'s session for " << address;
        }
      }
    }
    if (std::string(name) == "client1") {
      EXPECT_EQ(record.find(basic), std::string::npos) << record;
    }
  }
  const std::map<std::string, std::string> after = sessions_of("mdc1");
  for (const auto& [address, id] : kept) {
    if (address == client1.address || address == client2.address) continue;
    ASSERT_EQ(after.count(address), 1u) << address;
    if (after.at(address) == id) continue;
    // Renewed only by the console's own password logins at that address:
    // then it is a session that computer granted, and none a stranger saw.
    Value renewed = send(Dictionary{{"command", "getRemoteProperties"},
                                    {"ipAddress", address},
                                    {"userName", ""},
                                    {"sessionID", after.at(address)}});
    EXPECT_NE(renewed.get("properties"), nullptr) << address << " holds a session its computer does not know";
  }
  for (const char* address : {client1.address.c_str(), client2.address.c_str()}) {
    if (after.count(address)) {
      for (const auto& [real, id] : kept) EXPECT_NE(after.at(address), id) << address << " holds " << real << "'s";
    }
  }
  // The real computers still answer under their kept sessions.
  Value again = send(Dictionary{{"command", "getRemoteProperties"},
                                {"ipAddress", mdc2.address},
                                {"userName", ""},
                                {"sessionID", kept.at(mdc2.address)}});
  EXPECT_NE(again.get("properties"), nullptr) << again.describe();

  // What the stranger claims of mdc2's address is not believed: in mdc1's
  // registry mdc2 keeps its own record, and no other record lists its
  // address.
  const std::optional<Value> registry = plist::parse_xml(cache_of("mdc1"));
  ASSERT_TRUE(registry && registry->array_if()) << cache_of("mdc1");
  int own = 0, claimed = 0;
  for (const Value& record : *registry->array_if()) {
    const bool is_mdc2 = record.string_at("IPv4Address") == mdc2.address;
    own += is_mdc2;
    if (const Array* listed = record.get_array("IPv4Addresses"); listed && !is_mdc2) {
      for (const Value& a : *listed) claimed += a.string_or() == mdc2.address;
    }
  }
  EXPECT_EQ(own, 1) << cache_of("mdc1");
  EXPECT_EQ(claimed, 0) << cache_of("mdc1");
}

}  // namespace
