// A session with a peer host daemon: one connection (HTTPS, or HTTP on port
// 687) to another computer's keelhubd, authenticated with a user name and
// password or with a session ID, over which plug-in requests are sent.
//
//   KeelHubDaemonSession s;
//   s.setService("keelhub_talmofss");
//   s.setPort("311");
//   s.setProtocol("https");
//   s.setHost(address);
//   s.setUserName(user);
//   s.setPassword(password);
//   s.setUseTimeoutForTransactions(true);
//   s.authenticateInSyncMode();
//   if (s.status() == 1) reply = s.sendSyncRequest(request);
//   ... s.failureReason(), s.sessionID() ...
//   s.deinit();
//
// The peer's TLS certificate is pinned on first use: its SHA-256 fingerprint
// is kept per "address_port" under /var/keelhubd/peer_certificates/, and a
// later connection that presents another certificate is refused before any
// credential is sent (failure reason "CERTIFICATE_MISMATCH: ..."). When a
// peer's certificate was replaced on purpose, removing its pin file lets the
// next connection pin the new one. The process keeps each peer's last TLS
// session and resumes it on the next connection to that address and port
// (never another's), while the pin still names the certificate it was made
// with; the pin is checked on every connection, resumed or not.
//
// Failure reasons are texts beginning with one of: "AUTHENTICATION_FAILED"
// (the peer refused the credentials), "CONNECTION_FAILED", "TIMED_OUT"
// (no TLS handshake, or no answer, in time), "CERTIFICATE_MISMATCH",
// "HTTP_ERROR", "BAD_REPLY" (not HTTP, not a property-list dictionary, or a
// reply over 32 MiB).
//
// The wire protocol (shared with keelhubd): POST /login, POST /logout,
// POST /commands/<service> with an XML property-list body, and POST
// /plugins, whose reply {"plugins": {name: table}} holds the command table
// of each plug-in the daemon loaded (keelhub_plugin_commands; a logged-in
// user's, not the "nobody@" sessions', 403 NOT_ENOUGH_PRIVS_ERR); credentials in
// "Authorization: Basic ..." or the session ID in "X-Keelhub-Session"; a
// new session's ID comes back in "X-Keelhub-Session".
//
// A refused request gets 401 with the body {"error": "AUTHENTICATION_FAILED",
// "authentication": word, "reason": text}, word and text one of:
//   "NO_CREDENTIALS"       "no credentials given"
//   "CREDENTIALS_REFUSED"  "user name or password refused" (an unknown user
//                          and a wrong password read the same)
//   "SESSION_UNKNOWN"      "session expired or unknown" (no password given)
// A session ID and a password together fall back to the password, whose
// answer counts. The failure reason of a refused session is then
// "AUTHENTICATION_FAILED: <word>".
// A command request without credentials but with "X-Keelhub-Anonymous: 1"
// reaches the plug-in only when the plug-in calls it open; otherwise it is
// refused as NO_CREDENTIALS.
// Plain HTTP from another computer takes no password and no user session:
// such a request gets 403 {"error": "HTTPS_REQUIRED", "reason": "use HTTPS
// on port <port>"}; "nobody@" sessions are served there.
// Failed logins slow the next ones down (per address and per user name);
// when the wait would be too long the answer is 429 {"error":
// "TOO_MANY_ATTEMPTS"}; 503 {"error": "SERVER_BUSY"} when too many checks or
// bodies are in progress. Both say: try again later.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/plist/value.h"

namespace keelhub {
inline constexpr const char* kSessionHeader = "X-Keelhub-Session";
inline constexpr const char* kPluginsPath = "/plugins";
// A command request that carries no credentials on purpose: served over
// HTTPS only, and only when the plug-in calls the command open.
inline constexpr const char* kAnonymousHeader = "X-Keelhub-Anonymous";
inline constexpr const char* kAuthenticationFailed = "AUTHENTICATION_FAILED";
inline constexpr const char* kAuthenticationKey = "authentication";
inline constexpr const char* kNoCredentials = "NO_CREDENTIALS";
inline constexpr const char* kCredentialsRefused = "CREDENTIALS_REFUSED";
inline constexpr const char* kSessionUnknown = "SESSION_UNKNOWN";
inline constexpr const char* kHttpsRequired = "HTTPS_REQUIRED";
inline constexpr const char* kTooManyAttempts = "TOO_MANY_ATTEMPTS";
inline constexpr const char* kServerBusy = "SERVER_BUSY";
// The reason texts of the three refusals, as a console shows them.
inline constexpr const char* kNoCredentialsText = "no credentials given";
inline constexpr const char* kCredentialsRefusedText = "user name or password refused";
inline constexpr const char* kSessionUnknownText = "session expired or unknown";

using PeerClock = std::chrono::steady_clock;

// The time one peer call may take, login and command together: 30 s unless
// set (keelhubd --peer-timeout). Process-wide.
void set_peer_call_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds peer_call_timeout();

// How often a computer registers with its controllers and reads their
// members: 30 s unless set (keelhubd --registration-interval); 0 turns the
// unicast path off. Process-wide.
void set_registration_interval(std::chrono::seconds interval);
std::chrono::seconds registration_interval();

// While one lives, every peer session used on this thread finishes its
// network steps by `deadline` (the earlier one wins when they nest), and a
// step that would start after it fails at once with "TIMED_OUT".
class PeerCallDeadline {
 public:
  explicit PeerCallDeadline(PeerClock::time_point deadline);
  ~PeerCallDeadline();
  PeerCallDeadline(const PeerCallDeadline&) = delete;
  PeerCallDeadline& operator=(const PeerCallDeadline&) = delete;
  // The deadline of this thread's innermost scope, or none.
  static std::optional<PeerClock::time_point> current();

 private:
  std::optional<PeerClock::time_point> previous_;
};
}  // namespace keelhub

class KeelHubDaemonSession {
 public:
  KeelHubDaemonSession();
  ~KeelHubDaemonSession();
  KeelHubDaemonSession(const KeelHubDaemonSession&) = delete;
  KeelHubDaemonSession& operator=(const KeelHubDaemonSession&) = delete;

  // --- configuration (before authenticating) ---
  void setService(const std::string& name);
  void setPort(const std::string& port);
  std::string port() const;
  void setProtocol(const std::string& protocol);  // "https" or "http"
  void setHost(const std::string& address);
  void setUserName(const std::optional<std::string>& name);
  void setPassword(const std::optional<std::string>& password);
  // On: each request is answered within the transaction time-out (300 s
  // unless set). Off: no time-out but the connection's. A connection (TCP
  // and TLS) is made within the connection time-out (15 s unless set).
  void setUseTimeoutForTransactions(bool on);
  void setTransactionTimeout(std::chrono::milliseconds timeout);
  void setConnectTimeout(std::chrono::milliseconds timeout);
  // The session's whole exchange (connection, login and requests) ends by
  // this deadline, each step within its own time-out as well. A
  // PeerCallDeadline of the thread caps it further.
  void setDeadline(keelhub::PeerClock::time_point deadline);
  void _setSessionID(const std::optional<std::string>& id);
  // Sends no credentials: requests carry X-Keelhub-Anonymous, and
  // authenticating only connects (and checks the pin).
  void setAnonymous(bool on);

  // Where pins are kept (default: /var/keelhubd/peer_certificates under the
  // root), or one certificate (PEM file) that alone is trusted.
  void setPinDirectory(const std::string& directory);
  void setTrustedCertificateFile(const std::string& pem_path);

  // --- use ---
  // Authenticates with the user name and password when a user name is set
  // (a session ID set as well is kept: it is the one a refusal concerns),
  // else with the session ID. status() is 1 afterwards when it worked.
  void authenticateInSyncMode();
  int status() const;
  // Sends request (a dictionary) to the service; the peer plug-in's reply,
  // or none with failureReason() set.
  std::optional<plist::Value> sendSyncRequest(const plist::Value& request);
  // The command tables of the plug-ins the daemon loaded (POST /plugins):
  // its reply, or none with failureReason() set. Needs no service.
  std::optional<plist::Value> requestPluginTables();
  // Ends the peer's session (POST /logout); true when the peer confirmed or
  // did not know the session.
  bool revokeSession();
  // Connects (TLS) and tells whether the peer shows the certificate pinned
  // for other_host at this session's port; when it does and this host has
  // no pin yet, that certificate is pinned for this host too. A host that
  // shows another certificate is not pinned. Sends nothing.
  bool presentsCertificatePinnedFor(const std::string& other_host);

  std::optional<std::string> failureReason() const;
  std::optional<std::string> sessionID() const;
  // Of the HTTPS connection in use (none before one is made): the SHA-256
  // fingerprint of the peer's certificate, which passed the pin check, and
  // the address this side connected from.
  std::optional<std::string> peerCertificateFingerprint() const;
  std::optional<std::string> localAddress() const;
  // Whether the HTTPS connection in use resumed a TLS session of an earlier
  // connection to this address (its certificate is pin-checked all the same).
  bool resumedTlsSession() const;
  // True when reason says the peer refused the credentials.
  static bool didAuthenticationFail(const std::optional<std::string>& reason);
  // Ends the session's connection; called once before the object goes.
  void deinit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
