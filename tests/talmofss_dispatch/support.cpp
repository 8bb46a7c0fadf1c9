/*
 * Gives each test a private world and undoes it afterwards. A Sandbox redirects the platform root
 * and the log file into a temporary directory and swaps the global handler table for an empty one;
 * its destructor reverses this. Tests read the captured log back from that directory. FakeFsmpm
 * puts a real process with the expected name into the process table, usually from a program kept
 * in the same directory.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace talmofss_test {

// The table is copied in the initializer, before the body empties it.
Sandbox::Sandbox() : saved_(talmofss::handlers()) {
  std::string pattern = (fs::temp_directory_path() / "talmofss-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  platform::set_root(root_);
  platform::set_log_file(root_ + "/log");
  write("/var/keelhubd/users", "alice:x:staff,admin\nbob:x:staff\n");
  talmofss::handlers() = talmofss::Handlers{};
  talmo::logging::reset_for_tests();
}

Sandbox::~Sandbox() {
  talmofss::handlers() = saved_;
  talmo::logging::reset_for_tests();
  platform::set_log_file("");
  platform::set_root("");
  std::error_code ignored;
  // The error-code form does not throw on a failed removal, which matters in a destructor.
  fs::remove_all(root_, ignored);
}

void Sandbox::write(const std::string& absolute, const std::string& contents) const {
  const fs::path path = root_ + absolute;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << contents;
}

void Sandbox::enable_tracing() const {
  write("/var/keelhubd/enable_vorn_logging", "");
  talmo::logging::reset_for_tests();
}

std::vector<std::string> Sandbox::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ + "/log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Sandbox::logged(const std::string& text) const {
  for (const std::string& line : log_lines()) {
    // The size test keeps the subtraction from wrapping when the line is shorter than the text.
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

FakeFsmpm::FakeFsmpm(const std::string& directory) {
  const fs::path program = fs::path(directory) / "fsmpm";
  // A second FakeFsmpm in the same directory reuses the program already copied.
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
  // The parent's own write end must be closed, or the read below would never see the end of the
  // pipe.
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  fs::create_directories(fs::path(directory) / "var/run");
  std::ofstream(fs::path(directory) / "var/run/fsmpm.pid") << pid_ << "\n";
}

FakeFsmpm::~FakeFsmpm() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool foreign_fsmpm_running() { return ec_pid_for_process_named("fsmpm") >= 0; }

}  // namespace talmofss_test
