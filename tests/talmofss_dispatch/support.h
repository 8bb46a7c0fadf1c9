// Fixtures shared by the SAN plug-in's frame tests: a private root with a
// users file, a captured log, and a stand-in fsmpm process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "talmofss/talmofss_handlers.h"

namespace talmofss_test {

// A temporary KEELHUB_ROOT with /var/keelhubd/users holding "alice" (admin)
// and "bob" (not admin), and the log copied to a file. Restores the root,
// the log file and the handler table (emptied for the test) when destroyed.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // Writes a file under the root, making its directories.
  void write(const std::string& absolute, const std::string& contents) const;
  // Turns NLog tracing on (marker file, then a fresh marker test).
  void enable_tracing() const;
  std::vector<std::string> log_lines() const;
  // Whether some log line ends with `text`.
  bool logged(const std::string& text) const;

 private:
  std::string root_;
  talmofss::Handlers saved_;
};

// A process named "fsmpm" (a copy of sleep) for as long as the object lives,
// with its pid in directory/var/run/fsmpm.pid (left behind, stale, after).
class FakeFsmpm {
 public:
  explicit FakeFsmpm(const std::string& directory);
  ~FakeFsmpm();
  FakeFsmpm(const FakeFsmpm&) = delete;
  FakeFsmpm& operator=(const FakeFsmpm&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// True when a process named fsmpm runs that this test did not start (outside
// a private PID namespace, another test's fsmpm makes "STOPPED" unknowable).
bool foreign_fsmpm_running();

}  // namespace talmofss_test
