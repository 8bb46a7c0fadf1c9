// What a computer says about itself that comes from the operating system:
// its names, hardware and operating system version. The parsers take the
// text of the system files so they can be checked without the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/value.h"

namespace talmofss {

// The user-visible computer name: PRETTY_HOSTNAME of /etc/machine-info (under
// the root), else the host name.
std::optional<std::string> computer_name();
// The DNS-SD local host name: the host name + ".local".
std::optional<std::string> local_host_name();
// gethostname, or "localhost" when that fails.
std::string host_name();

// PRETTY_HOSTNAME's value in a machine-info text (quotes removed).
std::optional<std::string> pretty_hostname_from(const std::string& machine_info);

struct Hardware {
  std::uint64_t ram_bytes = 0;
  std::uint32_t cpu_hz = 0;
  std::int64_t cpu_count = 0;
  std::string cpu_kind;
};

// Hardware of this computer, from /proc/meminfo, /proc/cpuinfo and cpufreq.
Hardware hardware();

// Parsers behind hardware().
std::uint64_t ram_bytes_from_meminfo(const std::string& meminfo);
// Maximum frequency (kHz text of cpuinfo_max_freq) when non-zero, else the
// current one ("cpu MHz" of cpuinfo), else 0; capped at 4294967295.
std::uint32_t cpu_hz_from(const std::string& max_freq_khz, const std::string& cpuinfo);
// The processor's name: the name table for the processors it lists, else the
// cleaned brand ("model name") or model string.
std::string cpu_kind_from(const std::string& cpuinfo, std::int64_t cpu_count);
// Two spaces to one, "(R)" to the registered sign, a trailing " N.NNGHz" cut.
std::string clean_brand_string(std::string brand);

// The hardware dictionary {"ramBytes", "cpuHz", "cpuCount", "cpuKind"}.
plist::Value hardware_description(const Hardware& hw);

// "Name Version (Build B)" or "Name Version" from the system version files
// under the root, else from os-release; none when nothing can be read.
std::optional<std::string> system_version_text();
// The same built from an os-release text (NAME, VERSION_ID, BUILD_ID).
std::optional<std::string> system_version_from_os_release(const std::string& os_release);
// "Vorn 1.4.2 (Build B)" from the file system's version.plist; none without it.
std::optional<std::string> vorn_version_text();

}  // namespace talmofss
