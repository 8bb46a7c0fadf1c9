// keelhubctl's session cache: after a password login the session ID is kept
// in a file of its own per user, host and port under
// $XDG_CACHE_HOME/keelhubctl/sessions (default ~/.cache/...), the directory
// 0700 and the file 0600, so later calls reuse the session until the daemon
// no longer knows it instead of opening one per call.
#pragma once

#include <optional>
#include <string>

namespace keelhubctl {

class SessionCache {
 public:
  // directory: where the files live; empty for the default.
  explicit SessionCache(std::string directory = {});

  std::optional<std::string> load(const std::string& user, const std::string& host, const std::string& port) const;
  // false with *reason set when the ID could not be kept.
  bool store(const std::string& user, const std::string& host, const std::string& port, const std::string& id,
             std::string* reason) const;
  void forget(const std::string& user, const std::string& host, const std::string& port) const;

  std::string file_for(const std::string& user, const std::string& host, const std::string& port) const;
  const std::string& directory() const { return directory_; }

  static std::string default_directory();

 private:
  std::string directory_;
};

}  // namespace keelhubctl
