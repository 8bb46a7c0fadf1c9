// Session IDs: the host's own login sessions (files named by the ID's digest
// under /var/keelhubd/sessions/), the unprivileged "nobody@token" sessions
// advertised to peers, and the proxied session files that keep, per peer
// address, the ID this computer obtained from that peer's host.
#include <dirent.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fs_util.h"
#include "host_internal.h"
#include "keelhub/digest.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/session_store.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace keelhub::sessions {

namespace {

constexpr const char* kUnprivilegedMark = "unprivileged";

bool is_unprivileged_id(const std::string& id) {
  constexpr std::string_view prefix = "nobody@";
  if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Unprivileged IDs are public (they travel in registration names) and their
// files are touched by name to keep them alive; user IDs are secrets and only
// their digest names a file.
std::string session_file(const std::string& id) {
  return sessions_directory() + "/" + (is_unprivileged_id(id) ? id : keelhub::sha256_hex(id));
}

bool plausible_id(const std::string& id) {
  if (id.empty() || id.size() > 512) return false;
  for (unsigned char c : id) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

bool is_recent(const struct stat& st, std::chrono::seconds timeout) {
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto age = platform::clock().now() - modified;
  return age <= timeout;
}

}  // namespace

std::string sessions_directory() { return platform::system_path("/var/keelhubd/sessions"); }

std::string random_token(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string create_session(const std::string& user, bool unprivileged) {
  if (user.empty() || user.find('\n') != std::string::npos) return {};
  if (!fs::make_directories(sessions_directory(), 0700)) return {};
  std::string token = random_token(unprivileged ? 24 : 32);
  if (token.empty()) return {};
  std::string id = unprivileged ? "nobody@" + token : token;
  std::string contents = user + "\n" + (unprivileged ? std::string(kUnprivilegedMark) + "\n" : std::string());
  if (!platform::replace_file_atomically(session_file(id), contents, 077)) return {};
  return id;
}

namespace {

// The session file of id when it is a recent regular file; renews it when
// touch is set (once a minute is enough for time-outs counted in hours and
// spares a write per request).
std::optional<struct stat> live_file(const std::string& id, std::chrono::seconds timeout, bool touch,
                                     std::string* path) {
  if (!plausible_id(id)) return std::nullopt;
  *path = session_file(id);
  struct stat st {};
  if (stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!is_recent(st, timeout)) {
    unlink(path->c_str());
    return std::nullopt;
  }
  if (touch && !is_recent(st, std::chrono::seconds(60))) fs::touch(*path);
  return st;
}

}  // namespace

std::optional<std::uint64_t> live_session_file(const std::string& id, std::chrono::seconds timeout, bool touch) {
  std::string path;
  auto st = live_file(id, timeout, touch, &path);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_ino);
}

std::optional<Session> lookup_session(const std::string& id, std::chrono::seconds timeout, bool touch) {
  std::string path;
  auto st = live_file(id, timeout, touch, &path);
  if (!st) return std::nullopt;
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  auto newline = text.find('\n');
  Session s;
  s.user = text.substr(0, newline);
  s.unprivileged = newline != std::string::npos &&
                   text.compare(newline + 1, std::string::npos, std::string(kUnprivilegedMark) + "\n") == 0;
  s.file_id = static_cast<std::uint64_t>(st->st_ino);
  if (s.user.empty()) return std::nullopt;
  // An ID that claims to be unprivileged never stands for a user, whatever its file says.
  if (id.rfind("nobody", 0) == 0) {
    s.unprivileged = true;
    s.user = "nobody";
  }
  return s;
}

bool remove_session(const std::string& id) {
  if (!plausible_id(id)) return false;
  return unlink(session_file(id).c_str()) == 0;
}

int remove_expired_sessions(std::chrono::seconds timeout) {
  const std::string dir = sessions_directory();
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !is_recent(st, timeout) && unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

std::string redact(const std::string& id) {
  if (id.size() <= 8) return "...";
  return "..." + id.substr(id.size() - 4);
}

}  // namespace keelhub::sessions

namespace {

std::string proxied_directory() { return platform::system_path("/var/keelhubd/proxied_sessions"); }

// A file name that is an address and nothing else, so an address can never
// reach outside the directory.
bool valid_address_name(const std::string& address) {
  if (address.empty() || address.size() > 255 || address[0] == '.') return false;
  for (char c : address) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool save_session_id_multiple(const std::vector<std::string>& addresses, const std::string& session_id, int) {
  if (session_id.empty() || session_id.find('\n') != std::string::npos ||
      !keelhub::fs::make_directories(proxied_directory(), 0700)) {
    return false;
  }
  bool all = !addresses.empty();
  for (const auto& a : addresses) {
    if (!valid_address_name(a) || !platform::replace_file_atomically(proxied_directory() + "/" + a, session_id, 077)) {
      all = false;
    }
  }
  return all;
}

std::optional<std::string> restore_session_id(const std::string& address, int) {
  if (!valid_address_name(address)) return std::nullopt;
  std::string text;
  if (!platform::read_whole_file(proxied_directory() + "/" + address, &text) || text.empty()) return std::nullopt;
  return text;
}

bool keelhub::detail::forget_proxied_session(const std::string& address) {
  return valid_address_name(address) && unlink((proxied_directory() + "/" + address).c_str()) == 0;
}

std::string generate_unprivileged_session_id(int) { return keelhub::sessions::create_session("nobody", true); }
