// keelhubd's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keelhubd {

// Three quarters of the computer's cores, from 2 to 16: every connection's
// TLS, HTTP and reply writing, and the brief plug-in calls, run on these
// threads.
int default_network_threads();

struct Options {
  std::string root;  // --root, else KEELHUB_ROOT
  std::string bind = "0.0.0.0";
  int https_port = 311;  // 0 picks a free port; -1 turns it off
  int http_port = 687;
  double idle_interval = 10;  // seconds
  std::string log_file;
  std::string auth = "pam";  // "pam" or "file"
  std::string pam_service = "keelhubd";
  bool foreground = false;
  bool metrics_on_loopback = false;  // GET /metrics without credentials from loopback
  int workers = 16;
  int network_threads = default_network_threads();
  int password_threads = 4;
  std::uint64_t max_body = 16u << 20;
  std::string tls_groups = "X25519:P-256";   // --tls-groups
  std::uint64_t max_total_body = 64u << 20;  // bodies held at once, all connections
  int session_timeout = 7200;                // seconds
  int read_timeout = 30;                     // seconds
  int peer_timeout = 30;                     // seconds for one call to another computer's keelhubd
  int registration_interval = 30;            // seconds between registrations with the controllers (0: none)
  int max_connections = 1000;
  int max_connections_per_address = 100;
  std::string admin_group = "admin";  // the group whose members administer
  std::string certificate, key;       // the operator's own pair (PEM), else one made here

  // --add-user mode
  std::optional<std::string> add_user;
  std::string password_file;
  std::vector<std::string> groups;
};

// Parses argv. Returns none with error set on a usage error; help is set
// when --help was asked, version when --version was.
std::optional<Options> parse_options(int argc, char** argv, std::string* error, bool* help, bool* version = nullptr);
std::string help_text();

}  // namespace keelhubd
