// FSM child processes.
#include "fssim/fsm_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fssim/log.h"
#include "fssim/wire.h"

// Runs one child process per volume and keeps its pid in a map guarded by a single mutex. start()
// spawns the program, waits on a pipe for its "ready PORT" line and records the child only after
// that, so a recorded child has finished coming up. The public calls that look a volume up first
// collect children that have ended, so they don't act on a stale pid. Stopping is synchronous and
// keeps the mutex held, so other callers wait until the child is gone.
extern char** environ;

namespace fssim {
namespace {

// Reads one line from fd within the time allowed.
std::string read_line(int fd, int timeout_ms) {
  // The result may be partial, empty or carry bytes past the newline, so the caller checks the
  // text itself.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.find('\n') == std::string::npos) {
    // The time left is worked out anew each round, so interrupted polls and short reads don't
    // extend the deadline.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[64];
    ssize_t got = ::read(fd, buf, sizeof buf);
    // A read of 0 means that no write end is open any more, as when the child died before
    // reporting.
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
  }
  return line;
}

}  // namespace

void FsmLauncher::terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  // 500 rounds of 10 ms give the child about 5 seconds to end by itself before SIGKILL, which it
  // can't block or ignore.
  for (int i = 0; i < 500; ++i) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The caller must hold mutex_. WNOHANG makes waitpid return 0 for a child still running, which
// stays in the map.
void FsmLauncher::reap_locked() {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    pid_t r = ::waitpid(it->second, &status, WNOHANG);
    if (r == it->second || (r < 0 && errno == ECHILD)) {
      log_line("FSM of %s (pid %d) ended", it->first.c_str(), static_cast<int>(it->second));
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

void FsmLauncher::reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
}

bool FsmLauncher::running(const std::string& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  return children_.count(volume) > 0;
}

bool FsmLauncher::start(const std::string& volume, std::uint16_t priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  if (children_.count(volume)) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // The child compares this pid with its getppid() and ends when they differ, so it doesn't
  // outlive this process for long.
  std::string parent = std::to_string(::getpid());
  std::vector<std::string> args = {o_.fsm_program,
                                   "--root",
                                   o_.root,
                                   "--san",
                                   o_.san_dir,
                                   "--volume",
                                   volume,
                                   "--address",
                                   ipv4_text(o_.address),
                                   "--priority",
                                   std::to_string(priority),
                                   "--computer",
                                   o_.computer_id,
                                   "--parent",
                                   parent,
                                   "--ready-fd",
                                   "3"};
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the child keeps only this copy of the write end, as
  // descriptor 3, matching --ready-fd.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals are inherited across exec, so the child is given an empty mask and
  // default handling whatever this process has set.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, o_.fsm_program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    log_line("cannot run %s: %s", o_.fsm_program.c_str(), std::strerror(rc));
    return false;
  }
  // This process has closed its own write end by now, so a child that exits early ends the wait at
  // once instead of after 10 seconds.
  std::string line = read_line(pipe_fds[0], 10000);
  ::close(pipe_fds[0]);
  if (line.rfind("ready ", 0) != 0) {
    log_line("FSM of %s did not come up", volume.c_str());
    terminate(pid);
    return false;
  }
  children_[volume] = pid;
  log_line("FSM of %s started in standby, pid %d, port %s", volume.c_str(), static_cast<int>(pid),
           line.substr(6, line.find('\n') - 6).c_str());
  return true;
}

bool FsmLauncher::stop(const std::string& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  auto it = children_.find(volume);
  if (it == children_.end()) return false;
  terminate(it->second);
  children_.erase(it);
  return true;
}

bool FsmLauncher::activate(const std::string& volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  auto it = children_.find(volume);
  if (it == children_.end()) return false;
  // start() returns only after "ready", which the child writes after blocking SIGUSR1, so the
  // signal is picked up by its loop instead of killing it. True means the signal was sent, not
  // that the FSM is active yet.
  return ::kill(it->second, SIGUSR1) == 0;
}

void FsmLauncher::stop_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [volume, pid] : children_) terminate(pid);
  children_.clear();
}

}  // namespace fssim
