// Registration with the controllers and the merge of their member lists:
// which registrations a controller stores (only after the registrant proved
// itself, only for the address the request came from), which list entries a
// computer believes (names known at that address, else only once the
// computer there proved itself), and leases that count names out on the
// test's clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "talmofss/talmofss_unicast.h"
#include "tests/registry/registry_fixture.h"

namespace {

using registry_test::Array;
using registry_test::Dictionary;
using registry_test::Value;
using talmofss::NamedMember;
using talmofss::UnicastLeases;
using talmofss::UnicastMembership;
using Clock = UnicastMembership::Clock;

// The third field is the session's token: a computer registering under this name is read with the
// session "nobody@Tok3n". An empty third field, as in "C:47::4:", is a name without a session and
// is refused.
const std::string kName = "C:47:Tok3n:4:";
// Differs from kName in its token alone, as the name of a computer does after it registers again
// with a new session.
const std::string kOtherName = "C:47:0th3r:4:";

// Without an address the key is absent, which asks for the peer's address to be used. That differs
// from a key holding something other than text, which is refused.
Value registration(const std::string& name, const std::optional<std::string>& address = std::nullopt) {
  Dictionary d{{"command", "registerMember"}, {"ServiceName", name}};
  if (address) d.set("IPv4Address", *address);
  return Value(std::move(d));
}

// Both are 64 hex digits, the form check_member_entry takes for a fingerprint; "../pin" is turned
// away.
const std::string kCertificate(64, 'c');
const std::string kOtherCertificate(64, 'd');

// The "listed-" prefix marks properties that came from a controller's list. Those read from the
// computer itself start with "c-", so a test can tell from a record which source won.
Value listed_properties(const std::string& address) {
  return Value(Dictionary{{"role", "CLIENT"}, {"computerName", "listed-" + address}});
}

// A member list's entry as a controller gives it.
Value entry(const std::string& name, const std::string& address, const std::string& certificate = kCertificate) {
  return Value(Dictionary{{"ServiceName", name},
                          {"IPv4Address", address},
                          {"properties", listed_properties(address)},
                          {"certificate", certificate}});
}

// Works on its own copy, so the caller's entry keeps the key. The value must be a dictionary, as
// dict_if() is dereferenced unchecked.
Value without(Value v, const char* key) {
  v.dict_if()->erase(key);
  return v;
}

// The peer is where the connection came from, and it decides: an address in the request may repeat
// it but not differ from it. "::1" is refused even when the request has no address of its own,
// since only IPv4 members are kept.
TEST(RegistrationCheck, OnlyAWellFormedNameForTheAddressItCameFrom) {
  const struct {
    const char* what;
    Value request;
    std::string peer;
    bool taken;
  } cases[] = {
      {"its own address", registration(kName, "10.1.0.7"), "10.1.0.7", true},
      {"no address given: the one it came from", registration(kName), "10.1.0.7", true},
      {"another address", registration(kName, "10.1.0.8"), "10.1.0.7", false},
      {"an address that is not text", Value(Dictionary{{"ServiceName", kName}, {"IPv4Address", 7}}), "10.1.0.7", false},
      {"no session in the name", registration("C:47::4:"), "10.1.0.7", false},
      {"a name that does not parse", registration("mdc1"), "10.1.0.7", false},
      {"no name", Value(Dictionary{{"IPv4Address", "10.1.0.7"}}), "10.1.0.7", false},
      {"a name that is not text", Value(Dictionary{{"ServiceName", 3}}), "10.1.0.7", false},
      {"no address it came from", registration(kName), "", false},
      {"came from no IPv4 address", registration(kName, "::1"), "::1", false},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<NamedMember> member = talmofss::check_registration(c.request, c.peer, &why);
    EXPECT_EQ(member.has_value(), c.taken) << c.what;
    if (member) {
      // Holds for each accepted row because they all register kName; a new accepted row with
      // another name needs a column for it.
      EXPECT_EQ(member->service_name, kName) << c.what;
      EXPECT_EQ(member->address, c.peer) << c.what;
    } else {
      // A refusal has to give a reason, which the caller can log.
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

// An entry has to be complete, and its address must be dotted digits: a host name is refused just
// like a path, so nothing a list says gets resolved. The last two rows are not dictionaries and
// must be turned down without being read as such.
TEST(MemberEntryCheck, OnlyANameWithASessionAndADottedAddress) {
  const struct {
    const char* what;
    Value entry;
    bool taken;
  } cases[] = {
      {"good", entry(kName, "10.1.0.7"), true},
      {"a path for an address", entry(kName, "../../etc/passwd"), false},
      {"a host name", entry(kName, "mdc1.local"), false},
      {"no address", without(entry(kName, "10.1.0.7"), "IPv4Address"), false},
      {"no session", entry("S:47::4:", "10.1.0.7"), false},
      {"no properties", without(entry(kName, "10.1.0.7"), "properties"), false},
      {"no certificate", without(entry(kName, "10.1.0.7"), "certificate"), false},
      {"a certificate that is no fingerprint", entry(kName, "10.1.0.7", "../pin"), false},
      {"not a dictionary", Value(Array{kName, "10.1.0.7"}), false},
      {"text", Value("10.1.0.7"), false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(talmofss::check_member_entry(c.entry, &why).has_value(), c.taken) << c.what;
  }
}

// Follows one lease through its life. It is first granted as merely listed (third argument false),
// then as registered directly (true), and ends on the times passed in; no real clock is read.
TEST(UnicastLeasesTest, RenewedOnlyForTheirAddressAndEndedOnTheClock) {
  UnicastLeases leases;
  const Clock::time_point t0{std::chrono::hours(1)};
  // Renewing does not create a lease: with none held it returns false, and the caller has to prove
  // the computer and grant one.
  EXPECT_FALSE(leases.renew(kName, "10.1.0.7", true, t0 + std::chrono::seconds(30)));
  leases.grant(kName, "10.1.0.7", false, t0 + std::chrono::seconds(30));
  EXPECT_TRUE(leases.holds(kName));
  EXPECT_FALSE(leases.renew(kName, "10.1.0.8", true, t0 + std::chrono::seconds(90))) << "another address";
  EXPECT_TRUE(leases.direct(t0).empty()) << "only listed";
  EXPECT_FALSE(leases.renew(kName, "10.1.0.7", true, t0 + std::chrono::seconds(60)))
      << "a registration renews only what it proved itself";
  // A listed lease can be renewed by another listing. Only a registration, asking with true, is
  // turned away until the computer has proved itself.
  EXPECT_TRUE(leases.renew(kName, "10.1.0.7", false, t0 + std::chrono::seconds(40)));
  // Granting again under the same name and address turns the listed lease into a direct one and
  // adds the certificate, which is what makes it show up in direct().
  leases.grant(kName, "10.1.0.7", true, t0 + std::chrono::seconds(50), kCertificate);
  EXPECT_TRUE(leases.renew(kName, "10.1.0.7", true, t0 + std::chrono::seconds(60)));
  ASSERT_EQ(leases.direct(t0).size(), 1u) << "registered directly now";
  EXPECT_EQ(leases.direct(t0).front().second.address, "10.1.0.7");
  // The last renewal set the end to t0 + 60 s: nothing is due at 59 s, and at 61 s the name is
  // returned and its lease dropped.
  EXPECT_TRUE(leases.expire(t0 + std::chrono::seconds(59)).empty());
  EXPECT_EQ(leases.expire(t0 + std::chrono::seconds(61)), std::vector<std::string>{kName});
  EXPECT_FALSE(leases.holds(kName));
}

// The delay is the previous one plus a second, or one second after a change or while nothing is
// published, and is then capped by the interval. For example 29500 ms becomes 30500 and is cut to
// 30000, while an interval of 0 cuts even the first second to 0.
TEST(RoundDelay, SoonWhileMembersAreFoundThenASecondLongerUpToTheInterval) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    // In milliseconds, like expected, whereas interval is in seconds.
    long previous;
    bool changed, published;
    long interval, expected;
  } cases[] = {
      {1000, true, true, 30, 1000},                                     // found someone: soon again
      {1000, false, true, 30, 2000},                                    // quiet: a second longer
      {8000, false, true, 30, 9000},  {29500, false, true, 30, 30000},  // never past the interval
      {30000, true, true, 30, 1000},                                    // a late joiner found: soon again
      {8000, false, false, 30, 1000},                                   // nothing published yet
      {1000, true, true, 0, 0},                                         // an interval shorter than the first delay wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(talmofss::next_round_delay(milliseconds(c.previous), c.changed, c.published, seconds(c.interval)),
              milliseconds(c.expected))
        << c.previous << " " << c.changed << " " << c.published;
  }
}

// A membership whose peers are tables of the test's own: which addresses
// prove themselves (and with which properties), what each controller
// answers, on a clock the test moves.
class UnicastTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    make();
  }
  // A new membership: no leases, no refusals remembered.
  void make() {
    UnicastMembership::Environment env;
    // Takes the place of calling back a computer and checking its proof. The attempt is noted
    // before the outcome is known, so failed proofs count in reads_ as well.
    env.read_member = [this](const std::string& address, const std::string& session,
                             std::string* why) -> std::optional<talmofss::ProvenMember> {
      reads_.push_back(address + " " + session);
      auto found = members_.find(address);
      // An address missing from members_ is a computer whose proof fails; tests turn a stranger
      // into a member by adding it.
      if (found == members_.end()) {
        *why = "the proof does not match this SAN's secret";
        return std::nullopt;
      }
      return talmofss::ProvenMember{found->second, kCertificate};
    };
    env.adopt_pin = [this](const std::string& address, const std::string& certificate) {
      // emplace leaves an existing pin alone, so the first certificate seen at an address stays.
      // If kOtherCertificate is pinned there, an offer of kCertificate returns false and changes
      // nothing.
      auto [kept, fresh] = pins_.emplace(address, certificate);
      return kept->second == certificate;
    };
    env.own_properties = [] { return std::optional<Value>(Dictionary{{"role", "CONTROLLER"}}); };
    env.own_address = [] { return std::optional<std::string>("10.9.0.1"); };
    // No two addresses are ever taken for one computer here, so a test that needs this has to
    // replace the callback.
    env.same_computer = [](const std::string&, const std::string&) { return false; };
    env.register_with = [this](const std::string& controller, const std::string& name,
                               std::string* why) -> std::optional<Value> {
      registered_with_.push_back(controller + " " + name);
      auto found = controllers_.find(controller);
      if (found == controllers_.end()) {
        *why = "not proven a member";
        return std::nullopt;
      }
      // What a proven controller returns: its own name and properties, its member list and its
      // certificate. A round therefore teaches this computer about the controller as well as about
      // its members.
      return Value(Dictionary{{"status", 0},
                              {"ServiceName", "S:47:c0ntr0ller:4:"},
                              {"properties", Value(Dictionary{{"role", "CONTROLLER"}})},
                              {"members", found->second},
                              {"certificate", kCertificate}});
    };
    env.controllers = [this] {
      std::vector<std::string> out;
      // The map is sorted by address and the failing one is appended last, which fixes the order
      // that tests compare in registered_with_.
      for (const auto& [address, list] : controllers_) out.push_back(address);
      out.push_back("10.9.0.99");  // one that never proves itself
      return out;
    };
    env.own_name = [] { return std::optional<std::string>("S:47:0wn:4:"); };
    env.now = [this] { return now_; };
    // A lease lasts three intervals, so 30 s on the test's clock. The advances of 29, 31 and so on
    // are chosen around that limit.
    env.interval = [] { return std::chrono::seconds(10); };
    env.changed = [this] { ++changes_; };
    membership_ = std::make_unique<UnicastMembership>(std::move(env));
  }
  void TearDown() override {
    // The membership goes first: its callbacks use this fixture, and the records it keeps are in
    // the registry that the base class takes down.
    membership_.reset();
    RegistryTest::TearDown();
  }

  static Value properties(const std::string& address, const std::string& role = "CLIENT") {
    return Value(Dictionary{{"role", role},
                            {"computerName", "c-" + address},
                            {"hostIPs", Value(Array{Value(Dictionary{{"ipAddress", address}})})},
                            {"sharedSecret", "never kept"}});
  }
  static std::optional<Value> record_named(const std::string& name) {
    for (const Value& r : registry()) {
      if (r.string_at("ServiceName") == name) return r;
    }
    return std::nullopt;
  }
  // The number of holders of a record, such as discovery and a lease. A missing record and one
  // without a Count both give 0.
  static std::int64_t count_of(const std::string& name) {
    auto r = record_named(name);
    return r && r->get("Count") ? r->get("Count")->int_or(0) : 0;
  }
  // The value must be an array; anything else would dereference null.
  static std::vector<std::string> names_in(const Value& members) {
    std::vector<std::string> out;
    for (const Value& m : *members.array_if()) out.push_back(m.string_at("ServiceName"));
    return out;
  }
  // Returns the error, so no value means success: ASSERT_FALSE around a call asserts that the
  // registration was accepted. The peer address travels in the context, separate from whatever
  // address the request claims.
  std::optional<std::string> register_from(const std::string& peer, const Value& request, Value* reply) {
    keelhub::Context context;
    context.anonymous = true;
    context.peer_address = peer;
    return membership_->register_member(request, reply, &context);
  }
  void advance(std::chrono::seconds by) { now_ += by; }

  Clock::time_point now_{std::chrono::hours(1)};
  std::map<std::string, Value> members_;      // address -> properties, for those that prove themselves
  std::map<std::string, Array> controllers_;  // address -> its member list
  std::map<std::string, std::string> pins_;   // address -> certificate
  std::vector<std::string> reads_;
  std::vector<std::string> registered_with_;
  int changes_ = 0;
  std::unique_ptr<UnicastMembership> membership_;
};

TEST_F(UnicastTest, AControllerStoresARegistrationOnlyOnceItsSenderProvedItselfThere) {
  const struct {
    const char* what;
    Value request;
    std::string peer;
    bool proves;
    bool stored;
    // The callbacks expected. The last two rows expect none: a request that fails the check on its
    // form or address is refused before this computer connects to anyone.
    std::vector<std::string> reads;
  } cases[] = {
      {"good proof", registration(kName, "10.1.0.7"), "10.1.0.7", true, true, {"10.1.0.7 nobody@Tok3n"}},
      {"wrong proof", registration(kName, "10.1.0.7"), "10.1.0.7", false, false, {"10.1.0.7 nobody@Tok3n"}},
      {"another address", registration(kName, "10.1.0.8"), "10.1.0.7", true, false, {}},
      {"malformed name", registration("S:47::4:", "10.1.0.7"), "10.1.0.7", true, false, {}},
  };
  for (const auto& c : cases) {
    // Each row starts with an empty registry and a new membership. A lease left by the first row
    // would let the second be renewed without a proof, and a remembered refusal would block later
    // rows.
    reset_process_state();
    make();
    members_.clear();
    reads_.clear();
    changes_ = 0;
    if (c.proves) {
      members_["10.1.0.7"] = properties("10.1.0.7");
      // The address claimed in the "another address" row could prove itself as well, so its
      // refusal comes from the mismatch with the peer and not from a failed proof.
      members_["10.1.0.8"] = properties("10.1.0.8");
    }

    Value reply;
    const std::optional<std::string> error = register_from(c.peer, c.request, &reply);
    EXPECT_EQ(reads_, c.reads) << c.what;
    EXPECT_EQ(error.has_value(), !c.stored) << c.what;
    EXPECT_EQ(record_named(kName).has_value(), c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(reply.get("status")->int_or(-1), 0) << c.what;
      const Value record = *record_named(kName);
      EXPECT_EQ(record.string_at("IPv4Address"), "10.1.0.7");
      EXPECT_EQ(record.get("properties")->string_at("computerName"), "c-10.1.0.7") << "read from the computer itself";
      EXPECT_EQ(record.get("properties")->get("sharedSecret"), nullptr);
      EXPECT_EQ(reply.string_at("ServiceName"), "S:47:0wn:4:");
      EXPECT_EQ(reply.get("properties")->string_at("role"), "CONTROLLER");
      // The reply lists the registrant itself, but not this controller, whose name and properties
      // stand beside the list.
      ASSERT_EQ(names_in(*reply.get("members")), std::vector<std::string>{kName});
      const Value& listed = reply.get("members")->array_if()->front();
      EXPECT_EQ(listed.string_at("certificate"), kCertificate) << "the certificate it proved itself under";
      EXPECT_EQ(listed.get("properties")->string_at("computerName"), "c-10.1.0.7");
      EXPECT_EQ(changes_, 1);
    } else {
      // The same text for each reason, so the sender does not learn which check it failed.
      EXPECT_EQ(error.value_or(""), talmofss::kRegistrationRefused) << c.what;
      EXPECT_TRUE(reply.is_null()) << c.what << ": no status 0 with a refusal";
      EXPECT_TRUE(registry().empty()) << c.what;
    }
  }
}

TEST_F(UnicastTest, ARegistrationWithinItsLeaseIsRenewedWithoutAnotherProofAndAStaleOneIsCountedOut) {
  members_["10.1.0.7"] = properties("10.1.0.7");
  Value reply;
  ASSERT_FALSE(register_from("10.1.0.7", registration(kName), &reply));
  // The renewal at 25 s moves the end from 30 s to 55 s. The record is still there at 54 s, which
  // it would not be without the renewal, and is gone at 56 s.
  advance(std::chrono::seconds(25));
  ASSERT_FALSE(register_from("10.1.0.7", registration(kName), &reply));
  EXPECT_EQ(reads_.size(), 1u) << "renewed without calling back";
  EXPECT_EQ(count_of(kName), 1);

  // Three intervals (30 s) after the last registration the lease ends.
  advance(std::chrono::seconds(29));
  membership_->expire();
  EXPECT_TRUE(record_named(kName)) << "still within its lease";
  advance(std::chrono::seconds(2));
  membership_->expire();
  EXPECT_FALSE(record_named(kName)) << "stale: counted out";

  // Another name from the same address is a new registration, proven anew.
  ASSERT_FALSE(register_from("10.1.0.7", registration(kOtherName), &reply));
  // The second read is for the new name: a proof counts for the name it was given under, not for
  // the address.
  EXPECT_EQ(reads_.size(), 2u);
}

TEST_F(UnicastTest, ARegistrantWhoseProofFailedIsNotCalledBackAgainAtOnce) {
  Value reply;
  // members_ is empty, so this proof fails and the refusal is remembered. The next request is
  // refused from that memory, with no second read.
  EXPECT_TRUE(register_from("10.1.0.7", registration(kName), &reply));
  EXPECT_TRUE(register_from("10.1.0.7", registration(kName), &reply));
  EXPECT_EQ(reads_.size(), 1u) << "a stranger cannot make the controller connect out at will";
  // One second past the cool-down, the address is called back again. Only now can it prove itself,
  // so acceptance shows that the refusal was forgotten and not merely skipped.
  advance(talmofss::kRefusalCoolDown + std::chrono::seconds(1));
  members_["10.1.0.7"] = properties("10.1.0.7");
  EXPECT_FALSE(register_from("10.1.0.7", registration(kName), &reply));
  EXPECT_EQ(reads_.size(), 2u);
}

// A proven controller's entry is taken as the controller read it, at the
// listed address alone and under the listed certificate's pin; an entry
// whose certificate is not the one pinned there is refused.
TEST_F(UnicastTest, AListEntryIsTakenAtItsAddressUnderItsCertificateOrNotAtAll) {
  // Discovery already holds this computer, with a count of 1, before the list names it.
  add_computer_to_cached_list(Value(Dictionary{
      {"ServiceName", "C:47:kn0wn:4:"}, {"IPv4Address", "10.1.0.5"}, {"properties", properties("10.1.0.5")}}));
  pins_["10.1.0.9"] = kOtherCertificate;  // a certificate seen there before
  pins_["10.2.0.9"] = kOtherCertificate;
  Value two_addresses = entry("C:47:n3w:4:", "10.1.0.6");
  // Four addresses for four outcomes: the entry's own, a second one free to be pinned, one pinned
  // to another certificate and one that is a path. The record keeps the first two.
  two_addresses.dict_if()->set("IPv4Addresses", Value(Array{"10.1.0.6", "10.2.0.6", "10.2.0.9", "../x"}));
  const Array list{
      entry("C:47:kn0wn:4:", "10.1.0.5"),     // known there: one more sighting
      two_addresses,                          // new: taken, its certificate pinned
      entry("C:47:str4nger:4:", "10.1.0.9"),  // another certificate than the pin: refused
      entry("C:47:n3w:4:", "10.1.0.6"),       // twice in one list: once
      without(entry("C:47:nocert:4:", "10.1.0.12"), "certificate"),
      entry("C:47:bad:4:", "../../etc/passwd"),
      Value("10.1.0.11"),
  };
  // True because the list brought in a name that was not known, C:47:n3w:4:. One more sighting of
  // a known computer adds nothing new.
  EXPECT_TRUE(membership_->merge(Value(list), "10.9.0.2"));
  EXPECT_TRUE(reads_.empty()) << "a listed computer proved itself to the controller";
  EXPECT_EQ(count_of("C:47:kn0wn:4:"), 2);
  // The sighting raises the count but leaves the properties alone: "c-" is still the record made
  // before the merge, not the list's "listed-".
  EXPECT_EQ(record_named("C:47:kn0wn:4:")->get("properties")->string_at("computerName"), "c-10.1.0.5");
  ASSERT_TRUE(record_named("C:47:n3w:4:"));
  EXPECT_EQ(count_of("C:47:n3w:4:"), 1);
  EXPECT_EQ(record_named("C:47:n3w:4:")->get("properties")->string_at("computerName"), "listed-10.1.0.6");
  EXPECT_EQ(*record_named("C:47:n3w:4:")->get("IPv4Addresses"), Value(Array{"10.1.0.6", "10.2.0.6"}))
      << "its second address under the same pin; not the one pinned to another certificate";
  EXPECT_EQ(pins_["10.2.0.6"], kCertificate);
  EXPECT_EQ(pins_["10.1.0.6"], kCertificate);
  EXPECT_FALSE(record_named("C:47:str4nger:4:"));
  EXPECT_FALSE(record_named("C:47:nocert:4:"));
  // A refused entry must not leave a pin behind, or it would decide which certificate is accepted
  // at that address later.
  EXPECT_EQ(pins_.count("10.1.0.12"), 0u);
  EXPECT_TRUE(logged("Ignoring an entry of the member list of 10.9.0.2"));
  EXPECT_TRUE(logged("Not taking C:47:str4nger:4: at 10.1.0.9 from 10.9.0.2"));

  // The same list again renews what it named and adds nothing.
  EXPECT_FALSE(membership_->merge(Value(list), "10.9.0.2"));
  EXPECT_EQ(count_of("C:47:kn0wn:4:"), 2);
  EXPECT_EQ(count_of("C:47:n3w:4:"), 1);
}

TEST_F(UnicastTest, ARoundRegistersWithEveryControllerAndNamesGoneFromTheListsExpire) {
  controllers_["10.9.0.2"] = Array{entry("C:47:n3w:4:", "10.1.0.6")};
  EXPECT_TRUE(membership_->register_now());
  // Both controllers are tried in one round, and the failure of the second does not undo what the
  // first one gave.
  EXPECT_EQ(registered_with_, (std::vector<std::string>{"10.9.0.2 S:47:0wn:4:", "10.9.0.99 S:47:0wn:4:"}));
  EXPECT_TRUE(logged("Could not register with 10.9.0.99: not proven a member"));
  ASSERT_TRUE(record_named("S:47:c0ntr0ller:4:")) << "the controller, as it described itself";
  EXPECT_EQ(record_named("S:47:c0ntr0ller:4:")->string_at("IPv4Address"), "10.9.0.2");
  EXPECT_TRUE(record_named("C:47:n3w:4:"));
  ASSERT_TRUE(record_named("S:47:0wn:4:")) << "this computer, before its advertisement comes back";
  EXPECT_EQ(record_named("S:47:0wn:4:")->string_at("IPv4Address"), "10.9.0.1");
  // Three records were added, but the round reports its change once.
  EXPECT_EQ(changes_, 1);

  // What this computer learned from a list it does not list itself: two
  // controllers naming a gone computer to each other would keep it forever.
  EXPECT_TRUE(membership_->member_list().array_if()->empty());

  // The computer leaves the controller's list; its lease runs out.
  controllers_["10.9.0.2"] = Array{};
  // The first round's leases end at 30 s. At 20 s the controller answers again and is renewed to
  // 50 s, while the computer missing from its list is not. The false return means that nothing new
  // was found.
  advance(std::chrono::seconds(20));
  EXPECT_FALSE(membership_->register_now());
  EXPECT_TRUE(record_named("C:47:n3w:4:"));
  advance(std::chrono::seconds(11));
  // At 31 s the round itself counts out the expired name, with no separate call to expire(). The
  // controller stays, renewed by answering.
  membership_->register_now();
  EXPECT_FALSE(record_named("C:47:n3w:4:"));
  EXPECT_TRUE(record_named("S:47:c0ntr0ller:4:"));
}

// A computer a list named registers here directly: it is proven (the list
// gave no certificate of this computer's own to list) and still counts once.
TEST_F(UnicastTest, AListedComputerThatRegistersDirectlyIsProvenAndListedButCountedOnce) {
  // Leaves a lease that is only listed. The registration below cannot renew it and has to go
  // through a proof, hence the one read.
  membership_->merge(Value(Array{entry(kName, "10.1.0.7")}), "10.9.0.2");
  members_["10.1.0.7"] = properties("10.1.0.7");
  Value reply;
  ASSERT_FALSE(register_from("10.1.0.7", registration(kName), &reply));
  EXPECT_EQ(reads_.size(), 1u);
  // The direct grant takes over the listed lease instead of adding a second holder. With a count
  // of 2, the single expiry below would leave the record in place for good.
  EXPECT_EQ(count_of(kName), 1);
  ASSERT_EQ(names_in(*reply.get("members")), std::vector<std::string>{kName});
  EXPECT_EQ(reply.get("members")->array_if()->front().string_at("certificate"), kCertificate);
  advance(std::chrono::seconds(31));
  membership_->expire();
  EXPECT_FALSE(record_named(kName)) << "counted out once, and gone";
}

// A list may still name a computer by the name it had before it registered
// again: the record this computer holds at that address wins; and a
// controller lists a registrant under its latest name alone.
TEST_F(UnicastTest, AStaleNameNeverReplacesTheRecordOfItsAddress) {
  add_computer_to_cached_list(Value(
      Dictionary{{"ServiceName", kOtherName}, {"IPv4Address", "10.1.0.7"}, {"properties", properties("10.1.0.7")}}));
  // The address already has a record under another name, so the entry is dropped. False also means
  // that no change is announced.
  EXPECT_FALSE(membership_->merge(Value(Array{entry(kName, "10.1.0.7")}), "10.9.0.2"));
  EXPECT_TRUE(record_named(kOtherName));
  EXPECT_FALSE(record_named(kName));

  // The second half needs an empty registry and no leases, as it looks at the same question from
  // the controller's side.
  reset_process_state();
  make();
  members_["10.1.0.8"] = properties("10.1.0.8");
  Value reply;
  ASSERT_FALSE(register_from("10.1.0.8", registration(kName), &reply));
  // Accepting the new name also removes the old one for that address, from the registry as well as
  // from the list, without waiting for its lease to end.
  ASSERT_FALSE(register_from("10.1.0.8", registration(kOtherName), &reply));
  EXPECT_EQ(names_in(*reply.get("members")), std::vector<std::string>{kOtherName});
  EXPECT_TRUE(record_named(kOtherName));
  EXPECT_FALSE(record_named(kName));
}

TEST_F(UnicastTest, ARecordHeldByDiscoveryAndALeaseStaysUntilBothAreGone) {
  add_computer_to_cached_list(
      Value(Dictionary{{"ServiceName", kName}, {"IPv4Address", "10.1.0.7"}, {"properties", properties("10.1.0.7")}}));
  membership_->merge(Value(Array{entry(kName, "10.1.0.7")}), "10.9.0.2");
  // One for the advertisement and one for the lease. Each is given up separately, and the record
  // goes with the last one.
  EXPECT_EQ(count_of(kName), 2);
  remove_computer_from_cached_list(kName);  // the advertisement is withdrawn
  EXPECT_EQ(count_of(kName), 1);
  // One second past the 30 s lease, the only holder left after the advertisement was withdrawn.
  advance(std::chrono::seconds(31));
  membership_->expire();
  EXPECT_FALSE(record_named(kName));

  // A withdrawn advertisement ends the lease too: the computer stopped.
  add_computer_to_cached_list(Value(
      Dictionary{{"ServiceName", kOtherName}, {"IPv4Address", "10.1.0.8"}, {"properties", properties("10.1.0.8")}}));
  membership_->merge(Value(Array{entry(kOtherName, "10.1.0.8")}), "10.9.0.2");
  remove_computer_from_cached_list(kOtherName);
  // Removing the advertisement takes the count from 2 to 1; forget() gives up the lease, which is
  // the other holder. It also remembers the name, so the merge below does not bring it back.
  membership_->forget(kOtherName);
  EXPECT_FALSE(record_named(kOtherName));
  // Another controller that did not notice yet still lists it: not taken back.
  membership_->merge(Value(Array{entry(kOtherName, "10.1.0.8")}), "10.9.0.3");
  EXPECT_FALSE(record_named(kOtherName));
}

}  // namespace
