// The controller lists and two per-volume file operations. The name-server
// list (fsnameservers: one line per controller, its chosen address) and the
// FSM list (fsmlist: "volume address priority" per controller and volume it
// may serve) are generated here for the whole SAN from the computer records
// ({"ipAddress", "properties"}) that "writeSettings" gathers. Also which
// controllers serve this client (its owners).
#pragma once

#include <optional>
#include <string>
#include <vector>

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
void delete_data_directory_for_volume(const std::string& volumeName);
void restore_backedup_configuration_for_volume(const std::string& volumeName);
