// set_local_properties ("setLocalProperties"): stores the parts of the
// computer properties dictionary that a SAN-wide write hands this computer.
//
// Every file is replaced whole through a temporary file renamed over it
// (platform::replace_file_atomically), so a write that is cut off leaves the
// old file as it was. All file changes happen under setPropsLock; the
// re-advertisement and the signal to fsmpm follow after it is released.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_caching.h"
#include "common/talmo_logging.h"
#include "common/talmo_statuses.h"
#include "common/volume_name.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmo_configuration.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_sharedsecret.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Applies one properties dictionary to the configuration directory part by part: role, name
// servers, FSM list, volume files, shared secret and two further dictionaries. A key that is
// absent or of another type leaves its part alone, and a failed part does not stop the later ones;
// Status carries the first failure into the reply. While the lock is held the parts only raise two
// flags, readvertise and signal_fsmpm, which are acted on once the file changes are over. The
// reply is then built by get_local_properties after the writes, not from the request.
constexpr mode_t kReadableMask = 022;
// Read as masks of withheld permission bits, 022 keeps group and others from writing, and 027 also
// takes every right from others: applied to 0666 they give 0644 and 0640. The role file is the one
// written here with the stricter mask.
constexpr mode_t kRoleFileMask = 027;

class Status {
 public:
  // Keeps the first failure.
  void fail(int code) {
    // Later codes are dropped once one is held, so if the name servers and then the shared secret
    // fail, the reply reports the name servers. Passing kStatusSuccess changes nothing.
    if (value_ == kStatusSuccess) value_ = code;
  }
  int value() const { return value_; }

 private:
  int value_ = kStatusSuccess;
};

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a dangling link counts as present. Any error, not
  // just a missing entry, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes path when it is there; true when it is gone afterwards.
bool remove_if_present(const std::string& path) {
  // Unlinking first and looking at errno afterwards leaves no gap between a check and the removal.
  // errno has to be read before another call can overwrite it.
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

std::optional<std::string> read_text(const std::string& path) {
  std::string text;
  // An unreadable or missing file gives nullopt, which callers can tell from an empty file's "".
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  return text;
}

bool is_plain_number(const Value* v) { return v && (v->is_integer() || v->is_real()); }

// Whether the address occurs in line as a whole field followed by a space:
// "10.0.0.1 " neither matches inside "10.0.0.12 " nor inside "110.0.0.1 ".
bool line_names_address(const std::string& line, const std::string& address) {
  // An empty address would leave a needle of one space, which matches lines with a leading or
  // doubled space.
  if (address.empty()) return false;
  const std::string needle = address + " ";
  for (std::size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') return true;
  }
  return false;
}

// The volume whose file of the configuration directory a configuration
// file entry names: the last component of its path, which must name a
// volume's configuration file ("<volume>.cfg"). None for anything else.
std::optional<VolumeName> configuration_file_volume(const std::string& path) {
  const std::string prefix = vorn::kConfigDirectory;
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // The length test refuses a bare ".cfg" and keeps size() - 4 from wrapping below zero.
  // "vol1.cfg" has 8 characters: the suffix is compared from 4, and the first 4, "vol1", go to
  // VolumeName::from, which can still refuse them.
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".cfg") != 0) return std::nullopt;
  return VolumeName::from(std::string_view(name).substr(0, name.size() - 4));
}

struct ConfigurationFile {
  VolumeName volume;
  std::string name;  // "<volume>.cfg"
  // Borrowed from the request's entries, so it must not outlive them. It may be null; an entry
  // with null or non-text contents is skipped by both the deletion and the write pass.
  const Value* contents;
};

// The entries of "configurationFiles" that may be used, logged as the
// conversion of their paths; the others are refused with an error line.
std::vector<ConfigurationFile> usable_configuration_files(const Array& entries) {
  constexpr const char* fn = "set_local_properties";
  std::vector<ConfigurationFile> files;
  for (const Value& entry : entries) {
    const std::string* path = entry.get_string("path");
    const std::optional<VolumeName> volume = path ? configuration_file_volume(*path) : std::nullopt;
    if (!volume) {
      NError("%s: Config file that doesn't belong was being passed in", fn);
      continue;
    }
    // The name is rebuilt from the accepted volume instead of being copied from the path. An entry
    // for "sub/vol1.cfg" below the configuration directory therefore ends up as "vol1.cfg"
    // directly in it.
    std::string name = volume->str() + ".cfg";
    // The two parts are joined without a separator, so this relies on kConfigDirectory ending in a
    // slash.
    const std::string converted = std::string(vorn::kConfigDirectory) + name;
    NLog("Converting: %@ => %@%@", *path, converted, converted == *path ? " (Identical)" : "");
    files.push_back({*volume, std::move(name), entry.get("contents")});
  }
  return files;
}

// Writes a dictionary file, or deletes it for an empty dictionary.
void store_dictionary_file(const Dictionary& dict, const std::string& path, int delete_failure, int write_failure,
                           Status* status) {
  // An empty dictionary is a request to delete, and a file that is already missing counts as
  // deleted. The caller supplies both failure codes because each file reports its own.
  if (dict.empty()) {
    if (!remove_if_present(path)) {
      NError("set_local_properties: Could not delete file at %@", path);
      status->fail(delete_failure);
    }
    return;
  }
  if (plist::write_file(path, Value(dict), kReadableMask)) {
    NLog("set_local_properties: Created %@", path);
  } else {
    NError("set_local_properties: Could not write file at %@", path);
    status->fail(write_failure);
  }
}

// Runs with setPropsLock held by set_local_properties, so other writers of the properties wait
// until the last stop call has returned. It first collects the list of volumes, then stops them
// one by one.
void stop_hosted_volumes(Status* status) {
  constexpr const char* fn = "set_local_properties";
  NLog("%s: We are demoting the role from controller to client, stopping hosted volumes", fn);
  Array hosted;
  {
    // This lock covers only the connection and the listing; it is released before the first stop
    // call. The connection is declared after the lock and so is destroyed before the lock is let
    // go.
    TQAdminLock lock(fn);
    FsConnection connection = FsConnection::local();
    if (!connection) {
      NError("%s: Could not connect to FS (%d)", fn, connection.get());
      return;
    }
    hosted = get_fsmvol_names_on_ips(connection.get(), get_host_ips());
  }
  NLog("%s: Found %d volumes to stop", fn, static_cast<int>(hosted.size()));
  for (const Value& volume : hosted) {
    const std::string name = volume.get("name") ? volume.get("name")->string_or() : std::string();
    const std::string address = volume.get("ip") ? volume.get("ip")->string_or() : std::string();
    NLog("%s: Stopping volume %@ on %@", fn, name, address);
    // The name is the port mapper's.
    const std::optional<VolumeName> checked = VolumeName::checked("stop_volume_on_specific_ip", name);
    // A name that VolumeName::checked refuses is never passed on and counts as
    // kStatusVolumeNotStopped. A failure is recorded and the loop carries on with the remaining
    // volumes.
    const int result = checked ? stop_volume_on_specific_ip(*checked, address) : kStatusVolumeNotStopped;
    if (result != 0) {
      NError("%s: Error stopping volume %@ on %@: %d", fn, name, address, result);
      status->fail(result);
    }
  }
  NLog("%s: Done stopping volumes", fn);
}

}  // namespace

// Failed writes do not appear in the return value: they are reported as "status" in the reply,
// while the returned error is the one from get_local_properties. The first two arguments are only
// handed to that call.
std::optional<std::string> set_local_properties(bool caller_is_admin, const Value* remote_address,
                                                const Value& properties, Value* reply) {
  constexpr const char* fn = "set_local_properties";
  Status status;
  bool readvertise = false;
  bool signal_fsmpm = false;
  const Value no_properties{Dictionary{}};
  // props is a reference, so no_properties must live as long as it does. With a request that is no
  // dictionary every lookup below finds nothing, and the call comes down to dropping the caches
  // and answering.
  const Value& props = properties.is_dictionary() ? properties : no_properties;

  {
    std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
    // Both cached copies are dropped before any file changes and whatever the request holds, so
    // even an empty dictionary clears them.
    remove_cached_data(talmo::cache_file_path(talmo::kPropertiesCache));
    remove_cached_data(talmo::cache_file_path(talmo::kUnprivilegedPropertiesCache));
    const std::string dir = platform::system_path(vorn::kConfigDirectory);
    std::error_code ec;
    // create_directories also returns false for a directory that already exists, hence the check
    // before it. The error_code form does not throw; a failure is logged without setting a status,
    // and the writes below report their own.
    if (!file_exists(dir) && !std::filesystem::create_directories(dir, ec)) {
      NError("%s: Could not create %@ (%s)", fn, std::string(vorn::kConfigDirectory), ec.message());
    }

    // Role file.
    const std::string role_path = vorn::config_file("role.plist");
    // The stored dictionary is the starting point, so keys the request does not mention survive
    // the rewrite. A missing, unreadable or malformed file starts from an empty one; either way
    // role_file is a dictionary and dict_if() can be dereferenced.
    Value role_file{Dictionary{}};
    if (auto on_disk = plist::read_file(role_path); on_disk && on_disk->is_dictionary()) role_file = *on_disk;
    Dictionary& role = *role_file.dict_if();
    // A missing stored role counts as a client's.
    const std::string role_on_disk = role.find_string("role") ? *role.find_string("role") : std::string("CLIENT");
    bool role_given = false;

    const std::string* new_role = props.get_string("role");
    if (new_role) {
      role_given = true;
      // Only a change is advertised, though the file is rewritten in both cases. With no stored
      // role, "CLIENT" counts as unchanged and "CONTROLLER" as changed. role_on_disk is a copy, so
      // it still holds the old role for the demotion test after the set below.
      if (*new_role != role_on_disk) readvertise = true;
      role.set("role", Value(*new_role));
    }
    if (const Value* priority = props.get("failoverPriority"); is_plain_number(priority)) {
      role_given = true;
      role.set("failoverPriority", *priority);
    }
    // Filled only from this request's hostInterface, not from the stored interfaceIP; the FSM list
    // filter below depends on it.
    std::string san_address;
    bool interface_given = false;
    if (const Value* chosen = props.get("hostInterface"); chosen && chosen->is_dictionary()) {
      role_given = true;
      interface_given = true;
      // Copied out before the set or erase below changes the entry it is compared with.
      const std::optional<std::string> old_ip =
          role.find_string("interfaceIP") ? std::optional<std::string>(*role.find_string("interfaceIP")) : std::nullopt;
      if (const std::string* name = chosen->get_string("name")) {
        role.set("interfaceName", Value(*name));
      } else {
        role.erase("interfaceName");
      }
      if (const std::string* ip = chosen->get_string("ipAddress")) {
        role.set("interfaceIP", Value(*ip));
        san_address = *ip;
        // An empty optional differs from any string, so a first address is advertised just like a
        // changed one.
        if (old_ip != *ip) readvertise = true;
      } else {
        // hostInterface replaces the stored choice as a whole: a name or address it leaves out is
        // erased, not kept.
        role.erase("interfaceIP");
        if (old_ip) readvertise = true;
      }
    }

    // A demoted controller stops the FSMs it runs before it calls itself a
    // client.
    if (role_on_disk == "CONTROLLER" && new_role && *new_role == "CLIENT") stop_hosted_volumes(&status);

    // Without a role, priority or interface in the request the role file is not touched.
    if (role_given) {
      if (plist::write_file(role_path, role_file, kRoleFileMask)) {
        NLog("set_local_properties: Created %@", role_path);
      } else {
        NError("set_local_properties: Could not write file at %@", role_path);
        status.fail(kStatusRoleFileNotWritten);
      }
    }

    // Name servers.
    if (const std::string* text = props.get_string("fsnameserversContents")) {
      const std::string path = vorn::config_file("fsnameservers");
      const std::optional<std::string> current = read_text(path);
      // Identical text means no write, no new advertisement and no signal. If the file is missing,
      // current is nullopt and differs even from an empty text, so that case goes on to the
      // deletion branch, where ENOENT counts as success.
      if (current && *current == *text) {
        NLog("set_local_properties: Did not change %@", path);
      } else if (text->empty()) {
        if (!remove_if_present(path)) {
          NError("set_local_properties: Could not delete file at %@", path);
          status.fail(kStatusNameServersNotDeleted);
        }
        readvertise = true;
      } else if (platform::replace_file_atomically(path, *text, kReadableMask)) {
        NLog("set_local_properties: Created %@", path);
        readvertise = true;
        signal_fsmpm = true;
      } else {
        NError("set_local_properties: Could not write file at %@", path);
        status.fail(kStatusNameServersNotWritten);
        readvertise = true;
      }
    }

    // FSM list: this computer's lines only.
    if (const std::string* text = props.get_string("fsmlistContents")) {
      const std::string path = vorn::config_file("fsmlist");
      if (text->empty()) {
        if (!remove_if_present(path)) {
          NError("set_local_properties: Could not delete file at %@", path);
          status.fail(kStatusFsmListNotDeleted);
        }
      } else {
        std::string kept;
        if (interface_given) {
          std::size_t start = 0;
          for (;;) {
            // Splits at newlines and also handles a last line without one. "a\nb\n" gives "a", "b"
            // and, from start 4, an empty piece: substr at the very end is allowed, and an empty
            // line names no address. Each kept line gets its own newline back.
            const std::size_t nl = text->find('\n', start);
            const std::string line = text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (line_names_address(line, san_address)) {
              NLog("%s: Using line '%@' in fsmlist - contains host interface IP: %@", fn, line, san_address);
              kept += line + "\n";
            } else {
              NLog("%s: Not using line '%@' in fsmlist - does not contain host interface IP: %@", fn, line,
                   san_address);
            }
            if (nl == std::string::npos) break;
            start = nl + 1;
          }
        }
        // This is only logged: no failure code is set, and the empty list still replaces the file.
        if (kept.empty()) NError("%s: fsmlist was empty after filtering for local IP %@!", fn, san_address);
        if (platform::replace_file_atomically(path, kept, kReadableMask)) {
          NLog("set_local_properties: Created %@ at %@", kept, path);
          signal_fsmpm = true;
        } else {
          NError("set_local_properties: Could not write file %@ at %@", kept, path);
          status.fail(kStatusFsmListNotWritten);
        }
      }
    }

    // Volume configuration files: deletions first, then writes.
    if (const Array* entries = props.get_array("configurationFiles")) {
      const std::vector<ConfigurationFile> files = usable_configuration_files(*entries);
      // Because this pass comes first, a volume listed once with empty and once with real contents
      // ends up with its file written, whatever the order of the entries.
      for (const ConfigurationFile& file : files) {
        const std::string* contents = file.contents ? file.contents->string_if() : nullptr;
        if (!contents || !contents->empty()) continue;
        const std::string path = vorn::config_file(file.name);
        if (!remove_if_present(path)) {
          NError("set_local_properties: Could not delete file at %@", path);
          status.fail(kStatusConfigFileNotDeleted);
        }
        delete_data_directory_for_volume(file.volume);
      }
      for (const ConfigurationFile& file : files) {
        const std::string* contents = file.contents ? file.contents->string_if() : nullptr;
        if (!contents || contents->empty()) continue;
        const std::string path = vorn::config_file(file.name);
        if (platform::replace_file_atomically(path, *contents, kReadableMask)) {
          NLog("set_local_properties: Created %@", path);
          signal_fsmpm = true;
        } else {
          NError("set_local_properties: Could not write file at %@", path);
          status.fail(kStatusConfigFileNotWritten);
        }
      }
    }

    // Shared secret (never logged).
    if (const std::string* secret = props.get_string("sharedSecret")) {
      const std::string path = vorn::config_file(".auth_secret");
      const std::optional<std::string> current = read_shared_secret(path);
      // A secret that cannot be read counts as different. The advertisement is asked for before
      // the write and so happens even if the write fails; the signal needs a successful one.
      if (!current || *current != *secret) {
        readvertise = true;
        if (write_shared_secret(path, *secret)) {
          signal_fsmpm = true;
        } else {
          status.fail(kStatusSharedSecretNotWritten);
        }
      }
    }

    // An empty dictionary deletes the file, whereas an absent key leaves it alone. Neither this
    // part nor the next raises a flag.
    if (const Dictionary* info = props.get_dict("sanInfoDictionary")) {
      store_dictionary_file(*info, vorn::config_file("saninfo.plist"), kStatusSanInfoNotDeleted,
                            kStatusSanInfoNotWritten, &status);
    }
    if (const Dictionary* notifications = props.get_dict("notificationsDictionary")) {
      store_dictionary_file(*notifications, vorn::config_file("notifications.plist"), kStatusNotificationsNotDeleted,
                            kStatusNotificationsNotWritten, &status);
    }
  }

  if (readvertise) {
    // The handler slot may be empty, in which case the step is skipped without an error.
    if (const auto& reregister = talmofss::handlers().register_with_parley) reregister();
  }
  if (signal_fsmpm) {
    // Tested after the writes, so a secret stored by this same request counts. Its absence is
    // logged and is not a failure.
    if (!file_exists(vorn::config_file(".auth_secret"))) {
      NLog("set_local_properties: Can't sigHUP fsmpm because no auth_secret");
    } else if (sighup_fsmpm()) {
      NLog("set_local_properties: Did sigHUP fsmpm");
    } else {
      NError("set_local_properties: Failed to sigHUP fsmpm");
      status.fail(kStatusFsmpmNotSignalled);
    }
  }

  std::optional<std::string> error;
  {
    // The lock is taken anew, so another write can slip in after the first section and show up in
    // this reply.
    std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
    error = get_local_properties(caller_is_admin, remote_address, reply);
  }
  // The status joins the dictionary that get_local_properties filled in. Without one, a dictionary
  // holding only the status is made, unless there is an error, in which case reply stays as it is.
  if (Dictionary* answer = reply->dict_if()) {
    answer->set("status", Value(status.value()));
  } else if (!error) {
    *reply = Value(Dictionary{{"status", Value(status.value())}});
  }
  NLog("set_local_properties: Done with status=%d", status.value());
  return error;
}

namespace {

const talmofss::Registration<talmofss::Error(bool, const Value*, const Value&, Value*)> registered_set_local_properties(
    &talmofss::Handlers::set_local_properties, set_local_properties);

}  // namespace
