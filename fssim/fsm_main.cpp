// fsm: the file system manager of one volume on one computer, started by
// that computer's fsmpm.
//
//   fsm --root ROOT --san DIR --volume NAME --address A.B.C.D --priority N
//       --computer ID --parent PID [--ready-fd FD]
//
// It comes up in standby: registered in the SAN directory, listening for
// administrative requests. It becomes the volume's active FSM by holding the
// volume's arbitration lock, which it tries for once fsmpm told it to
// (SIGUSR1) or once the volume has had an active FSM that is now gone, so at
// most one FSM of a volume is active in the whole SAN and a standby takes
// over when the active one stops or dies. After taking over from a previous
// active FSM it runs ROOT's kzfail, when installed, as
//   kzfail PREVIOUS-CONTROLLER THIS-CONTROLLER VOLUME
// It ends on SIGTERM, or when its fsmpm is gone.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "fssim/computer.h"
#include "fssim/fsm_server.h"
#include "fssim/log.h"
#include "fssim/net.h"
#include "fssim/san.h"
#include "fssim/volcfg.h"
#include "fssim/wire.h"
#include "platform/paths.h"

extern char** environ;

namespace {

struct Options {
  std::string root, san, volume, computer;
  std::uint32_t address = 0x7F000001;
  std::uint16_t priority = 0;
  pid_t parent = 0;
  int ready_fd = -1;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fsm --root ROOT --san DIR --volume NAME --address A.B.C.D --priority N --computer ID "
               "--parent PID [--ready-fd FD]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--root") o.root = v;
    else if (a == "--san") o.san = v;
    else if (a == "--volume") o.volume = v;
    else if (a == "--computer") o.computer = v;
    else if (a == "--address") o.address = fssim::parse_ipv4(v).value_or(0x7F000001);
    else if (a == "--priority") o.priority = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--parent") o.parent = static_cast<pid_t>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--ready-fd") o.ready_fd = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else usage();
  }
  if (o.san.empty() || !fssim::valid_name(o.volume) || !fssim::valid_name(o.computer)) usage();
  return o;
}

std::string random_id() {
  std::random_device rd;
  char id[40];
  std::snprintf(id, sizeof id, "f%08x%08x", rd(), rd());
  return id;
}

class Fsm {
 public:
  Fsm(Options o) : o_(std::move(o)), san_(o_.san) {}

  bool register_standby(std::uint16_t port) {
    record_.id = random_id();
    record_.volume = o_.volume;
    record_.computer = o_.computer;
    record_.address = o_.address;
    record_.port = port;
    record_.pid = static_cast<std::uint32_t>(::getpid());
    record_.priority = o_.priority;
    record_.since = fssim::now_seconds();
    if (!fssim::FileLock::try_acquire(san_.fsm_lock_path(o_.volume, record_.id), &alive_)) return false;
    std::string why;
    if (!san_.write_fsm(record_, &why)) {
      fssim::log_line("cannot register: %s", why.c_str());
      return false;
    }
    return true;
  }

  // One arbitration round.
  void arbitrate() {
    if (active_) return;
    if (!contend_ && !san_.read_active(o_.volume)) return;
    fssim::FileLock lock;
    if (!fssim::FileLock::try_acquire(san_.arbitration_path(o_.volume), &lock)) return;
    arbitration_ = std::move(lock);
    std::optional<fssim::San::ActiveRecord> previous;
    {
      fssim::FileLock exclusive = san_.lock(true);
      previous = san_.read_active(o_.volume);
      active_since_ = fssim::now_seconds();
      san_.write_active(o_.volume, {record_.id, o_.computer, o_.address, active_since_});
      record_.active = true;
      san_.write_fsm(record_);
    }
    active_ = true;
    fssim::log_line("FSM of %s is active", o_.volume.c_str());
    if (previous && previous->id != record_.id) run_kzfail(*previous);
  }

  void shut_down() {
    fssim::FileLock exclusive = san_.lock(true);
    san_.remove_fsm(o_.volume, record_.id);
    alive_.release();
    if (san_.live_fsms(o_.volume).empty()) san_.remove_active(o_.volume);
    fssim::log_line("FSM of %s stopped", o_.volume.c_str());
  }

  void want_activity() { contend_ = true; }
  std::int64_t active_since() const { return active_ ? active_since_.load() : record_.since; }
  const Options& options() const { return o_; }

 private:
  void run_kzfail(const fssim::San::ActiveRecord& previous) {
    std::string tool = fssim::kzfs_root(o_.root) + "/bin/kzfail";
    if (::access(tool.c_str(), X_OK) != 0) return;
    std::string prev = fssim::ipv4_text(previous.address), mine = fssim::ipv4_text(o_.address);
    std::vector<char*> argv = {tool.data(), prev.data(), mine.data(), const_cast<char*>(o_.volume.c_str()), nullptr};
    std::vector<std::string> env_text = {"KEELHUB_ROOT=" + o_.root, "KZFSROOT=" + fssim::kzfs_root(o_.root),
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, tool.c_str(), nullptr, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    fssim::log_line("takeover of %s from %s: ran %s (%s)", o_.volume.c_str(), prev.c_str(), tool.c_str(),
                    rc == 0 ? "started" : "failed");
  }

  Options o_;
  fssim::San san_;
  fssim::FsmRecord record_;
  fssim::FileLock alive_;
  fssim::FileLock arbitration_;
  std::atomic<bool> contend_{false};
  std::atomic<bool> active_{false};
  std::atomic<std::int64_t> active_since_{0};
};

}  // namespace

int main(int argc, char** argv) {
  using namespace fssim;
  Options o = parse(argc, argv);
  set_log_name("fsm " + o.volume);
  platform::set_root(o.root);

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);  // kzfail is not waited for

  San san(o.san);
  if (!san.volume_exists(o.volume)) {
    std::fprintf(stderr, "fsm: no volume %s in %s\n", o.volume.c_str(), o.san.c_str());
    return 1;
  }
  std::uint16_t port = 0;
  std::string why;
  int listener = net::listen_tcp(0, &port, &why);
  if (listener < 0) {
    std::fprintf(stderr, "fsm: %s\n", why.c_str());
    return 1;
  }
  Fsm fsm(o);
  if (!fsm.register_standby(port)) return 1;

  FsmServer::Options so;
  so.san_dir = o.san;
  so.volume = o.volume;
  so.root = o.root;
  so.address = o.address;
  so.config_path = kzfs_root(o.root) + "/config/" + o.volume + ".cfg";
  so.active_since = [&fsm] { return fsm.active_since(); };
  FsmServer server(so);

  net::serve_detached(listener, [&server](int fd) { server.serve(fd); });

  if (o.ready_fd >= 0) {
    std::string line = "ready " + std::to_string(port) + "\n";
    (void)!::write(o.ready_fd, line.data(), line.size());
    ::close(o.ready_fd);
  }
  log_line("FSM of %s in standby on port %u", o.volume.c_str(), port);

  for (;;) {
    timespec tick{0, 100L * 1000 * 1000};
    int s = sigtimedwait(&signals, nullptr, &tick);
    if (s == SIGTERM || s == SIGINT) break;
    if (s == SIGUSR1) fsm.want_activity();
    if (o.parent > 0 && ::getppid() != o.parent) {
      log_line("fsmpm is gone");
      break;
    }
    fsm.arbitrate();
  }
  fsm.shut_down();
  std::_Exit(0);
}
