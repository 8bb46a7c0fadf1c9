// get_local_properties and the versions cache.
#include "talmofss/talmofss_computerproperties.h"

#include <dirent.h>
#include <mutex>
#include <sstream>

#include "common/talmo_brov_disks.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_caching.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/host_description.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmofss_gauges.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_sharedsecret.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

const std::string kVersionTool = std::string(vorn::kToolDirectory) + "kzversions";
constexpr double kPropertiesMaxAge = 60;

std::optional<std::string> read_text(const std::string& path) {
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  return text;
}

Value read_dictionary(const std::string& path) {
  auto v = plist::read_file(path);
  if (v && v->is_dictionary()) return *v;
  return Value(Dictionary{});
}

// Splits at every "\n"; a final newline gives a final empty string.
Array split_lines(const std::string& text) {
  Array lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool has_cfg_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "cfg") == 0;
}

Array configuration_files() {
  Array files;
  const std::string dir = platform::system_path(vorn::kConfigDirectory);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!has_cfg_extension(name)) continue;
    // The path as the file system names it; the contents from under the root.
    const std::string path = std::string(vorn::kConfigDirectory) + name;
    auto contents = read_text(dir + name);
    if (!contents) continue;
    files.emplace_back(Dictionary{{"path", Value(path)}, {"contents", Value(*contents)}});
  }
  ::closedir(d);
  return files;
}

// A cached reply fits the caller when its "unprivilegedReply" says it was
// built for the same kind of caller.
// Figures of the present that a minute-old cache would misstate, added to
// every reply and never cached: the notification messages that reached
// nobody and wait to be tried again, by condition (administrators only).
void add_present_figures(bool caller_is_admin, Value* reply) {
  Value* props = reply->get("properties");
  if (props == nullptr || !props->is_dictionary()) return;
  props->dict_if()->set("failingNotifications",
                        caller_is_admin ? talmofss::published_failing_notifications() : Value(Dictionary{}));
}

bool cache_fits(const Value& cached, bool caller_is_admin) {
  const Value* props = cached.get("properties");
  if (props == nullptr || !props->is_dictionary()) return false;
  const Value* flag = props->get("unprivilegedReply");
  if (flag == nullptr) return false;
  if (flag->is_string()) return *flag->string_if() == (caller_is_admin ? "NO" : "YES");
  if (!flag->is_number()) return false;
  return flag->truth() != caller_is_admin;
}

std::string cache_path_for(bool caller_is_admin) {
  return talmo::cache_file_path(caller_is_admin ? talmo::kPropertiesCache : talmo::kUnprivilegedPropertiesCache);
}

// Text after `marker` (leading white space skipped) up to `end`; moves pos.
std::optional<std::string> scan_between(const std::string& text, std::size_t& pos, const char* marker,
                                        const char* end) {
  std::size_t at = text.find(marker, pos);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + std::string_view(marker).size();
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t stop = text.find(end, start);
  if (stop == std::string::npos) {
    pos = start;
    return std::nullopt;
  }
  pos = stop;
  return text.substr(start, stop - start);
}

}  // namespace

void _prune_trailing_whitespace(std::optional<std::string>* text) {
  if (!*text) {
    *text = std::string();
    return;
  }
  std::string& s = **text;
  std::size_t end = s.find_last_not_of(" \n\t");
  s.erase(end == std::string::npos ? 0 : end + 1);
}

namespace talmofss {

Value scan_kzversions_output(const std::string& output, const std::string& tool_path) {
  std::size_t pos = 0;
  std::optional<std::string> server = scan_between(output, pos, "Server Revision", "Built");
  if (!server) NError("get_local_properties: Could not scan server version from %@ output", tool_path);
  std::optional<std::string> client = scan_between(output, pos, "Client Revision", "Built");
  if (!client) NError("get_local_properties: Could not scan client version from %@ output", tool_path);
  _prune_trailing_whitespace(&server);
  _prune_trailing_whitespace(&client);
  return Value(Dictionary{{"ServerVersion", Value(*server)}, {"ClientVersion", Value(*client)}});
}

Value choose_host_interface(const Array& interfaces, const Array& nameserver_lines) {
  std::vector<std::string> lines;
  for (const Value& line : nameserver_lines)
    if (const std::string* text = line.string_if()) lines.push_back(*text);
  auto record = talmo::san_interface_record(interfaces, lines);
  return record ? std::move(*record) : Value(Dictionary{});
}

}  // namespace talmofss

Value update_kzversions_cache() {
  const std::string tool = platform::system_path(kVersionTool);
  std::string output;
  std::string error;
  Value versions(Dictionary{});
  int status = launch_task(tool, {}, &output, &error);
  if (status != 0) {
    NError("%s: Could not launch %@, status %d", "update_kzversions_cache", kVersionTool, status);
  } else {
    versions = talmofss::scan_kzversions_output(output, kVersionTool);
  }
  std::string reason;
  if (!plist::write_file(talmo::cache_file_path(talmo::kVersionsCache), versions, talmo::kCacheMask, &reason))
    NError("%s: Could not write the versions of %@ to the cache: %s", "update_kzversions_cache", kVersionTool, reason);
  return versions;
}

Value get_kzversions_cache() {
  auto cached = plist::read_file(talmo::cache_file_path(talmo::kVersionsCache));
  if (cached && cached->is_dictionary()) {
    NLog("%s: Cache hit", "get_kzversions_cache");
    return *cached;
  }
  NLog("%s: Cache miss.  Updating kzversions cache", "get_kzversions_cache");
  return update_kzversions_cache();
}

Value update_all_var_run_cache() {
  NLog("%s: Updating kzversions cache", "update_all_var_run_cache");
  return update_kzversions_cache();
}

std::optional<std::string> get_local_properties(bool caller_is_admin, const Value* remote_address, Value* reply) {
  std::lock_guard<std::recursive_mutex> props_lock(talmofss::setPropsLock());
  NLog("get_local_properties from %@: Entering...", remote_address ? *remote_address : Value("?"));

  const std::string cache_path = cache_path_for(caller_is_admin);
  if (auto cached = get_cached_data(cache_path, kPropertiesMaxAge); cached && cache_fits(*cached, caller_is_admin)) {
    NLog(caller_is_admin ? "get_local_properties: Cache hit" : "get_local_properties: Cache hit (unprivileged)");
    *reply = std::move(*cached);
    add_present_figures(caller_is_admin, reply);
    return std::nullopt;
  }

  // LUNs that come or go while the reply is gathered remove the cache: this
  // reply is then not saved over the removal.
  const std::uint64_t stamp = cached_data_stamp(cache_path);
  const std::optional<std::string> computer = talmofss::computer_name();
  const std::optional<std::string> parley = talmofss::local_host_name();
  const std::string host = talmofss::host_name();
  const std::optional<std::string> system_version = talmofss::system_version_text();
  const std::optional<std::string> vorn_version = talmofss::vorn_version_text();

  const Value role_file = read_dictionary(vorn::config_file("role.plist"));
  const Value* role = role_file.get("role");
  const Value* priority = role_file.get("failoverPriority");

  const std::optional<std::string> nameservers = read_text(vorn::config_file("fsnameservers"));
  const Array nameserver_lines = nameservers ? split_lines(*nameservers) : Array{};

  const bool fsmpm_running = is_fss_enabled();
  const Array interfaces = get_interfaces_info(0);

  Array visible_disks;
  int disk_status = 0;
  if (FsConnection connection = FsConnection::local(); !connection) {
    NError("get_local_properties: Could not connect to FS (%d)", connection.get());
  } else {
    Value disks;
    disk_status = get_all_disks(connection.get(), &disks);
    connection.reset();
    if (const Array* list = disks.array_if()) {
      for (const Value& disk : *list) {
        const Value* name = disk.get("name");
        const Value* serial = disk.get("serialNumber");
        visible_disks.emplace_back(
            Dictionary{{"name", name ? *name : Value("")}, {"serialNumber", serial ? *serial : Value("")}});
      }
    } else if (disk_status != 0) {
      NError("get_local_properties: Could not obtain disks (%d)", disk_status);
    }
  }

  const std::optional<std::string> fsmlist = read_text(vorn::config_file("fsmlist"));
  const Array config_files = configuration_files();
  const std::optional<std::string> secret = read_shared_secret(vorn::config_file(".auth_secret"));
  const Value host_interface = talmofss::choose_host_interface(interfaces, nameserver_lines);
  const Value versions = get_kzversions_cache();
  const Value hardware = talmofss::hardware_description(talmofss::hardware());
  const Value san_info = read_dictionary(vorn::config_file("saninfo.plist"));
  const Value notifications = read_dictionary(vorn::config_file("notifications.plist"));

  auto admin_only = [&](Value value, Value empty) { return caller_is_admin ? std::move(value) : std::move(empty); };
  auto version_of = [&](const char* key) {
    const Value* v = versions.get(key);
    return v && v->is_string() ? *v : Value("");
  };

  Dictionary props;
  props.set("fsnameserversContents", Value(nameservers.value_or("")));
  props.set("fsnameserversContentsArray", Value(nameserver_lines));
  props.set("computerName", Value(computer.value_or("")));
  props.set("parleyName", admin_only(Value(parley.value_or("")), Value("")));
  props.set("hostName", admin_only(Value(host), Value("")));
  props.set("systemVersion", admin_only(Value(system_version.value_or("")), Value("")));
  props.set("vornVersion", admin_only(Value(vorn_version.value_or("")), Value("")));
  props.set("role", role && role->is_string() ? *role : Value("CLIENT"));
  props.set("hardwareDescription", admin_only(hardware, Value("")));
  props.set("hostInterface", host_interface);
  props.set("clientFileSystemVersion", version_of("ClientVersion"));
  props.set("serverFileSystemVersion", version_of("ServerVersion"));
  props.set("fsmpmRunning", Value(fsmpm_running));
  props.set("hostIPs", Value(interfaces));
  props.set("failoverPriority", priority && priority->is_number() ? *priority : Value(0));
  props.set("visibleDisks", Value(visible_disks));
  props.set("sanInfoDictionary", san_info);
  props.set("notificationsDictionary", admin_only(notifications, Value(Dictionary{})));
  props.set("fsmlistContents", admin_only(Value(fsmlist.value_or("")), Value("")));
  props.set("configurationFiles", admin_only(Value(config_files), Value(Array{})));
  props.set("sharedSecret", admin_only(Value(secret.value_or("")), Value("")));
  props.set("unprivilegedReply", Value(!caller_is_admin));

  *reply = Value(Dictionary{{"properties", Value(std::move(props))}});

  if (disk_status == 0 && !visible_disks.empty()) {
    save_cached_data_if_current(cache_path, *reply, stamp);
  } else {
    NError("get_local_properties: Did not save %@: no disk seen or disk status %d", cache_path, disk_status);
  }
  add_present_figures(caller_is_admin, reply);
  NLog("get_local_properties: Done");
  return std::nullopt;
}

namespace {

const talmofss::Registration<talmofss::Error(bool, const Value*, Value*)> registered_get_local_properties(
    &talmofss::Handlers::get_local_properties, get_local_properties);
const talmofss::Registration<void()> registered_update_all_var_run_cache(&talmofss::Handlers::update_all_var_run_cache,
                                                                         [] { update_all_var_run_cache(); });

}  // namespace
