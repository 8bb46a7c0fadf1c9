// Controller lists, owners, and the data directory and backup of a volume.
#include "talmofss/talmo_configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/VolumeManager.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr const char kDataDirectory[] = "/Library/Filesystems/Vorn/data/";

const Value* properties_of(const Value& computer) {
  const Value* p = computer.get("properties");
  return p && p->is_dictionary() ? p : nullptr;
}

std::string string_at(const Value* dict, std::string_view key) {
  const Value* v = dict ? dict->get(key) : nullptr;
  return v && v->is_string() ? *v->string_if() : std::string();
}

bool is_controller(const Value& computer) { return string_at(properties_of(computer), "role") == "CONTROLLER"; }

// The volume name of a configuration file path: its last component
// without the extension.
std::string volume_of_path(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

std::string host_interface_for_computer(const Value& computer) {
  const Value* properties = properties_of(computer);
  const Value* chosen = properties ? properties->get("hostInterface") : nullptr;
  if (const Value* address = chosen ? chosen->get("ipAddress") : nullptr; address && address->is_string()) {
    NLog("host_interface_for_computer: Interface picker specified %@", *address);
    return *address->string_if();
  }
  NLog("host_interface_for_computer: Couldn't find any IP from interface picker!");
  if (const Value* ips = properties ? properties->get("hostIPs") : nullptr; ips && ips->array_if()) {
    for (const Value& record : *ips->array_if()) {
      const Value* address = record.get("ipAddress");
      if (plist::truth_of(record.get("isPrimaryIPv4Interface")) && address && address->is_string()) {
        NLog("generate_fsnameservers: Found primary ipv4 interface: %@", *address);
        return *address->string_if();
      }
    }
  }
  const std::string own = string_at(&computer, "ipAddress");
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
      text += host_interface_for_computer(computer) + "\n";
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
    const Value* failover = properties->get("failoverPriority");
    const std::int64_t priority = 2 - (failover ? failover->int_or(0) : 0);
    auto line = [&](const std::string& volume) { return volume + " " + address + " " + std::to_string(priority); };
    std::vector<std::string> rest = existing;
    for (const Value& entry : configurationFiles) {
      const std::string volume = volume_of_path(string_at(&entry, "path"));
      NLog("generate_fsmlist: looking at volume %@", volume);
      if (!string_at(&entry, "contents").empty()) {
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
  if (string_at(properties, "role") == "CONTROLLER") return std::nullopt;
  if (const Value* disks = properties->get("visibleDisks"); disks && disks->array_if() && visibleLuns)
    *visibleLuns = Value(static_cast<std::int64_t>(disks->array_if()->size()));

  auto is_own = [&](const std::string& a) { return std::find(own.begin(), own.end(), a) != own.end(); };
  const std::string nameservers = string_at(properties, "fsnameserversContents");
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

void delete_data_directory_for_volume(const std::string& volumeName) {
  constexpr const char* fn = "delete_data_directory_for_volume";
  if (!vorn::volume_name_is_usable(volumeName)) {
    NError("%s(%@): Refusing a volume name that cannot name a file", fn, volumeName);
    return;
  }
  const std::string path = platform::system_path(std::string(kDataDirectory) + volumeName);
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

void restore_backedup_configuration_for_volume(const std::string& volumeName) {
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
