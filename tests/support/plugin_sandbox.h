// What the plug-ins' frame tests share: a private root with a users file and
// a captured log, a handler table emptied for the test, and a stand-in fsmpm
// process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A temporary KEELHUB_ROOT with /var/keelhubd/users holding "alice" (admin)
// and "bob" (not admin), and the log copied to a file. Restores the root and
// the log file when destroyed.
class PluginSandbox {
 public:
  explicit PluginSandbox(const std::string& prefix);
  ~PluginSandbox();
  PluginSandbox(const PluginSandbox&) = delete;
  PluginSandbox& operator=(const PluginSandbox&) = delete;

  const std::string& root() const { return root_.path(); }
  // `absolute` under the root.
  std::string path(const std::string& absolute) const { return root_.path() + absolute; }
  // Writes a file under the root, making its directories.
  void write(const std::string& absolute, const std::string& contents) const;
  // Writes an executable shell script under the root.
  void write_script(const std::string& absolute, const std::string& body) const;
  // Turns NLog tracing on (marker file, then a fresh marker test).
  void enable_tracing() const;
  std::vector<std::string> log_lines() const;
  // Whether some log line ends with `text`.
  bool logged(const std::string& text) const;
  // How many log lines contain `text`.
  int count(const std::string& text) const;

 private:
  TempRoot root_;
};

// A table (a plug-in's handlers) emptied for as long as the object lives,
// then given back its entries.
template <typename Table>
class EmptiedTable {
 public:
  explicit EmptiedTable(Table& table) : table_(table), saved_(table) { table_ = Table{}; }
  ~EmptiedTable() { table_ = saved_; }
  EmptiedTable(const EmptiedTable&) = delete;
  EmptiedTable& operator=(const EmptiedTable&) = delete;

 private:
  Table& table_;
  Table saved_;
};

// The sandbox with a plug-in's handler table (`table`) emptied for the test.
template <typename Table, Table& (*table)()>
class TableSandbox : public PluginSandbox {
 public:
  explicit TableSandbox(const std::string& prefix) : PluginSandbox(prefix) {}

 private:
  EmptiedTable<Table> handlers_{table()};
};

// Whether a stand-in fsmpm leaves its pid in directory/var/run/fsmpm.pid
// (where it stays, stale, after the process is gone).
enum class FsmpmPidFile { none, written };

// A process named "fsmpm" (a copy of sleep) for as long as the object lives.
class FakeFsmpm {
 public:
  FakeFsmpm(const std::string& directory, FsmpmPidFile pid_file);
  ~FakeFsmpm();
  FakeFsmpm(const FakeFsmpm&) = delete;
  FakeFsmpm& operator=(const FakeFsmpm&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A FakeFsmpm whose pid file choice is fixed, for a suite to name.
template <FsmpmPidFile kPidFile>
class FakeFsmpmWith : public FakeFsmpm {
 public:
  explicit FakeFsmpmWith(const std::string& directory) : FakeFsmpm(directory, kPidFile) {}
};

// True when a process named fsmpm runs that this test did not start (outside
// a private PID namespace, another test's fsmpm makes "STOPPED" unknowable).
bool foreign_fsmpm_running();

// A clock that starts fsmpm after a number of sleeps.
template <FsmpmPidFile kPidFile>
class FsmpmStartingClock : public platform::FakeClock {
 public:
  FsmpmStartingClock(int sleeps, std::string directory) : left_(sleeps), directory_(std::move(directory)) {}
  void sleep_for(std::chrono::milliseconds d) override {
    FakeClock::sleep_for(d);
    if (--left_ == 0) fsmpm_ = std::make_unique<FakeFsmpm>(directory_, kPidFile);
  }

 private:
  int left_;
  std::string directory_;
  std::unique_ptr<FakeFsmpm> fsmpm_;
};

}  // namespace test_support
