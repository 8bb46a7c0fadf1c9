// The per-test daemon.
#include "tests/support/daemon_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "tests/support/eventually.h"

// Runs a real daemon process for a test and gives the test ways to talk to it. The constructor
// fills a directory with a bundle and two accounts; start() spawns the daemon on it and learns the
// ports from a plist under the root; ctl(), admin() and raw_http() then connect to those ports.
// The fields pid, https_port and http_port carry the state between calls, so start() comes before
// any request. stop() reaps the child, and the destructor calls it if the test did not.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Runs the daemon binary once with --add-user. The password file stays in the root, where admin()
// uses it again. A failed ASSERT leaves only this function, so the constructor carries on.
void add_user(const std::string& root, const std::string& name, const std::string& password,
              const std::vector<std::string>& groups) {
  const std::string pw = root + "/pw-" + name;
  std::ofstream(pw) << password << "\n";
  std::vector<std::string> args = {"--root", root, "--add-user", name, "--password-file", pw};
  for (const auto& g : groups) {
    args.push_back("--group");
    args.push_back(g);
  }
  std::string err;
  ASSERT_EQ(launch_task(KEELHUBD_PATH, args, nullptr, &err), 0) << err;
}

}  // namespace

DaemonFixture::DaemonFixture() : dir_("keelhubd-test"), root(dir_.path()) {
  // The client side of the tests (pins, revocation, keelhubctl's session
  // cache) shares the root.
  platform::set_root(root);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  const std::string bundles = root + "/usr/share/keelhubd/bundles";
  fs::create_directories(bundles);
  fs::copy(TEST_BUNDLE_DIR, bundles + "/keelhub_hosttest.bundle", fs::copy_options::recursive);
  add_user(root, "admin", admin_password, {"admin"});
  add_user(root, "guest", guest_password, {});
}

DaemonFixture::~DaemonFixture() {
  // Comes before the members are destroyed, so the daemon has exited by the time dir_ goes.
  if (pid > 0) stop();
  platform::set_root("");
}

void DaemonFixture::start(const std::vector<std::string>& extra) {
  const std::string ports_file = root + "/var/run/keelhubd_ports.plist";
  // A file left by an earlier start() would end the wait below at once, with old ports.
  fs::remove(ports_file);
  std::vector<std::string> args = {KEELHUBD_PATH, "--root", root,   "--foreground", "--bind",
                                   "127.0.0.1",   "--auth", "file", "--log-file",   root + "/keelhubd.log"};
  bool has_https = false, has_http = false;
  for (const auto& e : extra) {
    // Only a whole argument matches: "--https-port", "8443" drops the default, while
    // "--https-port=8443" would leave it in.
    has_https = has_https || e == "--https-port";
    has_http = has_http || e == "--http-port";
  }
  if (!has_https) args.insert(args.end(), {"--https-port", "0"});
  if (!has_http) args.insert(args.end(), {"--http-port", "0"});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers reach into the strings of args, so args must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = root + "/keelhubd.out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Descriptor 2 copies 1, so this must follow the open that points 1 at the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<plist::Value> ports;
  bool exited = false;
  test_support::eventually([&] {
    int status;
    // Gives 0 while the child runs; a match means it has just been reaped, which also ends the
    // polling.
    exited = waitpid(pid, &status, WNOHANG) == pid;
    return exited || (ports = plist::read_file(ports_file)).has_value();
  });
  if (exited) {
    // Already reaped, so the destructor must not signal this number. After a timeout pid stays
    // set, and the destructor stops the daemon.
    pid = -1;
    FAIL() << "keelhubd exited at start:\n" << log();
  }
  if (!ports) FAIL() << "keelhubd did not start serving:\n" << log();
  https_port = static_cast<int>(ports->get("https") ? ports->get("https")->int_or(0) : 0);
  http_port = static_cast<int>(ports->get("http") ? ports->get("http")->int_or(0) : 0);
}

// Also returns -1 when no daemon is running, as after an earlier stop().
int DaemonFixture::stop() {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DaemonFixture::Result DaemonFixture::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--port", std::to_string(https_port), "--cert", root + "/var/keelhubd/keelhubd.crt"};
  full.insert(full.end(), args.begin(), args.end());
  Result r;
  r.status = launch_task(KEELHUBCTL_PATH, full, &r.out, &r.err);
  return r;
}

DaemonFixture::Result DaemonFixture::admin(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--user", "admin", "--password-file", root + "/pw-admin"};
  full.insert(full.end(), args.begin(), args.end());
  return ctl(full);
}

std::string DaemonFixture::basic_admin() const { return "Basic " + platform::base64_encode("admin:" + admin_password); }

std::string DaemonFixture::raw_http(const std::string& bytes, std::chrono::milliseconds wait) const {
  platform::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(http_port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return "connect failed";
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE; a reply sent
    // before the close is still read below.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The floor of 1 ms matters: 0.4 ms left truncates to 0, and a negative timeout would make
    // poll wait forever.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

std::string DaemonFixture::log() const {
  std::string text, out;
  platform::read_whole_file(root + "/keelhubd.log", &text);
  platform::read_whole_file(root + "/keelhubd.out", &out);
  return text + out;
}

// Counts entries in /proc, giving 0 if the directory cannot be opened, as when pid is -1.
int DaemonFixture::open_descriptors() const {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}
