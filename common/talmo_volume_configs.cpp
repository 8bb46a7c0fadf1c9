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
#include "platform/paths.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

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

// Walks the diffs until one fails, then rereads the volumes still in left. An obsolete volume
// gives an entry with empty contents, a new one is built from the diff alone, and any other diff
// is merged into the parsed file. With local volumes A, B and C and one diff that changes B, the
// entry for B comes first, then those for A and C.
int merge_and_read_volume_contents(const Value* diffs, Array* entries, std::vector<std::string>* toMake,
                                   std::vector<std::string>* toGrow, std::vector<std::string>* toRestart) {
  constexpr const char* fn = "merge_and_read_volume_contents";
  Array files;
  std::vector<std::string> make, grow, restart;
  std::vector<std::string> left = get_list_of_volumes_flat();
  NLog("%s: volumesLeftToRead =  %@", fn, [&] {
    Array a;
    for (const auto& s : left) a.emplace_back(s);
    return Value(std::move(a));
  }());
  int status = 0;
  const Array* list = diffs ? diffs->array_if() : nullptr;
  // The loop tests status, so a continue after a failure ends the walk just as a break does. If
  // diffs is null or not an array the loop is skipped, and every local volume goes to the reread
  // below.
  for (std::size_t i = 0; list && i < list->size() && status == 0; ++i) {
    const Dictionary* diff = (*list)[i].dict_if();
    const Value* id = diff ? diff->find(kDiffIDKey) : nullptr;
    // A diff without a string identifier is logged and passed over with status left at 0, so the
    // diffs after it are still merged.
    if (id == nullptr || !id->is_string()) {
      NLog("%s: Config did not contain %@", fn, std::string(kDiffIDKey));
      continue;
    }
    std::string name = *id->string_if();
    // Only a prefix at position 0 is cut: "Volume_Media" becomes "Media", while "My_Volume_1"
    // stays as it is.
    if (name.rfind("Volume_", 0) == 0) {
      NLog("%s: Fixing name to %@ from %@", fn, name.substr(7), name);
      name = name.substr(7);
    }
    if (!vorn::volume_name_is_usable(name)) {
      NError("%s(%@): Refusing a volume name that cannot name a file", fn, name);
      status = kStatusConfigFileNotParsed;
      break;
    }
    // Struck out here so that the reread below does not add the old contents of a volume that a
    // diff has already dealt with.
    if (auto it = std::find(left.begin(), left.end(), name); it != left.end()) {
      NLog("%s: Noting that we don't need to re-read config file %@", fn, name);
      left.erase(it);
    }
    // Deletion is tested first, so a diff that carries both markers removes the volume.
    if (diff_marker_set(*diff, kDiffObsoleteMarker)) {
      std::optional<TalmoCFGParser> current = TalmoCFGParser::parserForFile(name);
      const std::string path = current ? current->pathToConfigFile().value_or("") : "";
      files.push_back(entry("", path));
      NLog("%s: (delete) Adding %@ to list of config files, contents length = %d.", fn, path, 0);
    } else if (diff_marker_set(*diff, kDiffNewMarker)) {
      TalmoCFGParser parser = TalmoCFGParser::parserWithDict(*diff);
      if (!parser.volumeName()) {
        NError("%s: Parser %@ for file %@ is nil", fn, nullptr, name);
        status = kStatusConfigFileNotWritten;
        continue;
      }
      const std::optional<std::string> text = parser.configFileRepresentation();
      const std::optional<std::string> path = parser.pathToConfigFile();
      // The name joins make only when both text and path exist, so a new volume without a usable
      // file is not queued for making.
      if (text && path) {
        files.push_back(entry(*text, *path));
        NLog("%s: (create) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
        make.push_back(name);
        NLog("%s: Noting that we have to initialize %@ later", fn, name);
      } else {
        NError("%s: Could not read contents for volume %@, file contents %p or path %p are nil?", fn, name,
               text ? &*text : nullptr, path ? &*path : nullptr);
        status = kStatusConfigFileNotParsed;
      }
    } else {
      std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(*id->string_if());
      if (!parser || !parser->parse()) {
        NError("%s: Parser for file %@ could not parse.", fn, name);
        status = kStatusConfigFileNotParsed;
        continue;
      }
      // The tests run from remake to grow to restart and the first match wins, so one diff puts
      // its volume in one list only. They ask the parser that was loaded from disk, not the merged
      // result.
      if (parser->diffRequiresFSRemake(*diff)) {
        make.push_back(name);
        NLog("%s: Noting that we have to initialize %@ later", fn, name);
      } else if (parser->diffRequiresFSUpdate(*diff)) {
        grow.push_back(name);
        NLog("%s: Noting that we have to update %@ later", fn, name);
      } else {
        restart.push_back(name);
        NLog("%s: Noting that we have to restart %@ later", fn, name);
      }
      // The diff is laid over the values read from disk and a second parser turns the result into
      // text, so the entry holds a whole file and not just the changes.
      Value merged(parser->dictionary());
      updateWithDictionary(merged, Value(*diff));
      TalmoCFGParser writer = TalmoCFGParser::parserWithDict(*merged.dict_if());
      const std::optional<std::string> text = writer.configFileRepresentation();
      const std::optional<std::string> path = writer.volumeName() ? writer.pathToConfigFile() : std::nullopt;
      if (text && path) {
        files.push_back(entry(*text, *path));
        NLog("%s: (modify) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
      } else {
        NError("%s: Could not modify contents of volume %@, file contents %p or path %p are nil?", fn, name,
               text ? &*text : nullptr, path ? &*path : nullptr);
        status = kStatusConfigFileNotParsed;
      }
    }
  }

  NLog("%s: About to reread %d volumes", fn, left.size());
  for (const std::string& name : left) {
    std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(name);
    if (!parser || !parser->parse()) {
      NError("%s: Parser for file %@ could not parse.", fn, name);
      // Unlike the diff loop, this one goes on after a failure, so one unreadable volume does not
      // keep the others out of the entries. A status set earlier is kept.
      if (status == 0) status = kStatusConfigFileNotParsed;
      continue;
    }
    const std::optional<std::string> text = parser->configFileRepresentation();
    const std::optional<std::string> path = parser->pathToConfigFile();
    if (!text || !path) {
      NError("%s: Could not read contents of volume %@, file contents %p or path %p are nil?", fn, name,
             text ? &*text : nullptr, path ? &*path : nullptr);
      if (status == 0) status = kStatusConfigFileNotParsed;
      continue;
    }
    files.push_back(entry(*text, *path));
    NLog("%s: (missing) Adding %@ to list of config files, contents length = %d.", fn, *path, text->size());
  }
  // The results are handed over on failure too, so the caller must look at the status before it
  // acts on the lists. Any of the four pointers may be null.
  if (entries) *entries = std::move(files);
  if (toMake) *toMake = std::move(make);
  if (toGrow) *toGrow = std::move(grow);
  if (toRestart) *toRestart = std::move(restart);
  return status;
}

int initialize_volume_named(const std::string& volumeName) {
  if (volumeName.empty()) {
    NError("initialize_volume_named: volumeName == nil!");
    return kStatusVolumeNotInitialized;
  }
  if (!vorn::volume_name_is_usable(volumeName)) {
    NError("initialize_volume_named(%@): Refusing a volume name that cannot name a file", volumeName);
    return kStatusVolumeNotInitialized;
  }
  NLog("initialize_volume_named: Running kzmkfs on volume %@.", volumeName);
  std::string output;
  std::string error;
  const int status = launch_task(platform::system_path(std::string(vorn::kToolDirectory) + "kzmkfs"),
                                 {"-F", volumeName}, &output, &error);
  // Exit status 0 is not enough, since the output is searched for failure words as well. The text
  // in error is only logged and does not affect the result.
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
  // With ec given, a directory that cannot be opened yields an empty walk instead of an exception,
  // so the result is an empty list with status 0.
  for (const auto& file : std::filesystem::directory_iterator(platform::system_path(vorn::kConfigDirectory), ec)) {
    const std::string filename = file.path().filename().string();
    if (file.path().extension() != ".cfg") continue;
    std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(filename);
    if (!parser) continue;
    // A file that does not parse sets the status, but it is still listed if the parser holds any
    // values; only an empty dictionary is dropped.
    if (!parser->parse()) status = kStatusConfigFileNotParsed;
    Dictionary dict = parser->dictionary();
    if (dict.empty()) continue;
    Value progress;
    Value error;
    const std::string volume = file.path().stem().string();
    // The query takes the bare volume name, "Media" for "Media.cfg". The progress key is present
    // only while the volume is being updated, whereas the error key below is set for each listed
    // volume.
    if (is_volume_being_updated(volume, &progress, &error)) dict.set("updateProgressionStatus", progress);
    dict.set("UpdateErrorStatus", error);
    volumes.emplace_back(std::move(dict));
  }
  if (out) *out = std::move(volumes);
  return status;
}
