// Where the file system keeps its configuration and tools. The paths are the
// file system's own; config_file resolves one under the root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace vorn {

inline constexpr const char kConfigDirectory[] = "/Library/Filesystems/Vorn/config/";
inline constexpr const char kToolDirectory[] = "/Library/Filesystems/Vorn/bin/";

// The longest volume name whose derived file names all fit a directory
// entry ("kzupdatefs_status_<name>.plist" is the longest).
inline constexpr std::size_t kMaxVolumeNameLength = 255 - 24;

// Whether a volume name from a request may be part of a path or a tool's
// argument list: not empty, no "/", no leading "." (so neither "." nor ".."),
// no leading "-" (a tool would take it for an option) and not longer than
// kMaxVolumeNameLength.
inline bool volume_name_is_usable(std::string_view name) {
  return !name.empty() && name.size() <= kMaxVolumeNameLength && name.front() != '.' && name.front() != '-' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A file of the configuration directory, under the root.
inline std::string config_file(std::string_view name) {
  return platform::system_path(std::string(kConfigDirectory).append(name));
}

}  // namespace vorn
