// The SAN plug-in's calls to other computers: "getRemoteProperties" and
// "setRemoteProperties" through one peer, "getComputersProperties" and
// "setComputersProperties" over every computer that shares LUNs with this
// one, and the refresh that keeps the proxied sessions alive.
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_peer_contacts.h"
#include "common/talmo_proxy.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmofss/talmo_configuration.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"

using plist::Dictionary;
using plist::Value;

namespace {

// Wraps the shared proxy and fan-out functions for one service: san_peer describes how this
// computer is read and written locally, and san_fan_out adds the list of computers and the
// configuration check. The get and set entry points only pass these descriptions on together with
// their arguments. The refresh takes a separate path: it lists the session files under
// /var/keelhubd/proxied_sessions and sends each computer an empty request with its restored
// session ID. The static objects at the end put the entry points into the handler table.
constexpr const char kService[] = "keelhub_talmofss";

// Built on the first call and kept in a function-local static, whose initialisation C++ makes
// thread-safe; later calls return the same object.
const talmo::ProxyPeer& san_peer() {
  static const talmo::ProxyPeer peer = [] {
    talmo::ProxyPeer p;
    p.service = kService;
    p.get_local = [](const std::string& address, Value* reply) {
      // The local read is made as an administrator, so this computer's own entry is not masked on
      // the way into the results.
      const Value remote(address);
      return get_local_properties(true, &remote, reply);
    };
    p.set_local = [](const std::string& address, const Value& properties, Value* reply) -> talmo::ProxyError {
      // Looked up in the handler table at call time instead of calling set_local_properties
      // directly; with an empty slot the peer reports an error string and the empty handler is not
      // invoked.
      const auto& handler = talmofss::handlers().set_local_properties;
      if (!handler) return std::string("UNEXPECTED_COMMAND");
      const Value remote(address);
      return handler(true, &remote, properties, reply);
    };
    return p;
  }();
  return peer;
}

talmo::FanOut san_fan_out(bool write) {
  talmo::FanOut how;
  how.peer = san_peer();
  how.write = write;
  how.list_computers = [] { return get_list_of_computers(false, true); };
  // The results come in by non-const reference, so the configuration check works on the very array
  // it is given and not on a copy.
  how.check = [](plist::Array& results, const std::vector<std::string>& local) {
    check_computers_configurations(results, local);
  };
  return how;
}

// Console requests name the computers they reach by address; each must be
// a dotted IPv4 address before it becomes a connection target or a file name.
constexpr const char kBadAddress[] = "UNREACHABLE_HOST_ERR";

bool entries_have_usable_addresses(const char* fn, const Value* entries) {
  const plist::Array* list = entries ? entries->array_if() : nullptr;
  if (!list) return true;
  return std::all_of(list->begin(), list->end(), [fn](const Value& entry) {
    const std::string* address = entry.get_string("ipAddress");
    return !address || is_usable_address(fn, *address);
  });
}

}  // namespace

std::optional<std::string> get_remote_properties(const std::string& address,
                                                 const std::optional<std::string>& user_name,
                                                 const std::optional<std::string>& password, bool save_to_keychain,
                                                 std::optional<std::string>* session_id, Value* reply,
                                                 bool use_registry) {
  if (!is_usable_address("get_remote_properties", address)) return std::string(kBadAddress);
  return talmo::proxy_get_remote_properties(san_peer(), address, user_name, password, save_to_keychain, session_id,
                                            reply, use_registry);
}

std::optional<std::string> set_remote_properties(const std::string& address,
                                                 const std::optional<std::string>& user_name,
                                                 const std::optional<std::string>& password, bool save_to_keychain,
                                                 std::optional<std::string>* session_id, const Value& properties,
                                                 Value* reply) {
  if (!is_usable_address("set_remote_properties", address)) return std::string(kBadAddress);
  return talmo::proxy_set_remote_properties(san_peer(), address, user_name, password, save_to_keychain, session_id,
                                            properties, reply);
}

std::optional<std::string> get_computers_properties(const Value* entries, Value* reply) {
  if (!entries_have_usable_addresses("get_computers_properties", entries)) return std::string(kBadAddress);
  return talmo::fan_out(san_fan_out(false), entries, reply);
}

std::optional<std::string> set_computers_properties(const Value& entries, Value* reply) {
  if (!entries_have_usable_addresses("set_computers_properties", &entries)) return std::string(kBadAddress);
  return talmo::fan_out(san_fan_out(true), &entries, reply);
}

// The name of each directory entry is taken as an address. A directory that cannot be opened gives
// an empty list, which makes the refresh a no-op. Sorting gives a fixed order, since readdir
// promises none.
std::vector<std::string> proxied_session_addresses() {
  std::vector<std::string> names;
  const std::string dir = platform::system_path("/var/keelhubd/proxied_sessions");
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void threadedRefreshProxyClients() {
  constexpr const char* fn = "threadedRefreshProxyClients";
  NLog("%s: Refreshing remote proxy session IDs", fn);
  const Value request(Dictionary{});
  for (const std::string& address : proxied_session_addresses()) {
    if (!is_usable_address(fn, address)) continue;
    const std::string path = platform::system_path("/var/keelhubd/proxied_sessions/" + address);
    if (utime(path.c_str(), nullptr) == 0) {
      NLog("%s: *DEBUG* Touching session ID %@", fn, path);
    } else {
      NError("%s: *DEBUG* Could not touch %@", fn, path);
    }
    const std::string chosen = most_likely_reachable_nic_for_ip(address);
    NLog("%s: Using reachable NIC %@ for %@", fn, chosen, address);
    const std::optional<std::string> id = restore_session_id(chosen, 0);
    NLog("%s: Got proxy session '%@' for IP '%@'", fn, id ? talmo::masked_session_id(*id) : std::string(), chosen);
    if (!id) {
      NError("%s: Could not obtain session ID for IP %@", fn, chosen);
      continue;
    }
    // Each peer's refresh ends by one peer call deadline.
    const auto deadline = keelhub::PeerClock::now() + keelhub::peer_call_timeout();
    const keelhub::PeerCallDeadline within(deadline);
    try {
      KeelHubDaemonSession s;
      s.setDeadline(deadline);
      s.setService(kService);
      s.setPort("311");
      s.setProtocol(s.port() == "687" ? "http" : "https");
      s.setHost(chosen);
      s.setUseTimeoutForTransactions(true);
      s._setSessionID(*id);
      if (!is_host_reachable(chosen, 311, 15000)) {
        talmo::contacts::note(chosen, false);
        NLog("%s: Could not reach %@:%@", fn, chosen, "311");
      } else {
        NLog("%s: Sending request to %@:%@ to refresh session ID", fn, chosen, "311");
        const std::optional<Value> reply = s.sendSyncRequest(request);
        talmo::contacts::note(chosen,
                              reply.has_value() || KeelHubDaemonSession::didAuthenticationFail(s.failureReason()));
        if (talmo::is_normal_refresh_reply(reply)) {
          NLog("%s: Got normal reply from %@:%@", fn, chosen, "311");
        } else {
          const Value shown = reply.value_or(Value(s.failureReason().value_or("")));
          NLog("%s: Got abnormal reply from %@:%@ (%@)", fn, chosen, "311", shown);
        }
      }
      s.deinit();
    } catch (const std::exception& e) {
      NError("%s: Exception '%s' raised", fn, e.what());
    }
  }
}

namespace {

using talmofss::Handlers;
using talmofss::Registration;

// These namespace-scope objects register their functions while static objects are initialised.
// Each template argument spells out the signature, so a changed parameter has to be changed here
// and in Handlers as well.
const Registration<talmofss::Error(const std::string&, const std::optional<std::string>&,
                                   const std::optional<std::string>&, bool, std::optional<std::string>*, Value*, bool)>
    registered_get_remote(&Handlers::get_remote_properties, get_remote_properties);
const Registration<talmofss::Error(const std::string&, const std::optional<std::string>&,
                                   const std::optional<std::string>&, bool, std::optional<std::string>*, const Value&,
                                   Value*)>
    registered_set_remote(&Handlers::set_remote_properties, set_remote_properties);
const Registration<talmofss::Error(const Value*, Value*)> registered_get_computers(&Handlers::get_computers_properties,
                                                                                   get_computers_properties);
const Registration<talmofss::Error(const Value&, Value*)> registered_set_computers(&Handlers::set_computers_properties,
                                                                                   set_computers_properties);
const Registration<void()> registered_refresh(&Handlers::threaded_refresh_proxy_clients, threadedRefreshProxyClients);

}  // namespace
