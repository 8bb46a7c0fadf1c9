// What the history and log commands of both plug-ins share: file addresses
// ("file://<host><path>") that name a series or a log on some computer, the
// question whether such a host is this computer, the computers of the owned
// systems cache that the key dictionaries list, and one request forwarded to
// the same plug-in on the computer that holds the data.
//
// Forwarding uses the proxied session this computer keeps for the peer
// (/var/keelhubd/proxied_sessions/<address>): without one nothing is sent
// and the caller gets "NOT_ENOUGH_PRIVS_ERR"; a peer that does not answer on
// port 311 within 15 seconds gives "UNREACHABLE_HOST_ERR". The lines logged
// begin with the caller's tag ("get_history_data",
// "get_named_history_data(vol1)", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace talmo {

// The text usable inside a format: "%" doubled.
std::string format_literal(const std::string& text);
// A decimal text of digits only as a number; none otherwise or on overflow.
std::optional<std::uint64_t> decimal_number(const std::string& text);

// A text split as "scheme://host/path". scheme is empty when the text has
// none; then host is empty and path is the whole text.
struct FileAddress {
  std::string scheme;
  std::string host;
  std::string path;
  bool plain() const { return scheme.empty(); }
};
FileAddress parse_file_address(const std::string& text);

// The last component of path ("/a/v1" gives "v1"; "v1" gives "v1").
std::string last_path_component(const std::string& path);

// Whether host is "127.0.0.1", "localhost" or one of this computer's
// addresses. A host name that is not an IPv4 address is first replaced (in
// host) by its first IPv4 address.
bool is_this_computer(std::string& host);

// This computer's name (PRETTY_HOSTNAME of /etc/machine-info, else the host
// name), "localhost" when neither can be read.
std::string this_computer_name();

// One computer of the owned systems cache.
struct OwnedSystem {
  std::string name;
  std::string role;
  std::string address;
};
// The records of /var/run/vorn_owned_systems_cache.plist with string
// "ipAddress", "computerName" and "role" (only "CONTROLLER" ones when
// controllers_only), in file order.
std::vector<OwnedSystem> owned_systems(bool controllers_only);

// The key dictionary of three series or logs: for this computer (name and
// role, address "localhost") and then each owned system, the key made by
// key_formats[i] ("CPU_USAGE@%@@%@": name, role) maps to the address made by
// value_formats[i] ("file://%@/v1": address). A later computer with the same
// name and role replaces an earlier one.
plist::Value computer_key_dictionary(const std::vector<std::string>& key_formats,
                                     const std::vector<std::string>& value_formats, bool controllers_only,
                                     const std::string& role);

struct PeerRequest {
  std::string tag;      // first word of the log lines
  std::string service;  // "keelhub_talmofss" or "keelhub_talmovol"
  std::string address;  // the peer: proxied session file and connection
  plist::Value request;
};
// Sends request to the peer. Returns the error string, or none with reply
// set to the peer's reply (left null when the peer sent none or the session
// failed on the way).
std::optional<std::string> send_to_peer(const PeerRequest& peer, plist::Value* reply);

}  // namespace talmo

namespace talmo {

// The series request of a "getHistory" ("variant"), decided: local, or the
// host that answers; names are the series names ("v1+v2") to ask for.
struct HistoryTarget {
  bool local = true;
  std::string host;
  std::string names;
};
// "CANNOT_GET_HISTORY_ERR" when the deciding address has a host but no path
// or a path but no host.
std::optional<std::string> decide_history_target(const plist::Value* variant, HistoryTarget* target);

// The local history reply: samples with "nbSamples", "currentServerTime"
// and the legends and factors of the three series.
plist::Value local_history_reply(plist::Value samples, const char* const legends[3]);

}  // namespace talmo

namespace keelhub {
struct Context;
}

namespace talmo {

// How a "tailFile" reaches the computer that holds the log.
struct TailRoute {
  std::string tag;      // "get_tail_contents" or "get_tail_contents(<volume>)"
  std::string service;  // the plug-in on the peer
  bool choose_nic = true;
};
// Reads path (a file address or a plain path) here through the host
// library, or forwards the request to the computer named in the address.
std::optional<std::string> route_tail_contents(const TailRoute& route, const std::string& path, plist::Value* offset,
                                               plist::Value* amount, plist::Value* contents, keelhub::Context* context,
                                               const plist::Value& request);

}  // namespace talmo
