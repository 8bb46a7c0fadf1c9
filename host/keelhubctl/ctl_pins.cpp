// Pins kept by keelhubctl, listed and forgotten.
#include "ctl_pins.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"

namespace keelhubctl {

namespace fs = std::filesystem;

// Reads, lists and deletes certificate pins, kept as one small file for each host and port. The
// file name carries host and port, and the first line of the content is the fingerprint.
// list_pins() takes the names apart again and lets read_pin() judge the content; forget_pins()
// works from that list, so a file that does not read as a pin is left alone.
std::string default_pin_directory() {
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.keelhubctl/pins";
}

std::string pin_file(const std::string& directory, const std::string& host, const std::string& port) {
  return directory + "/" + host + "_" + port;
}

std::optional<Pin> read_pin(const std::string& directory, const std::string& host, const std::string& port) {
  std::string text;
  if (!platform::read_whole_file(pin_file(directory, host, port), &text)) return std::nullopt;
  // Cutting at either character drops a CRLF ending whole; with no line break the full text is
  // kept.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) return std::nullopt;
  return Pin{host, port, text};
}

std::vector<Pin> list_pins(const std::string& directory) {
  std::vector<Pin> pins;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(directory, ec)) {
    const std::string name = e.path().filename().string();
    // The last underscore splits, so a host may hold some itself: "my_nas_311" is host "my_nas"
    // and port "311". An underscore in first place would leave no host and is skipped.
    auto sep = name.rfind('_');
    if (sep == std::string::npos || sep == 0 || !e.is_regular_file()) continue;
    if (auto pin = read_pin(directory, name.substr(0, sep), name.substr(sep + 1))) pins.push_back(*pin);
  }
  // Directory order is unspecified, so sorting makes the listing repeatable.
  std::sort(pins.begin(), pins.end(),
            [](const Pin& a, const Pin& b) { return std::tie(a.host, a.port) < std::tie(b.host, b.port); });
  return pins;
}

int forget_pins(const std::string& directory, const std::string& host, const std::string& port) {
  int removed = 0;
  for (const Pin& p : list_pins(directory)) {
    if (p.host != host || (!port.empty() && p.port != port)) continue;
    // Only files really removed are counted, so the result can be lower than the number of
    // matches.
    if (::unlink(pin_file(directory, p.host, p.port).c_str()) == 0) ++removed;
  }
  return removed;
}

std::string show_fingerprint(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // A colon goes before every even position but the first: "ab12" becomes "AB:12".
    if (i && i % 2 == 0) out += ':';
    // toupper() is undefined for negative values, which a plain char may hold.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

}  // namespace keelhubctl
