// Names, hardware and system versions of this computer, read from Linux.
#include "talmofss/host_description.h"

#include <cmath>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "common/talmo_host_names.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/text.h"

namespace talmofss {
namespace {

// A failed read is not reported; the callers' parsers treat text without the wanted field as "not
// known".
std::string read_text(const std::string& path) {
  std::string text;
  platform::read_whole_file(path, &text);
  return text;
}

// The value of "key<sep>value" lines of a key-value text (first match).
std::optional<std::string> field(const std::string& text, const std::string& key, char separator) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(separator);
    if (at == std::string::npos) continue;
    if (platform::trim(line.substr(0, at)) != key) continue;
    std::string value(platform::trim(line.substr(at + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_field(const std::string& text, const std::string& key) {
  auto v = field(text, key, ':');
  if (!v || v->empty()) return std::nullopt;
  try {
    // Base 0 also accepts hexadecimal with "0x" and reads a leading 0 as octal. Text after the
    // digits is ignored; text without digits and numbers out of range throw and become none.
    return std::stoll(*v, nullptr, 0);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> pretty_hostname_from(const std::string& machine_info) {
  return talmo::pretty_hostname_from(machine_info);
}

std::string host_name() { return talmo::host_name(); }
std::optional<std::string> computer_name() { return talmo::computer_name(); }
std::optional<std::string> local_host_name() { return talmo::local_host_name(); }

std::uint64_t ram_bytes_from_meminfo(const std::string& meminfo) {
  auto v = field(meminfo, "MemTotal", ':');
  if (!v) return 0;
  try {
    std::size_t used = 0;
    // stoull stops at the space before the unit, so "16384 kB" gives 16384 and the result is
    // 16777216 bytes. A result of 0 stands for an unknown size.
    unsigned long long kib = std::stoull(*v, &used);
    return static_cast<std::uint64_t>(kib) * 1024;
  } catch (...) {
    return 0;
  }
}

// The cpufreq figure is in kHz and is preferred: "2400000" becomes 2400000000 Hz. If it is missing
// or unusable, the first "cpu MHz" line serves instead, and 0 means that neither gave a speed.
std::uint32_t cpu_hz_from(const std::string& max_freq_khz, const std::string& cpuinfo) {
  double hz = 0;
  try {
    if (!platform::trim(max_freq_khz).empty()) hz = std::stod(std::string(platform::trim(max_freq_khz))) * 1000.0;
  } catch (...) {
    hz = 0;
  }
  if (hz <= 0) {
    if (auto mhz = field(cpuinfo, "cpu MHz", ':')) {
      try {
        hz = std::stod(*mhz) * 1e6;
      } catch (...) {
        hz = 0;
      }
    }
  }
  // Written as a negation so that NaN, which stod accepts, also ends here.
  if (!(hz > 0)) return 0;
  // The result has 32 bits, so faster processors are held at the maximum: 4800000 kHz reports
  // 4294967295 Hz.
  if (hz >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::llround(hz));
}

std::string clean_brand_string(std::string brand) {
  // Erasing one space at a time reduces a run of any length to a single space.
  for (std::size_t at; (at = brand.find("  ")) != std::string::npos;) brand.erase(at, 1);
  for (std::size_t at; (at = brand.find("(R)")) != std::string::npos;) brand.replace(at, 3, "\u00AE");
  // Linux brand strings put " @" before the speed ("... v4 @ 2.40GHz"); it
  // goes with the speed rather than being left dangling.
  static const std::regex trailing_speed("( @)? [0-9]+\\.[0-9]+GHz$");
  // Only a speed with a decimal point at the very end is removed: "v4 @ 2.40GHz" becomes "v4",
  // while "3GHz" would stay.
  return std::regex_replace(brand, trailing_speed, "");
}

std::string cpu_kind_from(const std::string& cpuinfo, std::int64_t cpu_count) {
  // The name table: Intel Core of signature 0x6E4 or 0x6E8.
  auto vendor = field(cpuinfo, "vendor_id", ':');
  auto family = integer_field(cpuinfo, "cpu family");
  auto model = integer_field(cpuinfo, "model");
  auto stepping = integer_field(cpuinfo, "stepping");
  if (vendor && *vendor == "GenuineIntel" && family && model && stepping) {
    // Packs the fields as the processor signature does, with the model split into its high and low
    // four bits: family 6, model 14, stepping 8 give 0x600 | 0xE0 | 0x8 = 0x6E8.
    std::int64_t signature = ((*model >> 4) << 16) | (*family << 8) | ((*model & 0xF) << 4) | *stepping;
    if (signature == 0x6E4 || signature == 0x6E8) {
      const char* count = cpu_count == 1 ? "Solo" : cpu_count == 2 ? "Duo" : "Unknown";
      return std::string("Intel Core ") + count;
    }
  }
  if (auto brand = field(cpuinfo, "model name", ':'); brand && !brand->empty()) return clean_brand_string(*brand);
  // For systems whose cpuinfo has no "model name"; the first of these keys with a non-empty value
  // wins.
  for (const char* key : {"cpu", "Processor", "cpu model"}) {
    if (auto m = field(cpuinfo, key, ':'); m && !m->empty()) return clean_brand_string(*m);
  }
  return "";
}

Hardware hardware() {
  Hardware hw;
  const std::string cpuinfo = read_text("/proc/cpuinfo");
  hw.ram_bytes = ram_bytes_from_meminfo(read_text("/proc/meminfo"));
  hw.cpu_hz = cpu_hz_from(read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), cpuinfo);
  // sysconf gives -1 on failure, which becomes a count of 0. Only processors online now are
  // counted, so the number may differ between calls while the name below stays as first found.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  hw.cpu_count = n > 0 ? n : 0;
  // The name of the processor is looked up once per process.
  static const std::string kind = cpu_kind_from(cpuinfo, hw.cpu_count);
  hw.cpu_kind = kind;
  return hw;
}

plist::Value hardware_description(const Hardware& hw) {
  return plist::Value(plist::Dictionary{
      {"ramBytes", plist::Value(hw.ram_bytes)},
      {"cpuHz", plist::Value(static_cast<std::uint64_t>(hw.cpu_hz))},
      {"cpuCount", plist::Value(hw.cpu_count)},
      {"cpuKind", plist::Value(hw.cpu_kind)},
  });
}

std::optional<std::string> system_version_from_os_release(const std::string& os_release) {
  auto name = field(os_release, "NAME", '=');
  auto version = field(os_release, "VERSION_ID", '=');
  // Both fields are required, so a system that sets no VERSION_ID gives none. NAME=Foo,
  // VERSION_ID=12 and BUILD_ID=7 give "Foo 12 (Build 7)".
  if (!name || !version) return std::nullopt;
  if (auto build = field(os_release, "BUILD_ID", '='); build && !build->empty())
    return *name + " " + *version + " (Build " + *build + ")";
  return *name + " " + *version;
}

std::optional<std::string> system_version_text() {
  const std::string server = platform::system_path("/System/Library/CoreServices/ServerVersion.plist");
  const std::string system = platform::system_path("/System/Library/CoreServices/SystemVersion.plist");
  const bool has_server = ::access(server.c_str(), F_OK) == 0;
  const bool has_system = ::access(system.c_str(), F_OK) == 0;
  if (has_server || has_system) {
    // The server file wins when both exist. Once either is present the os-release files are not
    // consulted, even if the chosen one cannot be read as a dictionary.
    auto v = plist::read_file(has_server ? server : system);
    if (!v || !v->is_dictionary()) return std::nullopt;
    const std::string product = v->get("ProductName") ? v->get("ProductName")->describe() : "(null)";
    const std::string version = v->get("ProductVersion") ? v->get("ProductVersion")->describe() : "(null)";
    if (const plist::Value* build = v->get("ProductBuildVersion"))
      return product + " " + version + " (Build " + build->describe() + ")";
    return product + " " + version;
  }
  // Linux: the root's os-release, else the running system's.
  for (const std::string& path :
       {platform::system_path("/etc/os-release"), platform::system_path("/usr/lib/os-release"),
        std::string("/etc/os-release"), std::string("/usr/lib/os-release")}) {
    std::string text;
    // The first file that can be read decides, even when it lacks the needed fields; later ones
    // are tried only after a failed read.
    if (platform::read_whole_file(path, &text)) return system_version_from_os_release(text);
  }
  return std::nullopt;
}

std::optional<std::string> vorn_version_text() {
  auto v = plist::read_file(platform::system_path("/System/Library/Filesystems/hvfs.fs/Contents/version.plist"));
  if (!v) return std::nullopt;
  const plist::Value* build = v->get("ProductBuildVersion");
  // Only the build comes from the file; the version number is fixed in the text below. Without a
  // build string there is no answer at all.
  if (build == nullptr || !build->is_string()) return std::nullopt;
  return "Vorn 1.4.2 (Build " + *build->string_if() + ")";
}

}  // namespace talmofss
