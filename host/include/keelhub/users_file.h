// The host's own users file, /var/keelhubd/users (owner-only): one line per
// user, "name:crypt-hash:group,group,...". It is the password store of the
// "file" authentication mode and a source of group memberships next to NSS.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keelhub::users {

struct User {
  std::string name;
  std::string hash;  // crypt(3) hash with its salt ("$y$..." for new entries)
  std::vector<std::string> groups;
};

// The users file under the root.
std::string users_file_path();

// All entries; malformed lines are skipped. Empty when the file is missing.
std::vector<User> read_users(const std::string& path = users_file_path());
std::optional<User> find_user(const std::string& name, const std::string& path = users_file_path());

// A user name fit for the file: not empty, printable, without ':' or ','.
bool valid_name(const std::string& name);

// A new salted hash of password (yescrypt); none when hashing failed.
std::optional<std::string> hash_password(const std::string& password);
// Whether password matches hash (compared in constant time).
bool verify_password(const std::string& password, const std::string& hash);

// Adds or replaces the entry of user.name (atomic replace, mode 0600).
bool write_user(const User& user, std::string* reason = nullptr, const std::string& path = users_file_path());

}  // namespace keelhub::users
