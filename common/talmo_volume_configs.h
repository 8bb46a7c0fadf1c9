// The volumes' configuration files as "writeSettings" and "readSettings" use
// them: the merge of the console's volume diffs into the complete set of
// files every controller must hold, sorted into volumes to make, to grow and
// to restart; the making of a volume (kzmkfs); and the listing of the local
// volumes with their growth status.
#pragma once

#include <string>
#include <vector>

#include "common/talmo_statuses.h"
#include "platform/plist/value.h"

// diffs: the volume diffs (may be null). entries receives {"contents",
// "path"} per volume (contents "" for a volume being deleted). The first
// failing diff ends the walk, but every local volume not yet handled is still
// read again, so the entries hold a complete set of files. 0,
// kStatusConfigFileNotWritten (a new volume's dictionary cannot be used) or
// kStatusConfigFileNotParsed.
int merge_and_read_volume_contents(const plist::Value* diffs, plist::Array* entries, std::vector<std::string>* toMake,
                                   std::vector<std::string>* toGrow, std::vector<std::string>* toRestart);
// Runs kzmkfs -F name: 0, or kStatusVolumeNotInitialized when it exits
// non-zero or its output says "error", "fatal" or "critical" (any case).
int initialize_volume_named(const std::string& volumeName);
// One configuration dictionary per local "*.cfg", in directory order, with
// "UpdateErrorStatus" and, while being grown, "updateProgressionStatus".
// 0, or kStatusConfigFileNotParsed when any file did not parse.
int parse_config_files(plist::Array* out);
