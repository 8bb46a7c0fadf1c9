// Running programs for the plug-ins: posix_spawn with an argument vector
// (never a shell), standard input fed and standard output and error captured
// through pipes, and the lookup of running processes by name: the
// process's pid file first, /proc only when there is no usable one.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

using platform::UniqueFd;

// Feeds `input` to in and drains out/err until both reach end of file. All
// three are serviced together so that a child that writes much output before
// reading its input cannot dead-lock with us. Each ends closed.
void exchange(UniqueFd in, const std::string& input, UniqueFd out, UniqueFd err, std::string* output,
              std::string* error) {
  size_t written = 0;
  if (input.empty()) in.reset();
  if (in) fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  // A child that exits without reading its input must not end this process
  // with SIGPIPE: the signal is blocked while we write and a pending one is
  // taken back before the mask is restored.
  sigset_t pipe_signal, saved_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved_mask);
  bool broke_pipe = false;
  char buffer[16384];
  while (in || out || err) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in) fds[in_slot = n++] = {in.get(), POLLOUT, 0};
    if (out) fds[out_slot = n++] = {out.get(), POLLIN, 0};
    if (err) fds[err_slot = n++] = {err.get(), POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno == EPIPE) broke_pipe = true;
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
          (fds[in_slot].revents & (POLLERR | POLLHUP))) {
        in.reset();
      }
    }
    auto drain = [&](int slot, UniqueFd& fd, std::string* sink) {
      if (slot < 0 || !fds[slot].revents) return;
      ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r > 0) {
        if (sink) sink->append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_slot, out, output);
    drain(err_slot, err, error);
  }
  in.reset();
  out.reset();
  err.reset();
  if (broke_pipe) {
    timespec no_wait{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

int run(const std::string& path, const std::vector<std::string>& arguments, const std::string* input,
        const std::map<std::string, std::string>* environment, std::string* output, std::string* error) {
  std::vector<std::string> env_strings;
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** child_env = environ;
  if (environment) {
    for (const auto& [k, v] : *environment) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  platform::PipeFds in, out = platform::make_pipe(), err = platform::make_pipe();
  if (input) in = platform::make_pipe();
  if ((input && !in.read) || !out.read || !err.read) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Nothing of the host (sockets, lock files) leaks into the child, even
  // descriptors another thread opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The host ignores SIGPIPE and may block signals in its threads; the child
  // starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;

  // The child holds its ends now; ours must close for end of file to come.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  std::string no_input;
  std::string captured_out, captured_err;
  exchange(std::move(in.write), input ? *input : no_input, std::move(out.read), std::move(err.read),
           output ? &captured_out : nullptr, error ? &captured_err : nullptr);
  // The outputs change only once the program has run.
  if (output) *output = std::move(captured_out);
  if (error) *error = std::move(captured_err);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) {
    // posix_spawn reports an exec failure of the child as exit status 127.
    return WEXITSTATUS(status);
  }
  return -1;
}

}  // namespace

int launch_task(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                std::string* error) {
  return run(path, arguments, nullptr, nullptr, output, error);
}

int launch_task_with_input_and_environment(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::string& input,
                                           const std::map<std::string, std::string>& environment, std::string* output,
                                           std::string* error) {
  return run(path, arguments, &input, &environment, output, error);
}

namespace {

// The kernel's name (comm) of a live process, or "" when there is none (or
// only a zombie).
std::string live_process_name(long pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(stat.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  // "pid (comm) state ...": comm may itself hold spaces and parentheses,
  // so it ends at the last ')'.
  char* open_paren = strchr(buf, '(');
  char* close_paren = strrchr(buf, ')');
  if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] != ' ') return {};
  char state = close_paren[2];
  if (state == 'Z' || state == 'X') return {};
  return std::string(open_paren + 1, close_paren);
}

// The pid a pid file holds: > 0, or 0 when the file is missing, empty or
// holds no usable number.
long pid_in_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  long pid = strtol(buf, &end, 10);
  if (end == buf || pid <= 0 || pid > (1L << 22)) return 0;
  while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
  return *end == '\0' ? pid : 0;
}

int scan_for_process_named(const std::string& wanted) {
  DIR* dir = opendir("/proc");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*e->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    if (live_process_name(pid) != wanted) continue;
    if (found < 0 || pid < found) found = static_cast<int>(pid);
  }
  closedir(dir);
  return found;
}

// The process a pid file named last, held by a pidfd. While that process
// has not exited the pid is still its own (a pid is not reused before the
// process is gone), so its name is read from a kept /proc/<pid>/comm: no
// path walk and no stat line, which were most of what "getState" cost.
// The pid file itself is read every time.
struct KeptProcess {
  long pid = 0;
  UniqueFd pidfd;
  UniqueFd comm;
};

struct KeptProcesses {
  std::mutex mutex;  // held for lookups only: the checks run outside it
  std::map<std::string, std::shared_ptr<const KeptProcess>> by_pid_file;
};

KeptProcesses& kept_processes() {
  static KeptProcesses kept;
  return kept;
}

// True once the process has exited (a zombie included), or when it cannot be told.
bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// The name in a kept comm descriptor, "" when it cannot be read.
std::string kept_name(int comm) {
  char buf[64];
  ssize_t n = pread(comm, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::optional<int> pid_from_pid_file(const std::string& name, const std::string& pid_file) {
  if (name.empty() || pid_file.empty()) return std::nullopt;
  long pid = pid_in_file(pid_file);
  if (pid <= 0) return std::nullopt;
  // The kernel keeps the first 15 characters of a program's name.
  const std::string wanted = name.substr(0, 15);
  KeptProcesses& kept = kept_processes();
  std::shared_ptr<const KeptProcess> process;
  {
    std::lock_guard<std::mutex> guard(kept.mutex);
    auto it = kept.by_pid_file.find(pid_file);
    if (it != kept.by_pid_file.end()) process = it->second;
  }
  if (process && process->pid == pid && !has_exited(process->pidfd.get())) {
    std::string live = kept_name(process->comm.get());
    if (!live.empty()) return live == wanted ? static_cast<int>(pid) : -1;
  }
  // The pidfd first: if the process is still there after its name was read,
  // the name was this process's.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  const std::string live = live_process_name(pid);
  if (pidfd && !live.empty() && !has_exited(pidfd.get())) {
    UniqueFd comm(::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    if (comm) {
      auto fresh = std::make_shared<const KeptProcess>(KeptProcess{pid, std::move(pidfd), std::move(comm)});
      std::lock_guard<std::mutex> guard(kept.mutex);
      if (kept.by_pid_file.size() >= 64) kept.by_pid_file.clear();
      kept.by_pid_file[pid_file] = std::move(fresh);
      return live == wanted ? static_cast<int>(pid) : -1;
    }
  }
  if (process) {  // a process gone: its descriptors go too
    std::lock_guard<std::mutex> guard(kept.mutex);
    auto it = kept.by_pid_file.find(pid_file);
    if (it != kept.by_pid_file.end() && it->second == process) kept.by_pid_file.erase(it);
  }
  return live == wanted ? static_cast<int>(pid) : -1;
}

int pid_for_process_named(const std::string& name, const std::string& pid_file) {
  if (name.empty()) return -1;
  if (auto pid = pid_from_pid_file(name, pid_file)) return *pid;
  return scan_for_process_named(name.substr(0, 15));
}

int ec_pid_for_process_named(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return pid_for_process_named(name, {});
  return pid_for_process_named(name, platform::system_path("/var/run/" + name + ".pid"));
}
