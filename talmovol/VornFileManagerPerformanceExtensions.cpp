// Ownership, permissions, visibility and the recursive delete.
#include "talmovol/VornFileManagerPerformanceExtensions.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/talmo_logging.h"
#include "keelhub/nss_lookup.h"

namespace talmovol {

namespace {

// Text after the last slash: "/a/b" gives "b", a path without a slash comes back whole, and one
// ending in a slash gives an empty string.
std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> user_name(uid_t uid) {
  keelhub::NssBuffer buf;
  struct passwd pw {};
  struct passwd* out = nullptr;
  const int rc = buf.call([&](char* data, std::size_t size) { return getpwuid_r(uid, &pw, data, size, &out); });
  if (rc != 0 || !out) return std::nullopt;
  return std::string(out->pw_name);
}

std::optional<std::string> group_name(gid_t gid) {
  keelhub::NssBuffer buf;
  struct group g {};
  struct group* out = nullptr;
  const int rc = buf.call([&](char* data, std::size_t size) { return getgrgid_r(gid, &g, data, size, &out); });
  if (rc != 0 || !out) return std::nullopt;
  return std::string(out->gr_name);
}

std::optional<uid_t> user_id(const std::string& name) {
  keelhub::NssBuffer buf;
  struct passwd pw {};
  struct passwd* out = nullptr;
  const int rc =
      buf.call([&](char* data, std::size_t size) { return getpwnam_r(name.c_str(), &pw, data, size, &out); });
  if (rc != 0 || !out) return std::nullopt;
  return out->pw_uid;
}

std::optional<gid_t> group_id(const std::string& name) {
  keelhub::NssBuffer buf;
  struct group g {};
  struct group* out = nullptr;
  const int rc = buf.call([&](char* data, std::size_t size) { return getgrnam_r(name.c_str(), &g, data, size, &out); });
  if (rc != 0 || !out) return std::nullopt;
  return out->gr_gid;
}

// Removes the entry `name` of the directory dir_fd (shown as path).
bool remove_entry(int dir_fd, const std::string& name, const std::string& path, const FileDeleteHandler& handler) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return handler.shouldProceedAfterError(path);
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the directory was swapped for a symbolic link after the
    // check above, so the delete cannot wander into the link's target.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return handler.shouldProceedAfterError(path);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      // The descriptor is closed by hand only here; once fdopendir succeeds, the stream owns it
      // and closedir releases it.
      close(fd);
      return handler.shouldProceedAfterError(path);
    }
    // All names are read before anything is removed, because deleting entries while readdir is
    // still walking the directory can disturb the listing.
    std::vector<std::string> children;
    while (dirent* e = readdir(dir)) {
      const std::string child = e->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    bool ok = true;
    for (const std::string& child : children) {
      if (!remove_entry(dirfd(dir), child, path + "/" + child, handler)) {
        ok = false;
        break;
      }
    }
    closedir(dir);
    // The handler has already refused the child's error, so it is not asked again for the parent,
    // and each level above returns false in turn.
    if (!ok) return false;
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return handler.shouldProceedAfterError(path);
    return true;
  }
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) return handler.shouldProceedAfterError(path);
  return true;
}

}  // namespace

bool __statStructForFileAtPath(const std::string& path, struct stat* out) {  // NOLINT(bugprone-reserved-identifier)
  // The two checks come first so that lstat never gets a null buffer. After a false result the
  // contents of out must not be used.
  return !path.empty() && out != nullptr && ::lstat(path.c_str(), out) == 0;
}

std::optional<std::string> ownerNameAtPath(const std::string& path) {
  struct stat st {};
  if (!__statStructForFileAtPath(path, &st)) return std::nullopt;
  return user_name(st.st_uid);
}

std::optional<std::string> groupNameAtPath(const std::string& path) {
  struct stat st {};
  if (!__statStructForFileAtPath(path, &st)) return std::nullopt;
  return group_name(st.st_gid);
}

std::optional<int> posixPermissionsAtPath(const std::string& path) {
  struct stat st {};
  if (!__statStructForFileAtPath(path, &st)) return std::nullopt;
  // The mask drops the file type and keeps the nine access bits plus set-user-ID, set-group-ID and
  // sticky: a regular file's mode 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 0xFFF);
}

bool ownerName(std::string* owner, uid_t* uid, std::string* group, gid_t* gid, int* permissions,
               const std::string& path) {
  struct stat st {};
  if (!__statStructForFileAtPath(path, &st)) return false;
  if (owner) {
    // A name missing from the database leaves the caller's string as it was, and the function
    // still returns true.
    if (auto name = user_name(st.st_uid)) *owner = *name;
  }
  if (group) {
    if (auto name = group_name(st.st_gid)) *group = *name;
  }
  if (uid) *uid = st.st_uid;
  if (gid) *gid = st.st_gid;
  if (permissions) *permissions = static_cast<int>(st.st_mode & 0xFFF);
  return true;
}

bool ownerName(std::string* owner, std::string* group, int* permissions, const std::string& path) {
  return ownerName(owner, nullptr, group, nullptr, permissions, path);
}

bool setOwnerName(const std::optional<std::string>& owner, const std::optional<std::string>& group,
                  const std::optional<int>& permissions, const std::string& path) {
  if (path.empty()) return false;
  // chmod would take the mode_t of any other number masked to some mode:
  // refused before the owner changes either.
  if (permissions && (*permissions < 0 || *permissions > 07777)) {
    NError("setPermissions: Could not chmod(%s, %d), error %d", path, *permissions, EINVAL);
    return false;
  }
  bool ok = true;
  const std::optional<uid_t> uid = owner ? user_id(*owner) : std::nullopt;
  const std::optional<gid_t> gid = group ? group_id(*group) : std::nullopt;
  if (uid || gid) {
    const uid_t u = uid ? *uid : static_cast<uid_t>(-1);
    const gid_t g = gid ? *gid : static_cast<gid_t>(-1);
    if (::lchown(path.c_str(), u, g) != 0) {
      NError("setOwnership: Could not chown(%s, %d, %d), error %d", path, static_cast<int>(u), static_cast<int>(g),
             errno);
      ok = false;
    }
  }
  if (permissions) {
    if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(*permissions), AT_SYMLINK_NOFOLLOW) != 0) {
      NError("setPermissions: Could not chmod(%s, %d), error %d", path, *permissions, errno);
      ok = false;
    }
  }
  return ok;
}

bool fileAtPathIsInvisible(const std::string& path) {
  struct stat st {};
  // The item must exist before its name is judged, so a missing "/a/.b" gives false.
  if (!__statStructForFileAtPath(path, &st)) return false;
  return last_component(path).starts_with(".");
}

bool FileDeleteHandler::shouldProceedAfterError(const std::string& path) const {
  // "/v/._a" lets the delete go on, while "/v/.a" and "/v/a" stop it.
  if (!last_component(path).starts_with("._")) return false;
  NLog("fileManager:shouldProceedAfterError: Skipping false error on '%@'", path);
  return true;
}

bool remove_item_at_path(const std::string& path, const FileDeleteHandler& handler) {
  const std::size_t slash = path.find_last_of('/');
  // Splits the path into a directory to open and an entry in it: "/a/b" gives "/a" and "b", "/b"
  // gives "/" and "b", and "b" gives "." and "b".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Refuses "/", an empty path, a path ending in a slash, and the dot entries, none of which name
  // an entry to unlink from its parent.
  if (name.empty() || name == "." || name == "..") return false;
  const int dir_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A parent that cannot be opened is a plain failure; the handler is consulted only inside
  // remove_entry.
  if (dir_fd < 0) return false;
  const bool ok = remove_entry(dir_fd, name, path, handler);
  close(dir_fd);
  return ok;
}

}  // namespace talmovol
