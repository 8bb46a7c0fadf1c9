// File helpers of the host: directory creation, touching.
#include "fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace keelhub::fs {

bool make_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  // Recursion stops at a path without a slash or directly under the root.
  if (slash != std::string::npos && slash > 0 && !make_directories(path.substr(0, slash), 0755)) return false;
  // EEXIST is accepted because another process may have made it meanwhile; the last stat confirms
  // it is a directory.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool touch(const std::string& path) { return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

}  // namespace keelhub::fs
