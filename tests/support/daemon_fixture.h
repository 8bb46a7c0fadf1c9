// A keelhubd of its own for each test: a fresh root with the test bundle and
// two users ("admin" in group admin, "guest" in none), the daemon started on
// free loopback ports, keelhubctl to talk to it, and raw sockets for what
// keelhubctl never sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

class DaemonFixture {
 public:
  DaemonFixture();
  ~DaemonFixture();

  // Starts keelhubd (file authentication, HTTPS and HTTP on free ports
  // unless extra says otherwise); fails the test when it does not serve.
  void start(const std::vector<std::string>& extra = {});
  // SIGTERM and wait; the exit status (-1 when it died by a signal).
  int stop();

  struct Result {
    int status;
    std::string out, err;
  };
  // keelhubctl over HTTPS to this daemon, trusting its certificate.
  Result ctl(const std::vector<std::string>& args) const;
  // As admin with the admin password.
  Result admin(const std::vector<std::string>& args) const;

  // Sends bytes on a plain HTTP connection and returns what came back until
  // the daemon closed it (or the wait ran out).
  std::string raw_http(const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  std::string basic_admin() const;  // the Authorization header value for admin

  std::string log() const;
  int open_descriptors() const;  // of the daemon
  std::string path(const std::string& absolute) const { return root + absolute; }

 private:
  test_support::TempDir dir_;  // made before root, which names it

 public:
  std::string root;
  std::string admin_password = "adm in'pass\"word";
  std::string guest_password = "guest";
  int https_port = 0;
  int http_port = 0;
  pid_t pid = -1;
};
