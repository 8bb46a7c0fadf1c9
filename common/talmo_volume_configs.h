// The volumes' configuration files as "writeSettings" and "readSettings" use
// them: the merge of the console's volume diffs into the complete set of
// files every controller must hold, sorted into volumes to make, to grow and
// to restart; the making of a volume (kzmkfs); and the listing of the local
// volumes with their growth status.
#pragma once

#include <string>
#include <vector>

#include "common/talmo_statuses.h"
#include "common/volume_name.h"
#include "platform/plist/value.h"

// What a write does to one volume: "none", "update" (its file changes, its
// FSM restarts with it), "grow", "remake" (made anew: its data is lost),
// "create" or "delete"; the reason of the change analysis for a remake or
// a growth, or why the change is refused; and status 0 or the refusal's.
struct VolumePlan {
  std::string name;
  std::string action;
  std::string reason;
  int status = 0;
  std::string currentText;  // the file as it is ("" when there is none)
  plist::Value toValue() const;
};

// The merge of the volume diffs, with the plan of every local volume and
// every volume a diff names, in the order they were met.
struct VolumeMerge {
  int status = 0;
  plist::Array entries;
  std::vector<VolumeName> toMake, toGrow, toRestart;
  std::vector<VolumePlan> volumes;
  VolumePlan* plan(const std::string& name);
  // Takes back the change of a volume to make or grow (it is then not
  // made, grown or remade): its entry becomes its current file again (none
  // for a new volume), and its plan carries status and reason.
  void refuse(const VolumeName& name, int status, const std::string& reason);
};
VolumeMerge merge_volume_diffs(const plist::Value* diffs);
// Whether a volume of exactly this name is here: its configuration file or
// its data directory.
bool volume_exists(const VolumeName& name);

// diffs: the volume diffs (may be null); a diff whose name cannot be a
// volume's ends the walk with kStatusConfigFileNotParsed. entries receives {"contents",
// "path"} per volume (contents "" for a volume being deleted). The first
// failing diff ends the walk, but every local volume not yet handled is still
// read again, so the entries hold a complete set of files. 0,
// kStatusConfigFileNotWritten (a new volume's dictionary cannot be used) or
// kStatusConfigFileNotParsed.
int merge_and_read_volume_contents(const plist::Value* diffs, plist::Array* entries, std::vector<VolumeName>* toMake,
                                   std::vector<VolumeName>* toGrow, std::vector<VolumeName>* toRestart);
// Runs kzmkfs -F name: 0, or kStatusVolumeNotInitialized when it exits
// non-zero or its output says "error", "fatal" or "critical" (any case).
int initialize_volume_named(const VolumeName& volumeName);
// One configuration dictionary per local "*.cfg", in directory order, with
// "UpdateErrorStatus" and, while being grown, "updateProgressionStatus".
// 0, or kStatusConfigFileNotParsed when any file did not parse.
int parse_config_files(plist::Array* out);
