// The users file: reading, salted hashing and verification of passwords, and
// the atomic update used by `keelhubd --add-user`.
#include "keelhub/users_file.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace keelhub::users {

namespace {

// Stores users as lines of name, hash and comma-separated groups, joined by colons, and makes and
// checks the password hashes with crypt. Lookup and update both go through read_users, which skips
// lines that parse_line refuses. write_user builds the whole file anew from the parsed entries, so
// a skipped line is not carried over. The checks on names and hashes before writing keep
// separators out of the fields, so that an entry reads back as it was written.
std::optional<User> parse_line(const std::string& line) {
  auto fields = platform::split(line, ':');
  if (fields.size() != 3 || !valid_name(fields[0]) || fields[1].empty()) return std::nullopt;
  User u{fields[0], fields[1], {}};
  for (auto& g : platform::split(fields[2], ',')) {
    if (!g.empty()) u.groups.push_back(g);
  }
  return u;
}

std::string format_line(const User& u) {
  std::string line = u.name + ":" + u.hash + ":";
  for (size_t i = 0; i < u.groups.size(); ++i) {
    if (i) line += ",";
    line += u.groups[i];
  }
  return line + "\n";
}

}  // namespace

std::string users_file_path() { return platform::system_path("/var/keelhubd/users"); }

std::vector<User> read_users(const std::string& path) {
  std::vector<User> users;
  std::string text;
  // An unreadable file gives an empty list, just like an empty one.
  if (!platform::read_whole_file(path, &text)) return users;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto u = parse_line(line)) users.push_back(std::move(*u));
  }
  return users;
}

std::optional<User> find_user(const std::string& name, const std::string& path) {
  for (auto& u : read_users(path)) {
    // When a name occurs twice, the first entry counts.
    if (u.name == name) return u;
  }
  return std::nullopt;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    // Colon and comma separate fields and groups, and a line feed would start a new entry. Bytes
    // from 0x80 up pass, so UTF-8 names work; the limit of 256 is in bytes. Group names follow the
    // same rule.
    if (c < 0x21 || c == 0x7f || c == ':' || c == ',') return false;
  }
  return true;
}

std::optional<std::string> hash_password(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes given, the library draws the salt from the system; a count of 0 selects
  // its default cost.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return std::nullopt;
  // crypt_data is tens of kilobytes, too much to put on a small thread stack.
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), salt, data.get());
  if (!h || h[0] == '*') return std::nullopt;
  return std::string(h);
}

bool verify_password(const std::string& password, const std::string& hash) {
  if (hash.empty() || hash[0] == '*' || hash[0] == '!') return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: crypt reads the method, cost and salt from its start,
  // so older hashes of another method still verify.
  const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  std::string computed(h);
  // CRYPTO_memcmp takes the same time wherever the first difference lies. It needs equal lengths,
  // hence the size test before it.
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

bool write_user(const User& user, std::string* reason, const std::string& path) {
  if (!valid_name(user.name) || user.hash.empty() || user.hash.find_first_of(":\n") != std::string::npos) {
    if (reason) *reason = "invalid user entry";
    return false;
  }
  for (const auto& g : user.groups) {
    if (!valid_name(g)) {
      if (reason) *reason = "invalid group name '" + g + "'";
      return false;
    }
  }
  std::string text;
  bool replaced = false;
  for (const auto& u : read_users(path)) {
    if (u.name == user.name) {
      text += format_line(user);
      replaced = true;
    } else {
      text += format_line(u);
    }
  }
  if (!replaced) text += format_line(user);
  // Mask 077 gives mode 0600: only the owner can read the hashes.
  return platform::replace_file_atomically(path, text, 077, reason);
}

}  // namespace keelhub::users
