// Who sends a request to keelhubd: the Authorization header (HTTP Basic) and
// the session header. The input is the Authorization value, a newline, then
// the session value. Any header gives credentials or a refusal, never a
// crash; Basic credentials that parse encode back to the same user and
// password, and a refusal leaves the outputs alone; a session header finds a
// session only when it is the ID of one, and ending it removes nothing else;
// verified credentials are remembered under their own pair only.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/temp_dir.h"
#include "host/keelhubd/authenticator.h"
#include "keelhub/session_store.h"
#include "keelhub/users_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace sessions = keelhub::sessions;

// A root in a private directory (session files are written often),
// with one user session, one unprivileged session and a users file that
// must survive every input.
struct Root {
  FuzzTempDir dir{"keelhubd_auth_fuzz"};
  std::string user_id;
  std::string nobody_id;
  std::string sentinel;

  Root() {
    platform::set_root(dir.path);
    sentinel = keelhub::users::users_file_path();
    fs::create_directories(fs::path(sentinel).parent_path());
    std::ofstream(sentinel) << "alice:$y$j9T$salt$hash:admin\n";
    make_sessions();
  }

  void make_sessions() {
    user_id = sessions::create_session("alice");
    nobody_id = sessions::create_session("nobody", true);
    if (user_id.empty() || nobody_id.empty()) std::abort();
  }
};

std::string encode_basic(const std::string& user, const std::string& password) {
  return "Basic " + platform::base64_encode(user + ":" + password);
}

void check_basic(const std::string& header) {
  std::string user = "unset", password = "unset";
  if (!keelhubd::parse_basic(header, &user, &password)) {
    if (user != "unset" || password != "unset") std::abort();
    return;
  }
  if (user.empty() || user.find(':') != std::string::npos) std::abort();
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) std::abort();
  std::string user2, password2;
  if (!keelhubd::parse_basic(encode_basic(user, password), &user2, &password2)) std::abort();
  if (user2 != user || password2 != password) std::abort();
}

void check_session(Root& root, const std::string& header) {
  const bool known = header == root.user_id || header == root.nobody_id;
  auto s = sessions::lookup_session(header, sessions::kDefaultTimeout, false);
  if (s.has_value() != known) std::abort();
  if (s && (s->user != (header == root.user_id ? "alice" : "nobody"))) std::abort();
  if (sessions::redact(header).size() > 7) std::abort();

  const bool removed = sessions::remove_session(header);
  if (removed != known) std::abort();
  if (!fs::exists(root.sentinel)) std::abort();
  if (!removed && (!sessions::lookup_session(root.user_id, sessions::kDefaultTimeout, false) ||
                   !sessions::lookup_session(root.nobody_id, sessions::kDefaultTimeout, false))) {
    std::abort();
  }
  if (removed) {
    sessions::remove_session(root.user_id);
    sessions::remove_session(root.nobody_id);
    root.make_sessions();
  }
}

// The memory of verified logins: a (user, password) pair is found again
// only as remembered, with its session; another password or user, or a
// forgotten session, finds nothing.
void check_credentials(const std::string& authorization, const std::string& session) {
  std::string user, password;
  if (!keelhubd::parse_basic(authorization, &user, &password)) return;
  static keelhubd::CredentialCache cache;
  const auto now = std::chrono::steady_clock::now();
  const std::string id = "id-" + session;
  cache.remember(user, password, id, now);
  if (cache.find(user, password, now) != id) std::abort();
  if (cache.find(user, password + "x", now) || cache.find(user + "x", password, now)) std::abort();
  if (cache.find(user, password, now + std::chrono::hours(1))) std::abort();
  cache.forget_session(id);
  if (cache.find(user, password, now)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Root root;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string authorization(input.substr(0, newline));
  const std::string session(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

  check_basic(authorization);
  check_credentials(authorization, session);
  check_session(root, session);
  return 0;
}
