// Registration with the controllers and their member lists (the unicast
// path to the SAN's members; the exchange is drawn in talmofss_unicast.h).
#include "talmofss/talmofss_unicast.h"

#include <algorithm>

#include "common/CacheVendor.h"
#include "common/ThreadSafeCache.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_membership_proof.h"
#include "common/talmo_peer_contacts.h"
#include "common/vorn_paths.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/Parley.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/text.h"
#include "talmofss/VornParleyPublisher.h"
#include "talmofss/talmo_configuration.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_membership.h"

namespace talmofss {
namespace {

using plist::Array;
using plist::Dictionary;

// The bound of both refused_ and withdrawn_. When either already holds this many entries it is
// emptied before the next one goes in, which limits memory at the price of forgetting the older
// entries.
constexpr std::size_t kMostRemembered = 4096;

// A name must both parse and carry a session id, because admit() reads a member by the session in
// its name.
bool has_session(const std::string& name) {
  return registration_name_parses(name) && get_sessionid_from_registered_name(name).has_value();
}

// The caller passes its own addresses in, so a loop over many entries fetches them once.
// Everything beginning "127." is local whether or not it is in that list.
bool is_local_address(const std::string& address, const std::vector<std::string>& own) {
  return address.rfind("127.", 0) == 0 || std::find(own.begin(), own.end(), address) != own.end();
}

}  // namespace

// Name and address must match in the same record. A record without "properties" does not count as
// held, so take() still adds the full record for such a member. The address may stand in
// "IPv4Address" or anywhere in the "IPv4Addresses" array.
bool registry_holds(const Array& registry, const NamedMember& member) {
  return std::any_of(registry.begin(), registry.end(), [&](const Value& record) {
    if (record.string_at("ServiceName") != member.service_name || !record.get_dict("properties")) return false;
    if (record.string_at("IPv4Address") == member.address) return true;
    const Array* all = record.get("IPv4Addresses") ? record.get("IPv4Addresses")->array_if() : nullptr;
    return all &&
           std::any_of(all->begin(), all->end(), [&](const Value& a) { return a.string_or() == member.address; });
  });
}

namespace {

// Whether the registry holds member's address, with properties, under
// another name.
bool registry_holds_address_under_another_name(const NamedMember& member) {
  for (const Value& record : CacheVendor::discoveredVornSystemsCache()->snapshot()) {
    if (record.string_at("ServiceName") == member.service_name || !record.get_dict("properties")) continue;
    if (registry_holds(Array{record}, NamedMember{record.string_at("ServiceName"), member.address})) return true;
  }
  return false;
}

// --- the defaults of the environment ---------------------------------------------------

std::optional<Value> register_with_controller(const std::string& controller, const std::string& own_name,
                                              std::string* why) {
  MemberConnection peer(controller, std::string());
  // Proof comes before the request, so this computer neither registers with a peer that failed it
  // nor takes a member list from one.
  if (!peer.prove()) {
    *why = "not proven a member: " + peer.reason();
    return std::nullopt;
  }
  // The address sent is the local end of this very connection. The controller compares it with the
  // address the request came from (check_registration), so on a computer with several interfaces
  // another of its addresses would be refused.
  std::optional<Value> reply = peer.request(Dictionary{
      {"command", kRegisterMemberCommand}, {"ServiceName", own_name}, {"IPv4Address", peer.local_address()}});
  if (!reply) {
    *why = peer.reason();
    return std::nullopt;
  }
  const Value* status = reply->get("status");
  // A missing or non-numeric status counts as a failure, and so does a reply without "members",
  // even with status 0.
  if (!status || !status->is_number() || status->int_or(-1) != 0 || !reply->get("members")) {
    *why = reply->string_at("error", "no status 0");
    return std::nullopt;
  }
  reply->dict_if()->set("certificate", peer.certificate());
  talmo::contacts::note(controller, true);
  return reply;
}

// Prefers the address of the role's interface, and takes the first host address when that is
// absent or not dotted IPv4. With neither, register_now() leaves this computer out of its own
// registry.
std::optional<std::string> own_member_address() {
  if (std::optional<std::string> san = get_role_interface_ip(); san && is_ipv4_address(*san)) return san;
  const std::vector<std::string> own = get_host_ips();
  if (!own.empty()) return own.front();
  return std::nullopt;
}

std::optional<Value> own_reduced_properties() {
  const auto& local = handlers().get_local_properties;
  if (!local) return std::nullopt;
  Value reply;
  // The handler returns an error, so a set result means failure. A reply without a "properties"
  // dictionary is treated the same way.
  if (local(false, nullptr, &reply) || !reply.get_dict("properties")) return std::nullopt;
  return *reply.get("properties");
}

std::vector<std::string> nameserver_controllers() {
  std::string text;
  if (!platform::read_whole_file(vorn::config_file("fsnameservers"), &text)) return {};
  const std::vector<std::string> own = get_host_ips();
  std::vector<std::string> out;
  for (std::string line : platform::split(text, '\n')) {
    line = platform::trim(line);
    if (line.empty() || !is_ipv4_address(line) || is_local_address(line, own)) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
  }
  return out;
}

// The type compared is "_vornsystem._tcp". The first publisher with the right key prefix, that
// type and a name wins. Until one has a name the result is empty, and register_now() contacts no
// controller.
std::optional<std::string> published_name() {
  const std::string type = talmo::logging::format("_%@._tcp", {"vornsystem"});
  for (const auto& [key, publisher] : ParleyPublisher::publisherLookup()) {
    if (key.rfind(kVornParleyUniqueID, 0) == 0 && publisher->serviceType() == type && publisher->serviceName())
      return publisher->serviceName();
  }
  return std::nullopt;
}

}  // namespace

// --- checks ------------------------------------------------------------------------------

std::optional<NamedMember> check_registration(const Value& request, const std::string& peer_address, std::string* why) {
  // The member returned carries the address of the connection, not one taken from the request. A
  // claimed "IPv4Address" may be left out, but when present it must equal the connection's
  // address.
  const std::string* name = request.get_string("ServiceName");
  if (!name || !has_session(*name)) {
    *why = "no registration name with a session";
    return std::nullopt;
  }
  if (!is_ipv4_address(peer_address)) {
    *why = "the request came from no dotted IPv4 address";
    return std::nullopt;
  }
  if (const Value* claimed = request.get("IPv4Address"); claimed && claimed->string_or() != peer_address) {
    *why = "it names another address than the one it came from";
    return std::nullopt;
  }
  return NamedMember{*name, peer_address};
}

// A listed computer is not contacted before it is taken, so the entry itself has to bring what a
// proof would have given: the properties and the certificate's fingerprint. Entries lacking either
// are turned down.
std::optional<NamedMember> check_member_entry(const Value& entry, std::string* why) {
  const std::string* name = entry.get_string("ServiceName");
  const std::string* address = entry.get_string("IPv4Address");
  if (!name || !has_session(*name)) {
    *why = "no registration name with a session";
    return std::nullopt;
  }
  if (!address || !is_ipv4_address(*address)) {
    *why = "no dotted IPv4 address";
    return std::nullopt;
  }
  if (!entry.get_dict("properties")) {
    *why = "no properties";
    return std::nullopt;
  }
  if (!talmo::is_certificate_fingerprint(entry.string_at("certificate"))) {
    *why = "no certificate fingerprint";
    return std::nullopt;
  }
  return NamedMember{*name, *address};
}

// --- leases --------------------------------------------------------------------------------

bool UnicastLeases::renew(const std::string& name, const std::string& address, bool direct, Clock::time_point until) {
  std::lock_guard guard(mutex_);
  auto found = leases_.find(name);
  // A known name at a new address is not renewed. The caller gets false and has to go through the
  // proof or the list checks again.
  if (found == leases_.end() || found->second.address != address) return false;
  // A direct registration renews only what it proved itself: a name known
  // from a list has no certificate to list yet.
  if (direct && found->second.certificate.empty()) return false;
  // Each lease has two ends, one for the member's own registrations and one for being named in
  // lists. They run independently, and renewing one leaves the other as it was.
  Clock::time_point& end = direct ? found->second.direct_until : found->second.listed_until;
  // A renewal can only lengthen a lease; an earlier end than the current one changes nothing.
  // grant(), in contrast, sets the end outright.
  end = std::max(end, until);
  return true;
}

void UnicastLeases::grant(const std::string& name, const std::string& address, bool direct, Clock::time_point until,
                          const std::string& certificate) {
  std::lock_guard guard(mutex_);
  Lease& lease = leases_[name];
  lease.address = address;
  (direct ? lease.direct_until : lease.listed_until) = until;
  // A grant from a list passes an empty certificate. Storing it would wipe the one from a direct
  // proof, after which direct renewals would fail and member lists would carry no fingerprint.
  if (direct) lease.certificate = certificate;
}

// The later of the two ends decides. With direct_until 100 and listed_until 160, the lease still
// stands at 130, though direct() no longer returns it, and it is erased at 161. The names are
// returned so that the caller can update the registry after the mutex is released.
std::vector<std::string> UnicastLeases::expire(Clock::time_point now) {
  std::vector<std::string> ended;
  std::lock_guard guard(mutex_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (std::max(it->second.direct_until, it->second.listed_until) < now) {
      ended.push_back(it->first);
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

bool UnicastLeases::holds(const std::string& name) const {
  std::lock_guard guard(mutex_);
  return leases_.count(name) != 0;
}

// Called once a registrant is admitted under name: its earlier names at the same address lose
// their leases and are returned for removal from the registry. The lease under name itself stays.
std::vector<std::string> UnicastLeases::drop_others_at(const std::string& address, const std::string& name) {
  std::vector<std::string> dropped;
  std::lock_guard guard(mutex_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.address == address && it->first != name) {
      dropped.push_back(it->first);
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

bool UnicastLeases::drop(const std::string& name) {
  std::lock_guard guard(mutex_);
  return leases_.erase(name) != 0;
}

std::vector<std::pair<std::string, NamedMember>> UnicastLeases::direct(Clock::time_point now) const {
  std::vector<std::pair<std::string, NamedMember>> out;
  std::lock_guard guard(mutex_);
  for (const auto& [name, lease] : leases_) {
    // Looks at direct_until alone, so a member known only from lists is left out, and so is one
    // whose direct lease ran out but which a list still keeps alive.
    if (lease.direct_until >= now) out.push_back({lease.certificate, NamedMember{name, lease.address}});
  }
  return out;
}

// --- the membership ------------------------------------------------------------------------

UnicastMembership::UnicastMembership() : UnicastMembership(Environment{}) {}

// Fills in only the functions the caller left unset, so any of them can be replaced one by one.
// Afterwards every one used here is callable, and the other methods call them without checking.
UnicastMembership::UnicastMembership(Environment environment) : env_(std::move(environment)) {
  if (!env_.read_member) env_.read_member = read_proven_member;
  if (!env_.same_computer) env_.same_computer = pinned_same_computer();
  if (!env_.register_with) env_.register_with = register_with_controller;
  if (!env_.controllers) env_.controllers = nameserver_controllers;
  if (!env_.own_name) env_.own_name = published_name;
  if (!env_.adopt_pin) {
    env_.adopt_pin = [](const std::string& address, const std::string& certificate) {
      return adopt_certificate_pin(address, peer_keelhubd_port(), certificate);
    };
  }
  if (!env_.own_properties) env_.own_properties = own_reduced_properties;
  if (!env_.own_address) env_.own_address = own_member_address;
  if (!env_.now) env_.now = [] { return Clock::now(); };
  if (!env_.interval) env_.interval = [] { return keelhub::registration_interval(); };
  if (!env_.changed) env_.changed = synchronize_configuration_if_client;
}

UnicastMembership::~UnicastMembership() {
  {
    // The flag is set under the mutex that run() waits with; otherwise run() could test it, miss
    // the notification and sleep a whole interval. The lock must be released before join(),
    // because run() needs it to see the flag.
    std::lock_guard guard(loop_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A round in progress is not interrupted, so this can wait for its exchanges with the
  // controllers to finish.
  if (thread_.joinable()) thread_.join();
}

UnicastMembership& UnicastMembership::shared() {
  // Its thread runs until the process ends.
  static UnicastMembership* membership = new UnicastMembership();
  return *membership;
}

UnicastMembership::Clock::time_point UnicastMembership::lease_end() const {
  // An interval of 0 counts as one second, so a lease then lasts kLeaseIntervals seconds instead
  // of ending the moment it is granted.
  const std::chrono::seconds interval = std::max(env_.interval(), std::chrono::seconds(1));
  return env_.now() + kLeaseIntervals * interval;
}

bool UnicastMembership::admit(const NamedMember& member, std::string* why) {
  const std::optional<std::string> session = get_sessionid_from_registered_name(member.service_name);
  if (!session) {
    *why = "its name carries no session";
    return false;
  }
  // The member is read back at the address it connected from, under the session in its name. The
  // properties recorded are those from this reading; whatever the request said about them is not
  // used.
  const std::optional<ProvenMember> proven = env_.read_member(member.address, *session, why);
  if (!proven) return false;
  take(member, proven->properties, true, proven->certificate);
  return true;
}

// Returns true only when a new record went into the registry, which callers use to decide whether
// the configuration changed. A lease adds one sighting and its end removes one, so whether the
// name was already leased must be read before grant() makes it so.
bool UnicastMembership::take(const NamedMember& member, const Value& properties, bool direct,
                             const std::string& certificate, const Value& addresses) {
  // A lease counts once in the record, however often it is granted again.
  const bool leased = leases_.holds(member.service_name);
  if (registry_holds(CacheVendor::discoveredVornSystemsCache()->snapshot(), member)) {
    // Discovery (or an earlier lease) has it: one more sighting of that record.
    if (!leased)
      add_computer_to_cached_list(Dictionary{{"ServiceName", member.service_name}, {"IPv4Address", member.address}});
    leases_.grant(member.service_name, member.address, direct, lease_end(), certificate);
    return false;
  }
  // Only listed members are held back here; a direct one has just proved its new name. No lease is
  // granted either, so the same entry is looked at again with the next list.
  if (!direct && registry_holds_address_under_another_name(member)) {
    // A list may name a computer by the name it had before it registered
    // again; what this computer holds first hand wins.
    return false;
  }
  Value service = Dictionary{{"ServiceName", member.service_name}, {"IPv4Address", member.address}};
  if (addresses.is_array()) service.dict_if()->set("IPv4Addresses", addresses);
  // Only a registrant's own claims of other addresses are checked (and
  // believed where its certificate answers); a listed computer is taken at
  // the listed address alone.
  const SameComputerCheck none = [](const std::string&, const std::string&) { return false; };
  add_computer_to_cached_list(
      discovered_record(service, properties, member.address, direct ? env_.same_computer : none));
  leases_.grant(member.service_name, member.address, direct, lease_end(), certificate);
  return true;
}

std::optional<std::string> UnicastMembership::register_member(const Value& request, Value* reply,
                                                              keelhub::Context* context) {
  constexpr const char* fn = "register_member";
  // Without a context the address is empty, which check_registration() refuses because it is no
  // IPv4 address.
  const std::string peer = context ? context->peer_address : std::string();
  std::string why;
  const std::optional<NamedMember> member = check_registration(request, peer, &why);
  if (!member) {
    NError("%s: Refusing a registration from %@: %@", fn, peer, why);
    return std::string(kRegistrationRefused);
  }
  // The usual repeat registration ends here: same name, same address, a direct lease still held.
  // It needs no connection back to the member and does not call changed(); it goes straight to the
  // answer.
  if (!leases_.renew(member->service_name, member->address, true, lease_end())) {
    {
      std::lock_guard guard(checks_mutex_);
      const auto refused = refused_.find(member->address);
      // A failed proof blocks its address, not only the name, until kRefusalCoolDown has passed.
      // Requests in that time are turned away without a new connection and do not extend the
      // block.
      if (refused != refused_.end() && env_.now() < refused->second + kRefusalCoolDown) {
        NError("%s: Refusing a registration from %@: its last proof failed a moment ago", fn, member->address);
        return std::string(kRegistrationRefused);
      }
      // insert() reports false when the address is already in the set, so at most one proof per
      // address runs at a time.
      if (!checking_.insert(member->address).second) {
        NError("%s: Refusing a registration from %@: one is being checked", fn, member->address);
        return std::string(kRegistrationRefused);
      }
    }
    // The mutex is not held here, since the proof talks to the member and may take long. The entry
    // in checking_ keeps this address reserved while other addresses go on registering.
    const bool admitted = admit(*member, &why);
    {
      std::lock_guard guard(checks_mutex_);
      // Has to happen on success and failure alike; an address left in the set would be refused
      // from then on.
      checking_.erase(member->address);
      if (admitted) {
        refused_.erase(member->address);
      } else {
        if (refused_.size() >= kMostRemembered) refused_.clear();
        refused_[member->address] = env_.now();
      }
    }
    if (!admitted) {
      NError("%s: Refusing the registration of %@ from %@: %@", fn, member->service_name, member->address, why);
      return std::string(kRegistrationRefused);
    }
    NLog("%s: Registered %@ at %@", fn, member->service_name, member->address);
    {
      std::lock_guard guard(checks_mutex_);
      withdrawn_.erase(member->service_name);  // it proved itself under that name just now
    }
    // One name per registrant: the one it had before is no longer listed.
    for (const std::string& old : leases_.drop_others_at(member->address, member->service_name))
      remove_computer_from_cached_list(old);
    // Reached after each new admission, not after a renewal, so regular re-registrations do not
    // set off a synchronization.
    env_.changed();
  }
  // The name and the properties are left out when they are not available. The registering side
  // then skips this controller's own entry but still merges the members.
  Dictionary answer{{"status", static_cast<std::int64_t>(0)}};
  if (const std::optional<std::string> name = env_.own_name()) answer.set("ServiceName", *name);
  if (std::optional<Value> properties = env_.own_properties()) answer.set("properties", std::move(*properties));
  answer.set("members", member_list());
  *reply = Value(std::move(answer));
  return std::nullopt;
}

Value UnicastMembership::member_list() {
  // Only those that proved themselves to this computer: never what it
  // learned from multicast DNS or another list (two controllers naming a
  // gone computer to each other would keep it forever).
  const Array registry = CacheVendor::discoveredVornSystemsCache()->snapshot();
  Array members;
  // Joins leases and registry by name. A leased member without a record that has properties is
  // left out, and the break below keeps it to one entry per member.
  for (const auto& [certificate, member] : leases_.direct(env_.now())) {
    for (const Value& record : registry) {
      if (record.string_at("ServiceName") != member.service_name || !record.get_dict("properties")) continue;
      Dictionary listed{{"ServiceName", member.service_name},
                        {"IPv4Address", member.address},
                        {"properties", *record.get("properties")},
                        {"certificate", certificate}};
      // Its other addresses, where this computer saw the same certificate.
      if (const Value* all = record.get("IPv4Addresses"); all && all->is_array()) listed.set("IPv4Addresses", *all);
      members.push_back(Value(std::move(listed)));
      break;
    }
  }
  return members;
}

bool UnicastMembership::take_reply(const std::string& controller, const Value& reply) {
  bool changed = false;
  // The controller itself, as it described itself on the connection on
  // which it proved the secret.
  const std::string name = reply.string_at("ServiceName");
  const Value* properties = reply.get("properties");
  // The order of the tests matters: a withdrawn name is ruled out before renew() could lengthen
  // its lease. A successful renewal means the controller is already known at this address and
  // nothing needs adding.
  if (has_session(name) && properties && properties->is_dictionary() && !was_withdrawn(name) &&
      !leases_.renew(name, controller, false, lease_end())) {
    changed = take(NamedMember{name, controller}, *properties, false, "") || changed;
  }
  // merge() stands left of the ||, so the list is worked through even when the controller's own
  // entry already counted as a change.
  if (const Value* members = reply.get("members")) changed = merge(*members, controller) || changed;
  return changed;
}

// Entries are judged one by one, and a bad one is logged and skipped while the rest are still
// taken. The result is true when at least one new record was added.
bool UnicastMembership::merge(const Value& members, const std::string& from) {
  constexpr const char* fn = "merge_member_list";
  const Array* list = members.array_if();
  if (!list) {
    NError("%s: The member list of %@ is not an array", fn, from);
    return false;
  }
  const std::vector<std::string> own = get_host_ips();
  bool changed = false;
  for (const Value& entry : *list) {
    std::string why;
    const std::optional<NamedMember> member = check_member_entry(entry, &why);
    if (!member) {
      NError("%s: Ignoring an entry of the member list of %@: %@", fn, from, why);
      continue;
    }
    if (is_local_address(member->address, own) || was_withdrawn(member->service_name)) continue;
    // For a name already leased at this address only the listed end moves. Its properties and
    // certificate in this entry are not looked at again.
    if (leases_.renew(member->service_name, member->address, false, lease_end())) continue;
    // Pinning comes before the registry, so a computer whose certificate does not match the pin
    // gets neither a record nor a lease from this list.
    if (!env_.adopt_pin(member->address, entry.string_at("certificate"))) {
      NError("%s: Not taking %@ at %@ from %@: this computer pinned another certificate there", fn,
             member->service_name, member->address, from);
      continue;
    }
    // Its other addresses where the same certificate can be pinned.
    Array addresses{member->address};
    if (const Value* all = entry.get("IPv4Addresses"); all && all->is_array()) {
      for (const Value& a : *all->array_if()) {
        const std::string* text = a.string_if();
        if (!text || *text == member->address || !is_ipv4_address(*text) || is_local_address(*text, own)) continue;
        if (env_.adopt_pin(*text, entry.string_at("certificate"))) addresses.emplace_back(*text);
      }
    }
    if (take(*member, *entry.get("properties"), false, "", Value(std::move(addresses)))) {
      NLog("%s: Added %@ at %@, named by %@", fn, member->service_name, member->address, from);
      changed = true;
    }
  }
  return changed;
}

void UnicastMembership::expire() {
  // The lease table's own mutex is already released when the loop body runs, so the registry is
  // changed without holding it.
  for (const std::string& name : leases_.expire(env_.now())) {
    NLog("%s: The lease of %@ ended", "expire_member_leases", name);
    remove_computer_from_cached_list(name);
  }
}

void UnicastMembership::forget(const std::string& name) {
  {
    // Another controller's list may still name it for a while.
    std::lock_guard guard(checks_mutex_);
    if (withdrawn_.size() >= kMostRemembered) withdrawn_.clear();
    // The name is marked before its lease is dropped, so a list handled afterwards cannot bring it
    // back. The mark goes when the member proves itself again under that name, or when the full
    // set is emptied.
    withdrawn_.insert(name);
  }
  // The registry is touched only if there was a lease, because the sighting to take back is the
  // one the lease added.
  if (leases_.drop(name)) remove_computer_from_cached_list(name);
}

bool UnicastMembership::was_withdrawn(const std::string& name) {
  std::lock_guard guard(checks_mutex_);
  return withdrawn_.count(name) != 0;
}

// One round: enter this computer in its own registry, register with each controller in turn, end
// old leases, then report a change once. A controller that fails is logged and does not keep the
// others from being tried.
bool UnicastMembership::register_now() {
  constexpr const char* fn = "register_with_controllers";
  bool changed = false;
  const std::optional<std::string> name = env_.own_name();
  if (name) {
    // This computer is in its own registry even before (or without) its
    // own advertisement coming back over multicast DNS.
    const std::optional<std::string> address = env_.own_address();
    const std::optional<Value> properties = env_.own_properties();
    // Added only while no record holds this name at this address, so repeated rounds do not pile
    // up sightings.
    if (address && properties &&
        !registry_holds(CacheVendor::discoveredVornSystemsCache()->snapshot(), NamedMember{*name, *address})) {
      const SameComputerCheck none = [](const std::string&, const std::string&) { return false; };
      add_computer_to_cached_list(discovered_record(Dictionary{{"ServiceName", *name}, {"IPv4Address", *address}},
                                                    *properties, *address, none));
    }
    for (const std::string& controller : env_.controllers()) {
      std::string why;
      const std::optional<Value> reply = env_.register_with(controller, *name, &why);
      if (!reply) {
        NError("%s: Could not register with %@: %@", fn, controller, why);
        continue;
      }
      changed = take_reply(controller, *reply) || changed;
    }
  } else {
    NLog("%s: Nothing published yet to register", fn);
  }
  // Runs after the replies, so leases this round renewed are not ended. It also runs when nothing
  // is published, because members that registered here still have to expire.
  expire();
  if (changed) env_.changed();
  return changed;
}

void UnicastMembership::start() {
  std::lock_guard guard(loop_mutex_);
  // A second call does nothing while the thread exists, and an interval of 0 means no thread is
  // started at all.
  if (thread_.joinable() || env_.interval().count() == 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    NError("%s: Could not start registering with the controllers (%s)", "UnicastMembership", e.what());
  }
}

void UnicastMembership::poke() {
  {
    std::lock_guard guard(loop_mutex_);
    // The flag stays set until run() clears it, so a poke that arrives in the middle of a round is
    // not lost: the next wait returns at once.
    poked_ = true;
  }
  wake_.notify_all();
}

// Quiet rounds lengthen the wait step by step up to the interval; a change, or having nothing
// published, brings it back to the first delay. If kFirstRoundDelay were 5 s and the interval 12
// s, quiet rounds after a 5 s wait would wait 10, 12, 12.
std::chrono::milliseconds next_round_delay(std::chrono::milliseconds previous, bool changed, bool published,
                                           std::chrono::seconds interval) {
  const std::chrono::milliseconds longest = interval;
  if (!published || changed) return std::min(kFirstRoundDelay, longest);
  return std::min(previous + kFirstRoundDelay, longest);
}

void UnicastMembership::run() {
  std::chrono::milliseconds wait = kFirstRoundDelay;
  for (;;) {
    // Asked before the round. If the name gets published while the round runs, this still says
    // false and the next round follows after the short delay.
    const bool published = env_.own_name().has_value();
    const bool changed = register_now();
    wait = next_round_delay(wait, changed, published, env_.interval());
    // Locked only for the wait and the flags, so start(), poke() and the destructor are not held
    // up by a running round.
    std::unique_lock lock(loop_mutex_);
    wake_.wait_for(lock, wait, [this] { return poked_ || stopping_; });
    if (stopping_) return;
    // Several pokes during one round or wait are answered by a single further round.
    poked_ = false;
  }
}

namespace {
// The lambdas reach shared() only when called, so registering these handlers neither builds the
// membership nor starts its thread.
const Registration<std::optional<std::string>(const Value&, Value*, keelhub::Context*)> registered_register_member(
    &Handlers::register_member, [](const Value& request, Value* reply, keelhub::Context* context) {
      return UnicastMembership::shared().register_member(request, reply, context);
    });
const Registration<void()> registered_start(&Handlers::start_member_registration,
                                            [] { UnicastMembership::shared().start(); });
}  // namespace

}  // namespace talmofss
