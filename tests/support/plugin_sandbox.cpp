#include "tests/support/plugin_sandbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"

namespace fs = std::filesystem;

namespace test_support {

PluginSandbox::PluginSandbox(const std::string& prefix) : root_(prefix) {
  platform::set_log_file(path("/log"));
  write("/var/keelhubd/users", "alice:x:staff,admin\nbob:x:staff\n");
  talmo::logging::reset_for_tests();
}

PluginSandbox::~PluginSandbox() {
  talmo::logging::reset_for_tests();
  platform::set_log_file("");
}

void PluginSandbox::write(const std::string& absolute, const std::string& contents) const {
  const fs::path p = path(absolute);
  fs::create_directories(p.parent_path());
  std::ofstream(p) << contents;
}

void PluginSandbox::write_script(const std::string& absolute, const std::string& body) const {
  write(absolute, "#!/bin/sh\n" + body);
  fs::permissions(path(absolute), fs::perms::owner_all);
}

void PluginSandbox::enable_tracing() const {
  write("/var/keelhubd/enable_vorn_logging", "");
  talmo::logging::reset_for_tests();
}

std::vector<std::string> PluginSandbox::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(path("/log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool PluginSandbox::logged(const std::string& text) const {
  for (const std::string& line : log_lines()) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

int PluginSandbox::count(const std::string& text) const {
  int n = 0;
  for (const std::string& line : log_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

FakeFsmpm::FakeFsmpm(const std::string& directory, FsmpmPidFile pid_file) {
  const fs::path program = fs::path(directory) / "fsmpm";
  if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  // The pipe closes on exec: once read() sees its end, the process is named fsmpm.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    execl(program.c_str(), "fsmpm", "3600", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (pid_file == FsmpmPidFile::written) {
    fs::create_directories(fs::path(directory) / "var/run");
    std::ofstream(fs::path(directory) / "var/run/fsmpm.pid") << pid_ << "\n";
  }
}

FakeFsmpm::~FakeFsmpm() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool foreign_fsmpm_running() { return ec_pid_for_process_named("fsmpm") >= 0; }

}  // namespace test_support
