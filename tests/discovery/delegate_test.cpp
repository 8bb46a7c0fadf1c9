// The discovery delegate: which registration names are taken, the record made
// from a peer's reply (kept keys, addresses, the SAN address preferred), the
// paths of an added service into the registry, and the five-second removal
// on the fake clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/CacheVendor.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "talmofss/ParleyBrowserDelegate.h"
#include "tests/registry/registry_fixture.h"

namespace {

using registry_test::Array;
using registry_test::Dictionary;
using registry_test::Value;
using talmofss::ParleyBrowserDelegate;

const std::string kPeerName = "S:47:Tok3n:4:";

// An empty address leaves "IPv4Address" out of the dictionary altogether instead of storing an
// empty string. The "no address" case further down relies on that.
Value service(const std::string& name, const std::string& address = "10.1.0.7") {
  Dictionary d{{"ServiceName", name}, {"ServiceType", "_vornsystem._tcp"}, {"InterfaceIndex", 2}};
  if (!address.empty()) d.set("IPv4Address", address);
  return Value(std::move(d));
}

Value host_ip(const std::string& address) { return Value(Dictionary{{"ipAddress", address}, {"name", "eth0"}}); }

// The rows with "Tok3n" mark out the shortest name that is taken: "S:47:Tok3n:4" still has four
// fields and passes without its final colon, while "S:47:Tok3n" has three and fails. A count of 0
// is taken, -1 is not.
TEST(RegistrationNameTest, OnlyWellFormedNamesAreTaken) {
  const struct {
    const char* name;
    bool parses;
  } cases[] = {
      {"S:47:Tok3n:4:", true},
      {"C:47:Tok3n:0:", true},
      {"N:47:Tok3n:12:", true},
      {"S:47:Tok3n:4", true},       // the empty last field may be missing
      {"X:47:Tok3n:4:", false},     // unknown role letter
      {"S:v47:Tok3n:4:", false},    // version not a number
      {"S:47::4:", false},          // no session
      {"S:47:Tok3n:four:", false},  // LUN count not a number
      {"S:47:Tok3n:-1:", false},
      {"S:47:Tok3n", false},  // too few fields
      {"mdc1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(talmofss::registration_name_parses(c.name), c.parses) << c.name;
}

// A check that proves every claimed address.
const talmofss::SameComputerCheck kAllProven = [](const std::string&, const std::string&) { return true; };

TEST(DiscoveredRecordTest, KeepsOnlyTheKeptKeysThatArePresent) {
  Dictionary properties;
  // Each kept key gets a value of its own, so a key that is lost shows up by name in the check
  // below. The two address keys are then overwritten with an array and a dictionary, because
  // discovery reads addresses out of them and skips plain strings there.
  for (const char* key : talmofss::kKeptPeerKeys) properties.set(key, std::string("v-") + key);
  properties.set("hostIPs", Value(Array{host_ip("10.1.0.7")}));
  properties.set("hostInterface", Value(Dictionary{{"ipAddress", "10.1.0.7"}}));
  // Keys a peer sends that discovery does not keep.
  for (const char* extra : {"hardware", "volumes", "configFiles", "password", "Role"}) properties.set(extra, "x");

  // The second argument is the properties dictionary itself. A peer's reply wraps it under
  // "properties", and the delegate takes it out before it gets here.
  const Value record = talmofss::discovered_record(service(kPeerName), Value(properties), "10.1.0.7", kAllProven);
  const Value* kept = record.get("properties");
  ASSERT_TRUE(kept && kept->is_dictionary());
  // Equal size together with the loop over the kept keys proves the set is exact: nothing is
  // missing and nothing else slipped in. The list of extras after it only names the culprit when
  // that fails.
  EXPECT_EQ(kept->dict_if()->size(), std::size(talmofss::kKeptPeerKeys));
  for (const char* key : talmofss::kKeptPeerKeys) EXPECT_NE(kept->get(key), nullptr) << key;
  for (const char* extra : {"hardware", "volumes", "configFiles", "password", "Role"})
    EXPECT_EQ(kept->get(extra), nullptr) << extra;

  // A partial reply keeps what it has and invents nothing.
  const Value partial = talmofss::discovered_record(
      service(kPeerName), Value(Dictionary{{"role", "CLIENT"}, {"uptime", 5}}), "10.1.0.7", kAllProven);
  // The whole dictionary is compared, so "uptime" must be gone, and a kept key the peer did not
  // send must be absent, not present with an empty value.
  EXPECT_EQ(*partial.get("properties"), Value(Dictionary{{"role", "CLIENT"}}));
  // The browser's own keys stay in the record.
  EXPECT_EQ(*partial.get("ServiceType"), Value("_vornsystem._tcp"));
}

// The addresses a peer claims besides the one it was contacted at are kept,
// and its SAN address preferred, only where the same certificate answers.
TEST(DiscoveredRecordTest, AddressesAndTheSanAddressPreferred) {
  const struct {
    const char* what;
    Value service_addresses;  // null: the service has no "IPv4Addresses"
    std::string san;
    std::string contacted;
    Array expected_addresses;
    std::string expected_address;
    bool claims_proven = true;
  } cases[] = {
      {"addresses from hostIPs, SAN preferred", Value(), "10.2.0.7", "10.1.0.7", Array{"10.1.0.7", "10.2.0.7"},
       "10.2.0.7"},
      {"SAN address not among them", Value(), "10.3.0.7", "10.1.0.7", Array{"10.1.0.7", "10.2.0.7"}, "10.1.0.7"},
      {"contacted address not among them", Value(Array{"10.2.0.7"}), "10.2.0.7", "10.1.0.7", Array{"10.2.0.7"},
       "10.1.0.7"},
      {"the service's own list wins", Value(Array{"10.1.0.7"}), "10.2.0.7", "10.1.0.7", Array{"10.1.0.7"}, "10.1.0.7"},
      {"no SAN interface", Value(), "", "10.1.0.7", Array{"10.1.0.7", "10.2.0.7"}, "10.1.0.7"},
      {"another computer's address claimed", Value(), "10.2.0.7", "10.1.0.7", Array{"10.1.0.7"}, "10.1.0.7", false},
      {"contacted at the SAN address", Value(), "10.2.0.7", "10.2.0.7", Array{"10.2.0.7"}, "10.2.0.7", false},
  };
  for (const auto& c : cases) {
    Value s = service(kPeerName, "10.1.0.7");
    if (!c.service_addresses.is_null()) s.dict_if()->set("IPv4Addresses", c.service_addresses);
    // The number 3 among the interfaces is no dictionary. It has to be passed over without losing
    // the two good entries before it.
    Dictionary properties{{"hostIPs", Value(Array{host_ip("10.1.0.7"), host_ip("10.2.0.7"), Value(3)})}};
    if (!c.san.empty()) properties.set("hostInterface", Value(Dictionary{{"ipAddress", c.san}}));
    std::vector<std::string> asked;
    // Notes each address it is asked about, so that the loop after the call can show the contacted
    // address was never put to the proof. The answer is the same for each claim in a row.
    const talmofss::SameComputerCheck check = [&](const std::string& claimed, const std::string& contacted) {
      EXPECT_EQ(contacted, c.contacted) << c.what;
      asked.push_back(claimed);
      return c.claims_proven;
    };
    const Value record = talmofss::discovered_record(s, Value(properties), c.contacted, check);
    for (const std::string& a : asked) EXPECT_NE(a, c.contacted) << c.what << ": the contacted address needs no proof";
    EXPECT_EQ(*record.get("IPv4Addresses"), Value(c.expected_addresses)) << c.what;
    EXPECT_EQ(*record.get("IPv4Address"), Value(c.expected_address)) << c.what;
  }
}

TEST(DiscoveredRecordTest, PeerValuesOfTheWrongTypeAreSkipped) {
  const Value record = talmofss::discovered_record(
      service(kPeerName),
      Value(Dictionary{{"hostIPs", "10.1.0.9"}, {"hostInterface", Value(Array{"10.1.0.9"})}, {"role", "CLIENT"}}),
      "10.1.0.7", kAllProven);
  EXPECT_EQ(*record.get("IPv4Addresses"), Value(Array{"10.1.0.7"}));
  EXPECT_EQ(*record.get("IPv4Address"), Value("10.1.0.7"));
}

// The delegate with the peer's replies given per address, workers run at
// once, removals on a run loop of the test's own.
class DelegateTest : public registry_test::RegistryTest {
 protected:
  // Builds the delegate after the base fixture is up, with its outside dependencies replaced
  // through the environment. The lambdas capture this fixture, and the loop is passed by pointer,
  // so the delegate must not outlive either.
  void SetUp() override {
    RegistryTest::SetUp();
    ParleyBrowserDelegate::Environment env;
    env.read_properties = [this](const std::string& address, const std::string& session) -> std::optional<Value> {
      // Noted before the lookup, so a peer that gives no reply still counts as asked. Tests that
      // compare reads_ depend on this.
      reads_.push_back(address + " " + session);
      auto found = replies_.find(address);
      if (found == replies_.end()) return std::nullopt;
      return found->second;
    };
    // Every peer here answers at each address it names.
    env.same_computer = kAllProven;
    // Runs the body before returning. Whatever the delegate hands to a worker is finished when its
    // call returns, so the tests can look at the registry at once, without joining or locking.
    env.start_thread = [](std::function<void()> body) { body(); };
    env.loop = &loop_;
    delegate_ = std::make_unique<ParleyBrowserDelegate>(std::move(env));
  }
  // The delegate goes first, while the loop, the clock and the base fixture it works with still
  // exist. The order is the reverse of SetUp.
  void TearDown() override {
    delegate_.reset();
    RegistryTest::TearDown();
  }

  static Value peer_reply(const std::string& role = "CONTROLLER") {
    return Value(Dictionary{{"properties", Value(Dictionary{{"role", role},
                                                            {"computerName", "peer"},
                                                            {"hostIPs", Value(Array{host_ip("10.1.0.7")})},
                                                            {"hardware", "not kept"}})}});
  }
  // Hands back a copy of the first record with that name, so the result stays usable after the
  // registry changes. A record without "ServiceName" is passed over.
  static std::optional<Value> record_named(const std::string& name) {
    for (const Value& r : registry()) {
      if (const Value* n = r.get("ServiceName"); n && *n == Value(name)) return r;
    }
    return std::nullopt;
  }
  // Gives 0 when there is no such record, no "Count" in it, or a count that is not an integer, so
  // a test expecting 1 or 2 also proves that the record exists.
  static std::int64_t count_of(const std::string& name) {
    auto r = record_named(name);
    const Value* c = r ? r->get("Count") : nullptr;
    return c ? c->as_int64().value_or(0) : 0;
  }

  platform::FakeClock clock_;
  // The declaration order matters here: the scoped clock takes the address of clock_, so it must
  // come after it, and it is in place before the loop is built. Destruction runs the other way,
  // with delegate_ going first.
  platform::ScopedClock scoped_{&clock_};
  platform::RunLoop loop_;
  std::map<std::string, Value> replies_;
  std::vector<std::string> reads_;
  std::unique_ptr<ParleyBrowserDelegate> delegate_;
};

TEST_F(DelegateTest, AddedServiceIsReadWithItsUnprivilegedSessionAndRecorded) {
  replies_["10.1.0.7"] = peer_reply();
  delegate_->threadedAddService(service(kPeerName));

  // The session is the third field of the registration name behind a fixed "nobody@":
  // "S:47:Tok3n:4:" gives "nobody@Tok3n". Comparing the whole list also shows there was exactly
  // one read.
  EXPECT_EQ(reads_, std::vector<std::string>{"10.1.0.7 nobody@Tok3n"});
  auto record = record_named(kPeerName);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->get("IPv4Address"), Value("10.1.0.7"));
  EXPECT_EQ(*record->get("IPv4Addresses"), Value(Array{"10.1.0.7"}));
  const Value* props = record->get("properties");
  ASSERT_TRUE(props);
  EXPECT_EQ(*props->get("role"), Value("CONTROLLER"));
  EXPECT_EQ(props->get("hardware"), nullptr);
  EXPECT_EQ(count_of(kPeerName), 1);
  EXPECT_TRUE(logged("threadedAddService(10.1.0.7): Adding service with name " + kPeerName));
  EXPECT_TRUE(logged("threadedAddService(10.1.0.7): Done adding"));
}

TEST_F(DelegateTest, ServicesThatAreNotAdded) {
  const struct {
    const char* what;
    Value service;
    bool peer_answers;  // with properties
    // Without an address, the log line names the service by its registration name in the brackets.
    // The other two cases have an address to show there.
    const char* logged;
  } cases[] = {
      {"no address", service(kPeerName, ""), true,
       "ERROR: threadedAddService("
       "S:47:Tok3n:4:) Could not get IP address"},
      {"name does not parse", service("mdc1._vornsystem"), true,
       "ERROR: threadedAddService(10.1.0.7): Ignoring service whose name does not parse"},
      {"peer answers without properties", service(kPeerName), false,
       "threadedAddService(10.1.0.7): Could not obtain properties"},
  };
  for (const auto& c : cases) {
    replies_.clear();
    // The first two rows have a peer that would answer, so their refusal cannot come from silence.
    // The third answers too, but with a dictionary that has no "properties", which is not the same
    // as no reply at all. Nothing clears reads_ between rows, which the check after the loop
    // counts on.
    replies_["10.1.0.7"] = c.peer_answers ? peer_reply() : Value(Dictionary{{"sessionStatus", "TIMED_OUT"}});
    delegate_->threadedAddService(c.service);
    EXPECT_TRUE(registry().empty()) << c.what;
    EXPECT_TRUE(logged(c.logged)) << c.what << "\n" << log();
  }
  // Only the last case got as far as asking the peer.
  EXPECT_EQ(reads_, std::vector<std::string>{"10.1.0.7 nobody@Tok3n"});
}

// A rogue advertiser's addresses: the advertised one is checked before the
// peer is contacted, and what the peer says of its interfaces before any
// of it enters the record.
TEST_F(DelegateTest, AddressesThatAreNotDottedIPv4AreRefusedWhereTheyEnter) {
  const struct {
    const char* what;
    std::string advertised;
    std::vector<std::string> host_ips;
    std::string interface_address;
    bool read;
    std::vector<std::string> addresses;  // of the record; empty: not added
    std::string chosen;
  } cases[] = {
      {"well formed", "10.1.0.7", {"10.1.0.7", "10.2.0.7"}, "10.2.0.7", true, {"10.1.0.7", "10.2.0.7"}, "10.2.0.7"},
      {"advertised path", "../../etc/x", {"10.1.0.7"}, "10.1.0.7", false, {}, ""},
      {"advertised host name", "peer.example", {"10.1.0.7"}, "10.1.0.7", false, {}, ""},
      {"path among its interfaces",
       "10.1.0.7",
       {"10.1.0.7", "../../../etc/passwd"},
       "../../../etc/passwd",
       true,
       {"10.1.0.7"},
       "10.1.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one registration name, and the first and last also share an address. Left in
    // the registry, the first row's record would make the last service a known computer, which is
    // counted without being read, and its interfaces would never be looked at.
    CacheVendor::discoveredVornSystemsCache()->clear();
    reads_.clear();
    Array ips;
    for (const std::string& a : c.host_ips) ips.push_back(host_ip(a));
    // A reply is filed even under an address that should be refused, so the missing read in those
    // rows can only come from the refusal and not from a peer that is absent.
    replies_[c.advertised] = Value(Dictionary{
        {"properties", Value(Dictionary{{"role", "CONTROLLER"},
                                        {"hostIPs", Value(std::move(ips))},
                                        {"hostInterface", Value(Dictionary{{"ipAddress", c.interface_address}})}})}});
    delegate_->threadedAddService(service(kPeerName, c.advertised));
    EXPECT_EQ(reads_.size(), c.read ? 1u : 0u);
    const std::optional<Value> record = record_named(kPeerName);
    if (c.addresses.empty()) {
      EXPECT_FALSE(record);
      EXPECT_TRUE(logged("ERROR: threadedAddService: Refusing the address '" + c.advertised + "'")) << log();
      continue;
    }
    ASSERT_TRUE(record);
    std::vector<std::string> addresses;
    for (const Value& a : *record->get("IPv4Addresses")->array_if()) addresses.push_back(a.string_or());
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(*record->get("IPv4Address"), Value(c.chosen));
    // The kept properties say no more than the addresses do.
    const Value* properties = record->get("properties");
    ASSERT_TRUE(properties);
    std::vector<std::string> interfaces;
    for (const Value& ip : *properties->get("hostIPs")->array_if()) interfaces.push_back(ip.string_at("ipAddress"));
    EXPECT_EQ(interfaces, c.addresses);
    const Value* chosen = properties->get("hostInterface");
    EXPECT_EQ(chosen ? chosen->string_at("ipAddress") : std::string(), c.chosen == c.interface_address ? c.chosen : "");
  }
}

TEST_F(DelegateTest, KnownComputerWithoutPropertiesOnlyCountsUp) {
  replies_["10.1.0.7"] = peer_reply();
  delegate_->threadedAddService(service(kPeerName));
  replies_.clear();  // the peer stops answering
  delegate_->threadedAddService(service(kPeerName));
  EXPECT_EQ(count_of(kPeerName), 2);
  ASSERT_TRUE(record_named(kPeerName));
  // This name came with the first reply. Counting up leaves the stored properties alone, so a peer
  // that falls silent does not lose what is already known of it.
  EXPECT_EQ(*record_named(kPeerName)->get("properties")->get("computerName"), Value("peer"));
}

// A second advertisement of a name the registry holds at that address (the
// unicast path read it first) costs no second read.
TEST_F(DelegateTest, AComputerKnownUnderTheSameNameAtTheSameAddressIsCountedNotReadAgain) {
  replies_["10.1.0.7"] = peer_reply();
  replies_["10.1.0.8"] = peer_reply();
  delegate_->threadedAddService(service(kPeerName));
  delegate_->threadedAddService(service(kPeerName));
  EXPECT_EQ(reads_.size(), 1u);
  EXPECT_EQ(count_of(kPeerName), 2);
  // At another address, or under another name, it is read.
  delegate_->threadedAddService(service(kPeerName, "10.1.0.8"));
  // Name and address must both match for the read to be saved. The new address makes the second
  // read and the new name, at the old address, the third.
  delegate_->threadedAddService(service("S:47:N3w:4:"));
  EXPECT_EQ(reads_.size(), 3u);
}

TEST_F(DelegateTest, RemovalWaitsFiveSecondsOnTheClock) {
  replies_["10.1.0.7"] = peer_reply();
  delegate_->threadedAddService(service(kPeerName));
  delegate_->removedService(service(kPeerName));
  EXPECT_TRUE(
      logged("removedService(10.1.0.7): Noticed we removed service.  In 5 seconds we will attempt to remove it"));

  // The steps sit on both sides of the deadline: at 4999 ms the computer is still there, at 5000
  // ms it is gone. The first step runs the loop for no time at all, to show that noticing the
  // removal does not remove anything by itself.
  const struct {
    int after_ms;  // since the removal was noticed
    bool present;
  } steps[] = {{0, true}, {1000, true}, {4999, true}, {5000, false}, {9000, false}};
  int elapsed = 0;
  for (const auto& s : steps) {
    // The table holds times since the removal, but the loop takes durations, so each step runs
    // only the difference: 1000, then 3999, then 1 ms for the third and fourth checks.
    loop_.run_for(std::chrono::milliseconds(s.after_ms - elapsed));
    elapsed = s.after_ms;
    EXPECT_EQ(record_named(kPeerName).has_value(), s.present) << "after " << s.after_ms << " ms";
  }
  EXPECT_TRUE(logged("threadedDelayedRemoveService(10.1.0.7): Enter"));
  EXPECT_TRUE(logged("threadedDelayedRemoveService(10.1.0.7): Done adding, giving up lock"));
}

TEST_F(DelegateTest, ReRegistrationWithinFiveSecondsKeepsTheComputer) {
  replies_["10.1.0.7"] = peer_reply();
  const struct {
    const char* what;
    int readded_after_ms;  // after the removal; < 0: never
    bool kept;
  } cases[] = {
      {"published again at once", 0, true},
      {"published again after 4.9 s", 4900, true},
      {"never published again", -1, false},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty registry, as a computer kept by the row before would push the
    // count one too high.
    set_registry({});
    delegate_->threadedAddService(service(kPeerName));
    delegate_->removedService(service(kPeerName));
    if (c.readded_after_ms >= 0) {
      loop_.run_for(std::chrono::milliseconds(c.readded_after_ms));
      delegate_->threadedAddService(service(kPeerName));
    }
    // Six seconds is past the deadline in each row, however much of the five had already gone by.
    loop_.run_for(std::chrono::seconds(6));
    EXPECT_EQ(record_named(kPeerName).has_value(), c.kept) << c.what;
    if (c.kept) {
      // The waiting removal is not called off by the new advertisement. It takes one off the count
      // when it fires: two adds make 2, the removal leaves 1, and the computer stays. Without the
      // second add the count falls from 1 to 0 and the record goes.
      EXPECT_EQ(count_of(kPeerName), 1) << c.what;
    }
  }
}

TEST_F(DelegateTest, DestroyedDelegateCancelsWaitingRemovals) {
  replies_["10.1.0.7"] = peer_reply();
  delegate_->threadedAddService(service(kPeerName));
  delegate_->removedService(service(kPeerName));
  // The removal is still waiting on the loop, which outlives the delegate here. If it were not
  // cancelled, running the loop would call into a destroyed object. The record staying in place
  // shows that it never ran. The reset in TearDown then finds an empty pointer and does nothing.
  delegate_.reset();
  loop_.run_for(std::chrono::seconds(6));
  EXPECT_TRUE(record_named(kPeerName).has_value());
}

// A static call that works on the shared registry, so it also clears a record that no delegate
// added.
TEST_F(DelegateTest, InitializeEmptiesTheRegistry) {
  set_registry({Value(Dictionary{{"ServiceName", kPeerName}, {"Count", 1}})});
  ParleyBrowserDelegate::initialize();
  EXPECT_TRUE(registry().empty());
}

}  // namespace
