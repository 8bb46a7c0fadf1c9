// One simulated computer in this test process: a SAN of fssim LUNs, a root
// with the file system's tools installed (fssim install), and a real fsmpm
// on a loopback port of its own. The admin library finds that port through
// its replaceable port lookup, so no rpcbind is needed. Tracing is on and the
// log lines are copied to a file under the root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace cptest {

class SimulatedComputer {
 public:
  // san_args: the options of "fssim san create" after the SAN directory.
  explicit SimulatedComputer(const std::string& san_args);
  ~SimulatedComputer();
  SimulatedComputer(const SimulatedComputer&) = delete;
  SimulatedComputer& operator=(const SimulatedComputer&) = delete;

  // Starts fsmpm (the constructor does) and stops it; both wait for it.
  bool start_fsmpm();
  void stop_fsmpm();

  const std::string& root() const { return root_; }
  const std::string& san() const { return san_; }
  std::string path(const std::string& absolute) const { return root_ + absolute; }
  std::string config(const std::string& name) const { return path("/Library/Filesystems/Vorn/config/" + name); }

  void write(const std::string& absolute, const std::string& text) const;
  std::string read(const std::string& absolute) const;

  // "fssim ARGS..." run as a program; its exit status.
  int fssim(const std::string& args) const;
  // Labels LUNs outright with the fssim tool: lines "LABEL RAWDEVICE".
  void label(const std::string& label_file_text) const;

  // Fault switches of this computer (replacing all of them).
  void faults(const std::string& lines) const;

  // Every call of kzlabel from now on is appended, with its arguments, to
  // the file that tool_calls() reads. With hide_luns_after_labeling, a
  // successful "kzlabel -f FILE" then sets the switch hide_luns, so that the
  // name service shows no LUN until the switches are cleared.
  void record_label_tool_calls(bool hide_luns_after_labeling = false) const;
  std::vector<std::string> tool_calls() const;

  std::vector<std::string> log_lines() const;
  // Lines that contain text.
  int logged(const std::string& text) const;

  std::string fsmpm_log() const;

 private:
  std::string dir_, root_, san_;
  pid_t fsmpm_ = -1;
};

// A fake clock that calls on_sleep with the number of sleeps so far after
// each sleep.
class HookedClock : public platform::FakeClock {
 public:
  void sleep_for(std::chrono::milliseconds d) override {
    platform::FakeClock::sleep_for(d);
    ++sleeps_;
    if (on_sleep) on_sleep(sleeps_);
  }
  int sleeps() const { return sleeps_; }
  std::function<void(int)> on_sleep;

 private:
  int sleeps_ = 0;
};

// Whether every slot of the admin library's connection table is free.
bool no_open_connections();
// Whether another thread can take the TQAdmin class lock (within 20 s).
bool tqadmin_lock_is_free();

}  // namespace cptest
