// Starts, stops and signals the FSM processes of one computer: the real
// FsmControl behind fsmpm. Each FSM is a child process running the "fsm"
// program next to fsmpm; it reports "ready PORT" on a pipe once it listens
// and has registered itself in the SAN directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fssim/portmapper.h"

namespace fssim {

class FsmLauncher : public FsmControl {
 public:
  struct Options {
    std::string fsm_program;
    std::string root;
    std::string san_dir;
    std::string computer_id;
    std::uint32_t address = 0;
  };

  explicit FsmLauncher(Options o) : o_(std::move(o)) {}
  ~FsmLauncher() override { stop_all(); }

  // FsmControl
  bool running(const std::string& volume) override;
  bool start(const std::string& volume, std::uint16_t priority) override;
  bool stop(const std::string& volume) override;
  bool activate(const std::string& volume) override;

  // Collects children that ended on their own.
  void reap();
  void stop_all();

 private:
  void reap_locked();
  static void terminate(pid_t pid);

  Options o_;
  std::mutex mutex_;
  std::map<std::string, pid_t> children_;
};

}  // namespace fssim
