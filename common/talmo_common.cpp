// The registry of discovered computers, registration names, this computer's
// role file and volume list, and the choice of a reachable address among a
// peer's addresses.
#include "common/talmo_common.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "common/CacheVendor.h"
#include "common/TalmoCFGParser.h"
#include "common/talmo_brov_disks.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_caching.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/text.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Holds one file per peer address: the file's name is the address and its content that computer's
// session id. Two addresses whose files have equal content belong to the same computer, and the
// address lookups below rest on that.
constexpr const char kProxiedSessionDir[] = "/var/keelhubd/proxied_sessions/";
constexpr int kRegistrationFormatVersion = 47;

// Read anew at every call, so a changed role is seen at once. A missing file or another kind of
// value becomes an empty dictionary, which lets the callers go straight to their defaults.
Value role_file() {
  auto v = plist::read_file(vorn::config_file("role.plist"));
  if (v && v->is_dictionary()) return *v;
  return Value(Dictionary{});
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The string elements of an array.
std::vector<std::string> strings_of(const Array& array) {
  std::vector<std::string> out;
  for (const Value& v : array)
    if (const std::string* s = v.string_if()) out.push_back(*s);
  return out;
}

// Wraps the strings in a property list value so that the log functions can print them with "%@".
Value as_value(const std::vector<std::string>& strings) {
  Array out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

// A registry record's addresses: "IPv4Addresses", or just "IPv4Address".
std::vector<std::string> record_addresses(const Value& record) {
  // A list that is present wins even when it is empty; the single address is looked at only when
  // there is no list.
  if (const Array* all = record.get_array("IPv4Addresses")) return strings_of(*all);
  if (auto one = record.get_string("IPv4Address")) return {*one};
  return {};
}

// Compares the addresses as text. An empty list shares nothing with any other.
bool shares_an_address(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return contains(b, x); });
}

// The lines of a file, split at every "\n"; none when it cannot be read.
std::optional<std::vector<std::string>> file_lines(const std::string& path) {
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  return platform::split(text, '\n');
}

// Entry names of a directory in byte order, dot files left out (the atomic
// writer's temporaries begin with a dot).
std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like an empty one to the callers.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// --- proxied session files ------------------------------------------------------------

std::string proxied_session_dir() { return platform::system_path(kProxiedSessionDir); }

std::string proxied_session_path(const std::string& address) { return proxied_session_dir() + address; }

// An address names a file of the directory only when it is a dotted IPv4
// address: addresses arrive in requests and from peers.
bool names_a_session_file(const std::string& address) { return is_ipv4_address(address); }

// Three outcomes matter to the callers: an id; neither id nor error, which is normal for a peer
// without a session; and an error, which the folder lookups log instead of treating as "no
// session".
struct SessionFile {
  std::optional<std::string> id;  // none when missing, unreadable or empty
  bool read_error = false;        // it exists but could not be read
};

SessionFile read_proxied_session(const std::string& address) {
  SessionFile file;
  // The check comes before the path is built, since the address is appended to the directory as it
  // stands. Text that is no address gives the same result as a missing file.
  if (!names_a_session_file(address)) return file;
  const std::string path = proxied_session_path(address);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file is an ordinary "no session"; any other stat failure, such as a denied
    // permission, is an error.
    file.read_error = errno != ENOENT;
    return file;
  }
  std::string text;
  // Anything but a regular file is refused before it is opened, because opening a FIFO, for
  // example, could block.
  if (!S_ISREG(st.st_mode) || !platform::read_whole_file(path, &text)) {
    file.read_error = true;
    return file;
  }
  // The content is kept whole, without trimming, so ids match only when their files are equal byte
  // for byte.
  if (!text.empty()) file.id = std::move(text);
  return file;
}

// --- the registry ------------------------------------------------------------------------

// Writes the registry (its lock held by the caller) for diagnosis.
void write_systems_cache(const char* caller, const Array& systems) {
  NLog("%s: Writing out debug information to /var/run/vorn_systems_cache.plist", caller);
  // The result is not looked at: a failed write leaves the change to the registry in memory in
  // force.
  save_cached_data(talmo::cache_file_path(talmo::kSystemsCache), Value(systems));
}

// Gives the first match or end(). The iterator is good only while the caller holds the registry's
// lock and until the array is next changed.
Array::iterator find_service(Array& systems, const std::string& name) {
  return std::find_if(systems.begin(), systems.end(), [&](const Value& record) {
    const std::string* service = record.get_string("ServiceName");
    return service != nullptr && *service == name;
  });
}

// A record without a usable count reads as 0: one more advertisement makes it 1, and a removal
// takes it below 1.
std::int64_t count_of(const Value& record) {
  const Value* count = record.get("Count");
  return count ? count->int_or(0) : 0;
}

// Puts record, with its count set, at the end of the registry in place of
// the record at position.
void move_to_end_with_count(Array& systems, Array::iterator position, Value record, std::int64_t count) {
  // The record is taken by value because callers pass the very element that is erased here; a
  // reference would dangle before push_back. The caller's iterator is invalid afterwards.
  if (Dictionary* d = record.dict_if()) d->set("Count", Value(count));
  systems.erase(position);
  systems.push_back(std::move(record));
}

// The first non-empty "visibleDisks" array of a properties cache file.
std::optional<Array> disks_of_properties_cache(const char* name) {
  // An infinite maximum age switches the age check off: no age is at or above it or below its
  // negative, so the file is neither refused nor deleted for being old.
  auto cached = get_cached_data(talmo::cache_file_path(name), std::numeric_limits<double>::infinity());
  if (!cached) return std::nullopt;
  const Value* props = cached->get("properties");
  const Array* disks = props ? props->get_array("visibleDisks") : nullptr;
  // An empty list counts as no answer, which sends luns_of_this_computer on to its next source.
  if (disks == nullptr || disks->empty()) return std::nullopt;
  return *disks;
}

// This computer's LUNs for get_list_of_computers: from its own registry
// record, else the two properties caches, else the labeling tool.
std::optional<Array> luns_of_this_computer(const std::vector<std::string>& local, const Array& systems) {
  constexpr const char* fn = "get_list_of_computers";
  const Value local_addresses = as_value(local);
  bool record_found = false;
  for (const Value& record : systems) {
    auto address = record.get_string("IPv4Address");
    const Dictionary* props = record.get_dict("properties");
    if (!address || props == nullptr || !contains(local, *address)) continue;
    record_found = true;
    const Value* disks = props->find("visibleDisks");
    // A local record without a disk array is passed over and the search goes on, whereas one with
    // an empty array ends it at the break below. Both lead to the property caches.
    if (disks == nullptr || !disks->is_array()) continue;
    if (!disks->array_if()->empty()) {
      NLog("%s: Localhost found %d disks from cached computer list", fn, disks->array_if()->size());
      return *disks->array_if();
    }
    break;
  }
  if (!record_found) NLog("%s: Unable to find localhost (%@) entry in cache", fn, local_addresses);
  NLog("%s: Localhost (%@) entry did not see any disks, trying local property caches (DEBUG)", fn, local_addresses);

  if (auto disks = disks_of_properties_cache(talmo::kPropertiesCache)) {
    NLog("%s: Localhost found %d disks in properties cache", fn, disks->size());
    return disks;
  }
  NLog("%s: Localhost (%@) entry did not see any disks, trying local unprivileged property caches (DEBUG)", fn,
       local_addresses);
  if (auto disks = disks_of_properties_cache(talmo::kUnprivilegedPropertiesCache)) {
    NLog("%s: Localhost found %d disks in unprivileged properties cache", fn, disks->size());
    return disks;
  }

  Array labeled;
  // The last resort reduces the tool's disks to name and serial number. A missing serial becomes
  // "", which has_common_disks does not count as a match.
  const Value tool_disks = get_kzlabel_cache();
  if (const Array* all = tool_disks.array_if()) {
    for (const Value& disk : *all) {
      const Value* name = disk.get("name");
      const Value* serial = disk.get("serialNumber");
      labeled.emplace_back(
          Dictionary{{"name", name ? *name : Value("")}, {"serialNumber", serial ? *serial : Value("")}});
    }
  }
  if (labeled.empty()) return std::nullopt;
  NLog("%s: Localhost found %d disks from kzlabel", fn, labeled.size());
  return labeled;
}

}  // namespace

// --- role and volumes ----------------------------------------------------------------

std::string get_role() { return role_file().string_at("role", "CLIENT"); }

std::optional<std::string> get_role_interface_name() { return role_file().optional_string("interfaceName"); }

std::optional<std::string> get_role_interface_ip() {
  // A configured address wins. Otherwise it is worked out from the interfaces and the lines of
  // fsnameservers; when that file cannot be read there are no lines, and san_interface_record
  // falls back to the primary interface.
  if (auto ip = role_file().optional_string("interfaceIP")) return ip;
  const Array interfaces = get_interfaces_info(0);
  const std::vector<std::string> lines =
      file_lines(vorn::config_file("fsnameservers")).value_or(std::vector<std::string>{});
  auto record = talmo::san_interface_record(interfaces, lines);
  if (!record) return std::nullopt;
  return record->optional_string("ipAddress");
}

std::vector<std::string> get_list_of_volumes_flat() {
  std::vector<std::string> volumes;
  for (const std::string& entry : directory_names(platform::system_path(vorn::kConfigDirectory))) {
    // Only the last suffix counts: "a.b.cfg" gives the volume "a.b", while "a.cfg.bak" is left
    // out.
    const std::size_t dot = entry.rfind('.');
    if (dot == std::string::npos || entry.compare(dot, std::string::npos, ".cfg") != 0) continue;
    auto parser = TalmoCFGParser::parserForFile(entry);
    // A configuration that does not parse is left out of the list, so a volume can have a file
    // here and still not be listed.
    if (parser && parser->parse()) volumes.push_back(entry.substr(0, dot));
  }
  return volumes;
}

Array get_list_of_volumes() {
  Array volumes;
  for (std::string& name : get_list_of_volumes_flat())
    volumes.emplace_back(Dictionary{{"name", Value(std::move(name))}});
  return volumes;
}

// --- the registry -------------------------------------------------------------------------

namespace {

// The record with only dotted IPv4 addresses in "IPv4Addresses"; none, after
// an error line, when its "IPv4Address" is not one.
std::optional<Value> with_checked_addresses(const char* fn, const Value& record) {
  const auto address = record.get_string("IPv4Address");
  // A record without any address is dropped silently, as the error line comes from
  // is_usable_address. The later list is only filtered: an unusable entry there goes, and the
  // record stays.
  if (!address || !is_usable_address(fn, *address)) return std::nullopt;
  Value checked = record;
  if (const Array* all = record.get_array("IPv4Addresses")) {
    Array kept;
    for (const Value& a : *all) {
      if (const std::string* text = a.string_if(); text && is_usable_address(fn, *text)) kept.push_back(a);
    }
    // The record had a string under a key, so it is a dictionary and dict_if() cannot be null
    // here.
    checked.dict_if()->set("IPv4Addresses", Value(std::move(kept)));
  }
  return checked;
}

}  // namespace

bool is_usable_address(const char* caller, const std::string& text) {
  if (is_ipv4_address(text)) return true;
  NError("%s: Refusing the address '%@': not a dotted IPv4 address", caller, text);
  return false;
}

std::optional<std::string> proxied_session_id_for(const std::string& address) {
  return read_proxied_session(address).id;
}

// A record's "Count" is the number of advertisements of its service not yet withdrawn: this
// function raises it and remove_computer_from_cached_list lowers it. The addresses are checked
// before the lock is taken; finding, changing and writing the file then happen under one lock, so
// the file matches the registry.
void add_computer_to_cached_list(const Value& given) {
  constexpr const char* fn = "add_computer_to_cached_list";
  const auto name = given.get_string("ServiceName");
  if (!name || !given.get_string("IPv4Address")) return;
  const std::optional<Value> checked = with_checked_addresses(fn, given);
  if (!checked) return;
  const Value& record = *checked;
  const std::vector<std::string> addresses = record_addresses(record);
  // Only a record with properties may enter the registry or replace what is stored. One without
  // them still counts as an advertisement of a service already known.
  const bool complete = record.get_dict("properties") != nullptr;

  ThreadSafeArrayCache* cache = CacheVendor::discoveredVornSystemsCache();
  std::lock_guard guard(*cache);
  Array& systems = cache->arrayForEditing();
  if (auto known = find_service(systems, *name); known != systems.end()) {
    const std::int64_t count = count_of(*known) + 1;
    // With a stored count of 2, a complete record replaces the old one with count 3; an incomplete
    // one keeps the old contents, also with count 3. Either way the record moves to the end.
    move_to_end_with_count(systems, known, complete ? record : *known, count);
  } else if (complete) {
    // An earlier advertisement of the same computer under another name.
    std::erase_if(systems, [&](const Value& old) { return shares_an_address(record_addresses(old), addresses); });
    // The records just dropped take their counts with them, and any "Count" in the given record is
    // overwritten, so the new name starts at 1. Names from build_registration_name contain the LUN
    // number, so a change of that number alone gives a computer a new name.
    Value added = record;
    added.dict_if()->set("Count", Value(1));
    systems.push_back(std::move(added));
  } else {
    NLog("%s: Discarded %@ %@ because unreachable", fn, *name, as_value(addresses));
    // Nothing changed, so the file is not written again.
    return;
  }
  write_systems_cache(fn, systems);
}

void remove_computer_from_cached_list(const std::optional<std::string>& service_name) {
  constexpr const char* fn = "remove_computer_from_cached_list";
  if (!service_name) return;
  ThreadSafeArrayCache* cache = CacheVendor::discoveredVornSystemsCache();
  std::lock_guard guard(*cache);
  Array& systems = cache->arrayForEditing();
  auto known = find_service(systems, *service_name);
  if (known == systems.end()) {
    NLog("%s: Could not find %@", fn, *service_name);
    return;
  }
  const std::int64_t count = count_of(*known) - 1;
  // Copied now, because move_to_end_with_count invalidates the iterator and the log line after it
  // still needs the addresses.
  const std::vector<std::string> addresses = record_addresses(*known);
  // Other advertisements of the service remain. A count of 2 becomes 1 and the record stays; a
  // count of 1 becomes 0 and the record goes, unless it is this computer's own.
  if (count >= 1) {
    move_to_end_with_count(systems, known, *known, count);
    write_systems_cache(fn, systems);
    NLog("%s: Updated %@ %@ with count=%d", fn, *service_name, as_value(addresses), count);
  } else if (shares_an_address(addresses, get_host_ips())) {
    // This computer's record stays in the registry because luns_of_this_computer reads its disks
    // from there. The lowered count is logged but not stored.
    NLog("%s: Kept local %@ %@ with count=%d", fn, *service_name, as_value(addresses), count);
  } else {
    systems.erase(known);
    write_systems_cache(fn, systems);
  }
}

void remove_cached_list_of_computers() {
  ThreadSafeArrayCache* cache = CacheVendor::discoveredVornSystemsCache();
  std::lock_guard guard(*cache);
  cache->clear();
  // The emptied list is written under the same lock, so the file does not go on showing computers
  // that are gone.
  write_systems_cache("remove_cached_list_of_computers", cache->arrayForEditing());
}

// Walks a copy of the registry and gives the "IPv4Address" of each computer that passes the
// filters, this computer first and the others in registry order. With only_sharing_luns, this
// computer's LUNs are found first and each peer's disks are compared with them.
std::vector<std::string> get_list_of_computers(bool only_with_disks, bool only_sharing_luns,
                                               std::vector<std::vector<std::string>>* address_lists) {
  const std::vector<std::string> local = get_host_ips();
  // A snapshot keeps the registry's lock free during the steps below, which may read cache files
  // and ask for the labeling tool's disks.
  const Array systems = CacheVendor::discoveredVornSystemsCache()->snapshot();
  if (address_lists) address_lists->clear();

  std::optional<Array> local_luns;
  if (only_sharing_luns) {
    local_luns = luns_of_this_computer(local, systems);
    if (!local_luns) {
      NLog("%s: Could not find any LUNs on localhost (%@)", "get_list_of_computers", as_value(local));
      // Without LUNs of its own this computer can share none, so the answer is its own first
      // address alone, and address_lists stays empty.
      if (local.empty()) return {};
      return {local.front()};
    }
  }
  const Value local_luns_value = local_luns ? Value(*local_luns) : Value();

  // Deques, because this computer's entries go to the front and the others to the back.
  std::deque<std::string> result;
  std::deque<std::vector<std::string>> lists;
  for (const Value& record : systems) {
    const auto address = record.get_string("IPv4Address");
    const Dictionary* props = record.get_dict("properties");
    // Records without properties cannot be judged by their disks and are skipped, whichever
    // filters are set.
    if (!address || !record.get_string("ServiceName") || props == nullptr) continue;
    const Value* disks = props->find("visibleDisks");
    const Array* disk_list = disks ? disks->array_if() : nullptr;

    if (local_luns && disk_list) {
      // A computer that reports an empty disk list passes the LUN filter unless only_with_disks is
      // set. A record with no disk list at all does not enter this check and is left to the next
      // one.
      const bool sees_none = !only_with_disks && disk_list->empty();
      // Equal lists pass without a look at the serial numbers, which has_common_disks needs. For
      // example, with local serials A and B, a peer with B and C stays and a peer with only C is
      // dropped.
      if (!sees_none && *disk_list != *local_luns && !has_common_disks(local_luns_value, *disks)) continue;
    }
    if (only_with_disks && (disk_list == nullptr || disk_list->empty())) continue;

    // A record without this list adds an address to the result but nothing to address_lists, so
    // the two cannot be paired by index. get_ip_adddresses_of_computer_from_pool finds a group by
    // its content instead.
    const Array* ips = record.get_array("IPv4Addresses");
    if (contains(local, *address)) {
      result.push_front(*address);
      if (ips) lists.push_front(strings_of(*ips));
    } else {
      result.push_back(*address);
      if (ips) lists.push_back(strings_of(*ips));
    }
  }
  if (address_lists) address_lists->assign(lists.begin(), lists.end());
  return {result.begin(), result.end()};
}

// Gives a copy of the first record that matches, trying its main address before its full list. The
// comparison is left to is_same_host, not done on the text.
std::optional<Value> get_registered_computer_by_ip(const std::string& address) {
  for (Value& record : CacheVendor::discoveredVornSystemsCache()->snapshot()) {
    if (auto one = record.get_string("IPv4Address"); one && is_same_host(*one, address, 0)) return record;
    if (const Array* all = record.get_array("IPv4Addresses");
        all && is_same_host_multiple(strings_of(*all), address, 0)) {
      return record;
    }
  }
  return std::nullopt;
}

bool has_common_disks(const Value& a, const Value& b) {
  const Array* disks_a = a.array_if();
  const Array* disks_b = b.array_if();
  // Anything but two arrays has nothing in common, so a missing disk list can be passed in as it
  // is.
  if (disks_a == nullptr || disks_b == nullptr) return false;
  // An empty serial number identifies no LUN: computer properties give ""
  // for a LUN whose serial number is unknown.
  std::set<std::string> serials;
  for (const Value& disk : *disks_a)
    if (auto serial = disk.get_string("serialNumber"); serial && !serial->empty()) serials.insert(*serial);
  return std::any_of(disks_b->begin(), disks_b->end(), [&](const Value& disk) {
    auto serial = disk.get_string("serialNumber");
    return serial && !serial->empty() && serials.count(*serial) != 0;
  });
}

// Gives the first group that contains the address, or the address alone, so the result is not
// empty even for an unknown computer.
std::vector<std::string> get_ip_adddresses_of_computer_from_pool(const std::vector<std::vector<std::string>>& pool,
                                                                 const std::string& address) {
  for (const auto& addresses : pool)
    if (contains(addresses, address)) return addresses;
  return {address};
}

std::optional<std::vector<std::string>> get_ip_adddresses_of_computer_from_its_properties(
    const Value& record, const std::optional<std::string>& address) {
  std::vector<std::string> addresses;
  if (const Dictionary* props = record.get_dict("properties")) {
    const Value* interfaces = props->find("hostIPs");
    if (const Array* list = interfaces ? interfaces->array_if() : nullptr) {
      for (const Value& interface : *list) {
        auto ip = interface.get_string("ipAddress");
        if (ip && is_usable_address("get_ip_adddresses_of_computer_from_its_properties", *ip)) addresses.push_back(*ip);
      }
    }
  }
  // The addresses from the properties replace the given one, which is not added to them. It serves
  // only when they yield none, and without it there is no result.
  if (!addresses.empty()) return addresses;
  if (address) return std::vector<std::string>{*address};
  return std::nullopt;
}

// --- registration names ---------------------------------------------------------------

std::string build_registration_name(const std::string& role, std::int64_t visible_luns) {
  // Roles other than these two give "N", which get_role_from_registered_name reads back as CLIENT.
  const char* letter = role == "CONTROLLER" ? "S" : role == "CLIENT" ? "C" : "N";
  std::string session = generate_unprivileged_session_id(0);
  if (session.rfind("nobody", 0) == 0) {
    // The part up to the last "@" is dropped from a "nobody" session to shorten the name;
    // get_sessionid_from_registered_name puts "nobody@" back in front of a field without "@".
    if (const std::size_t at = session.rfind('@'); at != std::string::npos) session.erase(0, at + 1);
  }
  // The role CONTROLLER, the session "nobody@abc" and 3 LUNs give "S:47:abc:3:".
  return std::string(letter) + ":" + std::to_string(kRegistrationFormatVersion) + ":" + session + ":" +
         std::to_string(visible_luns) + ":";
}

std::optional<std::string> get_sessionid_from_registered_name(const std::string& name) {
  const std::vector<std::string> fields = talmo::registration_name_fields(name);
  // The session is the third field, so a name with fewer fields, or with an empty third one,
  // carries no session. The version in the second field is not checked.
  if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
  if (fields[2].find('@') == std::string::npos) return "nobody@" + fields[2];
  return fields[2];
}

std::string get_role_from_registered_name(const std::string& name) {
  return talmo::registration_name_fields(name).front() == "S" ? "CONTROLLER" : "CLIENT";
}

std::optional<std::vector<std::string>> get_ip_addresses_from_registered_name(const std::string& /*name*/) {
  // A registration name holds role, version, session and LUN count but no address, so there is
  // none to give for any name.
  return std::nullopt;
}

namespace talmo {

std::vector<std::string> registration_name_fields(const std::string& name) { return platform::split(name, ':'); }

// For log lines. "nobody" ids are shown whole; any other loses its first 18 characters, so one of
// 20 shows its last two after the dots, and one of 18 or fewer shows only the dots.
std::string masked_session_id(const std::string& session_id) {
  if (session_id.rfind("nobody", 0) == 0) return session_id;
  return "..." + (session_id.size() > 18 ? session_id.substr(18) : std::string());
}

std::optional<Value> san_interface_record(const Array& interfaces, const std::vector<std::string>& nameserver_lines) {
  const Value* primary = nullptr;
  for (const Value& record : interfaces) {
    if (plist::truth_of(record.get("isPrimaryIPv4Interface"))) primary = &record;
    if (auto ip = record.get_string("ipAddress"); ip && contains(nameserver_lines, *ip)) return record;
  }
  // Reached only when no address matched. If several interfaces are marked primary, the last one
  // was kept.
  if (primary == nullptr) return std::nullopt;
  return *primary;
}

}  // namespace talmo

// --- time and reachability ---------------------------------------------------------------

std::uint64_t _timestamp() {  // NOLINT(bugprone-reserved-identifier)
  const auto since = platform::clock().now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before the epoch gives 0; converted to unsigned, the negative number would become
  // a huge time.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Tries the remembered alternative, then the address itself, then every other address whose
// session file holds the same id. If all fail, the address comes back unchanged and *answered is
// false, so a caller that must know whether anything replied has to pass answered.
std::string most_likely_reachable_nic_for_ip(const std::string& address, bool* answered) {
  constexpr const char* fn = "most_likely_reachable_nic_for_ip";
  bool ignored = false;
  // Bound to a local when the caller passed null, so the code below can set it without a check. It
  // starts true, and only the two failing exits clear it.
  bool& found = answered ? *answered : ignored;
  found = true;
  ThreadSafeDictionaryCache* mapping = CacheVendor::multiNICConnectionMappingCache();

  // The tests run without the mapping's lock; an entry is dropped only if it
  // still names the address that failed.
  if (auto mapped = mapping->objectForKey(address); mapped && mapped->is_string()) {
    std::string likely = *mapped->string_if();
    // A remembered alternative is tried before the address itself and stays in use until it fails,
    // even if the address has become reachable again.
    if (is_address_reachable(likely)) return likely;
    NLog("%s(%@): Cached likely IP %@ failed, removing from cache, falling back to old IP %@", fn, address, likely,
         address);
    std::lock_guard guard(*mapping);
    Dictionary& entries = mapping->dictionaryForEditing();
    if (const Value* now = entries.find(address); now && *now == *mapped) entries.erase(address);
  }
  if (is_address_reachable(address)) return address;

  NLog("%s(%@): IP is not reachable, trying to find another likely candidate...", fn, address);
  const std::optional<std::string> session = read_proxied_session(address).id;
  if (!session) {
    NError(
        "%s(%@): Host is unreachable and does not have a proxied session ID.  Cannot determine other NICs without "
        "it.  Falling back to %@ which is probably not reachable",
        fn, address, address);
    found = false;
    return address;
  }
  // The first reachable candidate in byte order is taken. One without a session id cannot match,
  // since session is set by now.
  for (const std::string& candidate : directory_names(proxied_session_dir())) {
    // The address itself has just failed; another five seconds would not help.
    if (candidate == address || read_proxied_session(candidate).id != session) continue;
    if (!is_address_reachable(candidate)) continue;
    NLog("%s(%@): Potential proxy IP %@ is reachable, using it (and caching)", fn, address, candidate);
    // The lock is taken only for the store, so slow reachability tests do not hold up other users
    // of the mapping.
    std::lock_guard guard(*mapping);
    mapping->dictionaryForEditing().set(address, Value(candidate));
    return candidate;
  }
  NLog("%s(%@): Could not find any reachable alternative NICs, machine is probably not reachable", fn, address);
  // The failure is not remembered, so the next call goes through all the tests again.
  found = false;
  return address;
}

// Reads the whole folder at each call. For several addresses, one ProxiedSessionFiles object
// answers from a single reading.
std::vector<std::string> all_previously_known_ips_for_machine_with_ip(const std::string& address) {
  return ProxiedSessionFiles::read().same_computer(address);
}

ProxiedSessionFiles ProxiedSessionFiles::read() {
  ProxiedSessionFiles files;
  for (std::string& name : directory_names(proxied_session_dir())) {
    SessionFile file = read_proxied_session(name);
    // The name is moved only after the session has been read with it. Names that are no address
    // are kept too, without an id, and so match nothing.
    files.files_.push_back(File{std::move(name), std::move(file.id), file.read_error});
  }
  return files;
}

std::vector<std::string> ProxiedSessionFiles::same_computer(const std::string& address) const {
  constexpr const char* fn = "all_previously_known_ips_for_machine_with_ip";
  // An address the folder does not list has no file: no session, no error.
  const auto own = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.name == address; });
  if (own == files_.end() || !own->id) {
    if (own != files_.end() && own->read_error)
      NLog("%s: Error reading file at path '%@'", fn, proxied_session_path(address));
    // Without an id nothing ties the address to others, so it stands alone.
    return {address};
  }
  std::vector<std::string> ips;
  for (const File& other : files_) {
    if (other.read_error) {
      NLog("%s: Error reading potential proxied session id file at path '%@'", fn, proxied_session_path(other.name));
    } else if (other.id == own->id) {
      ips.push_back(other.name);
    }
  }
  NLog("%s(%@): *DEBUG* Found IPs %@", fn, address, as_value(ips));
  return ips;
}

std::optional<std::string> existing_session_id_for_machine_with_nics(const std::vector<std::string>& addresses) {
  // The walk goes over the folder, not over addresses, so when several of them have a session the
  // first file name in byte order decides, whatever order the caller gave.
  for (const std::string& name : directory_names(proxied_session_dir())) {
    if (!contains(addresses, name)) continue;
    std::optional<std::string> id = read_proxied_session(name).id;
    // A missing, empty or unreadable file does not end the search; another address of the same
    // machine may still have the id.
    if (!id) continue;
    NLog("%s(%@): *DEBUG* Found session ID from %@: %@", "existing_session_id_for_machine_with_nics",
         as_value(addresses), name, talmo::masked_session_id(*id));
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> alternate_nic_of_ip_in_array(const std::string& address,
                                                        const std::vector<std::string>& candidates) {
  return ProxiedSessionFiles::read().alternate_in(address, candidates);
}

std::optional<std::string> ProxiedSessionFiles::alternate_in(const std::string& address,
                                                             const std::vector<std::string>& candidates) const {
  // Keeps the folder's order, not that of candidates. The address itself can be the answer when
  // candidates contains it, and without a session it is the only possible one.
  std::vector<std::string> same_machine;
  for (const std::string& ip : same_computer(address))
    if (contains(candidates, ip)) same_machine.push_back(ip);
  if (same_machine.empty()) return std::nullopt;
  NLog("%s(%@): Found IPs that are likely to be on the same machine %@", "alternate_nic_of_ip_in_array", address,
       as_value(same_machine));
  return same_machine.front();
}
