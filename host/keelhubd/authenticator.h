// Who sends a request: a session ID (header X-Keelhub-Session) or a user
// name and password (HTTP Basic) checked by PAM or against the users file.
// A password login opens a new session. Password checks block (PAM may wait
// after a wrong password): they run on a pool of their own, never on a
// network thread.
//
// Around the checks, in memory only:
//   SessionCache      what the session files said, so a request with a
//                     session only looks at its file (expiry, removal and
//                     renewal as the file says) and reads none;
//   CredentialCache   a keyed digest (HMAC-SHA-256 under a key drawn at
//                     start) of each (user, password) verified lately, with
//                     the session it opened: a repeat costs no hash and gets
//                     the same session; the password itself is never kept;
//   LoginThrottle     failed logins per peer address and per user name, and
//                     the growing delay a next try waits (on a timer).
// Times are passed in, so tests step them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace keelhubd {

enum class AuthMode { Pam, File };

struct AuthResult {
  bool ok = false;
  std::string user;
  bool unprivileged = false;
  std::string session_id;  // the session used or opened
  bool new_session = false;
  bool by_password = false;  // the session comes back in the reply's header
  bool anonymous = false;    // no credentials, for a command the plug-in calls open
  std::string failure;       // for the log; never holds a secret
  // When refused: keelhub::kNoCredentials, kCredentialsRefused or kSessionUnknown.
  const char* refusal = nullptr;
};

class Authenticator {
 public:
  Authenticator(AuthMode mode, std::string pam_service, std::chrono::seconds session_timeout);

  // Checks a password without opening a session.
  bool check_password(const std::string& user, const std::string& password, std::string* failure) const;

  std::chrono::seconds session_timeout() const { return session_timeout_; }

 private:
  bool pam_check(const std::string& user, const std::string& password, std::string* failure) const;

  AuthMode mode_;
  std::string pam_service_;
  std::chrono::seconds session_timeout_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class SessionCache {
 public:
  struct Found {
    std::string user;
    bool unprivileged = false;
  };
  enum class State { Live, Gone, Unread };
  // Live (with *found) when id's file is recent and was read before under
  // the same file_id; Gone when there is no live file; Unread when it must
  // be read. Only looks at the file (one stat), reads none.
  State find(const std::string& id, std::chrono::seconds timeout, Found* found);
  void put(const std::string& id, Found found, std::uint64_t file_id);
  void forget(const std::string& id);

 private:
  struct Entry {
    Found found;
    std::uint64_t file_id = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

class CredentialCache {
 public:
  explicit CredentialCache(std::chrono::seconds keep = std::chrono::seconds(60), std::size_t most = 4096);
  // The session a verified (user, password) opened, when verified within the keep time.
  std::optional<std::string> find(const std::string& user, const std::string& password, SteadyTime now) const;
  void remember(const std::string& user, const std::string& password, const std::string& session, SteadyTime now);
  void forget_session(const std::string& session);
  // The pair's keyed digest under this cache's secret key; "" without a key.
  std::string digest(const std::string& user, const std::string& password) const;

 private:
  struct Entry {
    std::string session;
    SteadyTime verified;
  };
  unsigned char key_[32];
  bool keyed_ = false;
  std::chrono::seconds keep_;
  std::size_t most_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Failed logins, counted per peer address and per user name. After n
// failures a next try waits 250 ms * 2^(n-1), at most 16 s, and tries from
// the same address or for the same name queue one after the other, so they
// come at that pace however many connections send them. A success clears
// both counts; a count is forgotten 15 minutes after its last failure.
class LoginThrottle {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kLongestDelay{16000};
  static constexpr std::chrono::seconds kLongestWait{60};
  static constexpr std::chrono::minutes kMemory{15};

  // When a try may run (now when nothing holds it back); none when it would
  // wait longer than kLongestWait (the try is refused outright).
  std::optional<SteadyTime> slot(const std::string& peer, const std::string& user, SteadyTime now);
  void failed(const std::string& peer, const std::string& user, SteadyTime now);
  void succeeded(const std::string& peer, const std::string& user);
  static std::chrono::milliseconds delay_after(int failures);

 private:
  struct Count {
    int failures = 0;
    SteadyTime last_failure{};
    SteadyTime next_slot{};
  };
  Count* live(const std::string& key, SteadyTime now);
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

// Decodes "Basic base64(user:password)"; false when malformed.
bool parse_basic(const std::string& header, std::string* user, std::string* password);

}  // namespace keelhubd
