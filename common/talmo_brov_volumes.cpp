// Volume queries and control over the admin client library (see the header
// for the dictionaries and the life of a volume).
#include "common/talmo_brov_volumes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include "common/VolumeManager.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// True as soon as one item of a is found in b. An empty list on either side gives false, so a host
// without addresses is not taken for this computer.
bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return contains(b, x); });
}

// Sleeps through platform::clock() rather than the system directly. The retry loops below call it
// while they hold the class lock, so every second waited here is also a second for which other
// users of the library are kept out.
void wait_one_second() { platform::clock().sleep_for(std::chrono::seconds(1)); }

// Walks the port mapper's list from index 0: visit(index, record) returns
// true to stop. The walk ends at the first failed entry (a result other than
// the end of the list is logged under caller) or after kMaxListedFsms.
// volumeName, when given, goes into the log line.
void walk_fsm_list(int handle, const char* caller, const std::string* volumeName,
                   const std::function<bool(int, const TQAdminFSMListRecord&)>& visit) {
  // The bound ends the walk even if the port mapper never reports an end. The index handed to
  // visit is the one TQAdmin_NSListFsm takes, so a visitor can keep it and have the same entry
  // read again later, as index_of_fsmvol_named does.
  for (int index = 0; index < kMaxListedFsms; ++index) {
    // Record and error text are cleared for each entry, so nothing from the previous entry can
    // show through in this one.
    TQAdminFSMListRecord record{};
    char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
    const int rc = TQAdmin_NSListFsm(handle, index, &record, errorText);
    if (rc != 0) {
      if (rc != TQADMIN_EOF) {
        if (volumeName) {
          NError("%s(%@): TQAdmin_NSListFsm(%d) returned %d, error %s", caller, *volumeName, index, rc, errorText);
        } else {
          NError("%s: TQAdmin_NSListFsm(%d) returned %d, error %s", caller, index, rc, errorText);
        }
        log_tqfs_error(rc, caller);
      }
      return;
    }
    if (visit(index, record)) return;
  }
}

// A fixed-width text field, cut at its NUL or at max characters.
std::string field_text(const char* field, std::size_t max) { return std::string(field, ::strnlen(field, max)); }

// The size of the field is the limit, so a name that fills the whole field without a closing NUL
// is still read within its bounds.
std::string record_name(const TQAdminFSMListRecord& record) { return field_text(record.name, sizeof record.name); }

// The whole name must match, including case: "Media" does not name an entry called "media" or
// "Media2".
bool names_volume(const TQAdminFSMListRecord& record, const std::string& volumeName) {
  return volumeName == record_name(record);
}

// The dotted addresses by which a list entry may name this computer: those of its interfaces, then
// the loopback address. It is read anew on each call, so a changed interface is seen by the next
// operation.
std::vector<std::string> local_addresses() {
  std::vector<std::string> out = get_host_ips();
  out.emplace_back("127.0.0.1");
  return out;
}

// Adds the word "localhost" for comparing with an address a caller passed in. List entries are
// rendered by brov_ip_to_four_dot and can never read "localhost", so the state lookups use the
// shorter list.
std::vector<std::string> local_addresses_with_localhost() {
  std::vector<std::string> out = local_addresses();
  out.emplace_back("localhost");
  return out;
}

// An unknown method gives an empty string rather than a null pointer, so the caller can build a
// Value from the result without a check.
const char* multipath_name(std::int32_t method) {
  switch (method) {
    case TQADMIN_MULTIPATH_ROTATE: return "Rotate";
    case TQADMIN_MULTIPATH_STICKY: return "Sticky";
    case TQADMIN_MULTIPATH_STATIC: return "Static";
    default: return "";
  }
}

// Takes microseconds since the epoch and drops the fraction: 1500000 becomes second 1. The text is
// in local time and keeps the newline that ctime_r puts at its end, so a reader who wants one line
// must trim it. A time that cannot be converted gives "".
std::string ctime_text(std::uint64_t microseconds) {
  const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
  char text[64] = {};
  if (::ctime_r(&seconds, text) == nullptr) return "";
  return text;
}

// Builds the part of "VolumeStats" that needs no connection to the FSM, which is why a volume
// whose FSM does not answer still has a name, an address and a state.
Dictionary stats_from_list_record(const TQAdminFSMListRecord& record) {
  // The buffer starts zeroed and the result of the lookup is not checked: if the call writes
  // nothing, "Host" becomes an empty string.
  char host[TQADMIN_HOST_SIZE] = {};
  TQAdmin_GetHostFromIp(record.address, host);
  return Dictionary{
      {"IPAddress", Value(brov_ip_to_four_dot(record.address))},
      {"Host", Value(std::string(host))},
      {"Name", Value(record_name(record))},
      {"Priority", Value(record.priority)},
      {"State", Value(record.state)},
      {"Port", Value(static_cast<std::uint32_t>(record.port))},
      {"ProcessID", Value(static_cast<std::uint32_t>(record.pid))},
  };
}

// The FSM's status, or an all-zero record when it cannot be read.
TQAdminFSMStatus read_fsm_status(int fsmHandle, const char* caller) {
  TQAdminFSMStatus status{};
  // A failed call may have filled part of the record, so it is cleared again. Callers then see
  // zero counts and sizes instead of a mixture, and their loops over stripe groups do not run.
  if (int rc = TQAdmin_FSMStat(fsmHandle, &status); rc != 0) {
    log_tqfs_error(rc, caller);
    status = TQAdminFSMStatus{};
  }
  return status;
}

}  // namespace

// --- queries --------------------------------------------------------------------------

std::string brov_ip_to_four_dot(std::uint32_t address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// Prefers the active entry and falls back on the first one with the name. With the volume in
// standby at index 2 and active at index 5 the result is 5; with standby entries at 2 and 5 it is
// 2. The index holds only as long as the port mapper's list keeps its order, so use it soon.
int index_of_fsmvol_named(int handle, const std::string& volumeName) {
  constexpr const char* fn = "index_of_fsmvol_named";
  TQAdminLock lock(fn);
  // An empty name would otherwise match an entry whose name field is empty.
  if (volumeName.empty()) return kNoSuchVolumeIndex;
  int found = kNoSuchVolumeIndex;
  walk_fsm_list(handle, fn, &volumeName, [&](int index, const TQAdminFSMListRecord& record) {
    if (!names_volume(record, volumeName)) return false;
    if (record.state == STATE_ACTIVE) {
      found = index;
      return true;
    }
    // Remembers the first entry that is not active but lets the walk go on, since an active one
    // may follow.
    if (found == kNoSuchVolumeIndex) found = index;
    return false;
  });
  if (found == kNoSuchVolumeIndex) NLog("index_of_fsmvol_named(%@): Could not find volume", volumeName);
  return found;
}

// Reads one entry into the caller's record and returns the library's result unchanged; the record
// is meant for use only when that is 0. It takes no lock itself, so the caller must hold the class
// lock. errorText must have room for TQADMIN_ERROR_TEXT_SIZE characters.
int list_fsm_entry(int handle, int index, const char* caller, const std::string& volumeName,
                   TQAdminFSMListRecord* record, char* errorText) {
  const int rc = TQAdmin_NSListFsm(handle, index, record, errorText);
  if (rc != 0) {
    log_tqfs_error(rc, caller);
    if (rc != TQADMIN_EOF) {
      NError("%s(%@): TQAdmin_NSListFsm(%d) returned %d, error %s", caller, volumeName, index, rc, errorText);
      log_tqfs_error(rc, caller);
    }
  }
  return rc;
}

// Reads the entry, then connects to its FSM for the rest. No value means the entry could not be
// read, which includes the end of the list. A value with "VolumeStats" alone means the entry
// exists but its FSM could not be reached, so callers must allow for missing "StripeGroups" and
// "Clients".
std::optional<Value> get_fsmvol_at_index(int handle, int index) {
  constexpr const char* fn = "get_fsmvol_at_index";
  TQAdminLock lock(fn);
  TQAdminFSMListRecord record{};
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  const int rc = TQAdmin_NSListFsm(handle, index, &record, errorText);
  if (rc != 0) {
    if (rc != TQADMIN_EOF) {
      NError("%s(%d): TQAdmin_NSListFsm(%d) returned %d, error %s", fn, index, index, rc, errorText);
      log_tqfs_error(rc, fn);
    }
    return std::nullopt;
  }
  Dictionary stats = stats_from_list_record(record);
  // The connection is made from the list record just read and is owned by this object, so it is
  // released on each return below.
  const FsmConnection connection(TQAdmin_FSMConnect(handle, &record, errorText));
  const int fsm = connection.get();
  if (fsm < 0) {
    NLog("get_fsmvol_at_index: Could not connect to FSM because %s", errorText);
    return Value(Dictionary{{"VolumeStats", Value(std::move(stats))}});
  }
  // Adds the FSM's figures to those of the list entry. The keys of the two sets are distinct; a
  // key used in both would let the FSM's value replace the entry's.
  for (auto& [key, value] : get_fsmvol_statistics(fsm)) stats.set(key, std::move(value));
  Dictionary volume{{"VolumeStats", Value(std::move(stats))},
                    {"StripeGroups", Value(get_fsmvol_stripe_groups(fsm))},
                    {"Clients", Value(get_fsmvol_clients(fsm))}};
  return Value(std::move(volume));
}

// Finds the index by name and leaves the reading to get_fsmvol_at_index, so the dictionary has the
// same shape, including the short form for an FSM that cannot be reached.
std::optional<Value> get_fsmvol_named(int handle, const std::string& volumeName) {
  constexpr const char* fn = "get_fsmvol_named";
  int index;
  {
    // index_of_fsmvol_named takes the same lock again, so TQAdminLock has to admit a thread that
    // already holds it. The inner scope ends this hold before the much longer exchange with the
    // FSM, for which get_fsmvol_at_index takes its own.
    TQAdminLock lock(fn);
    index = index_of_fsmvol_named(handle, volumeName);
  }
  if (index == kNoSuchVolumeIndex) {
    NLog("%s(%@): Could not find volume", fn, volumeName);
    return std::nullopt;
  }
  return get_fsmvol_at_index(handle, index);
}

// Asks for index 0, 1, 2 and so on until one cannot be read, so a failing entry ends the list just
// as its end does. The lock is taken per volume and not for the whole list, which lets other users
// of the library in between two volumes.
Array get_fsmvol_list(int handle) {
  Array volumes;
  for (int index = 0;; ++index) {
    std::optional<Value> volume = get_fsmvol_at_index(handle, index);
    if (!volume) break;
    volumes.push_back(std::move(*volume));
  }
  return volumes;
}

Dictionary get_fsmvol_statistics(int fsmHandle) {
  constexpr const char* fn = "get_fsmvol_statistics";
  TQAdminLock lock(fn);
  // On failure this is the zero record: the switches read false, the counts and sizes 0, and
  // "CreationTime" is the text of the epoch. The dictionary has the same keys either way.
  const TQAdminFSMStatus s = read_fsm_status(fsmHandle, fn);
  // Widened to 64 bits so that the products below are computed in 64 bits: 2000000 blocks of 4096
  // bytes are 8192000000 bytes, more than 32 bits can hold.
  const std::uint64_t block = s.blockSize;
  return Dictionary{
      {"GlobalSuperUserEnabled", Value(s.globalSuperUserEnabled != 0)},
      {"WindowsSecurityEnabled", Value(s.windowsSecurityEnabled != 0)},
      {"BandwidthManagementEnabled", Value(s.bandwidthManagementEnabled != 0)},
      {"QOSEnabled", Value(s.qosEnabled != 0)},
      {"QuotasEnabled", Value(s.quotasEnabled != 0)},
      {"NumConnectedClients", Value(s.connectedClients)},
      {"NumStripeGroups", Value(s.stripeGroups)},
      {"NumDevices", Value(s.devices)},
      {"MessageBufferSize", Value(s.messageBufferSize)},
      {"TotalSize", Value(block * s.totalBlocks)},
      {"RemainingSize", Value(block * s.freeBlocks)},
      {"CreationTime", Value(ctime_text(s.creationTime))},
  };
}

// Takes the number of groups and the block size from the FSM's status, then asks for the groups
// one by one. If the status cannot be read the count is 0 and the array is empty.
Array get_fsmvol_stripe_groups(int fsmHandle) {
  constexpr const char* fn = "get_fsmvol_stripe_groups";
  TQAdminLock lock(fn);
  NLog("get_fsmvol_stripe_groups: Reading stripe groups");
  const TQAdminFSMStatus s = read_fsm_status(fsmHandle, fn);
  const std::uint64_t block = s.blockSize;
  Array groups;
  for (int index = 0; index < s.stripeGroups; ++index) {
    TQAdminStripeGroup g{};
    // A group that cannot be read is logged and still added, as a zero record with an empty name.
    // The array thus keeps one element per group, and a position in it still equals the index
    // asked for.
    if (int rc = TQAdmin_StripeGroupStat(fsmHandle, index, &g); rc != 0) {
      log_tqfs_error(rc, fn);
      g = TQAdminStripeGroup{};
    }
    groups.emplace_back(Dictionary{
        {"Name", Value(field_text(g.name, 255))},
        {"MirrorIndex", Value(g.index)},
        {"Enabled", Value(g.enabled != 0)},
        {"Metadata", Value(g.metadata != 0)},
        {"Journal", Value(g.journal != 0)},
        {"Realtime", Value(g.realtime != 0)},
        {"Exclusive", Value(g.exclusive != 0)},
        {"MultiPathMethod", Value(multipath_name(g.multipathMethod))},
        {"NumDevices", Value(g.devices)},
        {"StripeBreadth", Value(g.stripeBreadth)},
        {"AffinityValue", Value(g.affinityValue)},
        {"NativeKeyValue", Value(g.nativeKeyValue)},
        {"TotalSize", Value(block * g.totalBlocks)},
        {"RemainingSize", Value(block * g.freeBlocks)},
    });
  }
  NLog("get_fsmvol_stripe_groups: Read %d stripe groups", groups.size());
  if (static_cast<std::int64_t>(groups.size()) != s.stripeGroups) {
    NError("get_fsmvol_stripe_groups: Stripe group count mismatch: %d != %d", groups.size(), s.stripeGroups);
  }
  return groups;
}

// Turns the FSM's client list into dictionaries. A list that cannot be read gives an empty array,
// which a caller cannot tell from a volume without clients.
Array get_fsmvol_clients(int fsmHandle) {
  constexpr const char* fn = "get_fsmvol_clients";
  TQAdminLock lock(fn);
  NLog("get_fsmvol_clients: Reading clients");
  std::vector<TQAdminClient> list;
  Array clients;
  if (TQAdmin_GetClientList(fsmHandle, &list) >= 0) {
    for (const TQAdminClient& c : list) {
      // Clients of types 4 and 5 are left out altogether. Another type that is neither volume nor
      // mount is kept with its "Uptime" but no "Type", and get_volume_summary logs such a client
      // as unknown.
      if (c.type == 4 || c.type == 5) continue;
      Dictionary client;
      if (c.type == TQADMIN_CLIENT_VOLUME) {
        client.set("Type", Value("VOLUME"));
      } else if (c.type == TQADMIN_CLIENT_MOUNT) {
        const std::string address = brov_ip_to_four_dot(c.address);
        NLog("%s: Got IP %@", fn, address);
        client.set("Type", Value("MOUNT"));
        client.set("IPAddress", Value(address));
      }
      client.set("Uptime", Value(c.uptime));
      clients.emplace_back(std::move(client));
    }
  }
  NLog("get_fsmvol_clients: Read %d clients", clients.size());
  return clients;
}

// Looks up the name, reads the entry and connects, all under one hold of the lock so that no other
// user of the library comes between the steps. No value means the volume was not found or not
// reached; an empty array means the FSM was reached but gave no clients.
std::optional<Array> get_clients_for_fsmvol_named(int handle, const std::string& volumeName) {
  constexpr const char* fn = "get_clients_for_fsmvol_named";
  TQAdminLock lock(fn);
  const int index = index_of_fsmvol_named(handle, volumeName);
  if (index == kNoSuchVolumeIndex) {
    NLog("get_clients_for_fsmvol_named(%@): Could not find FS.  Perhaps it just started up?", volumeName);
    return std::nullopt;
  }
  TQAdminFSMListRecord record{};
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  if (list_fsm_entry(handle, index, fn, volumeName, &record, errorText) != 0) return std::nullopt;
  const FsmConnection fsm(TQAdmin_FSMConnect(handle, &record, errorText));
  if (!fsm) {
    NLog("get_clients_for_fsmvol_named(%@): Could not connect: %s", volumeName, errorText);
    return std::nullopt;
  }
  return get_fsmvol_clients(fsm.get());
}

// Adds one dictionary for each matching list entry, whatever its state. A volume with entries on
// two of the addresses therefore appears twice, told apart by "ip".
Array get_fsmvol_names_on_ips(int handle, const std::vector<std::string>& addresses) {
  constexpr const char* fn = "get_fsmvol_names_on_ips";
  TQAdminLock lock(fn);
  Array out;
  if (addresses.empty()) return out;
  walk_fsm_list(handle, fn, nullptr, [&](int, const TQAdminFSMListRecord& record) {
    const std::string address = brov_ip_to_four_dot(record.address);
    if (contains(addresses, address)) {
      out.emplace_back(Dictionary{{"name", Value(record_name(record))}, {"ip", Value(address)}});
    }
    return false;
  });
  return out;
}

// Gives one summary per configured volume, in the order of the configuration, including volumes
// that are not running: those have zero numbers and empty host fields. No value is returned only
// when the local port mapper cannot be reached. The lock is held for the whole pass, through every
// FSM exchange.
std::optional<Array> get_volume_summary() {
  constexpr const char* fn = "get_volume_summary";
  TQAdminLock lock(fn);
  const FsConnection connection = FsConnection::local();
  const int handle = connection.get();
  if (handle < 0) {
    NError("get_volume_summary: Could not get fs connection");
    return std::nullopt;
  }
  Array summaries;
  // One walk of the list finds every configured volume's entry (the active
  // one, else the first), as index_of_fsmvol_named would for each; it ends
  // early once each has shown its active entry.
  const std::vector<std::string> names = get_list_of_volumes_flat();
  std::map<std::string, int> first, active;
  // Enters each configured name with "not seen yet". A name configured twice shares one entry
  // here, so the size of the map is the number of distinct names, which the test for an early end
  // relies on.
  for (const std::string& name : names) first.emplace(name, kNoSuchVolumeIndex);
  walk_fsm_list(handle, fn, nullptr, [&](int index, const TQAdminFSMListRecord& record) {
    auto f = first.find(record_name(record));
    if (f == first.end()) return false;
    if (f->second == kNoSuchVolumeIndex) f->second = index;
    if (record.state == STATE_ACTIVE) active.emplace(f->first, index);
    // Stops once every name has an active entry. For volumes A and B with entries A standby, B
    // active, A active, the walk ends at index 2, and A is read from 2 rather than 0. A volume
    // without an active entry makes the walk run to the end of the list.
    return active.size() == first.size();
  });
  for (const std::string& name : names) {
    std::optional<Value> volume;
    if (auto a = active.find(name); a != active.end()) {
      volume = get_fsmvol_at_index(handle, a->second);
    } else if (auto f = first.find(name); f != first.end() && f->second != kNoSuchVolumeIndex) {
      volume = get_fsmvol_at_index(handle, f->second);
    } else {
      NLog("index_of_fsmvol_named(%@): Could not find volume", name);
      NLog("%s(%@): Could not find volume", "get_fsmvol_named", name);
    }
    // Stands in for "VolumeStats" when the volume was not read, so one path builds the summary for
    // running and stopped volumes alike. It is declared before the reference that may be bound to
    // it and lives as long.
    const Value none;
    const Value& stats = volume && volume->get("VolumeStats") ? *volume->get("VolumeStats") : none;
    std::int64_t mounted = 0;
    Value uptime(0);
    if (const Array* clients = volume ? volume->get_array("Clients") : nullptr) {
      for (const Value& client : *clients) {
        const Value* type = client.get("Type");
        const std::string kind = type ? type->string_or() : "";
        if (kind == "MOUNT") {
          ++mounted;
        } else if (kind == "VOLUME") {
          // "Uptime" of the summary is that of the volume's own client, not of a mount. If several
          // such clients are listed, the last one with a numeric uptime counts.
          if (const Value* u = client.get("Uptime"); u && u->is_number()) uptime = *u;
        } else {
          NLog("get_volume_summary: Unknown client type: %@", type);
        }
      }
    }
    // Gives 0 for a figure that is missing or not a number, as when the FSM could not be reached,
    // so the size keys are present in each summary.
    auto number_of = [&](std::string_view key) {
      const Value* v = stats.get_number(key);
      return v ? *v : Value(0);
    };
    const std::string host = stats.string_at("Host");
    const std::string address = stats.string_at("IPAddress");
    std::string computer_name;
    if (!address.empty()) {
      // Prefers the name under which the computer at this address is registered. Without a
      // registration or a name in it, the host name from the list entry is used; if that is empty
      // too, the name stays empty.
      if (std::optional<Value> record = get_registered_computer_by_ip(address)) {
        if (const Value* properties = record->get("properties")) computer_name = properties->string_at("computerName");
      }
      if (computer_name.empty() && !host.empty()) {
        NLog("%s: Using %@ as host of %@ because we couldn't find the computer name for %@", fn, host, name, address);
        computer_name = host;
      }
    } else {
      NLog("%s: Could not find active IP address for %@, perhaps it is not running", fn, name);
    }
    Dictionary summary{
        {"VolumeName", Value(name)},
        {"Host", Value(host)},
        {"Uptime", uptime},
        {"TotalSize", number_of("TotalSize")},
        {"RemainingSize", number_of("RemainingSize")},
        {"MountedClients", Value(mounted)},
        {"HostIPAddress", Value(address)},
        {"HostComputerName", Value(computer_name)},
    };
    // Whether the volume keeps quotas, when its FSM said so: the notification
    // pass asks only such volumes for them.
    if (const Value* quotas = stats.get("QuotasEnabled")) summary.set("QuotasEnabled", *quotas);
    summaries.emplace_back(std::move(summary));
  }
  return summaries;
}

void get_volume_traffic(int /*handle*/, std::uint32_t* out) {
  if (out) *out = static_cast<std::uint32_t>(std::rand());  // NOLINT(cert-msc30-c): no caller relies on it
}

// --- states -----------------------------------------------------------------------------

std::vector<std::string> host_addresses(const Value& host) {
  // Accepts a host as one address or an array of them. A single string gives a list of one; in an
  // array, elements that are not strings are skipped; anything else gives an empty list, which
  // callers treat as a host that is not found.
  if (const std::string* one = host.string_if()) return {*one};
  std::vector<std::string> out;
  if (const Array* many = host.array_if()) {
    for (const Value& a : *many)
      if (const std::string* s = a.string_if()) out.push_back(*s);
  }
  return out;
}

// Counts active and standby entries for many volumes in one walk instead of one walk per name.
// Each name asked for is in the result, with the default counts if the list has no entry for it,
// and names that were not asked for are ignored.
std::map<std::string, FsmCounts> count_fsms_of_volumes(int handle, const std::vector<std::string>& names) {
  constexpr const char* fn = "count_fsms_of_volumes";
  TQAdminLock lock(fn);
  std::map<std::string, FsmCounts> counts;
  for (const std::string& name : names) counts.emplace(name, FsmCounts{});
  walk_fsm_list(handle, fn, nullptr, [&](int index, const TQAdminFSMListRecord& record) {
    auto it = counts.find(record_name(record));
    if (it == counts.end()) return false;
    // The increment happens for each active entry, but only the first, where the old count is 0,
    // sets the index and address. With active entries at 3 and 6, active is 2 and active_index is
    // 3. Entries in a state other than active or standby change neither count.
    if (record.state == STATE_ACTIVE && it->second.active++ == 0) {
      it->second.active_index = index;
      it->second.active_address = brov_ip_to_four_dot(record.address);
    }
    if (record.state == STATE_INACTIVE) ++it->second.standby;
    return false;
  });
  return counts;
}

// Reduces all entries of the volume, on whatever computer, to one state: active if one of them is
// active, else the highest state found. A volume without entries gives STATE_DOWN, the same answer
// as for a stopped one.
int state_of_volume(int handle, const std::string& volumeName) {
  constexpr const char* fn = "state_of_volume";
  TQAdminLock lock(fn);
  NLog("%s(%@): enter", fn, volumeName);
  if (volumeName.empty()) return STATE_DOWN;
  int highest = STATE_DOWN;
  bool active = false;
  walk_fsm_list(handle, fn, &volumeName, [&](int, const TQAdminFSMListRecord& record) {
    if (!names_volume(record, volumeName)) return false;
    if (record.state == STATE_ACTIVE) {
      active = true;
      return true;
    }
    NLog("%s(%@): State is %d on %@", fn, volumeName, record.state, brov_ip_to_four_dot(record.address));
    // Starting from STATE_DOWN, the maximum lets one standby entry outweigh entries that are down,
    // wherever they stand in the list.
    highest = std::max(highest, static_cast<int>(record.state));
    return false;
  });
  if (active) {
    NLog("%s(%@): exit.  State = %d", fn, volumeName, STATE_ACTIVE);
    return STATE_ACTIVE;
  }
  NLog("%s(%@): exit.  State = %d", fn, volumeName, highest);
  NLog("%s(%@): Could not find active state, got state %d", fn, volumeName, highest);
  return highest;
}

// Also true for a volume that has no entry at all, since state_of_volume answers STATE_DOWN for
// it.
bool is_volume_stopped(int handle, const std::string& volumeName) {
  return state_of_volume(handle, volumeName) == STATE_DOWN;
}

// True only for an active volume; one in standby is neither enabled nor stopped.
bool is_volume_enabled(int handle, const std::string& volumeName) {
  return state_of_volume(handle, volumeName) == STATE_ACTIVE;
}

int state_of_volume_on_ip(int handle, const std::string& volumeName, const std::string& address) {
  constexpr const char* fn = "state_of_volume_on_ip";
  TQAdminLock lock(fn);
  NLog("%s(%@): Attempting to determine state of volume on ip %@", fn, volumeName, address);
  std::optional<int> state;
  if (!volumeName.empty() && !address.empty()) {
    walk_fsm_list(handle, fn, &volumeName, [&](int, const TQAdminFSMListRecord& record) {
      if (!names_volume(record, volumeName) || brov_ip_to_four_dot(record.address) != address) return false;
      state = record.state;
      return true;
    });
  }
  if (state) {
    NLog("%s(%@): Found volume hosted on %@, state is %d", fn, volumeName, address, *state);
    return *state;
  }
  NLog("%s(%@): Could not figure out state for volume on %@, assuming DOWN", fn, volumeName, address);
  return STATE_DOWN;
}

int state_of_volume_on_host(int handle, const std::string& volumeName, const Value& host) {
  constexpr const char* fn = "state_of_volume_on_host";
  TQAdminLock lock(fn);
  const std::vector<std::string> local = local_addresses();
  const std::vector<std::string> addresses = host_addresses(host);
  NLog("%s(%@): Attempting to determine state of volume on host %@", fn, volumeName, host);
  std::optional<int> state;
  if (!volumeName.empty() && !addresses.empty()) {
    const bool host_is_local = intersects(local, addresses);
    walk_fsm_list(handle, fn, &volumeName, [&](int, const TQAdminFSMListRecord& record) {
      if (!names_volume(record, volumeName)) return false;
      const std::string address = brov_ip_to_four_dot(record.address);
      if (contains(addresses, address)) {
        NLog("%s(%@): Found volume hosted on %@, state is %d", fn, volumeName, address, record.state);
      } else if (host_is_local && contains(local, address)) {
        NLog("%s(%@): Found volume hosted on %@ (alternate), state is %d", fn, volumeName, address, record.state);
      } else {
        return false;
      }
      state = record.state;
      return true;
    });
  }
  if (state) return *state;
  NLog("%s(%@): Could not figure out state for volume on %@, assuming DOWN", fn, volumeName, host);
  return STATE_DOWN;
}

// Returns the first of the host's addresses, in the order given, where the volume is not down, so
// standby counts as well as active. It holds no lock between addresses; state_of_volume_on_ip
// takes it for each one. A caller that needs a steady view must hold it, as standby_volume_by_host
// does.
std::optional<std::string> ip_of_active_volume_on_host(int handle, const std::string& volumeName, const Value& host) {
  constexpr const char* fn = "ip_of_active_volume_on_host";
  NLog("%s(%@): Attempting to determine active IP on host %@", fn, volumeName, host);
  for (const std::string& address : host_addresses(host)) {
    if (state_of_volume_on_ip(handle, volumeName, address) != STATE_DOWN) {
      NLog("%s(%@): Found active state on IP %@", fn, volumeName, address);
      return address;
    }
  }
  NLog("%s(%@): Could not find any active IPs on %@", fn, volumeName, host);
  return std::nullopt;
}

// Takes the process ID from the first entry of the volume on one of this computer's addresses,
// without looking at its state. The result is -1 when there is no such entry, so check for a
// negative value before using it.
int pid_of_local_volume_named(int handle, const std::string& volumeName) {
  constexpr const char* fn = "pid_of_local_volume_named";
  TQAdminLock lock(fn);
  const std::vector<std::string> local = local_addresses();
  NLog("%s(%@): Attempting to determine pid of volume on localhost", fn, volumeName);
  int pid = -1;
  walk_fsm_list(handle, fn, &volumeName, [&](int, const TQAdminFSMListRecord& record) {
    const std::string address = brov_ip_to_four_dot(record.address);
    if (!names_volume(record, volumeName) || !contains(local, address)) return false;
    NLog("%s(%@): Found volume hosted on %@, pid is %d", fn, volumeName, address, record.pid);
    pid = record.pid;
    return true;
  });
  if (pid < 0) NLog("%s(%@): Could not figure out pid for volume on local host", fn, volumeName);
  return pid;
}

// --- control ----------------------------------------------------------------------------

int standby_volume_on_specific_ip(const VolumeName& volumeName, const std::string& address) {
  // Starts the volume's FSM through the port mapper at the address itself, not the local one. It
  // only asks for the start and does not wait for standby to be reached; activate_volume_by_host
  // does that waiting.
  constexpr const char* fn = "standby_volume_on_specific_ip";
  TQAdminLock lock(fn);
  NLog("%s(%@): Attempting to determine state on host %@", fn, volumeName, address);
  FsConnection connection = FsConnection::to(address);
  const int handle = connection.get();
  if (handle < 0) {
    // Nothing was started: a failure, not a success.
    NError("%s(%@): Could not connect to the port mapper on %@", fn, volumeName, address);
    return kStatusVolumeNotStarted;
  }
  const int state = state_of_volume_on_host(handle, volumeName, Value(address));
  NLog("%s(%@): State on host %@ is %d", fn, volumeName, address, state);
  // An FSM that is already started is left alone, and so is its update status file, which is
  // deleted only after a start made here.
  if (state == STATE_INACTIVE || state == STATE_ACTIVE) {
    NLog("%s(%@): The volume is already started (in standby or activated)", fn, volumeName);
    return 0;
  }
  NLog("%s(%@): Starting volume on %@", fn, volumeName, address);
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  const int rc = TQAdmin_FSMStart(handle, volumeName.str().c_str(), address.c_str(), errorText);
  connection.reset();
  if (rc != 0) {
    log_tqfs_error(rc, fn);
    NError("%s(%@): Could not start on %@: %s (status %d)", fn, volumeName, address, errorText, rc);
    return kStatusVolumeNotStarted;
  }
  delete_volume_update_status_file(volumeName);
  return 0;
}

// Stops the volume through the port mapper at the address and repeats until that mapper shows it
// down or the tries run out. Already down counts as success and sends nothing. The lock is held
// throughout, including the waits of one second between tries.
int stop_volume_on_specific_ip(const VolumeName& volumeName, const std::string& address) {
  constexpr const char* fn = "stop_volume_on_specific_ip";
  TQAdminLock lock(fn);
  NLog("%s(%s): Attempting to stop on host %s", fn, volumeName, address);
  FsConnection connection = FsConnection::to(address);
  const int handle = connection.get();
  if (handle < 0) {
    NLog("%s(%s): Couldn't open proxy connection to %s", fn, volumeName, address);
    return kStatusNoPortMapperToStop;
  }
  int state = state_of_volume_on_host(handle, volumeName, Value(address));
  if (state == STATE_DOWN) {
    NLog("%s(%@): Not stopping, state is already down", fn, volumeName);
    return 0;
  }
  const std::vector<std::string> local = local_addresses_with_localhost();
  const bool is_local = contains(local, address);
  int status = 0;
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  for (int attempt = 1;; ++attempt) {
    NLog("%s: Calling FSMStopByHost(%d, %s, %s) try %d, state is %d", fn, handle, volumeName, address, attempt, state);
    status = TQAdmin_FSMStopByHost(handle, volumeName.str().c_str(), address.c_str(), errorText);
    if (status != 0) log_tqfs_error(status, fn);
    // The port mapper may know a local volume under another of this computer's addresses than the
    // one given. Each local name is then tried, and the replies are ignored because most cannot
    // match.
    if (is_local && status == TQADMIN_ENOENT) {
      NLog("%s: Trying other local IPs", fn);
      for (const std::string& other : local) {
        NLog("%s: Shotgun stop %@", fn, other);
        char ignored[TQADMIN_ERROR_TEXT_SIZE] = {};
        TQAdmin_FSMStopByHost(handle, volumeName.str().c_str(), other.c_str(), ignored);
      }
      // The reply concerned one spelling of the address, so it no longer decides the outcome; the
      // state read next does.
      status = 0;
    }
    state = state_of_volume_on_host(handle, volumeName, Value(address));
    // The state is checked before the number of tries, so the loop ends without a wait on success
    // and also after the last try.
    if (state == STATE_DOWN || attempt >= kVolumeControlTries) break;
    wait_one_second();
  }
  connection.reset();
  // Success needs both: the last request accepted, or replaced by the local tries, and the volume
  // seen as down. A request that was accepted without the volume going down is reported as not
  // stopped.
  if (status == 0 && state == STATE_DOWN) {
    NLog("%s: Stopped volume %s on host %s", fn, volumeName, address);
    return 0;
  }
  NError("%s: Could not stop %s on %s: %s (status %d)", fn, volumeName, address, errorText, status);
  return kStatusVolumeNotStopped;
}

// Brings the volume to standby at address, where host lists all addresses of the computer meant.
// If it already runs at that address nothing is done. If it runs at another of them, stopElsewhere
// decides whether that one is stopped first; without it the start at address follows directly.
int standby_volume_by_host(const VolumeName& volumeName, const Value& host, const std::string& address,
                           bool stopElsewhere) {
  constexpr const char* fn = "standby_volume_by_host";
  {
    TQAdminLock lock(fn);
    // Brings a single address and an array to the same form, an array of strings, so the search
    // and the log lines below deal with one shape.
    const Value addresses = [&] {
      Array a;
      for (const std::string& s : host_addresses(host)) a.emplace_back(s);
      return Value(std::move(a));
    }();
    const FsConnection connection = FsConnection::local();
    const int handle = connection.get();
    if (handle < 0) {
      // Without the local port mapper nothing can be found or started.
      NError("standby_volume_by_host_on_correct_nic: Could not get fs connection");
      return kStatusVolumeNotStarted;
    }
    const std::optional<std::string> running = ip_of_active_volume_on_host(handle, volumeName, addresses);
    if (running && *running == address) {
      NLog("%s(%@): Volume is already running on %@, nothing to do", fn, volumeName, address);
      return 0;
    }
    if (!running) {
      NLog("%s(%@): Volume is not running on %@, bringing volume to standby", fn, volumeName, addresses);
    } else if (stopElsewhere) {
      NLog("%s(%@): Stopping volume on host %@", fn, volumeName, *running);
      const int stopped = stop_volume_on_specific_ip(volumeName, *running);
      NLog("%s(%@): Stop volume by host %@ gave status %d", fn, volumeName, *running, stopped);
      // This looks through the local port mapper, while stop_volume_on_specific_ip asked the one
      // at the address, so the two lists can be checked separately. The wait is limited to
      // kStandbyMoveStopChecks looks.
      for (int check = 1; check <= kStandbyMoveStopChecks; ++check) {
        const bool down = state_of_volume_on_host(handle, volumeName, Value(*running)) == STATE_DOWN;
        NLog("%s(%@): Is volume stopped?  %d", fn, volumeName, down ? 1 : 0);
        if (down) break;
        wait_one_second();
      }
      NLog("%s(%@): Stopped volume on %@, bring up to standby on %@", fn, volumeName, *running, address);
    }
  }
  // The lock and the local connection were released at the end of the block above; the call takes
  // its own lock and connects to the target address.
  return standby_volume_on_specific_ip(volumeName, address);
}

// Works in three steps: wait for the FSM at the address to have started, ask it to activate, then
// wait until the volume is active on any computer. The lock is held from start to end, so all
// these waits keep other users of the library out.
int activate_volume_by_host(const VolumeName& volumeName, const std::string& address) {
  constexpr const char* fn = "activate_volume_by_host";
  TQAdminLock lock(fn);
  NLog("%s(%@): Attempting to activate on host %@", fn, volumeName, address);
  FsConnection connection = FsConnection::to(address);
  const int handle = connection.get();
  if (handle < 0) return kStatusVolumeNotStarted;

  // An FSM that was just started needs time before it is listed as standby. The wait ends early at
  // standby or active; if the tries run out, activation is attempted all the same and its own
  // result decides.
  for (int attempt = 1; attempt <= kVolumeControlTries; ++attempt) {
    NLog("%s(%@): Waiting %d seconds for volume to start", fn, volumeName, attempt - 1);
    const int state = state_of_volume_on_host(handle, volumeName, Value(address));
    NLog("%s(%@): After try %d, state on %@ is %d", fn, volumeName, attempt, address, state);
    if (state == STATE_INACTIVE) {
      NLog("%s(%@): current_state is STATE_INACTIVE  - continuing!", fn, volumeName);
      break;
    }
    if (state == STATE_ACTIVE) {
      NLog("%s(%@): current_state is STATE_ACTIVE - continuing!", fn, volumeName);
      break;
    }
    NLog("%s(%@): current_state is STATE_DOWN... waiting longer", fn, volumeName);
    if (attempt < kVolumeControlTries) wait_one_second();
  }

  const std::vector<std::string> local = local_addresses_with_localhost();
  const bool is_local = contains(local, address);
  NLog("%s(%@): Activating volume on host %@", fn, volumeName, address);
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  for (int attempt = 0;; ++attempt) {
    int status = TQAdmin_FSMActivate(handle, volumeName.str().c_str(), address.c_str(), errorText);
    NLog("%s(%@): Attempted to activate on %@.  Got status %d, error %s.", fn, volumeName, address, status, errorText);
    if (status != 0) {
      NLog("%s(%@): Could not activate on %@ after %d seconds.  Trying again.", fn, volumeName, address, attempt);
      // As when stopping, the port mapper may list a local volume under another local address. All
      // are tried with their replies ignored, and the status is set to 0 so that the wait below
      // judges by the volume's state.
      if (is_local && status == TQADMIN_ENOENT) {
        NLog("%s: Trying other local IPs", fn);
        for (const std::string& other : local) {
          NLog("%s: Shotgun activate %@", fn, other);
          char ignored[TQADMIN_ERROR_TEXT_SIZE] = {};
          TQAdmin_FSMActivate(handle, volumeName.str().c_str(), other.c_str(), ignored);
        }
        status = 0;
      }
    }
    if (status == 0) {
      NLog("%s(%@): Waiting for activation to finish on ANY host", fn, volumeName);
      for (int check = 1; check <= kVolumeControlTries; ++check) {
        // Asks for the state over all entries, not just the one at address, because the FSM that
        // becomes active may be on another computer. Only this check leads to success; an accepted
        // request alone does not.
        if (state_of_volume(handle, volumeName) == STATE_ACTIVE) {
          NLog("%s(%@): Finished activation!", fn, volumeName);
          connection.reset();
          delete_volume_update_status_file(volumeName);
          return 0;
        }
        NLog("%s(%@): Waited %d seconds for activation, trying to activate again", fn, volumeName, check);
        // The request is sent again after each unsuccessful check, and its status is ignored: the
        // next look at the state shows whether it helped.
        TQAdmin_FSMActivate(handle, volumeName.str().c_str(), address.c_str(), errorText);
        wait_one_second();
      }
      connection.reset();
      NError("%s(%@): Waited for activation but it never happened", fn, volumeName);
      return kStatusVolumeNotStarted;
    }
    // attempt counts from 0, so with a limit of 3 the requests are numbers 0, 1 and 2, and the
    // failure is returned after number 2 without a further wait. This path is reached only while
    // requests are refused; an accepted one ends inside the block above.
    if (attempt + 1 >= kVolumeControlTries) {
      log_tqfs_error(status, fn);
      NError("%s(%@): Could not activate on %@ (status %d)", fn, volumeName, address, status);
      return kStatusVolumeNotStarted;
    }
    wait_one_second();
  }
}
