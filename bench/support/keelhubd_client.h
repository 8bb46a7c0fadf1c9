// Driving a keelhubd of a benchmark's own: a root for it, the daemon on a
// loopback HTTPS port with a session, and a keep-alive HTTPS client that
// posts one command under that session.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace bench {

// A new directory "<prefix>-XXXXXX" in the temp directory; "" when none can be made.
std::string make_temp_root(const std::string& prefix);

using test_support::spawn_with_output;
// SIGTERM and waits for it; pid is -1 afterwards. Nothing when pid <= 0.
void stop_process(pid_t& pid);

// A keelhubd of the benchmark's own.
struct Keelhubd {
  pid_t pid = -1;
  int port = 0;         // its HTTPS port on 127.0.0.1
  std::string session;  // a session ID of user "bench" (group admin)

  // Adds the user under root, starts keelhubd there in the foreground
  // (127.0.0.1, file logins, HTTPS on a port of its choosing, no HTTP, an
  // hour between idle checks, output appended to root/keelhubd.out), waits
  // up to 10 s for the port it publishes in /var/run/keelhubd_ports.plist
  // and logs in for service, trusting the certificate it made. "" when all
  // that worked, else why not; stop() is for the caller either way.
  std::string start(const std::string& root, const std::string& service);
  void stop() { stop_process(pid); }
};

// The XML request body {command = command}.
std::string command_body(const std::string& command);

// One keep-alive HTTPS connection to 127.0.0.1:port (not verified) that
// posts the same request to /commands/<plugin> with the session header, for
// one benchmark thread and one command. The constructor throws
// boost::system::system_error when it cannot connect.
class KeepAliveClient {
 public:
  KeepAliveClient(int port, const std::string& plugin, const std::string& session, const std::string& body);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The reply's body, or "" on any failure (a status other than 200 too).
  std::string send();

 private:
  struct Connection;
  std::unique_ptr<Connection> c_;
};

// One such request on a fresh connection; "" on any failure, including no connection.
std::string post_once(int port, const std::string& plugin, const std::string& session, const std::string& body);

}  // namespace bench
