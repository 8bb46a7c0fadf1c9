// Small file helpers private to the host library and daemon.
#pragma once

#include <sys/types.h>

#include <string>

namespace keelhub::fs {

// mkdir -p; the last directory, when made, gets `mode`, the ones above it
// 0755. True when the directory exists.
bool make_directories(const std::string& path, mode_t mode);
// Sets a file's modification and access times to now.
bool touch(const std::string& path);

}  // namespace keelhub::fs
