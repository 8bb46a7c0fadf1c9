// Ownership, permissions and visibility of one file, read and changed on the
// file itself (a symbolic link is never followed), and a recursive delete
// that steps over the errors of "._" companion files. Names come from the
// user and group databases (NSS).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace talmovol {

// Group OwnershipAndPermissionPerformance.
// lstat of path; true on success.
bool __statStructForFileAtPath(const std::string& path, struct stat* out);  // NOLINT(bugprone-reserved-identifier)
std::optional<std::string> ownerNameAtPath(const std::string& path);
std::optional<std::string> groupNameAtPath(const std::string& path);
// The mode masked with 0xFFF.
std::optional<int> posixPermissionsAtPath(const std::string& path);
// False when the file cannot be examined. Otherwise true: the names are
// filled only when the databases know them, the ids when asked for (non-null
// pointers), the permissions always.
bool ownerName(std::string* owner, uid_t* uid, std::string* group, gid_t* gid, int* permissions,
               const std::string& path);
bool ownerName(std::string* owner, std::string* group, int* permissions, const std::string& path);
// Changes owner and group in one step (an unknown or missing name leaves that
// one as it is), then the permissions when given. False for an empty path,
// for permissions outside 0..07777 (nothing is changed) or when either step
// failed.
bool setOwnerName(const std::optional<std::string>& owner, const std::optional<std::string>& group,
                  const std::optional<int>& permissions, const std::string& path);

// Group Invisibility: true when the item's name begins with "."; false for
// an empty path or an item that cannot be examined.
bool fileAtPathIsInvisible(const std::string& path);

// Decides whether a recursive delete goes on after an error at a path.
class FileDeleteHandler {
 public:
  static FileDeleteHandler handler() { return FileDeleteHandler(); }
  // Yes (logged) when the failing path's last component begins with "._".
  bool shouldProceedAfterError(const std::string& path) const;
};

// Removes path and everything below it without following symbolic links;
// false when an error stopped it.
bool remove_item_at_path(const std::string& path, const FileDeleteHandler& handler);

}  // namespace talmovol
