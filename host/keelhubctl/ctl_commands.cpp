// Command tables of the installed plug-ins, for keelhubctl.
#include "ctl_commands.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "keelhub/plugin_api.h"

namespace keelhubctl {

namespace fs = std::filesystem;

namespace {

// Turns plug-in command tables into CommandInfo rows and uses them to explain a request its
// plug-in would not accept. The tables come from bundles loaded with dlopen or from a daemon's
// reply; both paths go through commands_of, so the later checks do not depend on the source.
// table_name and closest_plugin map a typed plug-in name to a key of the tables, and
// explain_unexpected and missing_keys then check a request against the rows under it. Guesses rest
// on closest, which ranks candidates by the Levenshtein distance computed here.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  // At the start of round i, row[j] is the distance from the first i - 1 characters of a to the
  // first j of b. diagonal keeps the old row[j - 1], which the substitution case needs after that
  // slot has been overwritten.
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent key fails for every kind. A kind other than these four names, such as the "?" fallback
// in commands_of, accepts whatever value is present.
bool has_kind(const plist::Value* v, const std::string& kind) {
  if (!v) return false;
  if (kind == "string") return v->is_string();
  if (kind == "number") return v->is_number();
  if (kind == "array") return v->is_array();
  if (kind == "dictionary") return v->is_dictionary();
  return true;
}

// The rows of one plug-in's table.
std::vector<CommandInfo> commands_of(const plist::Value& table) {
  std::vector<CommandInfo> commands;
  // The table must be an array, since array_if is dereferenced here; both callers test is_array
  // first.
  for (const auto& row : *table.array_if()) {
    const plist::Value* command = row.get("command");
    if (!command || !command->is_string()) continue;
    CommandInfo info{*command->string_if(), {}};
    // A row without a keys dictionary is kept with no required keys, so its command still counts
    // as known.
    if (const plist::Value* keys = row.get("keys"); keys && keys->is_dictionary()) {
      for (const auto& [k, v] : *keys->dict_if()) info.keys.emplace_back(k, v.string_or("?"));
    }
    commands.push_back(std::move(info));
  }
  return commands;
}

}  // namespace

std::string default_bundle_directory() {
  const char* root = std::getenv("KEELHUB_ROOT");
  std::string r = root && *root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/usr/share/keelhubd/bundles";
}

CommandTables load_command_tables(const std::string& bundle_dir) {
  CommandTables tables;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception, and so an empty result.
  for (const auto& e : fs::directory_iterator(bundle_dir, ec)) {
    if (e.path().extension() != ".bundle") continue;
    const std::string name = e.path().stem().string();
    // The library carries the bundle's own name: keelhub_talmofss.bundle must hold
    // keelhub_talmofss.so.
    const std::string so = (e.path() / (name + ".so")).string();
    // Kept loaded to the end: the table's strings come from the bundle.
    void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    auto fn = reinterpret_cast<keelhub_plugin_commands_fn>(::dlsym(handle, "keelhub_plugin_commands"));
    if (!fn) continue;
    plist::Value table;
    fn(&table);
    if (table.is_array()) tables[name] = commands_of(table);
  }
  return tables;
}

CommandTables command_tables_of_reply(const plist::Value& reply) {
  CommandTables tables;
  const plist::Value* plugins = reply.get("plugins");
  if (!plugins || !plugins->is_dictionary()) return tables;
  for (const auto& [name, table] : *plugins->dict_if()) {
    if (table.is_array()) tables[name] = commands_of(table);
  }
  return tables;
}

std::optional<std::string> table_name(const std::map<std::string, std::vector<CommandInfo>>& tables,
                                      const std::string& plugin) {
  // The exact name is tried first, so it wins when the tables hold both it and its prefixed form.
  if (tables.count(plugin)) return plugin;
  if (tables.count("keelhub_" + plugin)) return "keelhub_" + plugin;
  return std::nullopt;
}

std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // One more than the largest distance accepted. As the comparison below is strict, 3 is refused
  // and the earlier of two equal candidates stays.
  size_t best_distance = 3;
  for (const auto& c : candidates) {
    // Case is forgiven only when nothing else differs: GETSTATE for getState counts as 0, where
    // edit_distance alone would give 7.
    size_t d = lower(c) == lower(word) ? 0 : edit_distance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

std::optional<std::string> closest_plugin(const std::map<std::string, std::vector<CommandInfo>>& tables,
                                          const std::string& plugin) {
  // The prefix comes off both the typed name and the candidates; left on one side only, its eight
  // characters would exceed the distance limit.
  auto strip = [](const std::string& n) { return n.rfind("keelhub_", 0) == 0 ? n.substr(8) : n; };
  std::vector<std::string> shorts;
  for (const auto& [name, table] : tables) shorts.push_back(strip(name));
  auto guess = closest(strip(plugin), shorts);
  if (!guess) return std::nullopt;
  // Restores the prefix if the tables have that key, so the result can be used to look up the
  // tables directly.
  return tables.count("keelhub_" + *guess) ? "keelhub_" + *guess : *guess;
}

std::optional<std::string> explain_unexpected(const std::vector<CommandInfo>& table, const plist::Value& request) {
  const plist::Value* command = request.get("command");
  if (!command || !command->is_string()) return std::nullopt;
  const std::string& name = *command->string_if();
  auto row = std::find_if(table.begin(), table.end(), [&](const CommandInfo& c) { return c.name == name; });
  if (row == table.end()) {
    std::vector<std::string> names;
    for (const auto& c : table) names.push_back(c.name);
    auto guess = closest(name, names);
    return "unknown command " + name + (guess ? "; did you mean " + *guess + "?" : "");
  }
  return missing_keys(table, request);
}

std::optional<std::string> missing_keys(const std::vector<CommandInfo>& table, const plist::Value& request) {
  const plist::Value* command = request.get("command");
  if (!command || !command->is_string()) return std::nullopt;
  const std::string& name = *command->string_if();
  auto row = std::find_if(table.begin(), table.end(), [&](const CommandInfo& c) { return c.name == name; });
  if (row == table.end()) return std::nullopt;
  std::string missing;
  for (const auto& [key, kind] : row->keys) {
    // Failing keys are gathered in table order instead of stopping at the first, so one message
    // names them all.
    if (has_kind(request.get(key), kind)) continue;
    missing += (missing.empty() ? "" : ", ") + key + " (" + kind + ")";
  }
  if (missing.empty()) return std::nullopt;
  return name + " needs " + missing;
}

}  // namespace keelhubctl
