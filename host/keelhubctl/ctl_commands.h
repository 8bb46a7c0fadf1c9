// The commands each plug-in answers, read from the plug-ins' own tables: the
// bundles under the bundle directory are loaded (dlopen) and asked through
// keelhub_plugin_commands (keelhub/plugin_api.h), or, on a computer without
// them, the daemon's reply to POST /plugins (the same tables, of the
// plug-ins it loaded). Also the console's "did you mean" for a mistyped
// plug-in or command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace keelhubctl {

struct CommandInfo {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // required key, its type
};

using CommandTables = std::map<std::string, std::vector<CommandInfo>>;

// Bundle name -> its commands; bundles without a table are left out.
CommandTables load_command_tables(const std::string& bundle_dir);
// The tables of a daemon's POST /plugins reply ({"plugins": {name: table}});
// rows that are not {"command": string, "keys": dictionary} are left out.
CommandTables command_tables_of_reply(const plist::Value& reply);
// The bundle directory: ROOT/usr/share/keelhubd/bundles (ROOT from KEELHUB_ROOT, else /).
std::string default_bundle_directory();

// The table's key for a plug-in named as a console may name it ("talmofss"
// for "keelhub_talmofss"), or none.
std::optional<std::string> table_name(const std::map<std::string, std::vector<CommandInfo>>& tables,
                                      const std::string& plugin);

// The closest of candidates to word (edit distance at most 2, or a
// difference of letter case only), or none.
std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& candidates);

// The installed plug-in closest to a name, with or without "keelhub_".
std::optional<std::string> closest_plugin(const std::map<std::string, std::vector<CommandInfo>>& tables,
                                          const std::string& plugin);

// Why a plug-in may have answered UNEXPECTED_COMMAND, from its table: the
// command is unknown ("unknown command getStat; did you mean getState?") or
// misses a required key ("tailFile needs path (string), ..."); none when the
// table does not explain it.
std::optional<std::string> explain_unexpected(const std::vector<CommandInfo>& table, const plist::Value& request);

// What a request of a command in the table lacks ("tailFile needs path
// (string), ..."): its required keys missing or of another type; none when
// it has them all or the table does not know the command.
std::optional<std::string> missing_keys(const std::vector<CommandInfo>& table, const plist::Value& request);

}  // namespace keelhubctl
