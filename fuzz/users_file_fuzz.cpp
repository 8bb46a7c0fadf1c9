// The users file keelhubd reads its passwords and groups from: any file
// gives a list of entries, never a crash. Every entry read has a valid name
// and a hash fit to write back; find_user answers the first entry of a name;
// rewriting an entry keeps the others as they were read.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/temp_dir.h"
#include "keelhub/users_file.h"

namespace {

using keelhub::users::User;

bool same(const User& a, const User& b) { return a.name == b.name && a.hash == b.hash && a.groups == b.groups; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzTempDir dir("users_file_fuzz");
  const std::string file = dir.path + "/users";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  const std::vector<User> users = keelhub::users::read_users(file);
  for (const auto& u : users) {
    if (!keelhub::users::valid_name(u.name)) std::abort();
    if (u.hash.empty() || u.hash.find_first_of(":\n") != std::string::npos) std::abort();
    for (const auto& g : u.groups) {
      if (g.empty() || g.find_first_of(":,\n") != std::string::npos) std::abort();
    }
  }
  if (users.empty()) return 0;

  const User& first = users.front();
  auto found = keelhub::users::find_user(first.name, file);
  if (!found || !same(*found, first)) std::abort();

  // Rewriting the first entry replaces every entry of its name and nothing else.
  std::string reason;
  if (!keelhub::users::write_user(first, &reason, file)) return 0;  // e.g. a group name it would not write
  const std::vector<User> again = keelhub::users::read_users(file);
  if (again.size() != users.size()) std::abort();
  for (std::size_t i = 0; i < users.size(); ++i) {
    const User& expected = users[i].name == first.name ? first : users[i];
    if (!same(again[i], expected)) std::abort();
  }
  return 0;
}
