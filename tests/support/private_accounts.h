// A user and group database of the test's own: body runs in a child process
// whose /etc/passwd and /etc/group are the texts given, bind-mounted in a
// private mount namespace (root only), so the name service's files source
// answers from them exactly as it would from a real large directory.
//
// The child writes what body returns back to the test; nothing outside the
// child sees the files.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace test_support {

// What body returned in the child; none (reason set) when the namespace could
// not be made here (not root, no mount namespaces), or the child failed.
std::optional<std::string> with_accounts(const std::string& passwd, const std::string& group,
                                         const std::function<std::string()>& body, std::string* reason);

// An /etc/group line naming `members` members "<prefix>0001" ... and then
// the names in `also`.
std::string big_group_line(const std::string& name, unsigned gid, const std::string& prefix, unsigned members,
                           const std::string& also = {});

// A directory with one large group, as the tests of the lookups use it:
//   users   root (0), daemon (1), nobody (65534), bigadmin (42001, group
//           bigadmin), outsider (42002, group outsider)
//   groups  root, daemon, nogroup, bigadmin, outsider; "sanadmins" (42100)
//           of kLargeGroupMembers members "member0001" ... and last
//           "bigadmin" (about 33 KB, twice what a 16 KiB buffer holds);
//           "zzafter" (42101) of "bigadmin", listed after the large one
struct Accounts {
  std::string passwd;
  std::string group;
};
inline constexpr unsigned kLargeGroupMembers = 3000;
inline constexpr unsigned kLargeGroupId = 42100;
Accounts large_group_accounts();

}  // namespace test_support
