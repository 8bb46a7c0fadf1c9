// Which proxied sessions a peer call keeps (see talmo_peer_sessions.h).
#include "common/talmo_peer_sessions.h"

#include <algorithm>

#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"

namespace talmo {

namespace {

// A peer lists a handful of interfaces; a longer list is not worth a TLS
// handshake per entry.
constexpr std::size_t kMostAddressesProven = 16;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

plist::Value strings_value(const std::vector<std::string>& strings) {
  plist::Array out;
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

}  // namespace

bool is_user_session_id(const std::optional<std::string>& id) {
  return id && !id->empty() && id->rfind("nobody", 0) != 0;
}

KeptSession keep_granted_session(const std::string& tag, const GrantedSession& granted,
                                 const std::vector<std::string>& other_addresses, int port) {
  KeptSession kept;
  const bool grants = granted.grant == SessionGrant::kLogin || granted.grant == SessionGrant::kCallersSession;
  if (!grants || !is_user_session_id(granted.id) || !is_ipv4_address(granted.address)) {
    kept.unchanged = true;
    return kept;
  }
  const std::string& id = *granted.id;
  const std::optional<std::string> saved = restore_session_id(granted.address, 0);
  if (saved == id) {
    kept.unchanged = true;
    return kept;
  }
  if (saved && granted.grant != SessionGrant::kLogin) {
    NLog("%@: Keeping the session saved for %@: '...%@' was not granted there for a password", tag, granted.address,
         id.size() > 18 ? id.substr(18) : std::string());
    kept.unchanged = true;
    return kept;
  }

  std::vector<std::string> addresses{granted.address};
  std::size_t tried = 0;
  for (const std::string& other : other_addresses) {
    if (other == granted.address || contains(addresses, other)) continue;
    if (!is_ipv4_address(other)) continue;
    // Another session there is replaced only by a login, and only once the
    // address is proven to be this computer.
    const std::optional<std::string> there = restore_session_id(other, 0);
    if (there == id || (there && granted.grant != SessionGrant::kLogin)) continue;
    if (tried++ == kMostAddressesProven) {
      NLog("%@: Not proving more addresses of %@ than %d", tag, granted.address, static_cast<int>(tried - 1));
      break;
    }
    if (is_same_pinned_computer(other, granted.address, port)) {
      addresses.push_back(other);
    } else {
      NLog("%@: %@ does not show the certificate of %@, its session is not shared there", tag, other, granted.address);
    }
  }
  kept.ok = save_session_id_multiple(addresses, id, 0);
  kept.written = std::move(addresses);
  NLog("%@: *DEBUG* Writing new session id %@ for ips %@: Success: %d", tag, masked_session_id(id),
       strings_value(kept.written), kept.ok ? 1 : 0);
  return kept;
}

}  // namespace talmo
