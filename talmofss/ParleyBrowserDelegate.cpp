// Discovery's delegate: registry records from browsed services and their
// peers' properties, and the delayed removal of withdrawn services.
#include "talmofss/ParleyBrowserDelegate.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/CacheVendor.h"
#include "common/ThreadSafeCache.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/run_loop.h"
#include "talmofss/talmo_configuration.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_unicast.h"

namespace talmofss {
namespace {

using plist::Array;
using plist::Dictionary;

// Empty text is refused explicitly, because all_of is true for an empty range. The unsigned char
// parameter keeps isdigit defined for bytes above 127.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A null pointer or a value that is no array gives an empty list, and elements that are not
// strings are skipped, so callers need no checks of their own.
std::vector<std::string> strings_of(const Value* array) {
  std::vector<std::string> out;
  if (const Array* a = array ? array->array_if() : nullptr) {
    for (const Value& v : *a) {
      if (const std::string* s = v.string_if()) out.push_back(*s);
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The handler slot is read at every call, so a handler installed later is picked up. The handler
// gets a pointer to a local copy of the session ID, so a change it makes there ends with this
// call. A reply still null afterwards counts as no answer.
std::optional<Value> default_read(const std::string& address, const std::string& session_id) {
  const auto& remote = handlers().get_remote_properties;
  if (!remote) return read_peer_properties_unprivileged(address, session_id);
  std::optional<std::string> session = session_id;
  Value reply;
  remote(address, std::nullopt, std::nullopt, false, &session, &reply, false);
  if (reply.is_null()) return std::nullopt;
  return reply;
}

}  // namespace

std::string serviceDescription(const Value& service) {
  if (const std::string* a = service.get_string("IPv4Address")) return *a;
  if (const std::string* n = service.get_string("ServiceName")) return *n;
  return "";
}

// Fields after the fourth are not looked at. For example the fields S, 5, ab, 3 pass, while S, 5,
// an empty session and 3 fail, as does S, 5x, ab, 3.
bool registration_name_parses(const std::string& name) {
  const std::vector<std::string> fields = talmo::registration_name_fields(name);
  if (fields.size() < 4) return false;
  if (fields[0] != "S" && fields[0] != "C" && fields[0] != "N") return false;
  return all_digits(fields[1]) && !fields[2].empty() && all_digits(fields[3]);
}

Value discovered_record(const Value& service, const Value& properties, const std::string& contacted_address,
                        const SameComputerCheck& same_computer) {
  Value record = service.is_dictionary() ? service : Value(Dictionary{});
  Dictionary& r = *record.dict_if();
  const Value* addresses = r.find("IPv4Addresses");
  if (!addresses || !addresses->is_array()) {
    // What the peer says of its other addresses is believed only where the
    // certificate it showed at the contacted address answers too: another
    // computer's address would otherwise replace that computer's record.
    Array ips;
    if (is_ipv4_address(contacted_address)) ips.emplace_back(contacted_address);
    if (const Array* host_ips = properties.get("hostIPs") ? properties.get("hostIPs")->array_if() : nullptr) {
      for (const Value& ip : *host_ips) {
        const std::string* a = ip.get_string("ipAddress");
        if (!a || *a == contacted_address || !is_usable_address("threadedAddService", *a)) continue;
        if (std::any_of(ips.begin(), ips.end(), [&](const Value& kept) { return kept.string_or() == *a; })) continue;
        if (same_computer && same_computer(*a, contacted_address)) {
          ips.emplace_back(*a);
        } else {
          NLog("threadedAddService(%@): Not believing address %@, it does not show the same certificate",
               contacted_address, *a);
        }
      }
    }
    r.set("IPv4Addresses", Value(std::move(ips)));
  }
  // The SAN address is preferred when the peer's interface list agrees.
  const std::vector<std::string> known = strings_of(r.find("IPv4Addresses"));
  const Value* host_interface = properties.get("hostInterface");
  const std::string* san =
      host_interface && host_interface->is_dictionary() ? host_interface->get_string("ipAddress") : nullptr;
  if (san && is_ipv4_address(*san) && contains(known, *san) && contains(known, contacted_address))
    r.set("IPv4Address", *san);

  Dictionary kept;
  for (const char* key : kKeptPeerKeys) {
    if (const Value* v = properties.get(key)) kept.set(key, *v);
  }
  // What the peer says of its interfaces is kept only where the address is
  // a dotted IPv4 address (refused ones were logged above).
  if (Value* listed = kept.find("hostIPs"); listed && listed->array_if()) {
    std::erase_if(*listed->array_if(), [](const Value& ip) {
      const std::string* a = ip.get_string("ipAddress");
      return !a || !is_ipv4_address(*a);
    });
  }
  if (const Value* chosen = kept.find("hostInterface"); chosen && chosen->is_dictionary()) {
    const std::string* a = chosen->get_string("ipAddress");
    if (a && !is_ipv4_address(*a)) kept.erase("hostInterface");
  }
  r.set("properties", Value(std::move(kept)));
  return record;
}

std::optional<Value> read_peer_properties_unprivileged(const std::string& address, const std::string& session_id) {
  const std::vector<std::string> own = get_host_ips();
  KeelHubDaemonSession session;
  session.setService("keelhub_talmofss");
  session.setPort("311");
  session.setProtocol("https");
  session.setHost(address);
  session.setUseTimeoutForTransactions(true);
  session._setSessionID(session_id);
  std::optional<Value> reply;
  session.authenticateInSyncMode();
  // Without this status no request is sent and the reply stays empty, which leads to the log line
  // below.
  if (session.status() == 1) {
    reply = session.sendSyncRequest(
        Dictionary{{"command", "getLocalProperties"}, {"remoteAddress", own.empty() ? std::string() : own.front()}});
  }
  // The failure reason is fetched while the session is still set up; deinit() then runs for
  // success and failure alike.
  if (!reply) NLog("read_peer_properties_unprivileged(%@): %s", address, session.failureReason().value_or(""));
  session.deinit();
  return reply;
}

SameComputerCheck pinned_same_computer() {
  return [](const std::string& claimed, const std::string& contacted) {
    return is_same_pinned_computer(claimed, contacted, peer_keelhubd_port());
  };
}

// --- the delegate ------------------------------------------------------------------------

void ParleyBrowserDelegate::initialize() { remove_cached_list_of_computers(); }

ParleyBrowserDelegate::ParleyBrowserDelegate() : ParleyBrowserDelegate(Environment{}) {}

ParleyBrowserDelegate::ParleyBrowserDelegate(Environment environment) : env_(std::move(environment)) {
  if (!env_.read_properties) env_.read_properties = default_read;
  if (!env_.same_computer) env_.same_computer = pinned_same_computer();
  if (!env_.start_thread) {
    env_.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  if (!env_.loop) env_.loop = &platform::main_run_loop();
}

// Cancelling matters because the waiting callbacks hold this. A removal that has already fired
// took its key out of pending_ itself.
ParleyBrowserDelegate::~ParleyBrowserDelegate() {
  std::lock_guard guard(mutex_);
  for (const std::string& key : pending_) env_.loop->cancel(key);
}

void ParleyBrowserDelegate::parleyBrowserAddedService(ParleyBrowser&, const Value& service) { addService(service); }

void ParleyBrowserDelegate::parleyBrowserRemovedService(ParleyBrowser&, const Value& service) {
  removedService(service);
}

// The body captures the service by value, since the browser's reference need not last until the
// thread runs. It also captures this, so the delegate has to outlive the thread.
void ParleyBrowserDelegate::addService(const Value& service) {
  env_.start_thread([this, service] { threadedAddService(service); });
}

void ParleyBrowserDelegate::threadedAddService(const Value& service) {
  const std::string description = serviceDescription(service);
  const std::string* name = service.get_string("ServiceName");
  NLog("threadedAddService(%@): Adding service with name %@", description, name ? Value(*name) : Value());
  if (!name || !registration_name_parses(*name)) {
    NError("threadedAddService(%@): Ignoring service whose name does not parse", description);
    return;
  }
  Value record = service;

  std::vector<std::string> addresses;
  if (const std::string* a = service.get_string("IPv4Address")) {
    if (!is_usable_address("threadedAddService", *a)) return;
    addresses.push_back(*a);
  } else if (auto from_name = get_ip_addresses_from_registered_name(*name)) {
    addresses = *from_name;
  }
  if (addresses.empty()) {
    NError("threadedAddService(%@) Could not get IP address", description);
    return;
  }
  Array listed;
  for (const auto& a : addresses) listed.emplace_back(a);
  NLog("threadedAddService(%@) Adding IPs %@", description, Value(std::move(listed)));

  // A computer already read under this very name at this address (the
  // unicast path, or an earlier advertisement) is counted, not read again:
  // its name, and so its advertisement, did not change.
  if (addresses.size() == 1 &&
      registry_holds(CacheVendor::discoveredVornSystemsCache()->snapshot(), NamedMember{*name, addresses.front()})) {
    NLog("threadedAddService(%@): Known under this name already, counting it", description);
    add_computer_to_cached_list(Dictionary{{"ServiceName", *name}, {"IPv4Address", addresses.front()}});
    NLog("threadedAddService(%@): Done adding", description);
    return;
  }

  std::optional<Value> properties;
  std::string contacted;
  for (const std::string& address : addresses) {
    const std::optional<std::string> session = get_sessionid_from_registered_name(*name);
    if (!session) {
      NLog("threadedAddService(%@): No credentials to contact", address);
      continue;
    }
    NLog("threadedAddService(%@): Connecting to remote machine to get properties", address);
    const std::uint64_t started = _timestamp();
    std::optional<Value> reply = env_.read_properties(address, *session);
    NLog("threadedAddService(%@): Done getting remote properties (took %.04f ms)", address,
         static_cast<double>(_timestamp() - started) / 1000.0);
    const Value* p = reply && reply->is_dictionary() ? reply->get("properties") : nullptr;
    if (p && p->is_dictionary()) {
      properties = *p;
      contacted = address;
      break;
    }
    NLog("threadedAddService(%@): Could not obtain properties", address);
  }

  if (properties) record = discovered_record(service, *properties, contacted, env_.same_computer);
  add_computer_to_cached_list(record);
  synchronize_configuration_if_client();
  NLog("threadedAddService(%@): Done adding", description);
}

void ParleyBrowserDelegate::removedService(const Value& service) {
  NLog("removedService(%@): Noticed we removed service.  In %0.0f seconds we will attempt to remove it",
       serviceDescription(service), static_cast<double>(kRemovalDelay.count()));
  std::string key;
  {
    std::lock_guard guard(mutex_);
    // The counter gives every withdrawal a key of its own, ending in 1, then 2 and so on. Two
    // withdrawals of the same service therefore wait separately and each is counted out.
    key = "ParleyBrowserDelegate.delayedRemovedService." + std::to_string(++next_);
    // Entered before the timer is set, so the destructor can find any removal that is scheduled.
    pending_.insert(key);
  }
  env_.loop->call_later(key, kRemovalDelay, [this, key, service] {
    {
      std::lock_guard guard(mutex_);
      // The lock covers just this erase and is free again before the removal work begins.
      pending_.erase(key);
    }
    delayedRemovedService(service);
  });
}

// The timer fires on the run loop; the registry work goes to a worker so the loop is not held up.
void ParleyBrowserDelegate::delayedRemovedService(const Value& service) {
  env_.start_thread([this, service] { threadedDelayedRemoveService(service); });
}

void ParleyBrowserDelegate::threadedDelayedRemoveService(const Value& service) {
  const std::string description = serviceDescription(service);
  NLog("threadedDelayedRemoveService(%@): Enter", description);
  const std::string* name = service.get_string("ServiceName");
  remove_computer_from_cached_list(name ? std::optional<std::string>(*name) : std::nullopt);
  // A withdrawn name is gone for the unicast path as well.
  if (name) UnicastMembership::shared().forget(*name);
  synchronize_configuration_if_client();
  NLog("threadedDelayedRemoveService(%@): Done adding, giving up lock", description);
}

// --- the start-up slot ----------------------------------------------------------------

namespace {

// The browser and its delegate live as long as the process.
void start_parley_browser(const std::string& type, const std::string& domain, int interface_index) {
  static std::mutex mutex;
  static ParleyBrowserDelegate* delegate = nullptr;
  static ParleyBrowser* browser = nullptr;
  std::lock_guard guard(mutex);
  // The first call builds the pair; later calls return here whatever type, domain or interface
  // they name.
  if (browser) return;
  // Emptied before browsing begins, because clearing later would drop computers just discovered.
  ParleyBrowserDelegate::initialize();
  delegate = new ParleyBrowserDelegate();
  browser = ParleyBrowser::browserWithServiceType(type, domain, interface_index).release();
  // Set before the search starts, so the first services found already have a delegate to go to.
  browser->setDelegate(delegate);
  if (!browser->startSearching()) NError("%s: Could not browse for %@", "start_parley_browser", type);
}

// Fills the handler slot during static initialization. The function has internal linkage, so the
// slot is how the rest of the program reaches it.
const Registration<void(const std::string&, const std::string&, int)> registered_browser(
    &Handlers::start_parley_browser, start_parley_browser);

}  // namespace

}  // namespace talmofss
