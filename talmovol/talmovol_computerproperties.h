// The volume view's computers: the volume plug-in's own "getLocalProperties"
// and "setLocalProperties" for this computer and one volume, the same through
// one peer ("getRemoteProperties", "setRemoteProperties") and over every
// computer that shares LUNs with this one ("getComputersProperties",
// "setComputersProperties"), with the proxy and fan-out of
// common/talmo_proxy.h under the service "keelhub_talmovol".
//
// Volume properties dictionary (built anew on every call; an administrator
// gets the values, any other caller the values in brackets):
//   "computerName"       user-visible computer name, "" when unknown  [""]
//   "parleyName"         DNS-SD local host name, "" when unknown      [""]
//   "hostName"           the host name                                [""]
//   "hostIPs"            interface records                            [empty]
//   "showVolume"         mount state of /Volumes/<volume>: 0 not mounted,
//                        1 read-only, 2 read-write                    [0]
//   "unprivilegedReply"  false                                        [true]
//
// Writing acts on "showVolume" only: 0 unmounts, 1 mounts read-only, 2
// read-write, anything else mounts with "AutoMount" "no"; after a successful
// mount or unmount the volume's automount stanza records the choice.
//
// The fan-outs add "Uptime" (as the volume's FSM reports it) to the result of
// every computer that has the volume mounted.
#pragma once

#include <optional>
#include <string>

#include "talmovol/talmovol_handlers.h"

namespace talmovol {

Error get_local_properties(bool is_admin, const Value* remote_address, const std::string& name, Value* reply);
Error set_local_properties(bool is_admin, const Value* remote_address, const std::string& name, const Value& properties,
                           Value* reply);
Error get_remote_properties(const std::string& name, const std::string& address, const std::string& user_name,
                            const std::optional<std::string>& password, bool save_to_keychain,
                            std::optional<std::string>* session_id, Value* reply);
Error set_remote_properties(const std::string& name, const std::string& address, const std::string& user_name,
                            const std::optional<std::string>& password, bool save_to_keychain,
                            std::optional<std::string>* session_id, const Value& properties, Value* reply);
Error get_computers_properties(const std::string& name, const Value* entries, Value* reply);
Error set_computers_properties(const std::string& name, const Value& entries, Value* reply);

// What the uptime step asks of the file system; filled with the admin
// client's queries, tests replace it.
struct ClientQueries {
  std::function<int()> open_connection;  // negative on failure
  std::function<void(int)> close_connection;
  std::function<std::optional<plist::Array>(int, const std::string&)> clients_of_volume;
};
ClientQueries& client_queries();

// Adds "Uptime" to each result whose computer the FSM lists as a mounted
// client (pool: the address lists of the computers contacted).
void add_uptimes(const std::string& name, bool write, const std::vector<std::vector<std::string>>& pool,
                 plist::Array& results);

}  // namespace talmovol
