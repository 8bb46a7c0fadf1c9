// The registry of discovered SAN computers and the questions the rest of the
// system asks about computers: this computer's role and volumes, which
// computers share LUNs with it, which registered computer an address belongs
// to, the registration names computers advertise over DNS-SD, and which of a
// peer's addresses answers right now.
//
// The registry is the process-wide CacheVendor::discoveredVornSystemsCache(),
// an array of discovered computer records in insertion order:
//
//   "ServiceName"    registration name; identifies the record
//   "IPv4Address"    the address to use for the computer
//   "IPv4Addresses"  all its addresses (missing: just "IPv4Address")
//   "properties"     part of its computer properties dictionary; absent when
//                    the computer could not be asked
//   "Count"          live advertisements of the name (added minus removed)
//   ...              whatever else the DNS-SD browser delivered
//
// Discovery threads change it through add_/remove_computer_from_cached_list,
// which hold its lock for their whole run; readers work on a snapshot. After
// each change the array is written to /var/run/vorn_systems_cache.plist, for
// diagnosis only.
//
// Several addresses belong to one computer when their proxied session files
// (/var/keelhubd/proxied_sessions/<address>, written by the host library)
// hold the same session ID. CacheVendor::multiNICConnectionMappingCache()
// remembers, per address, another address of the same computer that answered
// when the first did not.
//
// Records and properties come from peers: every lookup checks types and skips
// what does not fit. Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

// --- role and volumes ----------------------------------------------------------------

// "role" of role.plist; "CLIENT" when the file, the key or a string is missing.
std::string get_role();
// "interfaceName" of role.plist, or none.
std::optional<std::string> get_role_interface_name();
// "interfaceIP" of role.plist; else the address of the first interface whose
// address is a whole line of fsnameservers; else that of the last primary
// interface; else none.
std::optional<std::string> get_role_interface_ip();
// {"name": volume} for each "<volume>.cfg" of the configuration directory
// whose file parses, in name order.
plist::Array get_list_of_volumes();
// The same names, bare.
std::vector<std::string> get_list_of_volumes_flat();

// --- the registry -------------------------------------------------------------------------

// Counts one more advertisement of record["ServiceName"]. A record with
// "properties" (complete) replaces a known one or, for a new name, replaces
// every record that shares an address with it; an incomplete one only raises
// a known record's count and is otherwise discarded.
// A record whose "IPv4Address" is not a dotted IPv4 address is refused with
// an error line; other entries of "IPv4Addresses" are dropped the same way.
void add_computer_to_cached_list(const plist::Value& record);
// Whether text is a dotted IPv4 address, the only form in which an address
// names a file or a connection target; otherwise an error line (caller's
// name first) and false.
bool is_usable_address(const char* caller, const std::string& text);
// The proxied session ID saved for address; none when there is none or the
// address is not a dotted IPv4 address.
std::optional<std::string> proxied_session_id_for(const std::string& address);
// Counts one advertisement less; the record goes when its count reaches zero,
// unless it is this computer's own.
void remove_computer_from_cached_list(const std::optional<std::string>& service_name);
// Empties the registry.
void remove_cached_list_of_computers();

// Addresses of the registered computers that have properties, this
// computer's first when it is among them. only_sharing_luns keeps the
// computers that see one of this computer's LUNs (and those that see none,
// unless only_with_disks); only_with_disks keeps computers that see LUNs.
// address_lists, when given, receives the "IPv4Addresses" of each computer
// taken that has them, in the same order.
std::vector<std::string> get_list_of_computers(bool only_with_disks, bool only_sharing_luns,
                                               std::vector<std::vector<std::string>>* address_lists = nullptr);
// The first registered record one of whose addresses designates the same
// host as address, or none.
std::optional<plist::Value> get_registered_computer_by_ip(const std::string& address);
// Whether some LUN of a and some LUN of b have the same non-empty
// "serialNumber". Anything but arrays of dictionaries counts as no LUNs.
bool has_common_disks(const plist::Value& a, const plist::Value& b);
// The first list of pool that holds address, else {address}.
std::vector<std::string> get_ip_adddresses_of_computer_from_pool(const std::vector<std::vector<std::string>>& pool,
                                                                 const std::string& address);
// The "ipAddress" of each interface of record["properties"]["hostIPs"]; else
// {address}; none when there is neither.
std::optional<std::vector<std::string>> get_ip_adddresses_of_computer_from_its_properties(
    const plist::Value& record, const std::optional<std::string>& address);

// --- registration names ---------------------------------------------------------------

// The DNS-SD instance name "<role letter>:47:<session>:<LUN count>:" with a
// new unprivileged session of this computer ("nobody@" left out).
std::string build_registration_name(const std::string& role, std::int64_t visible_luns);
// The session ID a registration name carries ("nobody@" put back), or none
// when the name has fewer than three fields or the field is empty.
std::optional<std::string> get_sessionid_from_registered_name(const std::string& name);
// "CONTROLLER" when the role letter is "S", else "CLIENT".
std::string get_role_from_registered_name(const std::string& name);
// Registration names carry no addresses: always none.
std::optional<std::vector<std::string>> get_ip_addresses_from_registered_name(const std::string& name);

namespace talmo {

// The fields of a registration name, split at every ":".
std::vector<std::string> registration_name_fields(const std::string& name);
// What a log line may show of a session ID: an unprivileged ("nobody...") ID
// whole; any other "..." and the characters after the 18th.
std::string masked_session_id(const std::string& session_id);
// The interface record that carries the SAN address: the first whose
// "ipAddress" is one of nameserver_lines, else the last primary one, else
// none.
std::optional<plist::Value> san_interface_record(const plist::Array& interfaces,
                                                 const std::vector<std::string>& nameserver_lines);

}  // namespace talmo

// --- time and reachability ---------------------------------------------------------------

// Microseconds since 1970 on the system clock (platform::clock()); 0 before.
std::uint64_t _timestamp();  // NOLINT(bugprone-reserved-identifier): the name its callers use
// (is_address_reachable is the admin client glue's, common/talmo_brov_interface.h.)

// The address to use for the computer known by address: a remembered
// alternative that still answers, the address itself when it answers, else
// the first address with the same proxied session that answers (remembered
// for next time), else the address itself. answered, when given, is set to
// whether the address returned answered just now (false: none did).
std::string most_likely_reachable_nic_for_ip(const std::string& address, bool* answered = nullptr);
// Every address whose proxied session file holds the same ID as address's
// (address among them), in name order; {address} when it has none.
std::vector<std::string> all_previously_known_ips_for_machine_with_ip(const std::string& address);
// The proxied session ID saved for one of addresses (first file in name
// order), or none.
std::optional<std::string> existing_session_id_for_machine_with_nics(const std::vector<std::string>& addresses);
// A candidate that belongs to the same computer as address, or none.
std::optional<std::string> alternate_nic_of_ip_in_array(const std::string& address,
                                                        const std::vector<std::string>& candidates);

// The proxied session files as they were when read, each read once: what a
// fan-out asks of every computer it starts (which addresses are one
// computer) without reading the whole folder again for each. It answers
// which addresses share a session, never which session goes anywhere: that
// is read from the address's own file when it is sent.
class ProxiedSessionFiles {
 public:
  static ProxiedSessionFiles read();
  // all_previously_known_ips_for_machine_with_ip, from these files.
  std::vector<std::string> same_computer(const std::string& address) const;
  // alternate_nic_of_ip_in_array, from these files.
  std::optional<std::string> alternate_in(const std::string& address, const std::vector<std::string>& candidates) const;

 private:
  struct File {
    std::string name;
    std::optional<std::string> id;
    bool read_error = false;
  };
  std::vector<File> files_;  // in name order
};
