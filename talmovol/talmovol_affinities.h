// Directory affinities and ownership of a volume mounted read-write here:
// the top-level directories of "/Volumes/<volume>" with their owner, group,
// permissions and affinity key ("getDirectoryAffinities"), and an edited set
// applied back ("setDirectoryAffinities": attributes and affinities, then
// deletions, renames in two halves through temporary names, creations).
// Affinities are read and set through the file system's directory tool
// kzmkdir; the storage pools' keys come from the volume's configuration file.
//
// Directory record: "_id_" (current name; the mount point for the root;
// "create:<name>" for one to make), "name", "affinity", the attribute keys
// "NSFileOwnerAccountName", "NSFileGroupOwnerAccountName",
// "NSFilePosixPermissions", "SANFileOwnerUID", "SANFileOwnerGID", and in set
// requests the marks "_newid_" and "_obsoleteid_".
//
// Only what lies in the volume is touched: every "_id_" and "name" of a
// directory must be one plain name (no "/", not "." or ".."), and a
// top-level entry that is a symbolic link is never listed, changed,
// followed or deleted through; a request that asks otherwise gets the
// status of its pass.
#pragma once

#include <optional>
#include <string>

#include "common/talmo_statuses.h"
#include "platform/plist/value.h"
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

// The affinity key of the directory at path (a path of this computer), ""
// for none, or none when kzmkdir's answer cannot be read.
std::optional<std::string> get_affinity_at_path(const std::string& path);
// The key kzmkdir's output names, "" for "has no affinity", or none.
std::optional<std::string> affinity_from_tool_output(const std::string& output);
// Assigns key to the directory at path; callers read it back.
void set_affinity_at_path(const std::string& path, const std::string& key);
// True when the record's owner, group and permissions are in place at path.
bool set_attributes_at_path(const plist::Value& record, const std::string& path);

Error get_directory_affinities(const std::string& volume, plist::Value* reply);
Error set_directory_affinities(const std::string& volume, const plist::Value& configuration, plist::Value* reply);

}  // namespace talmovol
