// A volume's state across the SAN's metadata controllers ("getState",
// "setState"): whether it runs, on which controller, whether its
// configuration is being updated, and the start, stop and restart of its
// FSMs on every controller of the name-server list. Stops take the standby
// FSMs first and the active one last; a start brings every controller's FSM
// up in standby, then activates the volume here.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/volume_name.h"
#include "platform/plist/value.h"
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

// What the state handlers ask of the file system and of this computer.
// Filled with the admin client's volume queries and controls; tests replace
// it.
struct VolumeControl {
  std::function<int()> open_connection;  // negative on failure
  std::function<void(int)> close_connection;
  std::function<int(int, const std::string&)> state_of_volume;  // 0 down, 1 standby, 2 active
  std::function<std::optional<plist::Value>(int, const std::string&)> volume_named;
  // (volume, progress out, error status out) -> an update runs
  std::function<bool(const VolumeName&, plist::Value*, plist::Value*)> being_updated;
  std::function<int(const VolumeName&, const std::string&)> stop_on_ip;
  // (volume, this computer's addresses, address)
  std::function<int(const VolumeName&, const plist::Value&, const std::string&)> standby_by_host;
  std::function<int(const VolumeName&, const std::string&)> activate_by_host;
  std::function<std::vector<std::string>()> host_ips;
  std::function<std::set<std::string>(const std::string&)> addresses_of_host;
};
VolumeControl& volume_control();

// {"state": "RUNNING" | "STOPPED"}, or with a variant that begins
// "withDetails" the detailed state.
Error get_service_state(const std::string& volume, plist::Value* reply, const plist::Value* variant);
// The state reply of get_service_state plus "status".
Error set_service_state(const std::string& volume, ServiceMode mode, plist::Value* reply, const plist::Value* variant);

}  // namespace talmovol
