// Where the file system keeps its configuration and tools. The paths are the
// file system's own; config_file resolves one under the root.
#pragma once

#include <string>
#include <string_view>

#include "platform/paths.h"

namespace vorn {

inline constexpr const char kConfigDirectory[] = "/Library/Filesystems/Vorn/config/";
inline constexpr const char kToolDirectory[] = "/Library/Filesystems/Vorn/bin/";

// A file of the configuration directory, under the root.
inline std::string config_file(std::string_view name) {
  return platform::system_path(std::string(kConfigDirectory).append(name));
}

}  // namespace vorn
