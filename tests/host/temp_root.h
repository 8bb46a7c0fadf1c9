// A temporary system root for one test: made fresh, installed as the root,
// removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keelhub-root-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    platform::set_root(path_);
  }
  ~TempRoot() {
    platform::set_root("");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
