// The computer properties dictionary of this computer ("getLocalProperties"):
// names, role, versions, interfaces, visible LUNs and the file system's
// configuration files, masked for callers who are not administrators and
// cached for 60 seconds per kind of caller. Also the cache of the file
// system's versions reported by its version tool.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/value.h"

// Builds or reads from cache the reply {"properties": dictionary}.
std::optional<std::string> get_local_properties(bool caller_is_admin, const plist::Value* remote_address,
                                                plist::Value* reply);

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
