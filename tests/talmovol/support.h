// Fixtures shared by the volume plug-in's tests: a private root with a users
// file and a captured log, and the plug-in's handler table emptied for the
// test.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/value.h"
#include "talmovol/talmovol_handlers.h"
#include "tests/support/temp_dir.h"

namespace talmovol_test {

// A temporary KEELHUB_ROOT with /var/keelhubd/users holding "alice" (admin)
// and "bob" (not admin), and the log copied to a file. Restores the root,
// the log file and the handler table when destroyed.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_.path(); }
  // `absolute` under the root.
  std::string path(const std::string& absolute) const { return root_.path() + absolute; }
  // Writes a file under the root, making its directories.
  void write(const std::string& absolute, const std::string& contents) const;
  // Writes an executable shell script under the root.
  void write_script(const std::string& absolute, const std::string& body) const;
  // Writes the configuration file of a volume whose storage pools are
  // `pools`, each {name, affinity key or ""}.
  void add_volume(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& pools = {{"Data", ""}}) const;
  // Turns NLog tracing on (marker file, then a fresh marker test).
  void enable_tracing() const;
  std::vector<std::string> log_lines() const;
  // Whether some log line ends with `text`.
  bool logged(const std::string& text) const;
  // How many log lines contain `text`.
  int count(const std::string& text) const;

 private:
  test_support::TempRoot root_{"talmovol-test"};
  talmovol::Handlers saved_;
};

}  // namespace talmovol_test

namespace talmovol_test {

// A process named "fsmpm" (a copy of sleep) for as long as the object lives.
class FakeFsmpm {
 public:
  explicit FakeFsmpm(const std::string& directory);
  ~FakeFsmpm();
  FakeFsmpm(const FakeFsmpm&) = delete;
  FakeFsmpm& operator=(const FakeFsmpm&) = delete;

 private:
  int pid_ = -1;
};

// True when a process named fsmpm runs that this test did not start.
bool foreign_fsmpm_running();

}  // namespace talmovol_test

namespace plist {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace plist
