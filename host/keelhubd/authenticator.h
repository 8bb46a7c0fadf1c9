// Who sends a request: a session ID (header X-Keelhub-Session) or a user
// name and password (HTTP Basic) checked by PAM or against the users file.
// A password login opens a new session. Blocking (PAM may wait after a wrong
// password): called on the worker pool, never on a network thread.
#pragma once

#include <chrono>
#include <string>

namespace keelhubd {

enum class AuthMode { Pam, File };

struct AuthResult {
  bool ok = false;
  std::string user;
  bool unprivileged = false;
  std::string session_id;  // the session used or opened
  bool new_session = false;
  std::string failure;  // for the log; never holds a secret
  // When refused: keelhub::kNoCredentials, kCredentialsRefused or kSessionUnknown.
  const char* refusal = nullptr;
};

class Authenticator {
 public:
  Authenticator(AuthMode mode, std::string pam_service, std::chrono::seconds session_timeout);

  // authorization: the Authorization header (or ""); session: the session
  // header (or "").
  AuthResult authenticate(const std::string& authorization, const std::string& session) const;

  // Checks a password without opening a session.
  bool check_password(const std::string& user, const std::string& password, std::string* failure) const;

  std::chrono::seconds session_timeout() const { return session_timeout_; }

 private:
  bool pam_check(const std::string& user, const std::string& password, std::string* failure) const;

  AuthMode mode_;
  std::string pam_service_;
  std::chrono::seconds session_timeout_;
};

// Decodes "Basic base64(user:password)"; false when malformed.
bool parse_basic(const std::string& header, std::string* user, std::string* password);

}  // namespace keelhubd
