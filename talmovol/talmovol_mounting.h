// Mounting and automounting volumes on a client. A volume mounts at
// "/Volumes/<name>" under the computer's root, through the file system's
// mount program ("/sbin/mount ... -t hvfs VOLUME MOUNTPOINT") and unmounts
// through "/usr/sbin/diskutil unmount MOUNTPOINT", both run without a shell.
// Whether a mount point is mounted, and how, comes from the kernel's table
// of mounted file systems (/proc/self/mounts).
//
// The automount file /Library/Filesystems/Vorn/config/automount.plist is a
// dictionary from volume name to a stanza, in one of two styles:
//
//   old-style  a number: 0 not mounted, 1 read-only, any other read-write
//   new-style  {"AutoMount": "ro" | "rw" | "no",
//               "MountOptions": {option name: string or number, ...}}
//
// The automounter mounts the file's volumes on a thread of its own, one pass
// at a time (automountLock), after waiting for the port mapper and for the
// volumes to appear. Every wait goes through platform::clock().
//
// A volume name reaches a mount point only when it is a plain name: not
// empty, no "/", not "." or "..", not beginning with "-" (it is also an
// argument of the mount program). Any other name is refused as a failed mount
// or unmount, so nothing outside /Volumes is ever mounted over or removed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/talmo_statuses.h"
#include "platform/plist/value.h"

namespace talmovol {

// Results of is_volume_mounted.
enum MountState { kNotMounted = 0, kMountedReadOnly = 1, kMountedReadWrite = 2 };

// "/Volumes/<volume>", as the system names it (resolve with
// platform::system_path).
std::string mount_point_for_volume(const std::string& volume);
// Whether volume may name a directory of /Volumes (see above).
bool is_plain_volume_name(const std::string& volume);

// The mount state of path ("/Volumes/..." as the system names it): the first
// entry of the mount table whose mount-on path is path under the root.
int is_volume_mounted(const std::string& path);
// Removes path when it is an empty directory; true on success.
bool remove_mountpoint_at_path(const std::string& path);
// Mounts volume with the mount information info (a new-style stanza): 0, or
// kStatusMountFailed (100007) when it could not be mounted.
int mount_volume_named(const std::string& volume, const plist::Value& info);
// 0 once volume is not mounted, or kStatusUnmountFailed (100008).
int unmount_volume_named(const std::string& volume);

// What the mount and automount code asks of the file system: a name-service
// connection, and the volume dictionary of one volume by name or by index.
// Filled with the admin client's volume queries; tests replace it.
struct FileSystemQueries {
  std::function<int()> open_connection;  // negative on failure
  std::function<void(int)> close_connection;
  std::function<std::optional<plist::Value>(int, const std::string&)> volume_named;
  std::function<std::optional<plist::Value>(int, int)> volume_at_index;
  std::function<bool()> fss_enabled;  // a process named "fsmpm" runs
};
FileSystemQueries& file_system_queries();

// The mount table read by is_volume_mounted ("/proc/self/mounts" unless a
// test sets another file; "" restores it).
void set_mount_table_path(std::string path);

// The automounter, one shared instance.
class VornAutomounter {
 public:
  static VornAutomounter& sharedAutomounter();

  // Starts one automount pass on a new detached thread and returns at once.
  void attemptAutomounts();
  // One automount pass; the argument is ignored.
  void threadedAutomount(void* ignored);

  std::recursive_mutex& automountLock() { return automountLock_; }

 private:
  VornAutomounter() = default;
  std::recursive_mutex automountLock_;
};

}  // namespace talmovol

// The plug-in's exported entry for the host: starts an automount pass.
extern "C" void attempt_volume_automounts();
