// Volumes as the file system's daemons see them: the queries that turn port
// mapper listings and FSM replies into volume dictionaries, and the control
// functions that start a volume in standby, stop it and activate it.
//
// Every function that exchanges messages holds the TQAdmin class lock
// (talmo_brov_interface.h) from entry to every exit; the control functions
// also hold it through their waits, which go through platform::clock().
//
// A port mapper lists every FSM of the SAN it knows, one entry per
// controller that runs it. The list is walked from index 0 and ends at the
// first failed entry (the end of the list).
//
// Volume dictionary (get_fsmvol_at_index, get_fsmvol_named):
//   "VolumeStats"   {"IPAddress", "Host", "Name", "Priority", "State", "Port",
//                    "ProcessID"} and, when the FSM answered, the statistics
//                    of get_fsmvol_statistics
//   "StripeGroups"  array of stripe group dictionaries   } only when the
//   "Clients"       array of client dictionaries         } FSM answered
//
// A volume being started moves DOWN -> INACTIVE (standby_volume_on_specific_ip),
// INACTIVE -> ACTIVE (activate_volume_by_host; the port mappers choose which
// standby FSM serves), and back to DOWN once every controller stopped it
// (stop_volume_on_specific_ip).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/talmo_statuses.h"
#include "common/volume_name.h"
#include "platform/plist/value.h"

struct TQAdminFSMListRecord;

// An index that stands for no such volume.
inline constexpr int kNoSuchVolumeIndex = 0x7fffffff;

// Entries of a port mapper's list that are looked at, at most: the list
// request carries the index in 16 bits, so a walk past that would ask for
// index 0 again. A list ends earlier at its first empty index.
inline constexpr int kMaxListedFsms = 0x10000;
// Tries, one second apart, of a stop, of the wait for a volume to appear
// before activation, of activation and of its confirmation.
inline constexpr int kVolumeControlTries = 20;
// One-second checks for a stop before a standby move.
inline constexpr int kStandbyMoveStopChecks = 40;

// --- queries --------------------------------------------------------------------------

// "%d.%d.%d.%d" of an address held in network order.
std::string brov_ip_to_four_dot(std::uint32_t address);

// The list index of the volume's FSM: the active entry when there is one,
// else the first entry of the volume; kNoSuchVolumeIndex when none (or the
// name is empty).
int index_of_fsmvol_named(int handle, const std::string& volumeName);
// The port mapper's entry at index into *record (errorText holds
// TQADMIN_ERROR_TEXT_SIZE characters): TQAdmin_NSListFsm's result, a
// failure logged under caller, with the volume's name unless it is the
// list's end.
int list_fsm_entry(int handle, int index, const char* caller, const std::string& volumeName,
                   TQAdminFSMListRecord* record, char* errorText);
// The volume dictionary of the entry at index; none when there is no such
// entry or the listing fails.
std::optional<plist::Value> get_fsmvol_at_index(int handle, int index);
std::optional<plist::Value> get_fsmvol_named(int handle, const std::string& volumeName);
plist::Array get_fsmvol_list(int handle);

// These take an FSM connection handle. A failed request counts as an
// all-zero record.
plist::Dictionary get_fsmvol_statistics(int fsmHandle);
plist::Array get_fsmvol_stripe_groups(int fsmHandle);
// Clients of types 4 and 5 are left out; a failed list gives an empty array.
plist::Array get_fsmvol_clients(int fsmHandle);

std::optional<plist::Array> get_clients_for_fsmvol_named(int handle, const std::string& volumeName);
// {"name", "ip"} for every entry listed under one of addresses.
plist::Array get_fsmvol_names_on_ips(int handle, const std::vector<std::string>& addresses);
// One summary per configured volume, through a connection of its own to the
// local port mapper (whose list is walked once for all volumes): {"VolumeName", "Host", "Uptime", "TotalSize",
// "RemainingSize", "MountedClients", "HostIPAddress", "HostComputerName"},
// and "QuotasEnabled" when the volume's FSM answered. None when that
// connection cannot be opened.
std::optional<plist::Array> get_volume_summary();
// Not used: a pseudo-random number.
void get_volume_traffic(int handle, std::uint32_t* out);

// --- states -----------------------------------------------------------------------------

// A host is an address string or an array of address strings (one computer's
// addresses); anything else is no host.
std::vector<std::string> host_addresses(const plist::Value& host);

// How many FSMs the name servers list for each of names, active and in
// standby, from one walk of the list; a volume without any has zeros. The
// first active entry's index and address are kept (-1 and "" without one).
struct FsmCounts {
  int active = 0;
  int standby = 0;
  int active_index = -1;
  std::string active_address;
};
std::map<std::string, FsmCounts> count_fsms_of_volumes(int handle, const std::vector<std::string>& names);

// The highest state of any listed FSM of the volume (STATE_ACTIVE at once).
int state_of_volume(int handle, const std::string& volumeName);
bool is_volume_stopped(int handle, const std::string& volumeName);
bool is_volume_enabled(int handle, const std::string& volumeName);
// The state of the volume's FSM listed under one of host's addresses (or,
// when host is this computer, under any of this computer's addresses); else
// STATE_DOWN.
int state_of_volume_on_host(int handle, const std::string& volumeName, const plist::Value& host);
int state_of_volume_on_ip(int handle, const std::string& volumeName, const std::string& address);
// The first of host's addresses on which the volume's FSM runs, or none.
std::optional<std::string> ip_of_active_volume_on_host(int handle, const std::string& volumeName,
                                                       const plist::Value& host);
// The process id of the volume's FSM on this computer, or -1.
int pid_of_local_volume_named(int handle, const std::string& volumeName);

// --- control ----------------------------------------------------------------------------

// These open their own connections, and take a checked name: it becomes a
// tool's argument and part of the updater's file names.

// 0 (started, or already running there) or kStatusVolumeNotStarted.
int standby_volume_on_specific_ip(const VolumeName& volumeName, const std::string& address);
// 0, kStatusVolumeNotStopped or kStatusNoPortMapperToStop.
int stop_volume_on_specific_ip(const VolumeName& volumeName, const std::string& address);
// Brings the volume to standby on address unless host already runs it
// there; with stopElsewhere, another address of host that runs it is
// stopped first.
int standby_volume_by_host(const VolumeName& volumeName, const plist::Value& host, const std::string& address,
                           bool stopElsewhere);
// 0 once some controller reports the volume active, else
// kStatusVolumeNotStarted.
int activate_volume_by_host(const VolumeName& volumeName, const std::string& address);
