// Authentication of requests: sessions first, then passwords through PAM or
// the users file.
#include "authenticator.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <optional>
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

// Lends converse the password that pam_check is testing. The pointer is borrowed, so that string
// must outlive the PAM handle, as it does within pam_check's own call.
struct Conversation {
  const std::string* password;
};

// Answers PAM's password prompt; refuses anything that asks for more.
int converse(int n, const pam_message** messages, pam_response** responses, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* conv = static_cast<Conversation*>(data);
  // Zeroed memory leaves resp null for messages that need no answer, and free accepts null, so the
  // error paths below can release each earlier slot alike.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        // PAM frees the replies itself, so each must be a malloc'd copy rather than a pointer into
        // the caller's string.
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
        // On failure PAM gets no array, so what was built so far is freed here and *responses
        // stays untouched.
        for (int j = 0; j < i; ++j) std::free(out[j].resp);
        std::free(out);
        return PAM_CONV_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

// Writes *user and *password only on success. The first colon splits the pair, so "ann:a:b" gives
// user "ann" and password "a:b"; an empty password passes, an empty user does not.
bool parse_basic(const std::string& header, std::string* user, std::string* password) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string encoded = header.substr(prefix.size());
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
  // The cap bounds the decoding work: 8192 base64 characters yield at most 6144 bytes.
  if (encoded.empty() || encoded.size() > 8192) return false;
  std::optional<std::string> bytes = platform::base64_decode(encoded);
  if (!bytes) return false;
  const std::string& decoded = *bytes;
  auto colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  // A NUL would cut the password short where converse copies it as a C string, and would make the
  // separator in CredentialCache::digest ambiguous.
  if (decoded.find('\0') != std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

Authenticator::Authenticator(AuthMode mode, std::string pam_service, std::chrono::seconds session_timeout)
    : mode_(mode), pam_service_(std::move(pam_service)), session_timeout_(session_timeout) {}

// Runs one PAM transaction, blocking until it ends. *failure is written only when the result is
// false.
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
    // A failed start may leave no handle, and the error text has to be fetched before pam_end
    // releases it.
    if (handle) pam_end(handle, rc);
    return false;
  }
  rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: account management can still refuse, for instance, an expired
  // account. Its result replaces rc, so both steps must succeed.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc != PAM_SUCCESS) *failure = std::string("PAM: ") + pam_strerror(handle, rc);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

bool Authenticator::check_password(const std::string& user, const std::string& password, std::string* failure) const {
  // Applies to both modes, before any lookup. "nobody" is barred because the daemon treats session
  // IDs starting with "nobody@" as unprivileged, public ones.
  if (!keelhub::users::valid_name(user) || user == "nobody") {
    *failure = "invalid user name";
    return false;
  }
  if (mode_ == AuthMode::Pam) return pam_check(user, password, failure);
  auto entry = keelhub::users::find_user(user);
  // Hash even for an unknown user, so the answer takes as long either way.
  static const std::string dummy = keelhub::users::hash_password("-").value_or("");
  // verify_password stands on the left so that && cannot skip it; testing entry first would answer
  // unknown users without hashing.
  bool ok = keelhub::users::verify_password(password, entry ? entry->hash : dummy) && entry;
  if (!ok) *failure = entry ? "wrong password" : "unknown user";
  return ok;
}

// --- SessionCache --------------------------------------------------------------------

SessionCache::State SessionCache::find(const std::string& id, std::chrono::seconds timeout, Found* found) {
  // The file is looked at before the mutex is taken, so a slow disk does not hold up other
  // lookups.
  auto file_id = keelhub::sessions::live_session_file(id, timeout);
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(id);
  if (!file_id) {
    if (it != entries_.end()) entries_.erase(it);
    return State::Gone;
  }
  // A different file_id means the remembered user belongs to another state of the file.
  // Daemon::find_session then reads the file and replaces the entry through put.
  if (it == entries_.end() || it->second.file_id != *file_id) return State::Unread;
  *found = it->second.found;
  return State::Live;
}

void SessionCache::put(const std::string& id, Found found, std::uint64_t file_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Bounded: when full, what was read is simply read again later.
  if (entries_.size() >= 16384) entries_.clear();
  entries_[id] = Entry{std::move(found), file_id};
}

void SessionCache::forget(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.erase(id);
}

// --- CredentialCache -----------------------------------------------------------------

CredentialCache::CredentialCache(std::chrono::seconds keep, std::size_t most) : keep_(keep), most_(most) {
  // Without a secret key the digests could be guessed offline: keep none.
  keyed_ = RAND_bytes(key_, sizeof key_) == 1;
  // A limit of zero switches the cache off: find and remember return at once, and each login goes
  // through the full check.
  if (!keyed_) most_ = 0;
}

// An empty result means no key or a failed HMAC. Callers must treat it as "do not cache", since
// otherwise different pairs would share the empty key.
std::string CredentialCache::digest(const std::string& user, const std::string& password) const {
  if (!keyed_) return {};
  // The user name cannot hold a NUL, so the pair is read one way only.
  std::string message = user;
  message.push_back('\0');
  message += password;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
            out, &length)) {
    length = 0;
  }
  // The joined message is a second copy of the password, so it is wiped before its memory is
  // freed.
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::optional<std::string> CredentialCache::find(const std::string& user, const std::string& password,
                                                 SteadyTime now) const {
  if (most_ == 0) return std::nullopt;
  const std::string key = digest(user, password);
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  // With a keep time of 60 s, a login verified at 0 s is still found at 60 s but not after. A hit
  // does not renew the time, so steady use still leads to a fresh check.
  if (it == entries_.end() || now - it->second.verified > keep_ || now < it->second.verified) return std::nullopt;
  return it->second.session;
}

void CredentialCache::remember(const std::string& user, const std::string& password, const std::string& session,
                               SteadyTime now) {
  if (most_ == 0) return;
  const std::string key = digest(user, password);
  if (key.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // Makes room in two steps: expired entries go first, and if the map is still full everything
  // goes. Losing an entry costs only one more password check.
  if (entries_.size() >= most_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.verified > keep_ ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= most_) entries_.clear();
  }
  entries_[key] = Entry{session, now};
}

// The map is keyed by digest, so finding a session takes a full scan. Logout needs this, or a
// repeated login would be offered the ended session.
void CredentialCache::forget_session(const std::string& session) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.session == session ? entries_.erase(it) : std::next(it);
  }
}

// --- LoginThrottle -------------------------------------------------------------------

std::chrono::milliseconds LoginThrottle::delay_after(int failures) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  auto delay = kFirstDelay;
  // Stopping at the cap also keeps the doubling from overflowing on large counts. Three failures
  // give 250, 500, 1000 ms; the seventh reaches 16000 ms, and later ones stay there.
  for (int i = 1; i < failures && delay < kLongestDelay; ++i) delay *= 2;
  return std::min(delay, kLongestDelay);
}

// The caller must hold mutex_, and the pointer is good only while it does. An expired count is
// erased here, so the next failure starts again from one.
LoginThrottle::Count* LoginThrottle::live(const std::string& key, SteadyTime now) {
  auto it = counts_.find(key);
  if (it == counts_.end()) return nullptr;
  if (now - it->second.last_failure > kMemory && now >= it->second.next_slot) {
    counts_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<SteadyTime> LoginThrottle::slot(const std::string& peer, const std::string& user, SteadyTime now) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Both pointers stay valid although the second call may erase: the prefixes keep the keys
  // distinct, and unordered_map erasure invalidates only the erased element.
  Count* counts[] = {live("a:" + peer, now), live("u:" + user, now)};
  SteadyTime at = now;
  for (Count* c : counts) {
    if (c && c->failures > 0) at = std::max(at, c->next_slot);
  }
  // Refused before anything is reserved, so a refused try does not push the queue further back.
  if (at - now > kLongestWait) return std::nullopt;
  for (Count* c : counts) {
    // Reserves the slot for this try and moves the next one behind it. After seven failures with
    // the next slot 16 s away, tries arriving together get 16, 32 and 48 s; the fourth would get
    // 64 s and is refused.
    if (c && c->failures > 0) c->next_slot = at + delay_after(c->failures);
  }
  return at;
}

void LoginThrottle::failed(const std::string& peer, const std::string& user, SteadyTime now) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Sweeps only above this size, so ordinary failures do not pay for a full scan. Counts still in
  // force are kept, even if the map stays larger.
  if (counts_.size() > 100000) {
    for (auto it = counts_.begin(); it != counts_.end();) {
      it = now - it->second.last_failure > kMemory && now >= it->second.next_slot ? counts_.erase(it) : std::next(it);
    }
  }
  for (const std::string& key : {"a:" + peer, "u:" + user}) {
    Count& c = counts_[key];
    ++c.failures;
    c.last_failure = now;
    // Taking the later time keeps slots already handed to waiting tries; a plain assignment could
    // move the queue forward and let new tries run among them.
    c.next_slot = std::max(c.next_slot, now + delay_after(c.failures));
  }
}

// Tries already waiting keep the time slot gave them; only later ones start without a delay.
void LoginThrottle::succeeded(const std::string& peer, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  counts_.erase("a:" + peer);
  counts_.erase("u:" + user);
}

}  // namespace keelhubd
