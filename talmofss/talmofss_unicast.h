// Membership without multicast: every computer registers with the
// controllers of its name-server list over HTTPS and reads their members,
// beside DNS-SD discovery, into the same registry.
//
// Registering (registrant R, controller C), one connection from R to C that
// carries no credentials (an open command, X-Keelhub-Anonymous):
//   1. R challenges C ("proveMembership"): C must hold the SAN's secret;
//      nothing C says is used before that.
//   2. R sends "registerMember" {"ServiceName": R's registration name,
//      "IPv4Address": the address R connects from}.
//   3. C takes the registration only for the address the request came from
//      (another "IPv4Address" is refused), and only after R proved itself
//      at that address: C connects back with the unprivileged session R's
//      name carries, under its pin for that address, challenges it and
//      reads its properties on that same connection, as discovery reads an
//      advertised computer. Nothing else of the request is believed.
//   4. C answers {"status": 0, "ServiceName": C's name, "properties": C's
//      reduced properties, "members": [...]}; any failure is an error reply
//      (MEMBER_REGISTRATION_REFUSED), never status 0. R records C from this
//      reply, over the connection on which C proved itself.
//
// How far a member list is believed: C proved the secret to R, and it lists
// only computers that proved the secret to C itself, at the address listed,
// each as {"ServiceName", "IPv4Address", "IPv4Addresses" (those where C saw
// the same certificate), "properties" (as C read them from that computer),
// "certificate" (the SHA-256 of the certificate that computer showed C
// there)}. Never what C learned from multicast DNS or from
// another controller's list. R takes an entry it does not hold already at
// that address only when it can pin the listed certificate for that address
// (or pinned the same one before), so that every later connection to it,
// a fan-out's with a password or session among them, must meet the
// certificate that proved the secret; an entry whose certificate differs
// from R's pin is refused; of its other addresses R keeps those where it
// can pin the same certificate. So a stranger gets no address into a registry, and so into a
// fan-out, without proving the secret to a controller at that address.
//
// A name learned through this path holds a lease of kLeaseIntervals
// registration intervals, renewed by every registration or list naming it;
// a lease that runs out counts the name out of the registry the way a
// withdrawn advertisement is counted out (remove_computer_from_cached_list:
// the record goes when no advertisement and no lease holds it, and this
// computer's own record never goes). A withdrawn advertisement ends the
// lease too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keelhub/context.h"
#include "platform/plist/value.h"
#include "talmofss/ParleyBrowserDelegate.h"
#include "talmofss/talmofss_membership.h"

namespace talmofss {

inline constexpr const char* kRegisterMemberCommand = "registerMember";
inline constexpr const char* kRegistrationRefused = "MEMBER_REGISTRATION_REFUSED";
inline constexpr int kLeaseIntervals = 3;
// A registrant whose proof failed is not called back again before this.
inline constexpr std::chrono::seconds kRefusalCoolDown{10};
// Rounds follow each other this soon while they find new members (the
// controllers' lists fill as the SAN starts) and until this computer has a
// name to register; each quiet round waits a second longer, up to the
// interval, so that members registering late in a start are seen soon.
inline constexpr std::chrono::milliseconds kFirstRoundDelay{1000};
std::chrono::milliseconds next_round_delay(std::chrono::milliseconds previous, bool changed, bool published,
                                           std::chrono::seconds interval);

// A computer as a registration or a member list names it.
struct NamedMember {
  std::string service_name;
  std::string address;
};

// The check of a "registerMember" request that came from peer_address: its
// "ServiceName" is a registration name with a session, its "IPv4Address"
// (when given) is peer_address, and peer_address is dotted IPv4. None with
// why otherwise.
std::optional<NamedMember> check_registration(const plist::Value& request, const std::string& peer_address,
                                              std::string* why);
// One entry of a member list: a dictionary whose "ServiceName" is a
// registration name with a session, whose "IPv4Address" is dotted IPv4,
// with "properties" (a dictionary) and "certificate" (64 lower-case hex
// digits).
std::optional<NamedMember> check_member_entry(const plist::Value& entry, std::string* why);

// Whether registry holds member's name, with properties, at its address.
bool registry_holds(const plist::Array& registry, const NamedMember& member);

// The names learned through the unicast path, each until its lease ends.
// A lease is direct (the computer registered here) or listed (a
// controller's list named it); it lasts while either part does.
class UnicastLeases {
 public:
  using Clock = std::chrono::steady_clock;
  // Extends name's direct or listed part when it holds a lease for
  // address; false otherwise (no lease, or one for another address).
  bool renew(const std::string& name, const std::string& address, bool direct, Clock::time_point until);
  void grant(const std::string& name, const std::string& address, bool direct, Clock::time_point until,
             const std::string& certificate = "");
  // The names whose lease ended by now, dropped from the table.
  std::vector<std::string> expire(Clock::time_point now);
  bool holds(const std::string& name) const;
  // Ends name's lease; whether it held one.
  bool drop(const std::string& name);
  // Ends the leases of other names at address; their names.
  std::vector<std::string> drop_others_at(const std::string& address, const std::string& name);
  // The names registered here directly (their direct part lasts at now),
  // with their addresses and certificates.
  std::vector<std::pair<std::string, NamedMember>> direct(Clock::time_point now) const;

 private:
  struct Lease {
    std::string address;
    std::string certificate;  // of a direct registration
    Clock::time_point direct_until{};
    Clock::time_point listed_until{};
  };
  mutable std::mutex mutex_;
  std::map<std::string, Lease> leases_;
};

class UnicastMembership {
 public:
  using Clock = UnicastLeases::Clock;
  struct Environment {
    // (address, unprivileged session) -> the properties of the computer
    // there once it proved itself a member on the same connection, and its
    // certificate; none with why. Default: read_proven_member.
    std::function<std::optional<ProvenMember>(const std::string&, const std::string&, std::string*)> read_member;
    // Proves a claimed address of a registrant (discovered_record). Default:
    // is_same_pinned_computer on the peer port.
    SameComputerCheck same_computer;
    // Takes a listed certificate as the pin of an address; default
    // adopt_certificate_pin on the peer port.
    std::function<bool(const std::string& address, const std::string& certificate)> adopt_pin;
    // This computer's reduced properties (its registration replies, its
    // own record) and its SAN address (its own record).
    std::function<std::optional<plist::Value>()> own_properties;
    std::function<std::optional<std::string>()> own_address;
    // (controller, this computer's registration name) -> the controller's
    // "registerMember" reply once it proved itself, with "certificate" set to
    // the fingerprint of the connection's certificate; none with why.
    std::function<std::optional<plist::Value>(const std::string&, const std::string&, std::string*)> register_with;
    // The controllers to register with: the name-server list without this
    // computer's addresses.
    std::function<std::vector<std::string>()> controllers;
    // The registration name this computer publishes now, or none.
    std::function<std::optional<std::string>()> own_name;
    std::function<Clock::time_point()> now;
    std::function<std::chrono::seconds()> interval;
    // Run after a round that changed the registry (client synchronisation).
    std::function<void()> changed;
  };

  UnicastMembership();
  explicit UnicastMembership(Environment environment);
  ~UnicastMembership();
  UnicastMembership(const UnicastMembership&) = delete;
  UnicastMembership& operator=(const UnicastMembership&) = delete;

  // The one the plug-in uses.
  static UnicastMembership& shared();

  // The "registerMember" handler (controller side).
  std::optional<std::string> register_member(const plist::Value& request, plist::Value* reply,
                                             keelhub::Context* context);
  // The member list this computer gives: those that registered here.
  plist::Value member_list();

  // One round (registrant side): registers with every controller, merges
  // their lists, counts expired leases out. Returns whether the registry
  // changed.
  bool register_now();
  // Records the controller that answered reply (from register_with), then
  // merges its member list; whether the registry changed.
  bool take_reply(const std::string& controller, const plist::Value& reply);
  bool merge(const plist::Value& members, const std::string& from);
  // Counts the names whose lease ended out of the registry.
  void expire();
  // An advertisement of name was withdrawn: the computer stopped or took
  // another name, so its lease ends too (and is counted out), and no list
  // brings the name back (another controller's may name it a while
  // longer); only a registration under it does.
  void forget(const std::string& name);

  // Starts the thread that runs a round every interval (no-op when the
  // interval is 0 or it runs already); poke() runs the next round now.
  void start();
  void poke();

 private:
  Clock::time_point lease_end() const;
  // Proves the registrant at member.address and reads it there; adds its
  // record and grants its direct lease.
  bool admit(const NamedMember& member, std::string* why);
  // Adds a record read first hand or listed by a proven controller, unless
  // the registry holds it there already (then counts it); grants the lease.
  // addresses: the record's "IPv4Addresses" when known (a list's).
  bool take(const NamedMember& member, const plist::Value& properties, bool direct, const std::string& certificate,
            const plist::Value& addresses = plist::Value());
  void run();
  bool was_withdrawn(const std::string& name);

  Environment env_;
  UnicastLeases leases_;

  std::mutex checks_mutex_;
  std::set<std::string> checking_;                    // registrants being called back
  std::map<std::string, Clock::time_point> refused_;  // registrants whose proof failed, and when
  std::set<std::string> withdrawn_;                   // names whose advertisement was withdrawn

  std::mutex loop_mutex_;
  std::condition_variable wake_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace talmofss
