// The test bed's C++ side: runs testbed/testbed and reads what it prints.
#include "tests/testbed/testbed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Drives the external testbed program through child processes: run() spawns a command, collects
// its two output streams under a deadline and returns a Result. Testbed's commands pass through
// testbed(), which puts the program path and the bed's id in front, so one id ties `up`, the later
// commands and `down` together. The constructor turns what `up` prints into the computer list and
// the administrator's login. The fault commands go through checked(), which turns a failed Result
// into an exception, while exec, console and ctl hand the Result to the caller.
extern char** environ;

namespace testbed {

namespace {

std::string new_id() {
  static std::atomic<unsigned> counter{0};
  // "t" + PID + counter in base 36: unique among the test beds that run at
  // once on this machine, and within the 12 characters of an id.
  auto base36 = [](unsigned long v) {
    std::string s;
    // The body runs once even for 0, so the first counter value gives "0" and not an empty string.
    // PID 4660 gives "3lg" (3*1296 + 21*36 + 16), making the first id "t3lgx0".
    do {
      s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
      v /= 36;
    } while (v);
    return s;
  };
  return std::string("t").append(base36(static_cast<unsigned long>(getpid()))).append("x").append(base36(counter++));
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string describe(const Result& r) {
  std::string s = "status " + std::to_string(r.status);
  if (!r.err.empty()) s += ": " + r.err;
  return s;
}

}  // namespace

// argv must hold at least the program name, since argv[0] is used unconditionally. If a pipe
// cannot be made, the status keeps its initial -1, which ok() treats as failure.
Result run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  Result result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2 makes
  // on descriptors 1 and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or read() below would never report end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawnp returns the error number instead of setting errno. 127 is the status a shell
    // gives for a command it cannot find.
    result.status = 127;
    result.err = argv[0] + ": " + std::strerror(rc);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are watched together: reading one to its end first could block the child once the
  // other pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A wait lasts at most one second, and the top of the loop then compares the clock with the
    // deadline again.
    int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable so that the read below can fetch the remaining bytes and then
      // see the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so the finished stream drops out while the other is
        // still read. The -1 also keeps the cleanup loop from closing it twice.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Reaps the child, also after the SIGKILL above, so no zombie stays; a wait interrupted by a
  // signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout gives 128 + 9 = 137 whatever waitpid reported; a child that died of SIGTERM (15)
  // gives 143.
  if (killed) result.status = 128 + SIGKILL;
  else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

bool have_root() { return geteuid() == 0; }

std::string program() { return TESTBED_PROGRAM; }
std::string build_dir() { return TESTBED_BUILD_DIR; }

Testbed::Testbed(const Options& o) : id_(new_id()) {
  std::vector<std::string> args = {"up",
                                   "--computers",
                                   std::to_string(o.computers),
                                   "--controllers",
                                   std::to_string(o.controllers),
                                   "--luns",
                                   std::to_string(o.luns),
                                   "--build",
                                   build_dir(),
                                   "--owner",
                                   std::to_string(getpid()),
                                   "--timeout",
                                   std::to_string(o.timeout_seconds)};
  if (o.second_network) args.push_back("--second-network");
  if (o.test_service) args.push_back("--test-service");
  if (o.mdns_split > 0) {
    args.push_back("--mdns-split");
    args.push_back(std::to_string(o.mdns_split));
  }
  for (const auto& d : o.without) {
    args.push_back("--without");
    args.push_back(d);
  }
  for (const auto& a : o.keelhubd_args) {
    args.push_back("--keelhubd-arg");
    args.push_back(a);
  }
  Result r = testbed(args);
  if (!r.ok()) throw std::runtime_error("testbed up: " + describe(r));
  up_ = true;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The word count tells the lines apart: three words starting with "admin" are the login, four
    // or more are a computer in the member order of Computer, with a fifth word as address2.
    // Shorter lines are ignored.
    auto w = words(line);
    if (w.size() == 3 && w[0] == "admin") {
      admin_user_ = w[1];
      admin_password_ = w[2];
    } else if (w.size() >= 4) {
      computers_.push_back({w[0], w[1], w[2], w[3], w.size() > 4 ? w[4] : ""});
    }
  }
  if (computers_.size() != static_cast<size_t>(o.computers) || admin_user_.empty())
    throw std::runtime_error("testbed up printed an unexpected list:\n" + r.out);
}

Testbed::~Testbed() { down(); }

Result Testbed::down() {
  if (!up_) return {0, "", ""};
  // Cleared before the command runs, so the destructor does not send a second `down` after an
  // explicit one. Later calls return status 0 without starting anything.
  up_ = false;
  return testbed({"down"});
}

Result Testbed::testbed(std::vector<std::string> args, std::chrono::seconds timeout) const {
  // The bed's options precede the subcommand: {"cut", "client1"} becomes program --quiet --id <id>
  // cut client1.
  args.insert(args.begin(), {program(), "--quiet", "--id", id_});
  return run(args, timeout);
}

void Testbed::checked(std::vector<std::string> args) {
  // args is copied into the call, so args[0] is still the subcommand's name for the message.
  Result r = testbed(args);
  if (!r.ok()) throw std::runtime_error("testbed " + args[0] + ": " + describe(r));
}

std::string Testbed::dir() const {
  const char* base = std::getenv("TESTBED_BASE");
  // An empty TESTBED_BASE counts as unset.
  return std::string(base && *base ? base : "/tmp/kbtb") + "/" + id_;
}
std::string Testbed::admin_password_file() const { return dir() + "/admin.password"; }

// The reference points into computers_, which is filled in the constructor and not changed
// afterwards, so it holds as long as the bed does.
const Computer& Testbed::computer(std::string_view name) const {
  for (const auto& c : computers_)
    if (c.name == name) return c;
  throw std::out_of_range("no computer " + std::string(name) + " in the test bed");
}

std::vector<Computer> Testbed::controllers() const {
  std::vector<Computer> out;
  for (const auto& c : computers_)
    if (c.controller()) out.push_back(c);
  return out;
}

std::vector<Computer> Testbed::clients() const {
  std::vector<Computer> out;
  for (const auto& c : computers_)
    if (!c.controller()) out.push_back(c);
  return out;
}

// Reads the first line of each computer's `ready` file anew on every call and compares whole
// words. A missing file reads as an empty line and gives false.
bool Testbed::has(std::string_view daemon) const {
  for (const auto& c : computers_) {
    std::ifstream ready(dir() + "/" + c.name + "/ready");
    std::string line;
    std::getline(ready, line);
    auto started = words(line);
    if (std::find(started.begin(), started.end(), daemon) == started.end()) return false;
  }
  // With no computers the loop proves nothing, so the answer is false.
  return !computers_.empty();
}

Result Testbed::exec(std::string_view name, const std::vector<std::string>& argv) const {
  // The "--" separates testbed's own arguments from the command, whose options may look alike.
  std::vector<std::string> args = {"exec", std::string(name), "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  return testbed(args);
}

Result Testbed::console(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
  std::vector<std::string> args = {"console", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  return testbed(args, timeout);
}

Result Testbed::ctl(std::string_view target, const std::vector<std::string>& ctl_args, std::string_view from) const {
  // With target "mdc1" and from "client1" this builds: ctl --from client1 mdc1, followed by
  // ctl_args.
  std::vector<std::string> args = {"ctl"};
  if (!from.empty()) {
    args.push_back("--from");
    args.push_back(std::string(from));
  }
  args.push_back(std::string(target));
  args.insert(args.end(), ctl_args.begin(), ctl_args.end());
  return testbed(args);
}

void Testbed::cut(std::string_view name, int network) {
  std::vector<std::string> args = {"cut", std::string(name)};
  if (network) args.insert(args.end(), {"--net", std::to_string(network)});
  checked(args);
}

void Testbed::delay(std::string_view name, int milliseconds, int jitter) {
  std::string amount = std::to_string(milliseconds);
  // 60 with jitter 5 is sent as "60+5", without jitter as "60".
  if (jitter) amount.append("+").append(std::to_string(jitter));
  checked({"delay", std::string(name), amount});
}

void Testbed::pin_arp() { checked({"pin-arp"}); }

void Testbed::reconnect(std::string_view name, int network) {
  std::vector<std::string> args = {"reconnect", std::string(name)};
  if (network) args.insert(args.end(), {"--net", std::to_string(network)});
  checked(args);
}

void Testbed::stop(std::string_view name, std::string_view daemon) {
  checked({"stop", std::string(name), std::string(daemon)});
}
void Testbed::start(std::string_view name, std::string_view daemon) {
  checked({"start", std::string(name), std::string(daemon)});
}
void Testbed::restart(std::string_view name, std::string_view daemon) {
  checked({"restart", std::string(name), std::string(daemon)});
}

std::vector<int> Testbed::pids() const {
  Result r = testbed({"pids"});
  std::vector<int> out;
  std::istringstream in(r.out);
  // Extraction stops at the first word that is not a number; a command that prints nothing gives
  // an empty list.
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

ConsoleNetwork::ConsoleNetwork(const Testbed& bed) {
  // A network namespace belongs to a thread, hence thread-self. The open descriptor is the way
  // back, so the object must be destroyed on the thread that made it.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string path = "/run/netns/kbtb-" + bed.id() + "-console";
  int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    // errno is saved before the closes can overwrite it. The destructor does not run when a
    // constructor throws, so both descriptors are closed here.
    int e = errno;
    if (target >= 0) close(target);
    if (saved_ >= 0) close(saved_);
    throw std::runtime_error("cannot enter " + path + ": " + std::strerror(e));
  }
  // The thread's membership keeps the namespace in use; the descriptor was needed for setns alone.
  close(target);
}

ConsoleNetwork::~ConsoleNetwork() {
  setns(saved_, CLONE_NEWNET);
  close(saved_);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so `done` runs at least once, even with a zero timeout. With an
    // instant `done`, 250 ms and a step of 100 ms, it is tested at about 0, 100, 200 and 300 ms.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

void TestbedTest::SetUp() {
  // A skip or a fatal failure in SetUp keeps googletest from running the test body, so bed() is
  // not used there while bed_ is null.
  if (!have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
  try {
    // options() is virtual and is called here, not in the fixture's constructor, so that a derived
    // class's override takes effect.
    bed_ = std::make_unique<Testbed>(options());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

}  // namespace testbed
