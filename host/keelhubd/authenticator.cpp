// Authentication of requests: sessions first, then passwords through PAM or
// the users file.
#include "authenticator.h"

#include <optional>
#include <security/pam_appl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/session_store.h"
#include "keelhub/users_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace keelhubd {

namespace {

struct Conversation {
  const std::string* password;
};

// Answers PAM's password prompt; refuses anything that asks for more.
int converse(int n, const pam_message** messages, pam_response** responses, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conv = static_cast<Conversation*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        out[i].resp = strdup(conv->password->c_str());
        if (!out[i].resp) {
          for (int j = 0; j < i; ++j) std::free(out[j].resp);
          std::free(out);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default:
        for (int j = 0; j < i; ++j) std::free(out[j].resp);
        std::free(out);
        return PAM_CONV_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

bool parse_basic(const std::string& header, std::string* user, std::string* password) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string encoded = header.substr(prefix.size());
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
  if (encoded.empty() || encoded.size() > 8192) return false;
  std::optional<std::string> bytes = platform::base64_decode(encoded);
  if (!bytes) return false;
  const std::string& decoded = *bytes;
  auto colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (decoded.find('\0') != std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

Authenticator::Authenticator(AuthMode mode, std::string pam_service, std::chrono::seconds session_timeout)
    : mode_(mode), pam_service_(std::move(pam_service)), session_timeout_(session_timeout) {}

bool Authenticator::pam_check(const std::string& user, const std::string& password, std::string* failure) const {
  Conversation data{&password};
  pam_conv conv{converse, &data};
  pam_handle_t* handle = nullptr;
  // Under a test or staged root, a service file of the root's own wins.
  int rc;
  const std::string confdir = platform::system_path("/etc/pam.d");
  struct stat st {};
  if (!platform::root().empty() && stat((confdir + "/" + pam_service_).c_str(), &st) == 0) {
    rc = pam_start_confdir(pam_service_.c_str(), user.c_str(), &conv, confdir.c_str(), &handle);
  } else {
    rc = pam_start(pam_service_.c_str(), user.c_str(), &conv, &handle);
  }
  if (rc != PAM_SUCCESS) {
    *failure = std::string("PAM start: ") + pam_strerror(handle, rc);
    if (handle) pam_end(handle, rc);
    return false;
  }
  rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) *failure = std::string("PAM: ") + pam_strerror(handle, rc);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

bool Authenticator::check_password(const std::string& user, const std::string& password, std::string* failure) const {
  if (!keelhub::users::valid_name(user) || user == "nobody") {
    *failure = "invalid user name";
    return false;
  }
  if (mode_ == AuthMode::Pam) return pam_check(user, password, failure);
  auto entry = keelhub::users::find_user(user);
  // Hash even for an unknown user, so the answer takes as long either way.
  static const std::string dummy = keelhub::users::hash_password("-").value_or("");
  bool ok = keelhub::users::verify_password(password, entry ? entry->hash : dummy) && entry;
  if (!ok) *failure = entry ? "wrong password" : "unknown user";
  return ok;
}

AuthResult Authenticator::authenticate(const std::string& authorization, const std::string& session) const {
  AuthResult r;
  if (!session.empty()) {
    if (auto s = keelhub::sessions::lookup_session(session, session_timeout_)) {
      r.ok = true;
      r.user = s->user;
      r.unprivileged = s->unprivileged;
      r.session_id = session;
      return r;
    }
    r.failure = "unknown or expired session " + keelhub::sessions::redact(session);
    r.refusal = keelhub::kSessionUnknown;
    if (authorization.empty()) return r;
  }
  std::string user, password;
  if (authorization.empty()) {
    r.failure = "no credentials";
    r.refusal = keelhub::kNoCredentials;
    return r;
  }
  r.refusal = keelhub::kCredentialsRefused;
  if (!parse_basic(authorization, &user, &password)) {
    r.failure = "malformed Authorization header";
    return r;
  }
  r.user = user;
  if (!check_password(user, password, &r.failure)) return r;
  r.session_id = keelhub::sessions::create_session(user);
  if (r.session_id.empty()) {
    r.failure = "cannot open a session";
    return r;
  }
  r.ok = true;
  r.new_session = true;
  r.failure.clear();
  r.refusal = nullptr;
  return r;
}

}  // namespace keelhubd
