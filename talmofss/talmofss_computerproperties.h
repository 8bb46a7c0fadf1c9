// The computer properties dictionary of this computer ("getLocalProperties"):
// names, role, versions, interfaces, visible LUNs and the file system's
// configuration files, masked for callers who are not administrators and
// cached for 60 seconds per kind of caller. Also the cache of the file
// system's versions reported by its version tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

// Builds or reads from cache the reply {"properties": dictionary}. Its
// "failingNotifications" ({condition: messages that reached nobody and wait
// to be tried again}, as /metrics exports them; empty for other callers) is
// read afresh for every reply and never cached.
std::optional<std::string> get_local_properties(bool caller_is_admin, const plist::Value* remote_address,
                                                plist::Value* reply);

// Stores the given parts of the properties (role, failoverPriority,
// hostInterface, fsnameserversContents, fsmlistContents, configurationFiles,
// sharedSecret, sanInfoDictionary, notificationsDictionary) in the
// configuration directory, each file replaced atomically; a key that is
// absent or of another type leaves its file alone. Configuration file entries
// count only with a path in the configuration directory naming
// "<volume>.cfg" (last component). A controller demoted to client first
// stops the FSMs it runs. The reply is get_local_properties' with "status":
// the first failure's number, 0 when everything was stored.
std::optional<std::string> set_local_properties(bool caller_is_admin, const plist::Value* remote_address,
                                                const plist::Value& properties, plist::Value* reply);

// --- other computers (talmofss_computerproperties_remote.cpp) ---------------
// Peer replies and the fan-out as common/talmo_proxy.h describes them, for
// the SAN plug-in ("keelhub_talmofss").

// Reads the computer at address; use_registry lets the registry answer a
// call made with an unprivileged session ID.
std::optional<std::string> get_remote_properties(const std::string& address,
                                                 const std::optional<std::string>& user_name,
                                                 const std::optional<std::string>& password, bool save_to_keychain,
                                                 std::optional<std::string>* session_id, plist::Value* reply,
                                                 bool use_registry);
// Writes properties to the computer at address.
std::optional<std::string> set_remote_properties(const std::string& address,
                                                 const std::optional<std::string>& user_name,
                                                 const std::optional<std::string>& password, bool save_to_keychain,
                                                 std::optional<std::string>* session_id, const plist::Value& properties,
                                                 plist::Value* reply);
// Reads every computer that shares LUNs with this one, with the console's
// entries (array of {"ipAddress", "userName", "password", "sessionID",
// "shouldSaveToKeychain", "clientContext", "properties"}) or none; reply
// {"computers": results}.
std::optional<std::string> get_computers_properties(const plist::Value* entries, plist::Value* reply);
// Writes each entry's "properties" to its computer (an empty dictionary to a
// computer without one); same reply.
std::optional<std::string> set_computers_properties(const plist::Value& entries, plist::Value* reply);
// Keeps every proxied session alive (body of the refresh thread).
void threadedRefreshProxyClients();
// The addresses this computer keeps a proxied session for, which the
// refresh above calls, in order.
std::vector<std::string> proxied_session_addresses();

// {"ServerVersion", "ClientVersion"}: the cache file, rebuilt when missing.
plist::Value get_kzversions_cache();
// Runs the version tool, writes the cache file and returns what it wrote.
plist::Value update_kzversions_cache();
// Start-up refresh of the cache files under /var/run.
plist::Value update_all_var_run_cache();
// Cuts trailing blanks, newlines and tabs; a missing string becomes "".
void _prune_trailing_whitespace(std::optional<std::string>* text);

namespace talmofss {

// The versions dictionary scanned from the version tool's output (the two
// values "" when they cannot be scanned; errors logged).
plist::Value scan_kzversions_output(const std::string& output, const std::string& tool_path);

// The SAN interface: the first record whose "ipAddress" is a whole line of
// the name-server list, else the last primary one, else an empty dictionary.
plist::Value choose_host_interface(const plist::Array& interfaces, const plist::Array& nameserver_lines);

}  // namespace talmofss
