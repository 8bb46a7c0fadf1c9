// Cache files: property lists under /var/run with a maximum age, shared by
// every thread of both plug-ins and by restarts of the host daemon. A writer
// replaces a file atomically, so a reader sees the old file or the new one.
//
// Paths are used as given: callers resolve the names below under the root
// with cache_file_path().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/plist/value.h"

namespace talmo {

inline constexpr const char kPropertiesCache[] = "/var/run/vorn_properties_cache.plist";
inline constexpr const char kUnprivilegedPropertiesCache[] = "/var/run/vorn_unprivileged_properties_cache.plist";
inline constexpr const char kVersionsCache[] = "/var/run/vorn_versions_cache.plist";
inline constexpr const char kSystemsCache[] = "/var/run/vorn_systems_cache.plist";
inline constexpr const char kOwnedSystemsCache[] = "/var/run/vorn_owned_systems_cache.plist";
inline constexpr const char kFibreStatsCache[] = "/var/run/vorn_fibre_stats_cache.plist";
inline constexpr const char kRecentFibreActivity[] = "/var/run/vorn_recent_fibre_activity.plist";

// File-creation masks of cache files: readable by everyone, or (files that
// hold the SAN's shared secret) by the owner only.
inline constexpr mode_t kCacheMask = 022;
inline constexpr mode_t kOwnerOnlyMask = 077;

// One of the names above resolved under the root.
std::string cache_file_path(const char* name);

}  // namespace talmo

// The array or dictionary stored at path, or none when the file is missing,
// damaged, holds another kind of value, or is at least max_age seconds old
// (such a file is deleted).
std::optional<plist::Value> get_cached_data(const std::string& path, double max_age);

// Writes plist (an absent value writes nothing and gives false) atomically as
// XML. The file gets 0666 & ~mask; the privileged properties cache, which
// holds the shared secret, is always written owner-only.
bool save_cached_data(const std::string& path, const std::optional<plist::Value>& plist,
                      mode_t mask = talmo::kCacheMask);

// Deletes the file when it exists; a missing file is not an error. Builds of
// the file's contents that began before (see cached_data_stamp) are not saved.
void remove_cached_data(const std::string& path);

// The stamp of path: taken before building what goes into the file, it lets
// save_cached_data_if_current tell whether the file was removed meanwhile.
std::uint64_t cached_data_stamp(const std::string& path);

// save_cached_data, unless path was removed since stamp was taken: what was
// built then may be older than the removal (false, nothing written).
bool save_cached_data_if_current(const std::string& path, const std::optional<plist::Value>& plist, std::uint64_t stamp,
                                 mode_t mask = talmo::kCacheMask);
