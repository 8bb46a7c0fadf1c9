// Controller lists, owners, and the data directory and backup of a volume.
#include "talmofss/talmo_configuration.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <dirent.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include "common/VolumeManager.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_caching.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_statuses.h"
#include "common/vorn_paths.h"
#include "keelhub/history.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/run_loop.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_membership.h"
#include "talmofss/talmofss_sharedsecret.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr const char kDataDirectory[] = "/Library/Filesystems/Vorn/data/";

const Value* properties_of(const Value& computer) {
  const Value* p = computer.get("properties");
  return p && p->is_dictionary() ? p : nullptr;
}

bool is_controller(const Value& computer) {
  const Value* properties = properties_of(computer);
  return properties != nullptr && properties->string_at("role") == "CONTROLLER";
}

// The volume name of a configuration file path: its last component
// without the extension.
std::string volume_of_path(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

std::string host_interface_for_computer(const Value& computer) {
  const Value* properties = properties_of(computer);
  const Value* chosen = properties ? properties->get("hostInterface") : nullptr;
  if (const Value* address = chosen ? chosen->get("ipAddress") : nullptr;
      address && address->is_string() && is_usable_address("host_interface_for_computer", *address->string_if())) {
    NLog("host_interface_for_computer: Interface picker specified %@", *address);
    return *address->string_if();
  }
  NLog("host_interface_for_computer: Couldn't find any IP from interface picker!");
  if (const Value* ips = properties ? properties->get("hostIPs") : nullptr; ips && ips->array_if()) {
    for (const Value& record : *ips->array_if()) {
      const Value* address = record.get("ipAddress");
      if (plist::truth_of(record.get("isPrimaryIPv4Interface")) && address && address->is_string() &&
          is_usable_address("host_interface_for_computer", *address->string_if())) {
        NLog("generate_fsnameservers: Found primary ipv4 interface: %@", *address);
        return *address->string_if();
      }
    }
  }
  std::string own = computer.string_at("ipAddress");
  NLog(
      "host_interface_for_computer: Couldn't even find the primary interface!  Defaulting to the IP we connected to: "
      "%@",
      own);
  return own;
}

std::string generate_fsnameservers(const Array& computers) {
  std::string text;
  for (const Value& computer : computers) {
    if (is_controller(computer)) {
      const std::string address = host_interface_for_computer(computer);
      if (is_usable_address("generate_fsnameservers", address)) text += address + "\n";
    } else {
      NLog("generate_fsnameservers: Not using %@ because it's not a controller", computer.get("ipAddress"));
    }
  }
  NLog("generate_fsnameservers: Generated '%@'", text);
  return text;
}

std::string generate_fsmlist(const Array& computers, const Array& configurationFiles) {
  const std::vector<std::string> existing = get_list_of_volumes_flat();
  for (const std::string& name : existing) NLog("generate_fsmlist: Adding volume %@ to volume list", name);
  std::string text;
  for (const Value& computer : computers) {
    const Value* properties = properties_of(computer);
    const Value* disks = properties ? properties->get("visibleDisks") : nullptr;
    if (disks && disks->array_if() && disks->array_if()->empty()) {
      NLog("generate_fsmlist: Not using %@ because it sees no LUN", computer.get("ipAddress"));
      continue;
    }
    if (!is_controller(computer)) {
      NLog("generate_fsmlist: Not using %@ because it's not a controller", computer.get("ipAddress"));
      continue;
    }
    const std::string address = host_interface_for_computer(computer);
    if (!is_usable_address("generate_fsmlist", address)) continue;
    const Value* failover = properties->get("failoverPriority");
    const std::int64_t priority = 2 - (failover ? failover->int_or(0) : 0);
    auto line = [&](const std::string& volume) { return volume + " " + address + " " + std::to_string(priority); };
    std::vector<std::string> rest = existing;
    for (const Value& entry : configurationFiles) {
      const std::string volume = volume_of_path(entry.string_at("path"));
      NLog("generate_fsmlist: looking at volume %@", volume);
      if (!entry.string_at("contents").empty()) {
        NLog("generate_fsmlist: Adding line \"%@\" to fsmlist", line(volume));
        text += line(volume) + "\n";
        if (std::find(rest.begin(), rest.end(), volume) != rest.end())
          NLog("generate_fsmlist: Taking note of %@", volume);
      } else {
        NLog("generate_fsmlist: Not using %@, it's being deleted", volume);
      }
      std::erase(rest, volume);
    }
    for (const std::string& volume : rest) {
      NLog("generate_fsmlist: Adding line \"%@\" to fsmlist (from non-diffed record)", line(volume));
      text += line(volume) + "\n";
    }
  }
  NLog("generate_fsmlist: Generated %@", text);
  return text;
}

std::vector<std::string> ips_for_computer_properties(const Value& properties) {
  std::vector<std::string> out;
  if (const Value* ips = properties.get("hostIPs"); ips && ips->array_if()) {
    for (const Value& record : *ips->array_if())
      if (const Value* a = record.get("ipAddress"); a && a->is_string()) out.push_back(*a->string_if());
  }
  return out;
}

std::optional<std::vector<std::string>> get_owner_controllers(Value* visibleLuns) {
  constexpr const char* fn = "get_owner_controllers";
  if (visibleLuns) *visibleLuns = Value();
  const std::vector<std::string> own = get_host_ips();
  const Value remote(own.empty() ? std::string("locahost") : own.front());
  Value reply;
  if (std::optional<std::string> error = get_local_properties(true, &remote, &reply)) {
    NLog("get_owner_controllers: Failed obtaining local properties (%s)", *error);
    return std::nullopt;
  }
  const Value* properties = reply.get("properties");
  if (properties == nullptr || !properties->is_dictionary()) {
    NLog("get_owner_controllers: Failed obtaining local properties");
    return std::nullopt;
  }
  if (properties->string_at("role") == "CONTROLLER") return std::nullopt;
  if (const Value* disks = properties->get("visibleDisks"); disks && disks->array_if() && visibleLuns)
    *visibleLuns = Value(static_cast<std::int64_t>(disks->array_if()->size()));

  auto is_own = [&](const std::string& a) { return std::find(own.begin(), own.end(), a) != own.end(); };
  const std::string nameservers = properties->string_at("fsnameserversContents");
  if (!nameservers.empty()) {
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
      const std::size_t end = nameservers.find('\n', start);
      lines.push_back(nameservers.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (lines.back().empty()) std::erase(lines, std::string());
    std::set<std::string> owners;
    for (const std::string& l : lines)
      if (!is_own(l)) owners.insert(l);
    std::vector<std::string> out(owners.begin(), owners.end());
    NLog("get_owner_controllers: %@ (owners)", [&] {
      Array a;
      for (const auto& s : out) a.emplace_back(s);
      return Value(std::move(a));
    }());
    return out;
  }
  std::vector<std::string> potential;
  for (const std::string& address : get_list_of_computers(true, true)) {
    if (is_own(address)) continue;
    const std::optional<Value> record = get_registered_computer_by_ip(address);
    const Value* name = record ? record->get("ServiceName") : nullptr;
    if (name && name->is_string() && get_role_from_registered_name(*name->string_if()) == "CONTROLLER")
      potential.push_back(address);
  }
  Array shown;
  for (const auto& s : potential) shown.emplace_back(s);
  NLog("%s: %@ (potential owners)", fn, Value(std::move(shown)));
  return potential;
}

void delete_data_directory_for_volume(const VolumeName& volumeName) {
  constexpr const char* fn = "delete_data_directory_for_volume";
  // The volume's history goes with it.
  if (!keelhub::history::remove_store(keelhub::history::volume_store_name(volumeName))) {
    NError("%s(%@): Could not remove the volume's history", fn, volumeName);
  }
  const std::string path = platform::system_path(std::string(kDataDirectory) + volumeName.str());
  struct stat st {};
  // lstat: a symbolic link is never followed into whatever it points at.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    NLog("%s: Data directory for volume %@ does not exist, can't delete", fn, volumeName);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    NError("%s: Data directory for volume %@ could not be deleted", fn, volumeName);
  } else {
    NLog("%s: Data directory for volume %@ was deleted", fn, volumeName);
  }
}

void restore_backedup_configuration_for_volume(const VolumeName& volumeName) {
  VolumeManager::defaultManager().restoreBackupConfigurationForVolume(volumeName);
}

namespace {

const talmofss::Registration<Value(Value*)> registered_get_owner_controllers(
    &talmofss::Handlers::get_owner_controllers, [](Value* visible) {
      std::optional<std::vector<std::string>> owners = get_owner_controllers(visible);
      if (!owners) return Value();
      Array out;
      for (std::string& s : *owners) out.emplace_back(std::move(s));
      return Value(std::move(out));
    });

}  // namespace

// --- the consistency check ----------------------------------------------------------------

namespace {

constexpr const char kSynchronizeKey[] = "VornConfiguration.synchronizeNowIfClient";

std::optional<std::string> non_empty_string(const Value& properties, std::string_view key) {
  std::optional<std::string> s = properties.optional_string(key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

const Array* non_empty_array(const Value& properties, std::string_view key) {
  const Array* a = properties.get_array(key);
  return a && !a->empty() ? a : nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An owned systems entry for a record with a string "role".
Value owned_entry(const std::string& address, const std::string& role, const Value& properties) {
  return Dictionary{{"ipAddress", address},
                    {"role", role},
                    {"hostName", properties.string_at("hostName", address)},
                    {"computerName", properties.string_at("computerName", address)}};
}

struct Noted {
  std::size_t index;
  bool controller;
  std::size_t owned;  // index into the owned entries
};

}  // namespace

void check_computers_configurations(Array& results, const std::vector<std::string>& local_addresses) {
  constexpr const char* fn = "check_computers_configurations";
  std::optional<std::size_t> reference;
  std::vector<Noted> noted;
  std::vector<std::optional<Value>> owned;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::optional<std::string> address = results[i].optional_string("ipAddress");
    if (!address || !is_usable_address(fn, *address)) continue;
    if (contains(local_addresses, *address)) {
      if (!reference) reference = i;
      continue;
    }
    const Value* properties = results[i].get("properties");
    if (!properties || !properties->is_dictionary()) continue;
    const std::optional<std::string> role = properties->optional_string("role");
    if (!role) continue;
    noted.push_back({i, *role == "CONTROLLER", owned.size()});
    owned.emplace_back(owned_entry(*address, *role, *properties));
  }
  if (!reference) return;

  const Value* ref_properties = results[*reference].get("properties");
  const Value none;
  const Value& ref = ref_properties && ref_properties->is_dictionary() ? *ref_properties : none;
  const std::string ref_address = results[*reference].string_at("ipAddress");
  const Array* ref_luns = non_empty_array(ref, "visibleDisks");
  const std::optional<std::string> ref_nameservers = non_empty_string(ref, "fsnameserversContents");
  const Array* ref_files = non_empty_array(ref, "configurationFiles");
  const std::optional<std::string> ref_secret = non_empty_string(ref, "sharedSecret");

  if (ref_luns) {
    const Value ref_luns_value(*ref_luns);
    for (const Noted& n : noted) {
      Value record = results[n.index];
      const Value* p = record.get("properties");
      if (!p || !p->is_dictionary()) continue;
      Value properties = *p;
      const std::string address = record.string_at("ipAddress");
      const Value* disks = properties.get("visibleDisks");
      if (!has_common_disks(ref_luns_value, disks ? *disks : none)) {
        results[n.index] = record;
        owned[n.owned].reset();
        continue;
      }
      if (!n.controller) continue;
      const std::optional<std::string> nameservers = properties.optional_string("fsnameserversContents");
      if (ref_nameservers && nameservers != ref_nameservers) {
        NError("fsnameservers mismatch: %@ (reference) sees \"%@\" while %@ sees \"%@\" ()", ref_address,
               *ref_nameservers, address, nameservers.value_or(""));
      }
      const std::optional<std::string> secret = non_empty_string(properties, "sharedSecret");
      if (ref_secret && secret && *secret != *ref_secret) {
        NError(
            ".authsecret mismatch: %@ (reference) sees %d chars while %@ sees %d (this may only be a temporary "
            "problem)",
            ref_address, static_cast<int>(ref_secret->size()), address, static_cast<int>(secret->size()));
      }
      std::string message;
      if (ref_files) {
        const Value* files = properties.get("configurationFiles");
        const Array* theirs = files ? files->array_if() : nullptr;
        if (!theirs || *theirs != *ref_files) {
          message += talmo::logging::format(
              "volume configuration mismatch: %@ (reference) sees %d volumes and %@ sees %d volumes",
              {ref_address, static_cast<int>(ref_files->size()), address,
               static_cast<int>(theirs ? theirs->size() : 0)});
          properties.dict_if()->set("errorCode", kStatusConfigurationMismatch);
        }
      }
      if (!message.empty()) properties.dict_if()->set("errorMessage", message);
      record.dict_if()->set("properties", std::move(properties));
      results[n.index] = std::move(record);
      if (const std::optional<std::string> id = proxied_session_id_for(address))
        owned[n.owned]->dict_if()->set("proxiedSessionID", *id);
    }
  }

  Array entries;
  for (std::optional<Value>& e : owned) {
    if (e) entries.push_back(std::move(*e));
  }
  const std::string path = talmo::cache_file_path(talmo::kOwnedSystemsCache);
  const int count = static_cast<int>(entries.size());
  Value owned_now(std::move(entries));
  // Every fan-out ends here before it replies, and a rewrite waits for the
  // disk: a file that already holds these computers is left alone. It holds
  // the controllers' proxied session IDs, so it is the owner's only.
  struct stat st {};
  const bool owner_only = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
  if (owner_only && plist::read_file(path) == std::optional<Value>(owned_now)) {
    NLog("%s: %@ unchanged with %d computers", fn, path, count);
    return;
  }
  if (save_cached_data(path, std::move(owned_now), talmo::kOwnerOnlyMask)) {
    NLog("%s: Updated %@ with %d computers", fn, path, count);
  } else {
    NError("%s: Cound not write %@", fn, path);
  }
}

// --- client synchronisation ---------------------------------------------------------------

void synchronize_configuration_if_client() { VornConfiguration::synchronizeIfClient(); }

void VornConfiguration::synchronizeIfClient() {
  NLog("%s: performing coalesce on non-main thread", "synchronizeIfClient");
  platform::main_run_loop().post([] { synchronizeIfClientMainThread(); });
}

void VornConfiguration::synchronizeIfClientMainThread() {
  constexpr const char* fn = "synchronizeIfClientMainThread";
  NLog("%s: performing coalesce on main thread.  waiting for lock", fn);
  std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
  NLog("%s: will synchronize configuration in 2 seconds (coalescing)", fn);
  platform::RunLoop& loop = platform::main_run_loop();
  loop.cancel(kSynchronizeKey);
  loop.call_later(kSynchronizeKey, std::chrono::milliseconds(2000), [] { synchronizeNowIfClient(); });
}

void VornConfiguration::synchronizeNowIfClient() {
  NLog("%s: Spawning thread to synchronize", "synchronizeNowIfClient");
  try {
    std::thread(threadedSynchronize).detach();
  } catch (const std::system_error& e) {
    NError("%s: Could not start a thread (%s)", "synchronizeNowIfClient", e.what());
  }
}

namespace {

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> configuration_files() {
  std::vector<std::string> names;
  const std::string dir = platform::system_path(vorn::kConfigDirectory);
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The name-server list, or none when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A name-server list is one dotted IPv4 address a line: each becomes a
// connection target of the file system.
bool is_nameserver_list(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  return !lines.empty() &&
         std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return is_ipv4_address(l); });
}

// The secret of a controller, through the administrator's session saved for
// that address alone; the secret is in the properties of administrators
// only. Its value is never logged.
std::optional<std::string> fetch_shared_secret(const std::string& address, std::string* why) {
  std::optional<std::string> session = restore_session_id(address, 0);
  if (!session || session->rfind("nobody", 0) == 0) {
    *why = "no administrator's session saved for it";
    return std::nullopt;
  }
  talmofss::MemberConnection peer(address, *session);
  const std::optional<Value> reply = peer.request(Dictionary{{"command", "getLocalProperties"}});
  const Value* properties = reply ? reply->get("properties") : nullptr;
  std::optional<std::string> secret = properties ? properties->optional_string("sharedSecret") : std::nullopt;
  if (!secret || secret->empty()) {
    *why = reply ? reply->string_at("error", "not an administrator's session") : peer.reason();
    return std::nullopt;
  }
  return secret;
}

VornConfiguration::Peers& peers() {
  static VornConfiguration::Peers p{fetch_shared_secret, talmofss::read_proven_member_properties};
  return p;
}

// The controller that decides (steps 5a-5c), or none.
struct Deciding {
  std::string address;
  std::string session_id;  // the unprivileged one its registration name carries
};

std::optional<Deciding> find_deciding_controller(const char* fn, const std::vector<std::string>& local) {
  NLog("%s: Looking for controllers in cache to synch with", fn);
  for (const std::string& address : get_list_of_computers(true, true)) {
    if (contains(local, address)) continue;
    const std::optional<Value> record = get_registered_computer_by_ip(address);
    const std::string name = record ? record->string_at("ServiceName") : std::string();
    if (get_role_from_registered_name(name) != "CONTROLLER") {
      NLog("%s: Skipping client %@", fn, address);
      continue;
    }
    NLog("%s: Found controller %@", fn, address);
    const Value* properties = record->get("properties");
    const std::optional<std::string> role = properties ? properties->optional_string("role") : std::nullopt;
    if (!role) {
      NLog("%s: Giving up on %@, it is transitioning?", fn, address);
      continue;
    }
    if (*role == "CLIENT") {
      NLog("%s: Discarding %@ because it is becoming a client", fn, address);
      continue;
    }
    return Deciding{address, get_sessionid_from_registered_name(name).value_or("")};
  }
  return std::nullopt;
}

// A client without the shared secret takes it from the deciding controller,
// but only when that controller is on its own name-server list (the list a
// console wrote here) and answers with its pinned certificate; no lock is
// held meanwhile. Written under the lock when still missing.
void take_shared_secret(const char* fn, const Deciding& controller, const std::optional<std::string>& nameservers) {
  if (!nameservers || !contains(lines_of(*nameservers), controller.address)) {
    NLog("%s: Not asking %@ for the shared secret: it is not on this computer's name-server list", fn,
         controller.address);
    return;
  }
  std::string why;
  const std::optional<std::string> secret = peers().fetch_secret(controller.address, &why);
  if (!secret) {
    NError("%s: %@ gave no shared secret (%@)", fn, controller.address, why);
    return;
  }
  if (!is_shared_secret_text(*secret)) {
    NError("%s: Refusing the shared secret of %@: %d characters, not 64 letters and digits", fn, controller.address,
           static_cast<int>(secret->size()));
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
  if (file_exists(vorn::config_file(".auth_secret"))) return;
  if (write_shared_secret(vorn::config_file(".auth_secret"), *secret))
    NLog("%s: Took the shared secret from %@", fn, controller.address);
}

// The name-server list of the deciding controller, read from it only once
// it proved itself a member of this SAN (never from its discovery record);
// none when it did not or its list is not one address a line.
struct Offered {
  bool proven = false;
  std::optional<std::string> nameservers;
};

Offered offered_nameservers(const char* fn, const Deciding& controller) {
  Offered out;
  if (!file_exists(vorn::config_file(".auth_secret"))) return out;
  std::string why;
  const std::optional<Value> properties = peers().read_member(controller.address, controller.session_id, &why);
  if (!properties) {
    NError("%s: Not taking fsnameservers from %@: not proven a member of this SAN (%@)", fn, controller.address, why);
    return out;
  }
  out.proven = true;
  out.nameservers = properties->optional_string("fsnameserversContents");
  if (out.nameservers && !out.nameservers->empty() && !is_nameserver_list(*out.nameservers)) {
    NError("%s: Refusing the fsnameservers of %@: not one dotted IPv4 address a line", fn, controller.address);
    out.proven = false;
    out.nameservers.reset();
  }
  return out;
}

// Steps 5d-5f under the lock: whether the port mapper must be restarted.
bool apply_nameservers(const char* fn, const std::string& local_ip, const std::string& controller,
                       const Offered& offered) {
  const std::string nameservers_path = vorn::config_file("fsnameservers");
  const std::optional<std::string> mine = read_text(nameservers_path);
  const std::optional<std::string>& theirs = offered.nameservers;
  // An unproven controller's list is never looked at (its refusal is logged).
  if (!offered.proven && file_exists(vorn::config_file(".auth_secret"))) return false;
  if (!mine && !theirs) {
    NLog("%s: No need to write new fsnameservers, the file is missing on localhost (%@) and MDC %@", fn, local_ip,
         controller);
    return false;
  }
  if (mine && theirs && *mine == *theirs) {
    NLog(
        "%s: No need to write new fsnameservers, localhost (%@) sees '%@', which is in sync with MDC (%@) which "
        "sees '%@'",
        fn, local_ip, *mine, controller, *theirs);
    return false;
  }
  if (!file_exists(vorn::config_file(".auth_secret"))) {
    NLog("%s: Will not write fsnameservers because no auth_secret", fn);
    return false;
  }
  if (theirs && platform::replace_file_atomically(nameservers_path, *theirs, 022)) {
    NLog("%s: Wrote new fsnameservers file obtained from %@ (%@)... removing cache", fn, controller, *theirs);
    remove_cached_data(talmo::cache_file_path(talmo::kPropertiesCache));
    remove_cached_data(talmo::cache_file_path(talmo::kUnprivilegedPropertiesCache));
    return true;
  }
  NError("%s: Failed to write fsnameservers on localhost (%@)", fn, local_ip);
  return false;
}

// Steps 6-8 under the lock.
void drop_local_volume_files_and_restart(const char* fn, const std::string& local_ip, bool restart) {
  const std::string fsmlist = vorn::config_file("fsmlist");
  if (file_exists(fsmlist)) {
    if (::unlink(fsmlist.c_str()) == 0) {
      NLog("%s: Deleted local file at %@:%@, noting we need to HUP the fsmpm", fn, local_ip, fsmlist);
      restart = true;
    } else {
      NError("%s: Could not delete local file at %@:%@", fn, local_ip, fsmlist);
    }
  }
  for (const std::string& name : configuration_files()) {
    const std::string path = vorn::config_file(name);
    if (::unlink(path.c_str()) == 0) {
      NLog("%s: Deleted file at %@:%@, noting we need to HUP the fsmpm", fn, local_ip, path);
      if (const auto volume = VolumeName::checked("delete_data_directory_for_volume", name.substr(0, name.size() - 4)))
        delete_data_directory_for_volume(*volume);
      restart = true;
    } else {
      NLog("%s: Could not delete file at %@:%@", fn, local_ip, path);
    }
  }
  if (restart) {
    if (!file_exists(vorn::config_file(".auth_secret"))) {
      NLog("%s: Can't sigHUP fsmpm because no auth_secret", fn);
    } else if (sighup_fsmpm()) {
      NLog("%s: localhost (%@) sync'ed up with MDC", fn, local_ip);
    } else {
      NError("%s: Failed to sigHUP fsmpm of %@", fn, local_ip);
    }
  } else {
    NLog("%s: Done trying to synchronize, no need to HUP fsmpm", fn);
  }
}

}  // namespace

void VornConfiguration::setPeersForTesting(Peers replacement) {
  if (!replacement.fetch_secret) replacement.fetch_secret = fetch_shared_secret;
  if (!replacement.read_member) replacement.read_member = talmofss::read_proven_member_properties;
  peers() = std::move(replacement);
}

// setPropsLock is held for the local checks and for the changes, never while
// a peer is asked: a controller that does not answer must not hold up the
// building and setting of local properties.
void VornConfiguration::threadedSynchronize() {
  constexpr const char* fn = "threadedSynchronize";
  std::string local_ip;
  std::vector<std::string> local;
  std::optional<std::string> nameservers;
  {
    NLog("%s: Enter, waiting on lock", fn);
    std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
    NLog("%s: Enter, got lock", fn);
    if (get_role() == "CONTROLLER") {
      NLog("%s: Exiting immediately, this machine is not a client", fn);
      return;
    }
    local = get_host_ips();
    if (local.empty()) {
      NError("%s: Failed obtaining local IP", fn);
      return;
    }
    local_ip = local.front();
    if (talmofss::DeviceManager::defaultManager().LUNs().empty()) {
      NError("%s: localhost (%@) sees 0 disks", fn, local_ip);
      return;
    }
    nameservers = read_text(vorn::config_file("fsnameservers"));
  }

  const std::optional<Deciding> controller = find_deciding_controller(fn, local);
  Offered offered;
  if (controller) {
    if (!file_exists(vorn::config_file(".auth_secret"))) take_shared_secret(fn, *controller, nameservers);
    offered = offered_nameservers(fn, *controller);
  }

  std::lock_guard<std::recursive_mutex> guard(talmofss::setPropsLock());
  if (get_role() == "CONTROLLER") {
    NLog("%s: Exiting immediately, this machine is not a client", fn);
    return;
  }
  const bool restart = controller && apply_nameservers(fn, local_ip, controller->address, offered);
  drop_local_volume_files_and_restart(fn, local_ip, restart);
  NLog("%s: Leaving", fn);
}
