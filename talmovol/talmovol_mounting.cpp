// Mounting, unmounting and the automounter.
#include "talmovol/talmovol_mounting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace talmovol {

using plist::Dictionary;
using plist::Value;

namespace {

// Mounts a volume by checking the kernel's table, asking the file system whether it knows the
// volume, making a fresh directory and running the mount program; unmounting runs the disk tool
// until the table drops the mount point or the tries run out. The automounter reads its file once
// per pass, waits for the file system to come up, then uses the same mount function for each
// wanted volume. A tool's exit status of 0 counts as success only once the table confirms it.
// Shared state is the table path under its mutex, the query slots, and automountLock_, held for a
// whole pass.
constexpr const char* kMountTool = "/sbin/mount";
constexpr const char* kDiskTool = "/usr/sbin/diskutil";
constexpr const char* kAutomountFile = "automount.plist";
constexpr int kUnmountAttempts = 10;
constexpr int kFsmpmChecks = 20;
constexpr int kVolumeWaits = 20;
constexpr int kAutomountAttempts = 20;

// The mutex and the path are function-local statics, so they are built on first use and do not
// depend on the order in which static objects are initialized.
std::mutex& table_path_mutex() {
  static std::mutex m;
  return m;
}
std::string& table_path() {
  static std::string path = "/proc/self/mounts";
  return path;
}

// /proc/self/mounts writes blanks, tabs, line ends and backslashes as \ooo.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three characters after the backslash, and \000 is left as it stands, so no
    // NUL gets into the path.
    if (s[i] == '\\' && i + 3 < s.size() && s.compare(i + 1, 3, "000") != 0) {
      const std::string oct = s.substr(i + 1, 3);
      // A first digit of at most 3 keeps the value within one byte: \377 is 255, while \400 would
      // be 256. For example, "My\040Disk" becomes "My Disk", since octal 040 is 32, the blank.
      // Anything else is copied character by character.
      if (oct.find_first_not_of("01234567") == std::string::npos && oct[0] <= '3') {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The mount state of the first entry mounted on `point`.
int mount_state_in_table(const std::string& point) {
  std::string path;
  {
    // The lock covers only the copy of the path, so a slow read of the table does not hold up
    // set_mount_table_path.
    std::lock_guard<std::mutex> guard(table_path_mutex());
    path = table_path();
  }
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string device, on, type, options;
    // Splitting at blanks works because blanks inside a field are still escaped here; unescaping
    // must come after the split. Lines with fewer than four fields are passed over.
    if (!(words >> device >> on >> type >> options)) continue;
    if (unescape_mount_field(on) != point) continue;
    std::istringstream flags(options);
    for (std::string flag; std::getline(flags, flag, ',');) {
      // Options are compared whole, one by one, so "rw,errors=remount-ro" is not taken for
      // read-only. An entry without "ro" counts as read-write.
      if (flag == "ro") return kMountedReadOnly;
    }
    return kMountedReadWrite;
  }
  // A table that cannot be opened also ends here, since the loop then reads no line.
  return kNotMounted;
}

enum class Kind { Missing, Directory, Other };

Kind kind_at(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is Other, not Directory. Any
  // failure of the call, not just an absent path, counts as Missing.
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
}

// "name=value" of one mount option; none for a value that is neither a
// string nor a number.
std::optional<std::string> option_text(const std::string& name, const Value& value) {
  if (const std::string* s = value.string_if()) return name + "=" + *s;
  if (value.is_bool() || value.is_integer()) {
    // Unsigned values are read separately because those above the signed 64-bit maximum have no
    // signed form.
    if (value.is_unsigned()) return name + "=" + std::to_string(*value.as_uint64());
    return name + "=" + std::to_string(*value.as_int64());
  }
  if (value.is_real()) {
    std::ostringstream text;
    text << *value.as_double();
    return name + "=" + text.str();
  }
  return std::nullopt;
}

// The mount program's arguments for info, or none (after its log line).
std::optional<std::vector<std::string>> mount_arguments(const char* fn, const std::string& volume, const Value& info,
                                                        const std::string& point) {
  const Value* automount = info.get("AutoMount");
  if (automount == nullptr) {
    NError("%s(%@): Missing 'AutoMount' property", fn, volume);
    return std::nullopt;
  }
  std::vector<std::string> args;
  args.reserve(5);
  const std::string mode = automount->string_or();
  if (automount->is_string() && mode == "no") {
    NLog("%s(%@): 'AutoMount' property set to 'no', huh?", fn, volume);
    return std::nullopt;
  } else if (automount->is_string() && mode == "ro") {
    args = {"-r", "-t", "hvfs"};
  } else if (automount->is_string() && mode == "rw") {
    args = {"-t", "hvfs"};
  } else {
    NError("%s(%@): Bogus 'AutoMount' property", fn, volume);
    return std::nullopt;
  }
  // Options are joined into one argument, in the dictionary's order. With "ro" and the options a=1
  // and b="x", the result is -r -t hvfs -o a=1,b=x VOLUME MOUNTPOINT. Options without a text form
  // are skipped, and -o is left out when nothing remains.
  if (const Dictionary* options = info.get("MountOptions") ? info.get("MountOptions")->dict_if() : nullptr) {
    std::string joined;
    for (const auto& [name, value] : *options) {
      const std::optional<std::string> text = option_text(name, value);
      if (!text) continue;
      if (!joined.empty()) joined += ",";
      joined += *text;
    }
    if (!joined.empty()) {
      args.emplace_back("-o");
      args.push_back(joined);
    }
  }
  args.push_back(volume);
  args.push_back(point);
  return args;
}

std::optional<Value> volume_named(int connection, const std::string& volume) {
  const FileSystemQueries& q = file_system_queries();
  return q.volume_named ? q.volume_named(connection, volume) : std::nullopt;
}

}  // namespace

// The slots are one shared, changeable object without a lock, so replace them before a pass starts
// on its thread. Callers here test a slot before calling it, which lets a test leave some empty.
FileSystemQueries& file_system_queries() {
  static FileSystemQueries queries{
      .open_connection = [] { return open_fs_connection(); },
      .close_connection = [](int handle) { close_fs_connection(handle); },
      .volume_named = [](int handle, const std::string& volume) { return get_fsmvol_named(handle, volume); },
      .volume_at_index = [](int handle, int index) { return get_fsmvol_at_index(handle, index); },
      .fss_enabled = [] { return ec_pid_for_process_named("fsmpm") >= 0; },
  };
  return queries;
}

void set_mount_table_path(std::string path) {
  std::lock_guard<std::mutex> guard(table_path_mutex());
  table_path() = path.empty() ? std::string("/proc/self/mounts") : std::move(path);
}

std::string mount_point_for_volume(const std::string& volume) { return "/Volumes/" + volume; }

bool is_plain_volume_name(const std::string& volume) {
  // The empty test must come first, because front() needs at least one character. A NUL is refused
  // since system calls take C strings: the name would be cut there and could point to another
  // volume's directory.
  return !volume.empty() && volume != "." && volume != ".." && volume.front() != '-' &&
         volume.find('/') == std::string::npos && volume.find('\0') == std::string::npos;
}

int is_volume_mounted(const std::string& path) {
  constexpr const char* fn = "is_volume_mounted";
  // The table lists real paths, so the system name is resolved before the comparison; the log
  // lines keep the name as given.
  const int state = mount_state_in_table(platform::system_path(path));
  if (state == kMountedReadOnly) {
    NLog("%s: %@ is mounted read only", fn, path);
  } else if (state == kMountedReadWrite) {
    NLog("%s: %@ is mounted read write", fn, path);
  } else {
    NLog("%s: %@ is not mounted", fn, path);
  }
  return state;
}

bool remove_mountpoint_at_path(const std::string& path) {
  // Takes a resolved path, unlike is_volume_mounted. rmdir refuses a directory with anything in
  // it, so no content can be lost, and the kind test turns away links and files.
  return kind_at(path) == Kind::Directory && ::rmdir(path.c_str()) == 0;
}

int mount_volume_named(const std::string& volume, const Value& info) {
  constexpr const char* fn = "mount_volume_named";
  if (!is_plain_volume_name(volume)) {
    NError("%s(%@): Not a volume name that can have a mount point", fn, volume);
    return kStatusMountFailed;
  }
  const std::string mount_point = mount_point_for_volume(volume);
  const std::string real = platform::system_path(mount_point);
  NLog("%s(%@): Attemping to mount at %@", fn, volume, mount_point);
  // An existing mount counts as success, even if its read-only or read-write mode differs from
  // what info asks for.
  if (is_volume_mounted(mount_point) != kNotMounted) {
    NLog("%s(%@): Trying to mount.  Oddly, it is already mounted", fn, volume);
    return 0;
  }

  const FileSystemQueries& q = file_system_queries();
  const int connection = q.open_connection ? q.open_connection() : -1;
  if (connection < 0) {
    NError("%s(%@): Cannot mount volume, can't connect to file system to query it for volume existence.", fn, volume);
    return kStatusMountFailed;
  }
  // The connection serves this one question and is closed before the directory work, so the early
  // returns below have nothing to release.
  const bool known = volume_named(connection, volume).has_value();
  if (q.close_connection) q.close_connection(connection);
  if (!known) {
    NError("%s(%@): Cannot mount volume, file system does not know about it.", fn, volume);
    return kStatusMountFailed;
  }

  Kind kind = kind_at(real);
  if (kind == Kind::Directory) {
    NLog("%s(%@): Directory %@ already exists, attempting to unlink if empty", fn, volume, mount_point);
    if (remove_mountpoint_at_path(real)) {
      NLog("%s(%@): Unlinked %@", fn, volume, mount_point);
    } else {
      NError("%s(%@): Could not unlink %@", fn, volume, mount_point);
    }
    // The kind is read again after the removal. Missing leads on to creating the directory;
    // Directory means it was not empty or could not be removed, and mounting there would hide its
    // contents.
    kind = kind_at(real);
    if (kind == Kind::Directory) {
      NError("%s(%@): Folder %@ already exists.  We are NOT mounting over it.", fn, volume, mount_point);
      return kStatusMountFailed;
    }
  }
  if (kind == Kind::Other) {
    NError("%s(%@): A file exists at %@ that is not a folder!?", fn, volume, mount_point);
    return kStatusMountFailed;
  }
  NLog("%s(%@): Folder %@ does not exist.  Trying to create it", fn, volume, mount_point);
  const std::string volumes = platform::system_path("/Volumes");
  // The result is not tested here, because a failure shows up in the mkdir of the mount point
  // right after it.
  if (kind_at(volumes) == Kind::Missing) ::mkdir(volumes.c_str(), 0755);
  if (::mkdir(real.c_str(), 0755) != 0) {
    NError("%s(%@): Could not create mount point directory at %@", fn, volume, mount_point);
    return kStatusMountFailed;
  }
  NLog("%s(%@): Folder %@ creation succeeded", fn, volume, mount_point);
  NLog("%s(%@): Double checking to make sure folder really is there", fn, volume);
  if (kind_at(real) != Kind::Directory) {
    NError("%s(%@): Double check failed.  Folder wasn't actually created at %@??", fn, volume, mount_point);
    return kStatusMountFailed;
  }
  NLog("%s(%@): Double check succeeded.  The directory %@ is there", fn, volume, mount_point);

  const std::optional<std::vector<std::string>> args = mount_arguments(fn, volume, info, real);
  if (!args) return kStatusMountFailed;
  std::string shown;
  for (const std::string& a : *args) shown += " " + a;
  NLog("%s(%@): About to call /sbin/mount%@", fn, volume, shown);
  std::string output, error;
  // The arguments go to the tool as a list, so blanks in a volume name or an option do not split
  // it.
  const int status = launch_task(platform::system_path(kMountTool), *args, &output, &error);
  if (status != 0) {
    NLog("%s(%@): Mount attempt failed?  output: '%@' error: '%@'.  Status %d", fn, volume, output, error, status);
  } else if (is_volume_mounted(mount_point) != kNotMounted) {
    NLog(
        "%s(%@): /sbin/mount seems to have had no error, but we aren't grepping through the output of the tool to see "
        "if it worked or not.",
        fn, volume);
    return 0;
  } else {
    NError("%s(%@): the volume did not mount.", fn, volume);
  }
  NLog("%s(%@): Attempting to clean up mount point directory %@", fn, volume, mount_point);
  // Reached after both kinds of failure, so that the directory made above does not stay behind. As
  // only an empty directory can go, a leftover with files in it is logged and kept.
  if (!remove_mountpoint_at_path(real))
    NError("%s(%@): Could not remove mount point directory %@", fn, volume, mount_point);
  return kStatusMountFailed;
}

int unmount_volume_named(const std::string& volume) {
  constexpr const char* fn = "unmount_volume_named";
  if (!is_plain_volume_name(volume)) {
    NError("%s(%@): Not a volume name that can have a mount point", fn, volume);
    return kStatusUnmountFailed;
  }
  const std::string mount_point = mount_point_for_volume(volume);
  const std::string real = platform::system_path(mount_point);
  // Nothing to unmount counts as success, so a repeated call is harmless.
  if (is_volume_mounted(mount_point) == kNotMounted) {
    NLog("%s(%@): Trying to unmount volume.  It is not mounted", fn, volume);
    return 0;
  }
  const Kind kind = kind_at(real);
  if (kind == Kind::Missing) {
    NError("%s(%@): Mount point %@ does not exist", fn, volume, mount_point);
    return kStatusUnmountFailed;
  }
  if (kind != Kind::Directory) {
    NError("%s(%@): Mount point %@ is not a directory!?", fn, volume, mount_point);
    return kStatusUnmountFailed;
  }
  // Another try happens only when the tool reported 0 and the table still lists the mount point. A
  // status other than 0 ends the loop at once, and there is no pause between tries.
  for (int attempt = 1; attempt <= kUnmountAttempts; ++attempt) {
    NLog("%s(%@): Using diskutil unmount %@", fn, volume, mount_point);
    std::string output, error;
    const int status = launch_task(platform::system_path(kDiskTool), {"unmount", real}, &output, &error);
    NLog("%s(%@): U(n)mount attempt %d. output: '%@' error: '%@'", fn, volume, attempt, output, error);
    if (status != 0) {
      NError("%s(%@): Could not unmount %@, status %d", fn, volume, mount_point, status);
      return kStatusUnmountFailed;
    }
    if (is_volume_mounted(mount_point) == kNotMounted) return 0;
  }
  NError("%s(%@): the volume is still mounted?", fn, volume);
  return kStatusUnmountFailed;
}

// --- the automounter ---------------------------------------------------------------

namespace {

enum class Stanza { OldStyle, NewStyle, Invalid };

Stanza style_of(const Value& stanza) {
  if (stanza.is_number()) return Stanza::OldStyle;
  if (stanza.is_dictionary()) return Stanza::NewStyle;
  return Stanza::Invalid;
}

bool is_ro_or_rw(const Value* automount) {
  const std::string* mode = automount ? automount->string_if() : nullptr;
  return mode && (*mode == "ro" || *mode == "rw");
}

// The mount information of one stanza, or none when it is not mounted.
std::optional<Value> mount_information(const Value& stanza) {
  switch (style_of(stanza)) {
    case Stanza::OldStyle: {
      // A number is turned into the new style: 1 gives "ro", 2 or 0.5 gives "rw", and 0 gives
      // none, so the volume is skipped.
      const double n = stanza.as_double().value_or(0);
      if (n == 0) return std::nullopt;
      return Value(Dictionary{{"AutoMount", n == 1 ? "ro" : "rw"}});
    }
    case Stanza::NewStyle: {
      const Value* automount = stanza.get("AutoMount");
      // "no" and other unknown modes give none. A dictionary without the key is passed on as it
      // is, and mount_arguments then turns it down.
      if (automount == nullptr || is_ro_or_rw(automount)) return stanza;
      return std::nullopt;
    }
    case Stanza::Invalid: break;
  }
  return std::nullopt;
}

}  // namespace

VornAutomounter& VornAutomounter::sharedAutomounter() {
  // The object is never destroyed because detached threads use it and its mutex, possibly while
  // static objects are being torn down at exit.
  static VornAutomounter* shared = new VornAutomounter();  // lives as long as the process
  return *shared;
}

void VornAutomounter::attemptAutomounts() {
  try {
    // The catch is for a thread that cannot be started. Calls made during a running pass each get
    // a thread, which waits its turn at automountLock_.
    std::thread([this] { threadedAutomount(nullptr); }).detach();
  } catch (const std::system_error& e) {
    NError("attemptAutomounts: Could not start the automount thread (%s)", e.what());
  }
}

void VornAutomounter::threadedAutomount(void*) {
  constexpr const char* fn = "threadedAutomount";
  // Held until the pass returns, waits included. The mutex is recursive, so a thread that already
  // holds automountLock() can run a pass itself.
  std::lock_guard<std::recursive_mutex> pass(automountLock_);
  NLog("%s: Starting automount", fn);
  std::optional<Value> file = plist::read_file(vorn::config_file(kAutomountFile));
  const Dictionary empty;
  // stanzas refers into file or empty, so both must outlive the loops below. An unreadable file,
  // or one that is not a dictionary, acts as an empty one.
  const Dictionary& stanzas = file && file->dict_if() ? *file->dict_if() : empty;

  // This first walk only logs and finds out whether any volume is wanted, so that a computer with
  // nothing to mount skips the long waits below.
  bool any = false;
  for (const auto& [volume, stanza] : stanzas) {
    switch (style_of(stanza)) {
      case Stanza::OldStyle:
        NLog("%s: '%@' is an old-style automount stanza", fn, volume);
        any = any || stanza.as_double().value_or(0) != 0;
        break;
      case Stanza::NewStyle:
        if (stanza.get("AutoMount") == nullptr) NError("%s: '%@' is missing the 'AutoMount' key", fn, volume);
        any = any || is_ro_or_rw(stanza.get("AutoMount"));
        break;
      case Stanza::Invalid: NError("%s: '%@' is an invalid automount stanza", fn, volume); break;
    }
  }
  if (!any) {
    NLog("%s: No automounts, bailing", fn);
    return;
  }

  const FileSystemQueries& q = file_system_queries();
  platform::Clock& clock = platform::clock();
  bool fsmpm = false;
  for (int check = 1; check <= kFsmpmChecks; ++check) {
    if ((fsmpm = q.fss_enabled && q.fss_enabled())) break;
    // The first miss is followed at once by a second check; later misses cost a second each, so 20
    // misses take 19 seconds.
    if (check > 1) clock.sleep_for(std::chrono::seconds(1));
    NLog("%s: fsmpm isn't there? Slept for %d/%d seconds waiting for it", fn, check, kFsmpmChecks);
  }
  if (!fsmpm) {
    NError(
        "%s: fsmpm never showed up after %d seconds! Can we even automount? Attempting anyways, but they'll probably "
        "fail a whole bunch of times and never mount...",
        fn, kFsmpmChecks);
  }

  const int connection = q.open_connection ? q.open_connection() : -1;
  if (connection < 0) NError("%s: Cannot check if volumes even exist", fn);
  bool seen = false;
  for (int wait = 0; wait < kVolumeWaits && !seen; ++wait) {
    // The pause comes before each query, so even a ready file system costs one second. One volume
    // at index 0 is enough to go on; each volume is looked up by name later.
    clock.sleep_for(std::chrono::seconds(1));
    seen = q.volume_at_index && q.volume_at_index(connection, 0).has_value();
  }
  if (seen) {
    NLog("%s: We see some volumes, proceeding with automounting", fn);
  } else {
    NError("%s: After %d seconds, we still don't see any volumes", fn, kVolumeWaits);
  }

  for (const auto& [volume, stanza] : stanzas) {
    const std::optional<Value> info = mount_information(stanza);
    if (!info) continue;
    NLog("%s: Trying to automount '%@'", fn, volume);
    bool done = false;
    // Counts tries that ended without a mount and stands for seconds in the log line: success on
    // the third try gives 2, matching the two one-second pauses before it.
    int unfinished = 0;
    // Stays empty while the file system does not know the volume, so the closing error line
    // appears only if a mount call has returned a failure.
    std::optional<int> last_status;
    for (int attempt = 0; attempt < kAutomountAttempts && !done; ++attempt) {
      if (attempt > 0) clock.sleep_for(std::chrono::seconds(1));
      // Asked on every try, because the volume may have been mounted by someone else since the
      // last one.
      if (is_volume_mounted(mount_point_for_volume(volume)) != kNotMounted) {
        NLog("%s: '%@' is mounted, moving on to next volume", fn, volume);
        done = true;
        break;
      }
      // An unknown volume is retried, not given up, since volumes can appear one after another
      // while the file system starts.
      if (!volume_named(connection, volume)) {
        NLog("%s: Couldn't find volume '%@' in the fsm, will try again", fn, volume);
      } else {
        try {
          last_status = mount_volume_named(volume, *info);
          done = *last_status == 0;
        } catch (const std::exception& e) {
          // An exception counts as one failed try, so it neither ends the pass nor keeps later
          // volumes from their turn.
          NError("threadedAutomount exception: %@ (%@)", "std::exception", e.what());
        }
      }
      if (!done) ++unfinished;
    }
    NLog("%s: Took %d seconds to attempt to automount '%@'", fn, unfinished, volume);
    if (!done && last_status && *last_status != 0) {
      const std::string why = *last_status == kStatusMountFailed ? std::string("CANNOT_MOUNT_ERROR")
                                                                 : talmo::logging::format("Error %d", {*last_status});
      NError("%s: Error automounting '%@' (%@)", fn, volume, why);
    }
  }
  if (connection >= 0 && q.close_connection) q.close_connection(connection);
  NLog("%s: Done with automount", fn);
}

}  // namespace talmovol

// C linkage keeps the exported name unmangled. The call returns before anything is mounted, so
// results show only in the log and the mount table.
extern "C" void attempt_volume_automounts() { talmovol::VornAutomounter::sharedAutomounter().attemptAutomounts(); }
