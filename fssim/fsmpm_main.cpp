// fsmpm: the port mapper of one simulated computer.
//
//   fsmpm --root ROOT --san DIR [--address A.B.C.D] [--port N]
//
// Registers with rpcbind (program 0x4B5A4653, version 47, TCP) on the port
// it listens on, unless a fixed port is given with --port or the
// environment variable FSSIM_FSMPM_PORT (then rpcbind is left alone; port 0
// picks a free one). Writes ROOT/var/run/fsmpm.pid and ROOT/var/run/fsmpm.port,
// re-reads the configuration directory on SIGHUP, rescans the disks on
// SIGUSR1, and on SIGTERM or SIGINT stops its FSMs, unregisters and exits.
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fssim/computer.h"
#include "fssim/fsm_launcher.h"
#include "fssim/log.h"
#include "fssim/net.h"
#include "fssim/portmapper.h"
#include "fssim/san.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace {

// Brings up one port mapper in a fixed order: settings, checks for another instance, signal mask,
// listening socket, rpcbind registration, then the pid and port files. Connections go to a
// PortMapper, which starts FSMs through the FsmLauncher it shares with the main thread; the main
// thread itself loops over signals and reaps children. Whether a port was asked for decides two
// places at once: without one, the process registers with rpcbind at start and unregisters at the
// end, and with one it does neither.
constexpr unsigned long kProgram = 0x4B5A4653;
constexpr unsigned long kVersion = 47;

struct Options {
  std::string root;
  std::string san;
  std::string address;
  // Empty means "use rpcbind"; a value of 0 is not empty, and gives a free port without rpcbind.
  std::optional<long> port;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: fsmpm --root ROOT --san DIR [--address A.B.C.D] [--port N]\n");
  std::exit(2);
}

// The environment is read first, so a command-line option overrides it. Each option takes a value,
// so a last word standing alone ends in usage().
Options parse(int argc, char** argv) {
  Options o;
  if (const char* r = std::getenv("KEELHUB_ROOT")) o.root = r;
  // An empty variable counts as unset; without the *p test it would parse as 0 and switch rpcbind
  // off.
  if (const char* p = std::getenv("FSSIM_FSMPM_PORT"); p && *p) o.port = std::strtol(p, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--root") o.root = v;
    else if (a == "--san") o.san = v;
    else if (a == "--address") o.address = v;
    else if (a == "--port") o.port = std::strtol(v.c_str(), nullptr, 10);
    else usage();
  }
  if (o.san.empty()) usage();
  // Checked before main narrows the number to 16 bits, where 65536 would turn into 0.
  if (o.port && (*o.port < 0 || *o.port > 65535)) usage();
  return o;
}

// The port registered for our program, when something still answers on it.
bool another_registered() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned short port = pmap_getport(&a, kProgram, kVersion, IPPROTO_TCP);
  if (port == 0) return false;
  // A registration can outlive its process, so a port that refuses the connection does not count.
  int fd = fssim::net::connect_tcp(0x7F000001, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fssim;
  Options o = parse(argc, argv);
  set_log_name("fsmpm");
  platform::set_root(o.root);
  const std::string root = platform::root();

  std::uint32_t address = default_address();
  if (!o.address.empty()) {
    auto a = parse_ipv4(o.address);
    if (!a) usage();
    address = *a;
  }
  San san(o.san);
  if (!san.exists()) {
    std::fprintf(stderr, "fsmpm: %s holds no SAN (make one with \"fssim san create\")\n", o.san.c_str());
    return 1;
  }
  const std::string pid_path = platform::system_path("/var/run/fsmpm.pid");
  // A leftover file may name a pid since reused, even by this process, so the pid counts only if
  // it is someone else's and that process is an fsmpm.
  if (auto pid = read_pid_file(pid_path); pid && *pid != ::getpid() && process_named(*pid, "fsmpm")) {
    std::fprintf(stderr, "fsmpm: already running as pid %d\n", static_cast<int>(*pid));
    return 1;
  }
  const std::string id = computer_id(root);
  FileLock computer;
  // The pid file guards one root; this lock lies in the SAN and goes by computer id. It is
  // declared in main's own scope so that it is held while main runs.
  if (!FileLock::try_acquire(san.computer_lock_path(id), &computer)) {
    std::fprintf(stderr, "fsmpm: another fsmpm serves computer %s\n", id.c_str());
    return 1;
  }

  // Signals are taken by the main thread only; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  // SIGCHLD is in the set so that a child's death ends the wait in the main loop at once, rather
  // than at the next tick.
  for (int s : {SIGHUP, SIGUSR1, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::uint16_t port = 0;
  std::string why;
  int listener = net::listen_tcp(static_cast<std::uint16_t>(o.port.value_or(0)), &port, &why);
  if (listener < 0) {
    std::fprintf(stderr, "fsmpm: %s\n", why.c_str());
    return 1;
  }
  const bool use_rpcbind = !o.port.has_value();
  if (use_rpcbind) {
    // Must come before pmap_unset, which would wipe out the registration of a live port mapper.
    if (another_registered()) {
      std::fprintf(stderr, "fsmpm: another port mapper is registered with rpcbind\n");
      return 1;
    }
    // Clears a stale entry, because pmap_set refuses a program and version that are already
    // mapped.
    pmap_unset(kProgram, kVersion);
    if (!pmap_set(kProgram, kVersion, IPPROTO_TCP, port)) {
      std::fprintf(stderr, "fsmpm: cannot register with rpcbind (is rpcbind running?)\n");
      return 1;
    }
  }
  make_dirs(platform::system_path("/var/run"));
  // Written once the socket listens and any registration is done, since "fssim run" takes these
  // files as the sign that the start succeeded.
  platform::replace_file_atomically(pid_path, std::to_string(::getpid()) + "\n", 022);
  const std::string port_path = platform::system_path("/var/run/fsmpm.port");
  platform::replace_file_atomically(port_path, std::to_string(port) + "\n", 022);

  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string bin = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
  bin = bin.substr(0, bin.rfind('/'));

  FsmLauncher launcher({bin + "/fsm", root, san.dir(), id, address});
  PortMapper::Options pmo;
  pmo.san_dir = san.dir();
  pmo.root = root;
  pmo.config_dir = kzfs_root(root) + "/config";
  pmo.address = address;
  pmo.local_addresses = net::interface_addresses();
  PortMapper mapper(pmo, launcher);
  log_line("listening on port %u for computer %s (%s)%s", port, id.c_str(), ipv4_text(address).c_str(),
           use_rpcbind ? ", registered with rpcbind" : "");

  net::serve_detached(listener, [&mapper](int fd) { mapper.serve(fd); });

  for (;;) {
    // On a timeout sigtimedwait returns -1, which matches no signal below, and reap() still runs
    // about once a second.
    timespec tick{1, 0};
    int s = sigtimedwait(&signals, nullptr, &tick);
    if (s == SIGHUP) {
      log_line("SIGHUP: re-reading the configuration");
      mapper.reload_config();
    } else if (s == SIGUSR1) {
      log_line("SIGUSR1: rescanning disks");
      mapper.rescan_disks();
    } else if (s == SIGTERM || s == SIGINT) {
      break;
    }
    launcher.reap();
  }
  log_line("stopping");
  launcher.stop_all();
  if (use_rpcbind) pmap_unset(kProgram, kVersion);
  ::unlink(pid_path.c_str());
  ::unlink(port_path.c_str());
  // Leaves without running destructors, so connection threads still using mapper never see it
  // destroyed.
  std::_Exit(0);
}
