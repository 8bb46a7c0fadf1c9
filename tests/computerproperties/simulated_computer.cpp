/*
 * Builds a throwaway SAN and root by running the fssim program, starts fsmpm as a child process,
 * and points the platform root, the log file and the admin library's port lookup at them. These
 * settings and the port variable belong to the whole process, so one SimulatedComputer can be in
 * use at a time. The order matters: the SAN exists before the install, and fsmpm answers before
 * TQAdmin_Init; the destructor closes the admin library before stopping fsmpm. The remaining
 * methods work on files below the root or run fssim, and two free functions probe the admin
 * library's connections and lock.
 */
#include "tests/computerproperties/simulated_computer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/talmo_logging.h"
#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

extern char** environ;
namespace fs = std::filesystem;

namespace cptest {
namespace {

const std::string kBin = FSSIM_BIN_DIR;

// 0 stands for no running fsmpm. Atomic, because a lookup may come from a thread other than the
// one starting or stopping it.
std::atomic<std::uint16_t> g_fsmpm_port{0};

std::uint16_t fsmpm_port_lookup(const sockaddr_in*, std::uint32_t program, std::uint32_t version) {
  return program == 0x4B5A4653 && version == 47 ? g_fsmpm_port.load() : 0;
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A missing file reads as empty text, which start_fsmpm relies on while it waits for the port
// file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SimulatedComputer::SimulatedComputer(const std::string& san_args) {
  std::string pattern = (fs::temp_directory_path() / "computerproperties-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  root_ = dir_ + "/root";
  san_ = dir_ + "/san";
  // san_args stays unquoted so that the shell splits it into separate options.
  if (fssim("san create " + shell_quoted(san_) + " " + san_args) != 0)
    throw std::runtime_error("fssim san create failed");
  if (fssim("install --root " + shell_quoted(root_) + " --san " + shell_quoted(san_)) != 0)
    throw std::runtime_error("fssim install failed");
  fs::create_directories(root_ + "/var/keelhubd");
  std::ofstream(root_ + "/var/keelhubd/enable_vorn_logging");
  ::unsetenv("KZFSROOT");
  ::unsetenv("TIMEDWAIT_VALUE");
  ::unsetenv("FSSIM_FSMPM_PORT");
  platform::set_root(root_);
  platform::set_log_file(root_ + "/log");
  talmo::logging::reset_for_tests();
  tqadmin::set_port_lookup(fsmpm_port_lookup);
  if (!start_fsmpm()) throw std::runtime_error("fsmpm did not start: " + fsmpm_log());
  TQAdmin_Init();
}

SimulatedComputer::~SimulatedComputer() {
  TQAdmin_Teardown();
  stop_fsmpm();
  tqadmin::set_port_lookup(nullptr);
  platform::set_log_file("");
  talmo::logging::reset_for_tests();
  platform::set_root("");
  // The overload with an error code does not throw on a failed removal, which would end the
  // process in a destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool SimulatedComputer::start_fsmpm() {
  const std::string port_file = root_ + "/var/run/fsmpm.port";
  // A port file left by an earlier run would otherwise be read at once and give a dead port.
  fs::remove(port_file);
  std::vector<std::string> args = {kBin + "/fsmpm", "--root", root_, "--san", san_, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/fsmpm.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open above, so that standard error joins standard output in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = ::posix_spawn(&fsmpm_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Up to 400 tries 25 ms apart, so about 10 seconds before giving up.
  for (int i = 0; i < 400; ++i) {
    const std::string port = slurp(port_file);
    if (!port.empty()) {
      g_fsmpm_port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
      return g_fsmpm_port != 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void SimulatedComputer::stop_fsmpm() {
  g_fsmpm_port = 0;
  if (fsmpm_ <= 0) return;
  ::kill(fsmpm_, SIGTERM);
  ::waitpid(fsmpm_, nullptr, 0);
  // Makes a second stop harmless, such as the destructor's after a test stopped fsmpm itself.
  fsmpm_ = -1;
}

void SimulatedComputer::write(const std::string& absolute, const std::string& text) const {
  const fs::path p = path(absolute);
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string SimulatedComputer::read(const std::string& absolute) const { return slurp(path(absolute)); }

int SimulatedComputer::fssim(const std::string& args) const {
  int rc = std::system((shell_quoted(kBin + "/fssim") + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void SimulatedComputer::label(const std::string& label_file_text) const {
  const std::string file = dir_ + "/labels";
  std::ofstream(file) << label_file_text;
  if (fssim("tool --root " + shell_quoted(root_) + " --san " + shell_quoted(san_) + " kzlabel -f " +
            shell_quoted(file)) != 0)
    throw std::runtime_error("fssim kzlabel -f failed on " + label_file_text);
}

void SimulatedComputer::faults(const std::string& lines) const { write("/var/fssim/faults", lines); }

// Replaces the tool with a script that notes its arguments and then runs the real one; a failing
// call exits with its own status before the switch can be set.
void SimulatedComputer::record_label_tool_calls(bool hide_luns_after_labeling) const {
  const std::string tool = path("/Library/Filesystems/Vorn/bin/kzlabel");
  std::ofstream out(tool);
  out << "#!/bin/sh\n"
      << "printf '%s\\n' \"$*\" >> " << shell_quoted(dir_ + "/kzlabel.calls") << "\n"
      << shell_quoted(kBin + "/fssim") << " tool --root " << shell_quoted(root_) << " --san " << shell_quoted(san_)
      << " kzlabel \"$@\" || exit $?\n";
  if (hide_luns_after_labeling)
    out << "[ \"$1\" = -f ] && [ $# = 2 ] && echo hide_luns >> " << shell_quoted(path("/var/fssim/faults")) << "\n";
  // Without this, a call that is not "-f FILE" would end with the failed test's status.
  out << "exit 0\n";
}

std::vector<std::string> SimulatedComputer::tool_calls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ + "/kzlabel.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> SimulatedComputer::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ + "/log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int SimulatedComputer::logged(const std::string& text) const {
  int n = 0;
  // A line counts once, however often it contains the text.
  for (const auto& line : log_lines()) n += line.find(text) != std::string::npos;
  return n;
}

std::string SimulatedComputer::fsmpm_log() const { return slurp(dir_ + "/fsmpm.log"); }

bool no_open_connections() {
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    TQAdminConnection c{};
    if (!TQAdmin_GetConnection(i, &c) || c.type != TQADMIN_CONNECTION_FREE) return false;
  }
  return true;
}

bool tqadmin_lock_is_free() {
  // Shared with the detached thread, which may still be waiting for the lock after this function
  // has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> taken = done->get_future();
  std::thread([done] {
    TQAdmin::lock("tqadmin_lock_is_free");
    TQAdmin::unlock("tqadmin_lock_is_free");
    done->set_value();
  }).detach();
  return taken.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace cptest
