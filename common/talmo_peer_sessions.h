// Which proxied sessions a peer call may keep, and for which addresses.
//
// A session is a bearer token of the computer that granted it, so it is
// kept only for the address where that computer answered:
//   - a call made with an unprivileged ("nobody...") ID, or with nothing,
//     keeps nothing, whatever the peer answers;
//   - a session already saved for the address is replaced only by one the
//     peer granted there for the caller's user name and password; a session
//     ID the peer hands back on another kind of call never replaces it;
//   - the session goes to another of the peer's addresses (those it lists in
//     "hostIPs", those that share its saved session) only when that address
//     shows, over TLS, the very certificate pinned for the address that
//     granted it: it is then the same computer. There too a saved session is
//     replaced only by a login. What a peer says about addresses is never
//     believed by itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talmo {

// How the call that ended with a session was authenticated.
enum class SessionGrant {
  kNone,            // no credentials, or the peer refused them
  kUnprivileged,    // an unprivileged ID
  kCallersSession,  // a user session ID the caller had
  kLogin,           // the caller's user name and password
};

struct GrantedSession {
  std::string address;            // where the peer answered
  std::optional<std::string> id;  // the session the peer accepted
  SessionGrant grant = SessionGrant::kNone;
};

// What keep_granted_session did.
struct KeptSession {
  std::vector<std::string> written;  // addresses whose file now holds the ID
  bool ok = true;                    // every write succeeded
  bool unchanged = false;            // the ID was kept already, nothing to do
};

// Whether an ID is a user session: present, not empty, not "nobody...".
bool is_user_session_id(const std::optional<std::string>& id);

// Applies the rules above. other_addresses are the candidates for the
// session's other addresses (unchecked); they are proven only when the
// session is written for granted.address now, with the peer certificate
// pins at port. tag begins the log lines.
KeptSession keep_granted_session(const std::string& tag, const GrantedSession& granted,
                                 const std::vector<std::string>& other_addresses, int port);

}  // namespace talmo
