// The controller lists and two per-volume file operations. The name-server
// list (fsnameservers: one line per controller, its chosen address) and the
// FSM list (fsmlist: "volume address priority" per controller and volume it
// may serve) are generated here for the whole SAN from the computer records
// ({"ipAddress", "properties"}) that "writeSettings" gathers. Also which
// controllers serve this client (its owners).
//
// And keeping the computers of a SAN consistent with each other: a client takes
// its name-server list from a controller and keeps no volume configuration
// or FSM list of its own (VornConfiguration, run after discovery events,
// coalesced over two seconds on the main run loop), and every fan-out's
// results are checked against this computer's (check_computers_configurations),
// which also rewrites the owned systems cache
// /var/run/vorn_owned_systems_cache.plist:
//
//   [{"ipAddress", "role", "hostName", "computerName",
//     "proxiedSessionID" (controllers that share LUNs with this computer)}]
//
// The shared secret never appears in a log line, only its length.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/volume_name.h"
#include "platform/plist/value.h"

// The address of the interface chosen for the SAN's metadata network:
// properties.hostInterface.ipAddress, else the first primary interface of
// properties.hostIPs, else the record's own ipAddress.
std::string host_interface_for_computer(const plist::Value& computer);
// "%@\n" per controller, in record order.
std::string generate_fsnameservers(const plist::Array& computers);
// "%@ %@ %d\n" (volume, chosen address, 2 - failoverPriority) for every
// controller that sees LUNs and every volume written (non-empty contents)
// or existing here and not being deleted; configuration file entries are
// {"path", "contents"}.
std::string generate_fsmlist(const plist::Array& computers, const plist::Array& configurationFiles);
// This client's owner controllers: its name-server lines without its own
// addresses, else the registered controllers that share LUNs with it. None
// on a controller or when the local properties cannot be read.
// visibleLuns (may be null) receives the number of LUNs it sees.
std::optional<std::vector<std::string>> get_owner_controllers(plist::Value* visibleLuns);
// The "ipAddress" of each record of properties.hostIPs, in order.
std::vector<std::string> ips_for_computer_properties(const plist::Value& properties);
// Removes <data directory>/<name> with its contents when it is a real
// directory (never a symbolic link) directly inside the data directory.
void delete_data_directory_for_volume(const VolumeName& volumeName);
void restore_backedup_configuration_for_volume(const VolumeName& volumeName);

// --- client synchronisation and the consistency check ---------------------

// Marks, in results (the fan-out's computer records), the controllers that
// share LUNs with this computer and whose volume configurations differ from
// its own (errorCode 100030, errorMessage); records may be replaced in place.
// Nothing changes when none of local_addresses is among the results.
void check_computers_configurations(plist::Array& results, const std::vector<std::string>& local_addresses);

// Called by discovery when a computer appears or disappears.
void synchronize_configuration_if_client();

class VornConfiguration {
 public:
  VornConfiguration() = delete;

  // From any thread: hands synchronizeIfClientMainThread to the main thread.
  static void synchronizeIfClient();
  // Main thread: (re)schedules synchronizeNowIfClient two seconds later.
  static void synchronizeIfClientMainThread();
  // Main thread: starts threadedSynchronize on a detached thread.
  static void synchronizeNowIfClient();
  // The synchronisation itself: setPropsLock for the local checks and the
  // changes, none while a controller is asked.
  static void threadedSynchronize();

  // How a controller is asked: its shared secret through the
  // administrator's session saved for its address, and its properties once
  // it proved itself a member (talmofss_membership.h). Each gives none with
  // why. Tests replace them; a missing one keeps the default.
  struct Peers {
    std::function<std::optional<std::string>(const std::string& address, std::string* why)> fetch_secret;
    std::function<std::optional<plist::Value>(const std::string& address, const std::string& session_id,
                                              std::string* why)>
        read_member;
  };
  static void setPeersForTesting(Peers peers);
};
