// File addresses, this computer's name, the owned systems cache as key
// dictionaries, and one request forwarded to a peer's host daemon.
#include "common/talmo_peer_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/talmo_caching.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace talmo {

namespace {

constexpr const char kPeerPortText[] = "311";
// Fifteen seconds, the limit handed to is_host_reachable before a session is opened.
constexpr int kReachabilityMilliseconds = 15000;

bool valid_scheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string unquoted(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// Doubles each '%' so that logging::format prints the text unchanged: "50%" becomes "50%%" and
// comes out as "50%". Use it for fixed text that goes into a format, such as those of
// computer_key_dictionary.
std::string format_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The digit check comes first because stoull accepts leading spaces and signs, and would wrap "-1"
// to a huge number. A value above 64 bits, such as 18446744073709551616, makes stoull throw and
// gives none.
std::optional<std::uint64_t> decimal_number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileAddress parse_file_address(const std::string& text) {
  FileAddress a;
  const std::size_t mark = text.find("://");
  if (mark == std::string::npos || !valid_scheme(text.substr(0, mark))) {
    a.path = text;
    return a;
  }
  a.scheme = text.substr(0, mark);
  const std::size_t host_start = mark + 3;
  const std::size_t slash = text.find('/', host_start);
  a.host = text.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
  if (slash != std::string::npos) a.path = text.substr(slash);
  return a;
}

// Trailing slashes don't count: "/a/b//" gives "b". "/" gives an empty text.
std::string last_path_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Also changes host: a name that resolves is replaced by its first IPv4 address, whether or not
// the answer is true. Callers go on with that address. "localhost" returns before the lookup and
// stays as it is, and a name that doesn't resolve is compared unchanged.
bool is_this_computer(std::string& host) {
  if (!is_ipv4_address(host)) {
    if (host == "localhost") return true;
    if (std::optional<std::string> ip = first_ipv4_address_of_host(host)) host = *ip;
  }
  if (host == "127.0.0.1" || host == "localhost") return true;
  const std::vector<std::string> mine = get_host_ips();
  return std::find(mine.begin(), mine.end(), host) != mine.end();
}

std::string this_computer_name() {
  std::ifstream in(platform::system_path("/etc/machine-info"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    // 16 is the length of "PRETTY_HOSTNAME=". An empty value doesn't end the search; later lines
    // and then the host name are tried.
    std::string v = unquoted(line.substr(16));
    if (!v.empty()) return v;
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Reads the cache file anew on each call. A file that can't be read or isn't an array gives an
// empty list, the same as owning no systems.
std::vector<OwnedSystem> owned_systems(bool controllers_only) {
  std::vector<OwnedSystem> out;
  std::optional<plist::Value> cache = plist::read_file(cache_file_path(kOwnedSystemsCache));
  // Points into cache, which has to live until the loop is done.
  const plist::Array* records = cache ? cache->array_if() : nullptr;
  if (!records) return out;
  for (const plist::Value& r : *records) {
    const std::string* ip = r.get_string("ipAddress");
    const std::string* name = r.get_string("computerName");
    const std::string* role = r.get_string("role");
    // All three strings are required; a record lacking one is left out and the rest still count.
    if (!ip || !name || !role) continue;
    if (controllers_only && *role != "CONTROLLER") continue;
    out.push_back({*name, *role, *ip});
  }
  return out;
}

// Formats are used in pairs by index: key_formats[i] is filled with name and role,
// value_formats[i] with the address. For name "A" and role "R", the key format "%@-%@" gives
// "A-R". Entries beyond the shorter list are ignored.
plist::Value computer_key_dictionary(const std::vector<std::string>& key_formats,
                                     const std::vector<std::string>& value_formats, bool controllers_only,
                                     const std::string& role) {
  plist::Dictionary keys;
  auto add = [&](const std::string& name, const std::string& computer_role, const std::string& address) {
    for (std::size_t i = 0; i < key_formats.size() && i < value_formats.size(); ++i) {
      keys.set(logging::format(key_formats[i].c_str(), {name, computer_role}),
               logging::format(value_formats[i].c_str(), {address}));
    }
  };
  // This computer comes first, with the caller's role and the address "localhost";
  // controllers_only filters just the owned systems.
  add(this_computer_name(), role, "localhost");
  for (const OwnedSystem& s : owned_systems(controllers_only)) add(s.name, s.role, s.address);
  return keys;
}

std::optional<std::string> send_to_peer(const PeerRequest& peer, plist::Value* reply) {
  std::optional<std::string> id = restore_session_id(peer.address, 0);
  if (!id) return std::string("NOT_ENOUGH_PRIVS_ERR");
  const std::string port = std::to_string(peer_keelhubd_port());
  NLog("%@: Connecting to %@:%@ using '...%@'", peer.tag, peer.address, kPeerPortText,
       id->size() > 18 ? id->substr(18) : std::string());
  // One deadline for the whole call: a peer that answers TCP and then
  // nothing costs no more than that.
  const auto deadline = keelhub::PeerClock::now() + keelhub::peer_call_timeout();
  const keelhub::PeerCallDeadline within(deadline);
  try {
    KeelHubDaemonSession s;
    s.setDeadline(deadline);
    s.setService(peer.service);
    s.setPort(port);
    s.setProtocol(port == "687" ? "http" : "https");
    s.setHost(peer.address);
    s.setUseTimeoutForTransactions(true);
    s._setSessionID(*id);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - keelhub::PeerClock::now());
    const int probe = static_cast<int>(std::clamp<long long>(left.count(), 1, kReachabilityMilliseconds));
    if (!is_host_reachable(peer.address, std::atoi(port.c_str()), probe)) {
      NError("%@: Could not reach %@:%@", peer.tag, peer.address, kPeerPortText);
      s.deinit();
      return std::string("UNREACHABLE_HOST_ERR");
    }
    s.authenticateInSyncMode();
    std::optional<plist::Value> answer;
    if (s.status() == 1) answer = s.sendSyncRequest(peer.request);
    if (!answer) {
      if (auto why = s.failureReason()) NError("%@: %@ failed: %@", peer.tag, peer.address, *why);
    }
    s.deinit();
    if (answer) *reply = std::move(*answer);
  } catch (const std::exception& e) {
    NError("%@: %@ failed (%@)", peer.tag, peer.address, std::string(e.what()));
  }
  return std::nullopt;
}

}  // namespace talmo

namespace talmo {

std::optional<std::string> decide_history_target(const plist::Value* variant, HistoryTarget* target) {
  const std::string text = variant ? variant->string_or() : std::string();
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Yields one part more than there are '+' signs. A null or empty variant still gives one empty
  // part, so parts.back() below is valid.
  for (;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  HistoryTarget t;
  FileAddress deciding = parse_file_address(parts.back());
  if (!deciding.plain()) {
    if (deciding.host.empty() || deciding.path.empty()) return std::string("CANNOT_GET_HISTORY_ERR");
    t.host = deciding.host;
    // May replace t.host by its IPv4 address, so the target then carries the address.
    t.local = is_this_computer(t.host);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) t.names += '+';
    t.names += last_path_component(parse_file_address(parts[i]).path);
  }
  *target = std::move(t);
  return std::nullopt;
}

plist::Value local_history_reply(plist::Value samples, const char* const legends[3]) {
  // Anything but an array is answered as an empty list with nbSamples 0.
  if (!samples.is_array()) samples = plist::Array{};
  // Counted before the dictionary is built: its entries are evaluated in order, and the first one
  // moves samples away.
  const std::uint64_t count = samples.array_if()->size();
  using namespace std::chrono;
  // A clock set before 1970 gives 0, as the reply holds an unsigned number.
  const auto now = duration_cast<seconds>(platform::clock().now().time_since_epoch()).count();
  return plist::Dictionary{
      {"samplesArray", std::move(samples)},
      {"nbSamples", count},
      {"currentServerTime", static_cast<std::uint64_t>(now < 0 ? 0 : now)},
      {"v1Legend", legends[0]},
      {"v2Legend", legends[1]},
      {"v3Legend", legends[2]},
      {"v1Factor", 0.01},
      {"v2Factor", 1.0},
      {"v3Factor", 1.0},
  };
}

}  // namespace talmo

namespace talmo {

// Reads the file here or asks the peer named in path. offset and amount go both ways: they pass to
// the local read and are overwritten by the peer's numbers. *contents starts as null, which marks
// "no text yet" until the end.
std::optional<std::string> route_tail_contents(const TailRoute& route, const std::string& path, plist::Value* offset,
                                               plist::Value* amount, plist::Value* contents, keelhub::Context* context,
                                               const plist::Value& request) {
  *contents = nullptr;
  FileAddress a = parse_file_address(path);
  // The text is handed over only when the read succeeded; after an error *contents stays null.
  auto read_here = [&](const std::string& file) -> std::optional<std::string> {
    std::string text;
    std::optional<std::string> error = do_get_tail_contents(file, offset, amount, &text, context, request);
    if (!error) *contents = std::move(text);
    return error;
  };
  if (a.plain()) return read_here(path);
  if (a.host.empty() || a.path.empty()) return std::string("FILE_NOT_FOUND_ERR");
  // From here on a.host is an IPv4 address if the name resolved, and the session lookup and the
  // choice of NIC use that.
  if (is_this_computer(a.host)) return read_here(a.path);

  std::string address = a.host;
  if (route.choose_nic) {
    // Without a session for the computer there is nobody to ask.
    if (!restore_session_id(a.host, 0)) return std::string("NOT_ENOUGH_PRIVS_ERR");
    address = most_likely_reachable_nic_for_ip(a.host);
    NLog("%s(%@): Using reachable NIC %@", "get_tail_contents", a.host, address);
  }
  // A copy, so the caller's request keeps its path. The peer gets the bare path without scheme and
  // host. A request that isn't a dictionary is replaced first, because dict_if() is dereferenced
  // next.
  plist::Value forwarded = request;
  if (!forwarded.is_dictionary()) forwarded = plist::Dictionary{};
  forwarded.dict_if()->set("path", a.path);
  plist::Value answer;
  if (std::optional<std::string> e = send_to_peer({route.tag, route.service, address, forwarded}, &answer)) return e;
  // Numbers the peer left out keep the caller's values.
  if (const plist::Value* o = answer.get_number("offset")) *offset = *o;
  if (const plist::Value* n = answer.get_number("amount")) *amount = *n;
  if (const std::string* text = answer.get_string("tailContents")) *contents = *text;
  // The peer's error is returned even when it sent text as well; that text is already in
  // *contents.
  if (const std::string* error = answer.get_string("error")) return *error;
  // Neither text nor error arrived, which is also how an exchange that send_to_peer only logged
  // ends up here.
  if (contents->is_null()) return std::string("CANNOT_MALLOC_ERR");
  return std::nullopt;
}

}  // namespace talmo
