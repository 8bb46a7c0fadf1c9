// Directory affinities and ownership ("getDirectoryAffinities",
// "setDirectoryAffinities").
#include "talmovol/talmovol_affinities.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <vector>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmovol/VornFileManagerPerformanceExtensions.h"
#include "talmovol/talmovol_mounting.h"

namespace talmovol {

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Reads and changes the top-level directories of a mounted volume: owner, group, permissions and
// affinity. Both handlers need a plain volume name mounted read-write, otherwise they reply with a
// status alone. Reading lists the directories and adds the pool mapping from the volume's
// configuration. Setting works through the records in fixed passes and then calls the reading
// handler, so the reply shows what is on disk. A failed step is logged and stored in a single
// status that later failures overwrite, and the other records still run. Affinities go through the
// kzmkdir tool.
constexpr const char* kDirectoryTool = "/Library/Filesystems/Vorn/bin/kzmkdir";
constexpr const char* kOwnerKey = "NSFileOwnerAccountName";
constexpr const char* kGroupKey = "NSFileGroupOwnerAccountName";
constexpr const char* kPermissionsKey = "NSFilePosixPermissions";
// The numeric ids are only reported; set_attributes_at_path reads the names and permissions and
// ignores these two.
constexpr const char* kUidKey = "SANFileOwnerUID";
constexpr const char* kGidKey = "SANFileOwnerGID";

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One plain entry name of a directory.
bool is_plain_entry_name(const std::string& name) {
  // The name gets appended to the volume's path. A slash or ".." would lead away from the volume's
  // top level, and a NUL would cut the path short at c_str().
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A real directory (not a symbolic link to one).
bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat also finds a dangling symbolic link, so the rename and create passes do not take its name
// for a free one.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Two marks steer the passes of set_directory_affinities: "_newid_" for a directory to create and
// "_obsoleteid_" for one to delete. The attribute and rename passes skip records with either.
bool marked(const Value& record, const char* mark) { return plist::truth_of(record.get(mark)); }

// The permissions a record asks for. A number of any kind (signed, unsigned,
// real, boolean) asks; it is a mode only when it is a whole number from 0 to
// 07777. Anything else (-1, 2^32-1, 1e20, 0.5) would reach chmod as a mode_t
// that the kernel masks to some other mode, world-writable and setuid
// among them, so it is refused before the file is touched.
struct AskedPermissions {
  const Value* value = nullptr;  // the number asked, none when the record asks none
  std::optional<int> mode;       // set when value is a mode
};

AskedPermissions asked_permissions(const Value& record) {
  AskedPermissions asked;
  const Value* v = record.get(kPermissionsKey);
  if (!v || !v->is_number()) return asked;
  asked.value = v;
  const std::optional<double> d = v->as_double();
  if (v->is_real() && (!d || *d != std::floor(*d))) return asked;
  const std::optional<std::uint64_t> u = v->as_uint64();
  if (u && *u <= 07777) asked.mode = static_cast<int>(*u);
  return asked;
}

// path with redundant separators and "." components removed.
std::string standard_path(const std::string& path) {
  // "/a//./b/" becomes "/a/b", and an empty path becomes ".". A ".." component is kept as it is.
  std::string out = path.starts_with("/") ? "/" : "";
  std::size_t start = 0;
  // start may equal the size, after a trailing slash or for an empty path; substr then gives an
  // empty part, which is skipped, and the next start ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += "/";
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

// The attribute keys of the file at path into record; false (defaults kept)
// when the file cannot be examined.
bool add_attributes(Dictionary& record, const std::string& path) {
  std::string owner, group;
  uid_t uid = 0;
  gid_t gid = 0;
  int permissions = 0;
  const bool ok = ownerName(&owner, &uid, &group, &gid, &permissions, path);
  // Clears whatever a failed call may have written, so the record holds either real values or
  // blanks, with the same five keys in both cases.
  if (!ok) {
    owner.clear();
    group.clear();
    uid = 0;
    gid = 0;
    permissions = 0;
  }
  record.set(kOwnerKey, owner);
  record.set(kGroupKey, group);
  record.set(kPermissionsKey, permissions);
  record.set(kUidKey, static_cast<std::int64_t>(uid));
  record.set(kGidKey, static_cast<std::int64_t>(gid));
  return ok;
}

// Maps affinity to pool name: a group with StripeGroup "Pool1" and Affinity "fast" gives {"fast":
// "Pool1"}. If the configuration cannot be parsed the mapping stays empty, and the reply is still
// sent with it.
Dictionary affinity_mapping(const std::string& volume) {
  constexpr const char* fn = "get_directory_affinities";
  Dictionary mapping;
  std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(volume);
  if (!parser || !parser->parse()) {
    NError("get_directory_affinities: Could not create CFG parser for volume %@", volume);
    return mapping;
  }
  const Value* groups = parser->dictionary().find("StripeGroups");
  if (groups == nullptr || !groups->is_array()) return mapping;
  for (const Value& pool : *groups->array_if()) {
    const std::string* name = pool.get_string("StripeGroup");
    const std::string* key = pool.get_string("Affinity");
    if (name == nullptr) {
      NError("%s: No storage pool name?", fn);
    } else if (key == nullptr) {
      NLog("%s: Skipping storage pool '%@' because it has no affinity.  It is most likely an exclusive metadata pool.",
           fn, *name);
    } else {
      NLog("get_directory_affinities: Mapping %@ to %@", *key, *name);
      mapping.set(*key, *name);
    }
  }
  return mapping;
}

// Sets the affinity and reads it back; false (logged with `what`) when it
// did not take. A path that is not a real directory is never handed to the
// tool.
bool set_and_check_affinity(const std::string& real, const std::string& shown, const std::string& key,
                            const char* what) {
  // set_affinity_at_path returns nothing, so reading the affinity back is how success is judged
  // here.
  if (is_real_directory(real)) set_affinity_at_path(real, key);
  // The directory test is repeated because the path may have changed while the tool ran. A
  // directory without affinity reads as "", so an empty key matches it.
  const std::string now = is_real_directory(real) ? get_affinity_at_path(real).value_or("") : std::string();
  if (now == key) return true;
  // The format in `what` must have three places, filled in this order: wanted key, path for
  // display, present affinity.
  NError(what, key, shown, now);
  return false;
}

}  // namespace

// --- affinities through kzmkdir --------------------------------------------------------

std::optional<std::string> affinity_from_tool_output(const std::string& output) {
  // An empty string means the directory has no affinity; nullopt means the output was not
  // understood. For "/x is assigned affinity 'fast'" the scan stops at the first quote and returns
  // the text up to the second, "fast".
  if (output.find("has no affinity") != std::string::npos) return std::string();
  if (output.find("is assigned affinity") == std::string::npos) return std::nullopt;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < output.size() && is_space(output[at])) ++at;
  };
  // (a) at least one character up to the first quote.
  skip_space();
  const std::size_t quote = output.find('\'', at);
  // Some text must stand before the first quote, so output that opens with the quote is refused.
  if (quote == std::string::npos || quote == at) return std::nullopt;
  // (b) the quote.
  at = quote + 1;
  // (c) at least one character up to the next quote or the end.
  skip_space();
  // Spaces after the opening quote have been skipped by now: "' fast'" gives "fast", while "''"
  // leaves end equal to at and gives nullopt.
  std::size_t end = output.find('\'', at);
  if (end == std::string::npos) end = output.size();
  if (end == at) return std::nullopt;
  return output.substr(at, end - at);
}

// Runs kzmkdir with the path alone, which reports instead of setting. Both callers use
// value_or(""), so for them a failure looks the same as no affinity and only the log tells the two
// apart.
std::optional<std::string> get_affinity_at_path(const std::string& path) {
  std::string output;
  if (launch_task(platform::system_path(kDirectoryTool), {path}, &output, nullptr) != 0) {
    NError("get_affinity_at_path: Couldn't get affinities for directory %@", path);
    return std::nullopt;
  }
  // Tests the parser's two phrases in advance, so that unknown wording is logged together with the
  // output. A known phrase without a readable key gets the separate message below.
  if (output.find("has no affinity") == std::string::npos && output.find("is assigned affinity") == std::string::npos) {
    NError("get_affinity_at_path: Couldn't parse affinity for directory %@.  Output = %@", path, output);
    return std::nullopt;
  }
  std::optional<std::string> key = affinity_from_tool_output(output);
  if (!key) {
    NError("get_affinity_at_path: Affinity scan check failed for directory %@", path);
    return std::nullopt;
  }
  if (!key->empty()) NLog("get_affinity_at_path: got affinity '%@' for %@", *key, path);
  return key;
}

// The outcome is only logged, whatever the exit status; set_and_check_affinity reads the affinity
// back to find out whether it took.
void set_affinity_at_path(const std::string& path, const std::string& key) {
  const std::string tool = platform::system_path(kDirectoryTool);
  const std::string standard = standard_path(path);
  std::string output, error;
  const int status = launch_task(tool, {"-k", key, standard}, &output, &error);
  NLog("set_affinity_at_path(%@, %@): Attempting to set affinity: '%@ %@ %@ %@'.  Status: %d", path, key, tool, "-k",
       key, standard, status);
  if (!output.empty()) {
    NLog("set_affinity_at_path(%@, %@): We have some output.  We probably did something illegal.  Output = %@",
         standard, key, output);
  }
  if (!error.empty()) {
    NLog("set_affinity_at_path(%@, %@): We have some error.  We probably did something illegal.  error = %@", standard,
         key, error);
  }
}

// --- ownership and permissions ---------------------------------------------------------------

bool set_attributes_at_path(const Value& record, const std::string& path) {
  constexpr const char* fn = "set_attributes_at_path";
  if (!exists(path)) {
    NError("set_attributes_at_path: No folder at path %@", path);
    return false;
  }
  const std::string* owner = record.get_string(kOwnerKey);
  const std::string* group = record.get_string(kGroupKey);
  const AskedPermissions asked = asked_permissions(record);
  const Value* permissions_value = asked.value;
  const std::optional<int>& permissions = asked.mode;
  if (permissions_value && !permissions) {
    NError("%s: Permissions %@ for path %@ are not a mode from 0 to 07777, nothing changed", fn, *permissions_value,
           path);
    return false;
  }
  if (owner || group || permissions) {
    const std::optional<std::string> o = owner ? std::optional<std::string>(*owner) : std::nullopt;
    const std::optional<std::string> g = group ? std::optional<std::string>(*group) : std::nullopt;
    if (!setOwnerName(o, g, permissions, path)) {
      NError("%s(%@): Could not set permissions (%@, %@, %@)", fn, path, o, g, permissions_value);
    }
  }
  std::string now_owner, now_group;
  int now_permissions = 0;
  if (!ownerName(&now_owner, &now_group, &now_permissions, path)) {
    NError("%s: Could not read back attributes for %@", fn, path);
    return false;
  }
  if (owner && *owner != now_owner) {
    NError("%s: Owner mismatch on path %@ after set attributes! %@ should be %@", fn, path, *owner, now_owner);
    return false;
  }
  if (group && *group != now_group) {
    NError("%s: Group mismatch on path %@ after set attributes! %@ should be %@", fn, path, *group, now_group);
    return false;
  }
  if (permissions && *permissions != now_permissions) {
    NError("%s: Permissions mismatch on path %@ after set attributes! %d should be %d", fn, path, *permissions,
           now_permissions);
    return false;
  }
  return true;
}

// --- the two handlers ------------------------------------------------------------------------

Error get_directory_affinities(const std::string& volume, Value* reply) {
  constexpr const char* fn = "get_directory_affinities";
  const std::string mount_point = mount_point_for_volume(volume);
  // This is an ordinary reply holding just a status, not an Error, so it carries no "error" key.
  if (!is_plain_volume_name(volume) || is_volume_mounted(mount_point) != kMountedReadWrite) {
    *reply = Dictionary{{"status", kStatusVolumeNotWritable}};
    return std::nullopt;
  }
  const std::string real = platform::system_path(mount_point);
  Dictionary root;
  if (!add_attributes(root, real)) NError("%s(%@): Had trouble reading file attributes for root directory", fn, volume);
  root.set("name", volume);
  // set_directory_affinities changes the root only if this value comes back equal to the mount
  // point.
  root.set("_id_", mount_point);

  Array affinities;
  if (DIR* dir = ::opendir(real.c_str())) {
    // The names are gathered and the directory closed before the loop below, which runs kzmkdir
    // for each listed directory, so the handle is not held open meanwhile.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      const std::string path = real + "/" + name;
      // Plain files, symbolic links and invisible directories do not appear in the list.
      if (!is_real_directory(path) || fileAtPathIsInvisible(path)) continue;
      Dictionary record;
      record.set("affinity", get_affinity_at_path(path).value_or(""));
      // "_id_" and "name" start out equal. A rename is requested by sending the record back with a
      // new name and the old "_id_".
      record.set("_id_", name);
      record.set("name", name);
      if (!add_attributes(record, path)) {
        NError("%s(%@): Had trouble reading file attributes for root directory", fn, volume);
      }
      affinities.emplace_back(std::move(record));
    }
  }
  *reply = Dictionary{
      {"affinityConfiguration", Dictionary{{"rootAffinity", std::move(root)},
                                           {"affinities", std::move(affinities)},
                                           {"affinityMapping", affinity_mapping(volume)}}},
      {"status", 0},
  };
  return std::nullopt;
}

Error set_directory_affinities(const std::string& volume, const Value& configuration, Value* reply) {
  const std::string mount_point = mount_point_for_volume(volume);
  // Nothing is changed unless the volume itself is mounted read-write here:
  // the passes would otherwise work on the empty mount point directory.
  if (!is_plain_volume_name(volume) || is_volume_mounted(mount_point) != kMountedReadWrite) {
    *reply = Dictionary{{"status", kStatusVolumeNotWritable}};
    return std::nullopt;
  }
  const std::string real = platform::system_path(mount_point);
  int status = 0;
  const Array empty;
  const Value* list = configuration.get("affinities");
  const Array& records = list && list->is_array() ? *list->array_if() : empty;
  auto shown = [&](const std::string& name) { return mount_point + "/" + name; };
  auto in_volume = [&](const std::string& name) { return real + "/" + name; };

  // 1. The root.
  if (const Value* root = configuration.get("rootAffinity")) {
    const std::string* id = root->get_string("_id_");
    if (id && *id == mount_point) {
      if (!set_attributes_at_path(*root, real)) {
        NError("set_directory_affinities: Could not set attributes of volume %@", volume);
        status = kStatusOwnershipNotSet;
      } else {
        NLog("set_directory_affinities: Successfully changed permissions of volume %@", volume);
      }
    } else {
      NError("set_directory_affinities: %@ != %@, not changing permissions of root volume", mount_point,
             id ? *id : std::string());
      status = kStatusOwnershipNotSet;
    }
  }

  // 2. Attributes and affinities of the directories kept.
  for (const Value& record : records) {
    const std::string* id = record.get_string("_id_");
    if (!id || marked(record, "_newid_") || marked(record, "_obsoleteid_")) continue;
    if (!is_plain_entry_name(*id)) {
      NError("set_directory_affinities: Could not set ownership and permissions for directory %@", shown(*id));
      status = kStatusOwnershipNotSet;
      continue;
    }
    const std::string path = in_volume(*id);
    if (record.get_string(kOwnerKey) || record.get_string(kGroupKey) || asked_permissions(record).value) {
      if (!is_real_directory(path) || !set_attributes_at_path(record, path)) {
        NError("set_directory_affinities: Could not set ownership and permissions for directory %@", shown(*id));
        status = kStatusOwnershipNotSet;
        continue;
      }
      NLog("set_directory_affinities: Successfully changed ownership and permissions of directory %@", shown(*id));
    }
    if (const std::string* affinity = record.get_string("affinity")) {
      if (!set_and_check_affinity(
              path, shown(*id), *affinity,
              "set_directory_affinities: Could not set affinity %@ at path %@.  It remains at %@")) {
        status = kStatusAffinityNotSet;
      }
    }
  }

  // 3. Deletions.
  for (const Value& record : records) {
    const std::string* id = record.get_string("_id_");
    if (!id || !marked(record, "_obsoleteid_")) continue;
    if (!is_plain_entry_name(*id) || !remove_item_at_path(in_volume(*id), FileDeleteHandler::handler())) {
      NError("set_directory_affinities: Could not delete directory %@", shown(*id));
      status = kStatusDirectoryNotDeleted;
    } else {
      NLog("set_directory_affinities: Successfully deleted directory %@", shown(*id));
    }
  }

  // 4. Renames, first half: every kept directory to a free temporary name.
  std::vector<std::pair<std::string, std::string>> moved;  // temporary, final (names in the volume)
  for (const Value& record : records) {
    const std::string* id = record.get_string("_id_");
    const std::string* name = record.get_string("name");
    if (!id || !name || marked(record, "_newid_") || marked(record, "_obsoleteid_")) continue;
    if (!is_plain_entry_name(*id) || !is_plain_entry_name(*name)) {
      NError("set_directory_affinities: Could not move directory %@ to temp directory %@", shown(*id), shown(*name));
      status = kStatusDirectoryNotRenamed;
      continue;
    }
    if (!exists(in_volume(*id))) {
      NError("set_directory_affinities: Could not move directory %@ to temp directory %@ because %@ does not exist",
             shown(*id), shown(*name), shown(*id));
      status = kStatusDirectoryNotRenamed;
      continue;
    }
    std::string temp = *name + ".tmp";
    for (int n = 1; exists(in_volume(temp)); ++n) temp = *name + ".tmp" + std::to_string(n);
    if (::rename(in_volume(*id).c_str(), in_volume(temp).c_str()) != 0) {
      NError("set_directory_affinities: Could not move directory %@ to temp directory %@", shown(*id), shown(temp));
      status = kStatusDirectoryNotRenamed;
      continue;
    }
    moved.emplace_back(temp, *name);
    NLog("set_directory_affinities: Moved directory %@ to temp directory %@.  Will be moving it to %@.", shown(*id),
         shown(temp), shown(*name));
  }

  // 5. Renames, second half.
  for (const auto& [temp, final_name] : moved) {
    if (exists(in_volume(final_name))) {
      NError(
          "set_directory_affinities: Could not move temp directory %@ to final directory %@ because something is "
          "at %@ somehow",
          shown(temp), shown(final_name), shown(final_name));
      status = kStatusDirectoryNotRenamed;
    } else if (::rename(in_volume(temp).c_str(), in_volume(final_name).c_str()) != 0) {
      NError("set_directory_affinities: Could not move temp directory %@ to final directory %@ for unknown reason",
             shown(temp), shown(final_name));
      status = kStatusDirectoryNotRenamed;
    } else {
      NLog("set_directory_affinities: Moved temp directory %@ to final directory %@.", shown(temp), shown(final_name));
    }
  }

  // 6. Creations.
  for (const Value& record : records) {
    const std::string* id = record.get_string("_id_");
    if (!id || !marked(record, "_newid_")) continue;
    const std::string* name = record.get_string("name");
    if (!name || *id != "create:" + *name || !is_plain_entry_name(*name)) {
      NError("set_directory_afinities: Trying to create %@ with a malformed request (%@)", name ? *name : std::string(),
             *id);
      status = kStatusDirectoryNotCreated;
      continue;
    }
    if (!record.get_string(kOwnerKey) || !record.get_string(kGroupKey) || !asked_permissions(record).mode) {
      NError("set_directory_afinities: Trying to create %@ with insufficient request information", record);
      status = kStatusDirectoryNotCreated;
      continue;
    }
    const std::string path = in_volume(*name);
    if (exists(path)) {
      NError("set_directory_afinities: Cannot create directory %@ because it already exists", shown(*name));
      status = kStatusDirectoryExists;
      continue;
    }
    if (::mkdir(path.c_str(), 0700) != 0 || !set_attributes_at_path(record, path)) {
      if (is_real_directory(path)) ::rmdir(path.c_str());
      NError("set_directory_afinities: Could not create directory at path %@ for unknown reason", shown(*name));
      status = kStatusDirectoryNotCreated;
      continue;
    }
    if (const std::string* affinity = record.get_string("affinity")) {
      if (!set_and_check_affinity(path, shown(*name), *affinity,
                                  "set_directory_affinities: Could not set affinity %@ at new path %@.  It remains at "
                                  "%@")) {
        status = kStatusAffinityNotSet;
      }
    }
    NLog("set_directory_affinities: Successfully created directory %@", shown(*name));
  }

  // 7. The configuration as it is now, with the last failure's status.
  Value fresh;
  if (Error error = get_directory_affinities(volume, &fresh)) return error;
  if (!fresh.is_dictionary()) return std::string("CANNOT_MALLOC_ERR");
  fresh.dict_if()->set("status", status);
  *reply = std::move(fresh);
  return std::nullopt;
}

namespace {
// These two objects are built during static initialisation and tie each handler to its slot. The
// dispatcher looks only at the slots, so it needs no include of this module's header.
const Registration<Error(const std::string&, Value*)> registered_get(&Handlers::get_directory_affinities,
                                                                     get_directory_affinities);
const Registration<Error(const std::string&, const Value&, Value*)> registered_set(&Handlers::set_directory_affinities,
                                                                                   set_directory_affinities);
}  // namespace

}  // namespace talmovol
