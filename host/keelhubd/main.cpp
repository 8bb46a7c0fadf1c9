// keelhubd: options, help, parse arguments, build the daemon, run it, exit.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "../lib/fs_util.h"
#include "daemon.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/users_file.h"
#include "platform/atomic_file.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

// glibc gives a thread that allocates while others do an arena of its own,
// up to eight per core, and each arena keeps up to 128 KB of freed memory
// resident. The plug-ins run a short thread per discovered computer and per
// computer of a fan-out, so the daemon at rest grew by about 140 KB for
// each computer of the SAN. One arena per network thread (they carry the
// requests) and one for the rest keep it the same for any SAN. An operator's
// MALLOC_ARENA_MAX or glibc.malloc.arena_max still decides.
void limit_malloc_arenas(const keelhubd::Options& o) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) return;
  mallopt(M_ARENA_MAX, std::max(2, o.network_threads + 1));
}

int add_user(const keelhubd::Options& o) {
  std::string text;
  if (o.password_file == "-") {
    std::getline(std::cin, text);
  } else if (!platform::read_whole_file(o.password_file, &text)) {
    std::cerr << "keelhubd: cannot read " << o.password_file << "\n";
    return 1;
  }
  std::string password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::cerr << "keelhubd: the password file holds no password\n";
    return 1;
  }
  if (!keelhub::users::valid_name(*o.add_user)) {
    std::cerr << "keelhubd: unusable user name '" << *o.add_user << "'\n";
    return 1;
  }
  auto hash = keelhub::users::hash_password(password);
  if (!hash) {
    std::cerr << "keelhubd: cannot hash the password\n";
    return 1;
  }
  if (!keelhub::fs::make_directories(platform::system_path("/var/keelhubd"), 0755)) {
    std::cerr << "keelhubd: cannot make " << platform::system_path("/var/keelhubd") << "\n";
    return 1;
  }
  std::string reason;
  if (!keelhub::users::write_user({*o.add_user, *hash, o.groups}, &reason)) {
    std::cerr << "keelhubd: cannot write the users file: " << reason << "\n";
    return 1;
  }
  return 0;
}

// Detaches from the terminal. The parent exits once the child serves (0) or
// failed to start (1), so a script that starts keelhubd can rely on it.
int detach(int* ready_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    close(fds[1]);
    char ok = 0;
    ssize_t n = read(fds[0], &ok, 1);
    _exit(n == 1 && ok == 1 ? 0 : 1);
  }
  close(fds[0]);
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  *ready_fd = fds[1];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  bool help = false, version = false;
  auto options = keelhubd::parse_options(argc, argv, &error, &help, &version);
  if (help) {
    std::cout << keelhubd::help_text();
    return 0;
  }
  if (version) {
    std::cout << "keelhubd (Vorn) " << KEELHUB_VERSION << "\n";
    return 0;
  }
  if (!options) {
    std::cerr << "keelhubd: " << error << "\nTry keelhubd --help.\n";
    return 2;
  }
  if (!options->root.empty()) platform::set_root(options->root);
  if (!options->log_file.empty()) platform::set_log_file(options->log_file);
  platform::set_log_times(true);
  // In the foreground with no log file, the lines show where it runs; not
  // when that is the journal, which has them from the system log already.
  if (options->foreground && options->log_file.empty() && !platform::stderr_is_journal()) {
    platform::set_log_stderr(true);
  }
  set_administrators_group(options->admin_group);
  keelhub::set_peer_call_timeout(std::chrono::seconds(options->peer_timeout));
  keelhub::set_registration_interval(std::chrono::seconds(options->registration_interval));
  if (options->add_user) return add_user(*options);

  signal(SIGPIPE, SIG_IGN);
  limit_malloc_arenas(*options);
  int ready_fd = -1;
  if (!options->foreground && detach(&ready_fd) != 0) {
    std::cerr << "keelhubd: cannot detach\n";
    return 1;
  }
  int status;
  {
    keelhubd::Daemon daemon(std::move(*options));
    status = daemon.run(ready_fd);
  }
  // Plug-ins may leave detached threads and process-wide objects behind; the
  // process ends here without running their static destructors under them.
  std::fflush(nullptr);
  _exit(status);
}
