// Names of this computer, read from Linux.
#include "common/talmo_host_names.h"

#include <unistd.h>

#include <sstream>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace talmo {

namespace {

// A failed call and an empty name both give none, so callers have one case to handle. The zeroed
// buffer and the size less one keep a cut name terminated.
std::optional<std::string> gethostname_text() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace

// The first line with the key decides: PRETTY_HOSTNAME="Lab One" gives Lab One. Lines without '='
// are skipped.
std::optional<std::string> pretty_hostname_from(const std::string& machine_info) {
  std::istringstream in(machine_info);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find('=');
    if (at == std::string::npos || platform::trim(line.substr(0, at)) != "PRETTY_HOSTNAME") continue;
    std::string value(platform::trim(line.substr(at + 1)));
    // The size test keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // An empty value ends the search, and computer_name then falls back to the host name.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string host_name() { return gethostname_text().value_or("localhost"); }

std::optional<std::string> computer_name() {
  std::string info;
  platform::read_whole_file(platform::system_path("/etc/machine-info"), &info);
  if (std::optional<std::string> pretty = pretty_hostname_from(info)) return pretty;
  return gethostname_text();
}

std::optional<std::string> local_host_name() {
  std::optional<std::string> name = gethostname_text();
  if (!name) return std::nullopt;
  // Only the first label is kept: "san1.example.com" becomes "san1.local".
  if (auto dot = name->find('.'); dot != std::string::npos) name->resize(dot);
  return *name + ".local";
}

}  // namespace talmo
