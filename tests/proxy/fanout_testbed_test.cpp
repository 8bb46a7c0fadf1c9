// "getComputersProperties" and "setComputersProperties" as a console sends
// them to one computer of a test bed of two controllers and two clients on
// two networks; the consistency check that follows every fan-out; and a
// client that starts after the controllers and takes their name-server list
// and shared secret by itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;
using test_support::member;
using test_support::read_text;
using test_support::string_member;
using test_support::write_text;

namespace {

class FanOutOnTestbed : public testbed::TestbedSuite<FanOutOnTestbed> {
 public:
  static testbed::Options options() { return {.computers = 4, .controllers = 2, .second_network = true}; }

 protected:
  void SetUp() override {
    TestbedSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    // Every computer's registry holds the other three before the console asks.
    for (const auto& c : bed().computers()) {
      const std::string cache = c.root + "/var/run/vorn_systems_cache.plist";
      ASSERT_TRUE(testbed::wait_until(
          [&] {
            const std::string text = read_text(cache);
            for (const auto& other : bed().computers())
              if (other.name != c.name && text.find("<string>" + other.address + "</string>") == std::string::npos)
                return false;
            return true;
          },
          std::chrono::seconds(30)))
          << c.name << " did not discover the others";
    }
  }

  // A request to `to` built from `request` (sent as a property list file), from the console.
  Value send(const Value& request, const std::string& to = "mdc1") {
    const std::string file = bed().dir() + "/request.plist";
    write_text(file, plist::to_xml(request).value_or(""));
    const testbed::Result r = bed().ctl(to, {"--request", file, "--output", "xml", "keelhub_talmofss"});
    Value v = test_support::ctl_reply(r.out, r.err, r.status);
    EXPECT_TRUE(v.is_dictionary()) << r.out << r.err;
    return v;
  }
  // An entry with the administrator's name and password.
  Value entry(const std::string& address, const Dictionary& more = {}) {
    Dictionary d{{"ipAddress", address}, {"userName", bed().admin_user()}, {"password", bed().admin_password()}};
    for (const auto& [k, v] : more) d.set(k, v);
    return d;
  }
  static Value request(const std::string& command, Array entries) {
    return Dictionary{{"command", command}, {"computers", Value(std::move(entries))}};
  }
  // The results of a fan-out reply by the address they carry.
  static std::map<std::string, Value> by_address(const Value& reply) {
    std::map<std::string, Value> out;
    for (const Value& r : test_support::array_member(reply, "computers")) out[string_member(r, "ipAddress")] = r;
    return out;
  }
  std::string saved_session(const std::string& on, const std::string& address) const {
    return read_text(bed().computer(on).root + "/var/keelhubd/proxied_sessions/" + address);
  }
  std::string log_of(const std::string& name) const {
    return read_text(bed().dir() + "/" + name + "/log/keelhubd.log");
  }
  // The secret in a computer result's properties: administrators only see it.
  static std::string secret_in(const Value& result) {
    const Value* secret = member(result, "properties").get("sharedSecret");
    return secret ? secret->string_or() : "";
  }
  static std::string config_dir(const testbed::Computer& c) { return c.root + "/Library/Filesystems/Vorn/config/"; }
};

TEST_F(FanOutOnTestbed, WithoutEntriesEveryComputerIsReadOnceThisOneLocallyAndNoSessionIsSaved) {
  Value reply = send(Dictionary{{"command", "getComputersProperties"}});
  const Array& results = test_support::array_member(reply, "computers");
  // Each computer once, though the registry knows both of its addresses.
  ASSERT_EQ(results.size(), 4u) << reply.describe();
  auto found = by_address(reply);
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(found.count(c.address)) << reply.describe();
    const Value& r = found[c.address];
    EXPECT_EQ(r.get("sessionStatus"), nullptr) << r.describe();
    EXPECT_EQ(string_member(member(r, "properties"), "computerName"), c.name);
  }
  // This computer comes first and, read locally, shows administrators the
  // secret; the others were read with their advertised unprivileged
  // sessions, which show none and are never kept.
  EXPECT_EQ(string_member(results.front(), "ipAddress"), bed().computer("mdc1").address);
  EXPECT_EQ(secret_in(results.front()).size(), 64u);
  EXPECT_EQ(secret_in(found[bed().computer("mdc2").address]), "");
  const std::string dir = bed().computer("mdc1").root + "/var/keelhubd/proxied_sessions";
  EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
}

// Computers that cannot be reached are each waited for in their own
// worker: two of them cost the fan-out about what one call to one of them
// costs (its reachability time-outs), not one after the other, and the
// others are read as usual.
TEST_F(FanOutOnTestbed, CutOffComputersCostTheFanOutOnlyTheTimeOfOne) {
  // The administrator's sessions, so that the computers are asked, not the registry.
  Array entries;
  for (const auto& c : bed().computers()) entries.push_back(entry(c.address));
  ASSERT_EQ(by_address(send(request("getComputersProperties", entries))).size(), 4u);
  const testbed::Computer& client1 = bed().computer("client1");
  bed().cut("client1");
  bed().cut("client2");
  auto started = std::chrono::steady_clock::now();
  Value single = send(Dictionary{{"command", "getRemoteProperties"},
                                 {"ipAddress", client1.address},
                                 {"userName", ""},
                                 {"sessionID", saved_session("mdc1", client1.address)}});
  const auto one_took = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  Value reply = send(Dictionary{{"command", "getComputersProperties"}});
  const auto all_took = std::chrono::steady_clock::now() - started;
  bed().reconnect("client1");
  bed().reconnect("client2");
  EXPECT_EQ(string_member(single, "sessionStatus"), "UNREACHABLE_HOST") << single.describe();
  auto found = by_address(reply);
  ASSERT_EQ(found.size(), 4u) << reply.describe();
  for (const auto& c : bed().clients()) {
    EXPECT_EQ(string_member(found[c.address], "sessionStatus"), "UNREACHABLE_HOST") << found[c.address].describe();
  }
  for (const auto& c : bed().controllers()) EXPECT_NE(found[c.address].get("properties"), nullptr) << c.name;
  // Waiting for them in turn would take at least twice as long.
  EXPECT_LT(all_took, one_took * 3 / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(all_took).count()
                                        << " ms against "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(one_took).count()
                                        << " ms";
}

TEST_F(FanOutOnTestbed, EntriesMatchByASecondAddressAUserNameWinsAndEveryResultKeepsItsContext) {
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const testbed::Computer& client1 = bed().computer("client1");
  const testbed::Computer& client2 = bed().computer("client2");
  Array entries = {
      // Named by its second address, with that computer's addresses listed.
      entry(client1.address2,
            {{"clientContext", Dictionary{{"row", 1}}},
             {"properties", Dictionary{{"hostIPs", Value(Array{Dictionary{{"ipAddress", client1.address}},
                                                               Dictionary{{"ipAddress", client1.address2}}})}}}}),
      // A user name and a session ID that nobody granted: the user name wins.
      entry(mdc2.address, {{"sessionID", "not-a-session"}, {"clientContext", Dictionary{{"row", 2}}}}),
      Dictionary{{"ipAddress", client2.address}, {"clientContext", Dictionary{{"row", 3}}}},
      Dictionary{{"ipAddress", bed().computer("mdc1").address}, {"clientContext", Dictionary{{"row", 0}}}},
  };
  Value reply = send(request("getComputersProperties", entries));
  auto found = by_address(reply);
  ASSERT_EQ(found.size(), 4u) << reply.describe();
  const std::map<std::string, int> rows = {
      {bed().computer("mdc1").address, 0}, {client1.address, 1}, {mdc2.address, 2}, {client2.address, 3}};
  for (const auto& [address, row] : rows) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(found.count(address)) << reply.describe();
    EXPECT_EQ(test_support::int_member(member(found[address], "clientContext"), "row"), row);
  }
  for (const testbed::Computer* c : {&client1, &mdc2}) {
    SCOPED_TRACE(c->name);
    const Value& r = found[c->address];
    EXPECT_EQ(r.get("sessionStatus"), nullptr) << r.describe();
    EXPECT_EQ(string_member(r, "userName"), bed().admin_user());
    // The administrator's session is kept for both of its addresses.
    const std::string session = saved_session("mdc1", c->address);
    EXPECT_FALSE(session.empty());
    EXPECT_NE(session, "not-a-session");
    EXPECT_EQ(saved_session("mdc1", c->address2), session);
    EXPECT_EQ(secret_in(r).size(), 64u);
  }
  // Only an entry with a user name or a session counts: client2 was read
  // with its advertised session, which is not kept.
  EXPECT_EQ(secret_in(found[client2.address]), "");
  EXPECT_FALSE(
      std::filesystem::exists(bed().computer("mdc1").root + "/var/keelhubd/proxied_sessions/" + client2.address));
}

TEST_F(FanOutOnTestbed, AWriteWhoseEntryHasNoPropertiesStillReachesTheComputerAndIsLogged) {
  const testbed::Computer& client2 = bed().computer("client2");
  Array entries = {entry(client2.address, {{"clientContext", Dictionary{{"row", 7}}}})};
  Value reply = send(request("setComputersProperties", entries));
  auto found = by_address(reply);
  ASSERT_TRUE(found.count(client2.address)) << reply.describe();
  const Value& r = found[client2.address];
  // Contacted with an empty dictionary: its own reply, the context kept.
  EXPECT_EQ(r.get("sessionStatus"), nullptr) << r.describe();
  EXPECT_EQ(string_member(r, "userName"), bed().admin_user());
  EXPECT_EQ(test_support::int_member(member(r, "clientContext"), "row"), 7);
  EXPECT_NE(log_of("mdc1").find("set_computers_properties: No properties to send to " + client2.address),
            std::string::npos);
  EXPECT_NE(log_of("client2").find("opened for " + bed().admin_user() + " from " + bed().computer("mdc1").address),
            std::string::npos)
      << log_of("client2");
}

TEST_F(FanOutOnTestbed, AControllerWithOtherVolumesIsMarkedAndTheOwnedSystemsCacheListsTheOthers) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  // This computer, the reference, holds a volume that mdc2 lacks.
  write_text(config_dir(mdc1) + "extra.cfg", "[Global]\n");
  // Its properties are cached for a minute; a settings write drops the caches.
  for (const char* cache : {"vorn_properties_cache.plist", "vorn_unprivileged_properties_cache.plist"})
    std::filesystem::remove(mdc1.root + "/var/run/" + cache);
  Array entries;
  for (const auto& c : bed().computers()) entries.push_back(entry(c.address));
  Value reply = send(request("getComputersProperties", entries));
  std::filesystem::remove(config_dir(mdc1) + "extra.cfg");
  auto found = by_address(reply);
  ASSERT_EQ(found.size(), 4u) << reply.describe();
  const Value& marked = member(found[mdc2.address], "properties");
  EXPECT_EQ(test_support::int_member(marked, "errorCode"), 100030);
  EXPECT_EQ(string_member(marked, "errorMessage"), "volume configuration mismatch: " + mdc1.address +
                                                       " (reference) sees 1 volumes and " + mdc2.address +
                                                       " sees 0 volumes");
  for (const auto& c : bed().clients()) EXPECT_EQ(member(found[c.address], "properties").get("errorCode"), nullptr);

  const std::string cache = mdc1.root + "/var/run/vorn_owned_systems_cache.plist";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds proxied session IDs";
  std::optional<Value> owned = plist::parse_xml(read_text(cache));
  ASSERT_TRUE(owned && owned->is_array()) << read_text(cache);
  std::map<std::string, Value> listed;
  for (const Value& e : *owned->array_if()) listed[string_member(e, "ipAddress")] = e;
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed.count(mdc1.address));
  ASSERT_TRUE(listed.count(mdc2.address));
  EXPECT_EQ(string_member(listed[mdc2.address], "proxiedSessionID"), saved_session("mdc1", mdc2.address));
  EXPECT_EQ(string_member(listed[mdc2.address], "computerName"), "mdc2");
  for (const auto& c : bed().clients()) {
    ASSERT_TRUE(listed.count(c.address));
    EXPECT_EQ(string_member(listed[c.address], "role"), "CLIENT");
    EXPECT_EQ(listed[c.address].get("proxiedSessionID"), nullptr);
  }
  // Lengths of the secrets at most, never their text, in the log.
  const std::string secret = read_text(config_dir(mdc1) + ".auth_secret");
  EXPECT_EQ(log_of("mdc1").find(secret), std::string::npos);
}

// A client that comes up without the SAN's secret and with a stale
// name-server list (the controllers in another order) takes both from a
// controller as soon as discovery shows it one, with no request from a
// console: the secret only from a controller of its own list and only
// through the administrator's session it keeps for it (a client without one
// takes nothing), the list only once that controller proved itself a member.
TEST_F(FanOutOnTestbed, ALateClientTakesTheControllersNameServersAndSecretThroughItsSavedSession) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const std::string secret = read_text(config_dir(mdc1) + ".auth_secret");
  const std::string nameservers = read_text(config_dir(mdc1) + "fsnameservers");
  ASSERT_EQ(secret.size(), 64u);
  // client1 keeps an administrator's session for both controllers, from an
  // earlier console request; client2 keeps none.
  Value opened = send(
      request("getComputersProperties", Array{entry(mdc1.address), entry(bed().computer("mdc2").address)}), "client1");
  ASSERT_EQ(by_address(opened).size(), 4u) << opened.describe();
  ASSERT_FALSE(saved_session("client1", mdc1.address).empty());
  const std::string stale = bed().computer("mdc2").address + "\n" + mdc1.address + "\n";
  ASSERT_NE(stale, nameservers);

  for (const auto& c : bed().clients()) {
    bed().stop(c.name, "keelhubd");
    write_text(c.root + "/var/keelhubd/enable_vorn_logging", "");
    // The LUNs it sees, for its monitor's first look.
    testbed::Result fc = bed().exec(c.name, {"fssim-fc", "write", "--root", c.root});
    ASSERT_TRUE(fc.ok()) << fc.out << fc.err;
    std::filesystem::remove(config_dir(c) + ".auth_secret");
    write_text(config_dir(c) + "fsnameservers", stale);
    bed().start(c.name, "keelhubd");
  }
  const testbed::Computer& late = bed().computer("client1");
  const std::string secret_path = config_dir(late) + ".auth_secret";
  EXPECT_TRUE(testbed::wait_until([&] { return read_text(config_dir(late) + "fsnameservers") == nameservers; },
                                  std::chrono::seconds(30)))
      << read_text(config_dir(late) + "fsnameservers");
  EXPECT_EQ(read_text(secret_path), secret);
  struct stat st {};
  ASSERT_EQ(::stat(secret_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_of("client1").find(secret), std::string::npos);

  const testbed::Computer& without = bed().computer("client2");
  EXPECT_TRUE(testbed::wait_until(
      [&] { return log_of("client2").find("no administrator's session saved for it") != std::string::npos; },
      std::chrono::seconds(30)))
      << log_of("client2");
  EXPECT_FALSE(std::filesystem::exists(config_dir(without) + ".auth_secret"));
  EXPECT_EQ(read_text(config_dir(without) + "fsnameservers"), stale);
}

}  // namespace
