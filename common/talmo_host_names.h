// This computer's names as both plug-ins show them: the user-visible
// computer name, the DNS-SD local host name and the host name.
#pragma once

#include <optional>
#include <string>

namespace talmo {

// The user-visible computer name: PRETTY_HOSTNAME of /etc/machine-info (under
// the root), else the host name.
std::optional<std::string> computer_name();
// The DNS-SD local host name: the host name + ".local".
std::optional<std::string> local_host_name();
// gethostname, or "localhost" when that fails.
std::string host_name();
// PRETTY_HOSTNAME's value in a machine-info text (quotes removed).
std::optional<std::string> pretty_hostname_from(const std::string& machine_info);

}  // namespace talmo
