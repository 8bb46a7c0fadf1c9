// Merging volume diffs into configuration files, making volumes, listing
// the local volumes.
#include "common/talmo_volume_configs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/ConfigFileDiffAnalysis.h"
#include "common/TalmoCFGParser.h"
#include "common/VolumeManager.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr const char kDataDirectory[] = "/Library/Filesystems/Vorn/data/";

// Turns volume diffs into a full set of configuration files, runs kzmkfs on a volume, and lists
// the local volumes as dictionaries. The merge starts from the names of the local volumes, strikes
// out those that a diff names, and reads the rest from disk once the diffs are done. It hands back
// contents and paths instead of writing them, together with the names to make, grow or restart, so
// the caller does the writing and then acts on the lists. Failures travel as status numbers, not
// exceptions.
Value entry(const std::string& contents, const std::string& path) {
  return Value(Dictionary{{"contents", Value(contents)}, {"path", Value(path)}});
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127. The match is on a substring, so "Errors:"
// counts as containing "error".
bool contains_word_ignoring_case(const std::string& text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

Value VolumePlan::toValue() const {
  Dictionary d{{"name", Value(name)}, {"action", Value(action)}, {"status", Value(status)}};
  if (!reason.empty()) d.set("reason", Value(reason));
  return Value(std::move(d));
}

VolumePlan* VolumeMerge::plan(const std::string& name) {
  for (VolumePlan& p : volumes) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void VolumeMerge::refuse(const VolumeName& name, int refusal, const std::string& why) {
  VolumePlan* p = plan(name);
  if (!p) return;
  const bool created = p->action == "create";
  p->status = refusal;
  p->reason = why;
  std::erase(toMake, name);
  std::erase(toGrow, name);
  const std::string file = name.str() + ".cfg";
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string path = it->string_at("path");
    if (path.size() < file.size() + 1 || path.compare(path.size() - file.size(), file.size(), file) != 0 ||
        path[path.size() - file.size() - 1] != '/') {
      continue;
    }
    if (created) {
      entries.erase(it);
    } else {
      it->dict_if()->set("contents", Value(p->currentText));
    }
    break;
  }
  NError("merge_volume_diffs(%@): Not changing the volume: %@", name, why);
  if (status == 0) status = refusal;
}

namespace {

std::string file_text(const TalmoCFGParser& parser) {
  std::string text;
  if (std::optional<std::string> path = parser.pathToConfigFile()) platform::read_whole_file(*path, &text);
  return text;
}

// Keys of the volume listing that are not part of a configuration.
Dictionary without_listing_keys(Dictionary diff) {
  diff.erase("UpdateErrorStatus");
  diff.erase("updateProgressionStatus");
  return diff;
}

}  // namespace

bool volume_exists(const VolumeName& name) {
  std::error_code ec;
  return TalmoCFGParser::parserForVolumeNamed(name).has_value() ||
         std::filesystem::exists(platform::system_path(std::string(kDataDirectory) + name.str()), ec);
}

VolumeMerge merge_volume_diffs(const Value* diffs) {
  constexpr const char* fn = "merge_and_read_volume_contents";
  VolumeMerge out;
  std::vector<std::string> left = get_list_of_volumes_flat();
  NLog("%s: volumesLeftToRead =  %@", fn, [&] {
    Array a;
    for (const auto& s : left) a.emplace_back(s);
    return Value(std::move(a));
  }());
  int& status = out.status;
  const Array* list = diffs ? diffs->array_if() : nullptr;
  for (std::size_t i = 0; list && i < list->size() && status == 0; ++i) {
    const Dictionary* given = (*list)[i].dict_if();
    const Value* id = given ? given->find(kDiffIDKey) : nullptr;
    if (id == nullptr || !id->is_string()) {
      NLog("%s: Config did not contain %@", fn, std::string(kDiffIDKey));
      continue;
    }
    const Dictionary diff = without_listing_keys(*given);
    std::string given_name = *id->string_if();
    if (given_name.rfind("Volume_", 0) == 0) {
      NLog("%s: Fixing name to %@ from %@", fn, given_name.substr(7), given_name);
      given_name = given_name.substr(7);
    }
    const std::optional<VolumeName> checked = VolumeName::checked(fn, given_name);
    if (!checked) {
      status = kStatusConfigFileNotParsed;
      break;
    }
    const VolumeName& name = *checked;
    bool was_left = false;
    if (auto it = std::find(left.begin(), left.end(), name.str()); it != left.end()) {
      NLog("%s: Noting that we don't need to re-read config file %@", fn, name);
      left.erase(it);
      was_left = true;
    }
    // A diff that fails leaves its volume's file to be written as it is.
    auto fail = [&](int code) {
      status = code;
      if (was_left) left.push_back(name.str());
    };
    // Every lookup of the volume's file is by its whole name.
    std::optional<TalmoCFGParser> current = TalmoCFGParser::parserForVolumeNamed(name);
    VolumePlan plan{name.str(), "none", "", 0, current ? file_text(*current) : std::string()};
    if (diff_marker_set(diff, kDiffObsoleteMarker)) {
      const std::string path = current ? current->pathToConfigFile().value_or("") : "";
      out.entries.push_back(entry("", path));
      plan.action = "delete";
      NLog("%s: (delete) Adding %@ to list of config files, contents length = %d.", fn, path, 0);
    } else if (diff_marker_set(diff, kDiffNewMarker)) {
      // A new volume never takes the place of one that exists: making it
      // would erase that volume's data.
      const std::string* declared = diff.find_string("Name");
      if (volume_exists(name) || (declared && *declared != name.str())) {
        NError("%s: Refusing new volume %@: %@", fn, name,
               std::string(volume_exists(name) ? "a volume of that name exists" : "its _id_ and Name disagree"));
        fail(kStatusConfigFileNotWritten);
        continue;
      }
      TalmoCFGParser parser = TalmoCFGParser::parserWithDict(diff);
      if (!parser.volumeName()) {
        NError("%s: Parser %@ for file %@ is nil", fn, nullptr, name);
        fail(kStatusConfigFileNotWritten);
        continue;
      }
      const std::optional<std::string> text = parser.configFileRepresentation();
      const std::optional<std::string> path = parser.pathToConfigFile();
      if (text && path) {
        out.entries.push_back(entry(*text, *path));
        NLog("%s: (create) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
        out.toMake.push_back(name);
        plan.action = "create";
        NLog("%s: Noting that we have to initialize %@ later", fn, name);
      } else {
        NError("%s: Could not read contents for volume %@, file contents %p or path %p are nil?", fn, name,
               text ? &*text : nullptr, path ? &*path : nullptr);
        fail(kStatusConfigFileNotParsed);
        continue;
      }
    } else {
      std::optional<TalmoCFGParser> parser = current;
      if (!parser || !parser->parse()) {
        NError("%s: Parser for file %@ could not parse.", fn, name);
        fail(kStatusConfigFileNotParsed);
        continue;
      }
      // What the diff repeats of the current configuration is no change.
      const Dictionary change = diff_without_current_values(parser->dictionary(), diff);
      if (std::optional<std::string> why = parser->remakeReason(change)) {
        NLog("%s: %s", "TalmoCFGParser::diffRequiresFSRemake", *why);
        out.toMake.push_back(name);
        plan.action = "remake";
        plan.reason = *why;
        NLog("%s: Noting that we have to initialize %@ later", fn, name);
      } else if (std::optional<std::string> grow = parser->updateReason(change)) {
        NLog("%s: %s", "TalmoCFGParser::diffRequiresFSUpdate", *grow);
        out.toGrow.push_back(name);
        plan.action = "grow";
        plan.reason = *grow;
        NLog("%s: Noting that we have to update %@ later", fn, name);
      } else {
        out.toRestart.push_back(name);
        NLog("%s: Noting that we have to restart %@ later", fn, name);
      }
      const std::optional<std::string> before =
          TalmoCFGParser::parserWithDict(parser->dictionary()).configFileRepresentation();
      Value merged(parser->dictionary());
      updateWithDictionary(merged, Value(change));
      TalmoCFGParser writer = TalmoCFGParser::parserWithDict(*merged.dict_if());
      const std::optional<std::string> text = writer.configFileRepresentation();
      const std::optional<std::string> path = writer.volumeName() ? writer.pathToConfigFile() : std::nullopt;
      if (text && path) {
        out.entries.push_back(entry(*text, *path));
        if (plan.action == "none" && (!before || *before != *text)) plan.action = "update";
        NLog("%s: (modify) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
      } else {
        NError("%s: Could not modify contents of volume %@, file contents %p or path %p are nil?", fn, name,
               text ? &*text : nullptr, path ? &*path : nullptr);
        std::erase(out.toMake, name);
        std::erase(out.toGrow, name);
        std::erase(out.toRestart, name);
        fail(kStatusConfigFileNotParsed);
        continue;
      }
    }
    out.volumes.push_back(std::move(plan));
  }

  NLog("%s: About to reread %d volumes", fn, left.size());
  for (const std::string& listed : left) {
    // A listed file is read again by its whole name. One whose name the
    // check refuses (a leading "-", an overlong name) is read as the
    // listing's file, as it is: it is sent on unchanged and never made or
    // grown.
    std::optional<TalmoCFGParser> parser;
    if (const std::optional<VolumeName> name = VolumeName::from(listed)) {
      parser = TalmoCFGParser::parserForVolumeNamed(*name);
    } else if (!listed.starts_with("Volume_")) {
      parser = TalmoCFGParser::parserForFile(listed + ".cfg");
    }
    if (!parser || !parser->parse()) {
      NError("%s: Parser for file %@ could not parse.", fn, listed);
      if (status == 0) status = kStatusConfigFileNotParsed;
      continue;
    }
    const std::optional<std::string> text = parser->configFileRepresentation();
    const std::optional<std::string> path = parser->pathToConfigFile();
    if (!text || !path) {
      NError("%s: Could not read contents of volume %@, file contents %p or path %p are nil?", fn, listed,
             text ? &*text : nullptr, path ? &*path : nullptr);
      if (status == 0) status = kStatusConfigFileNotParsed;
      continue;
    }
    out.entries.push_back(entry(*text, *path));
    out.volumes.push_back(VolumePlan{listed, "none", "", 0, file_text(*parser)});
    NLog("%s: (missing) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
  }
  return out;
}

int merge_and_read_volume_contents(const Value* diffs, Array* entries, std::vector<VolumeName>* toMake,
                                   std::vector<VolumeName>* toGrow, std::vector<VolumeName>* toRestart) {
  VolumeMerge merged = merge_volume_diffs(diffs);
  if (entries) *entries = std::move(merged.entries);
  if (toMake) *toMake = std::move(merged.toMake);
  if (toGrow) *toGrow = std::move(merged.toGrow);
  if (toRestart) *toRestart = std::move(merged.toRestart);
  return merged.status;
}

int initialize_volume_named(const VolumeName& volumeName) {
  NLog("initialize_volume_named: Running kzmkfs on volume %@.", volumeName);
  std::string output;
  std::string error;
  const int status = launch_task(platform::system_path(std::string(vorn::kToolDirectory) + "kzmkfs"),
                                 {"-F", volumeName.str()}, &output, &error);
  if (status != 0 || contains_word_ignoring_case(output, "error") || contains_word_ignoring_case(output, "fatal") ||
      contains_word_ignoring_case(output, "critical")) {
    NError("initialize_volume_named(%@): kzmkfs had an error (status %d).  Output: [%@].  Error: [%@]", volumeName,
           status, output, error);
    return kStatusVolumeNotInitialized;
  }
  return 0;
}

int parse_config_files(Array* out) {
  int status = 0;
  Array volumes;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(platform::system_path(vorn::kConfigDirectory), ec)) {
    const std::string filename = file.path().filename().string();
    if (file.path().extension() != ".cfg") continue;
    std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(filename);
    if (!parser) continue;
    if (!parser->parse()) status = kStatusConfigFileNotParsed;
    Dictionary dict = parser->dictionary();
    if (dict.empty()) continue;
    Value progress;
    Value error;
    // A file whose name cannot be a volume's has never been grown.
    const std::optional<VolumeName> volume = VolumeName::from(file.path().stem().string());
    if (!volume) {
      error = Value(0);
    } else if (is_volume_being_updated(*volume, &progress, &error)) {
      dict.set("updateProgressionStatus", progress);
    }
    dict.set("UpdateErrorStatus", error);
    volumes.emplace_back(std::move(dict));
  }
  if (out) *out = std::move(volumes);
  return status;
}
