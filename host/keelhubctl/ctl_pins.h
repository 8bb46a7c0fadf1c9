// The certificates keelhubctl pinned at first use: one file per "host_port"
// in the pin directory holding the SHA-256 of the certificate (hex). Shown
// as "AB:CD:..." like `openssl x509 -noout -fingerprint -sha256`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keelhubctl {

struct Pin {
  std::string host, port, fingerprint;
};

std::string default_pin_directory();
std::string pin_file(const std::string& directory, const std::string& host, const std::string& port);
std::optional<Pin> read_pin(const std::string& directory, const std::string& host, const std::string& port);
// Every pin, sorted by host and port.
std::vector<Pin> list_pins(const std::string& directory);
// Removes the pins of host (on port, or on every port when port is empty);
// the number removed.
int forget_pins(const std::string& directory, const std::string& host, const std::string& port);
// "ab12..." -> "AB:12:..."
std::string show_fingerprint(const std::string& hex);

}  // namespace keelhubctl
