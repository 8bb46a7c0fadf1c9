// Requests forwarded to the same plug-in on another computer, and their
// fan-out to every computer of the SAN. Both plug-ins use this mechanism with
// their own service name and local handlers: ProxyPeer says which plug-in and
// how it differs.
//
// A proxy call picks an address of the peer that answers, connects to the
// peer's keelhubd over HTTPS on port 311 (peer certificate pinned on first
// use), authenticates with the caller's user name and password or session
// ID, sends "getLocalProperties" or "setLocalProperties" and wraps the
// answer in a peer reply:
//
//   "type"                  "Tarn"
//   "ipAddress"             the address used
//   "shouldSaveToKeychain"  the caller's flag, unchanged
//   "userName", "password"  the caller's, removed when the peer refused them
//   "properties"            the peer's properties (write: of its answer)
//   "status"                write: the peer's status number
//   "sessionStatus"         why the session failed, or "UNREACHABLE_HOST"
//
// A call, from the choice of address to the last reply, ends by one
// deadline (keelhub::peer_call_timeout(), 30 s unless keelhubd
// --peer-timeout says otherwise), and a fan-out waits for its workers a few
// seconds past it at most. The sessions a call is granted are kept as
// talmo_peer_sessions.h says: never on an unprivileged read, and for other
// addresses of the peer only where its pinned certificate answers.
//
// A call whose address is one of this computer's runs the local handler
// instead and uses no network. Session IDs that do not begin with "nobody"
// are secrets: log lines show them masked (talmo::masked_session_id).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace talmo {

using ProxyError = std::optional<std::string>;

struct ProxyPeer {
  // Host service of the plug-in, e.g. "keelhub_talmofss".
  std::string service;
  // The volume for the volume plug-in's requests ("name") and log lines.
  std::optional<std::string> volume;
  // SAN plug-in: choose the peer's address (most_likely_reachable_nic_for_ip),
  // answer unprivileged reads from the registry, save granted sessions for
  // all the peer's addresses.
  bool choose_nic = true;
  bool registry_shortcut = true;
  bool save_sessions = true;
  // The local handlers: (address, reply out) and (address, properties,
  // reply out); the entries of their reply are merged into the peer reply.
  std::function<ProxyError(const std::string& address, plist::Value* reply)> get_local;
  std::function<ProxyError(const std::string& address, const plist::Value& properties, plist::Value* reply)> set_local;
};

// Reads the peer at address ("getLocalProperties"). use_registry lets the
// registry's properties answer a call made with an unprivileged session.
ProxyError proxy_get_remote_properties(const ProxyPeer& peer, const std::string& address,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& password, bool save_to_keychain,
                                       std::optional<std::string>* session_id, plist::Value* reply, bool use_registry);
// Writes properties to the peer at address ("setLocalProperties"); a
// properties value that is not a dictionary is sent as an empty one.
ProxyError proxy_set_remote_properties(const ProxyPeer& peer, const std::string& address,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& password, bool save_to_keychain,
                                       std::optional<std::string>* session_id, const plist::Value& properties,
                                       plist::Value* reply);

// The fan-out: one worker per computer, results in one list.
struct FanOut {
  ProxyPeer peer;
  bool write = false;
  // The computers to contact, this computer first when it is among them.
  std::function<std::vector<std::string>()> list_computers;
  // Read: skip addresses of a computer already contacted.
  bool skip_alternate_nics = true;
  // Write: choose the address before the job (otherwise the proxy call does).
  bool choose_nic_before_write = false;
  // Write: log an error for a computer without properties to send.
  bool log_missing_properties = true;
  // Run on the results before they are returned.
  std::function<void(plist::Array& results, const std::vector<std::string>& local_addresses)> check;
};

// Fans out over the computers with the console's entries (or none). The
// reply is {"computers": results}.
ProxyError fan_out(const FanOut& how, const plist::Value* entries, plist::Value* reply);

// Whether the reply to a session refresh's empty request shows the session
// alive: its "error" is "UNEXPECTED_COMMAND".
bool is_normal_refresh_reply(const std::optional<plist::Value>& reply);

// The address this computer puts in "remoteAddress": its first, or "".
std::string first_host_address();

// Time-outs of each step of a peer session (connection with TLS, then each
// request), within the call's deadline. Production keeps the host's
// (15 s, 300 s); tests shorten them.
void set_peer_session_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds transaction);

}  // namespace talmo
