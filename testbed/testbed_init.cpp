// testbed-init: the first process of one simulated computer.
//
// Joins the computer's network namespace, makes new mount, UTS, IPC and PID
// namespaces, and forks the process that becomes PID 1 there. The caller
// gets back as soon as that process exists and its host PID is in the PID
// file; the computer lives on by itself. PID 1 mounts a fresh /proc and
// /sys, a private tmpfs on /run, sets the host name, runs the boot program
// and then only reaps children. On SIGTERM it passes SIGTERM to every
// process of the computer, waits a short grace time and exits; the kernel
// kills whatever is left when the PID 1 of a namespace exits, so nothing of
// the computer can outlive it.
//
//   testbed-init --netns FILE --hostname NAME --pid-file FILE --log FILE
//                [--grace-ms N] -- PROGRAM [ARG...]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string netns;
  std::string hostname;
  std::string pid_file;
  std::string log;
  long grace_ms = 1000;
  std::vector<char*> program;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "testbed-init: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: testbed-init --netns FILE --hostname NAME --pid-file FILE --log FILE "
               "[--grace-ms N] -- PROGRAM [ARG...]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--netns") o.netns = v;
    else if (a == "--hostname") o.hostname = v;
    else if (a == "--pid-file") o.pid_file = v;
    else if (a == "--log") o.log = v;
    else if (a == "--grace-ms") o.grace_ms = std::strtol(v, nullptr, 10);
    else usage();
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  if (o.netns.empty() || o.hostname.empty() || o.pid_file.empty() || o.log.empty() || o.program.size() < 2) usage();
  return o;
}

void write_pid_file(const std::string& path, pid_t pid) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) die("pid file");
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) die("pid file");
}

void mount_or_die(const char* source, const char* target, const char* type, unsigned long flags, const char* data) {
  if (mount(source, target, type, flags, data) != 0) {
    std::fprintf(stderr, "testbed-init: mount %s on %s: %s\n", type ? type : "-", target, std::strerror(errno));
    std::exit(1);
  }
}

// PID 1 of the computer: set up its file system view, start the boot
// program, then reap until told to stop.
[[noreturn]] void run_init(const Options& o, const sigset_t& handled) {
  // Nothing mounted here may reach the machine's own mount namespace.
  mount_or_die(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  mount_or_die("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mount_or_die("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mount_or_die("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m");
  if (sethostname(o.hostname.data(), o.hostname.size()) != 0) die("sethostname");

  pid_t boot = fork();
  if (boot < 0) die("fork");
  if (boot == 0) {
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    execvp(o.program[0], o.program.data());
    std::fprintf(stderr, "testbed-init: exec %s: %s\n", o.program[0], std::strerror(errno));
    _exit(127);
  }

  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&handled, &info);
    if (sig == SIGCHLD) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
  }

  // Stop: every other process of the namespace gets SIGTERM and a grace
  // time; the kernel kills the rest when this process exits.
  kill(-1, SIGTERM);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) break;
    if (r > 0) continue;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= o.grace_ms) break;
    timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);

  int log_fd = open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) die("log file");
  int ns_fd = open(o.netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) die("network namespace");
  if (setns(ns_fd, CLONE_NEWNET) != 0) die("setns");
  close(ns_fd);
  if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) != 0) die("unshare");

  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  pid_t init = fork();
  if (init < 0) die("fork");
  if (init > 0) {
    write_pid_file(o.pid_file, init);
    return 0;
  }

  // The computer's PID 1 from here on.
  setsid();
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);
  close(log_fd);
  if (chdir("/") != 0) die("chdir");
  run_init(o, handled);
}
