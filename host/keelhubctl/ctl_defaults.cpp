// keelhubctl's defaults from the environment and its config file, and the
// password prompt.
#include "ctl_defaults.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include "platform/atomic_file.h"

namespace keelhubctl {

namespace {

// Gathers keelhubctl's default settings and reads passwords from the terminal. defaults reads the
// file chosen by default_config_file, has parse_config turn its text into a map, then lays the
// environment over it. ask_password stands apart and shares no state with the rest. trimmed strips
// spaces, tabs and carriage returns from both ends, so a file with CRLF line ends parses as well.
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

constexpr std::array<const char*, 4> kKeys = {"host", "user", "port", "http"};

}  // namespace

std::string default_config_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path is passed over, as it would make the file depend on the working directory.
  if (xdg && *xdg == '/') return std::string(xdg) + "/keelhubctl/config";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/nonexistent") + "/.config/keelhubctl/config";
}

std::map<std::string, std::string> parse_config(const std::string& text, std::string* bad) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // The first '#' ends the line wherever it stands, so "host = a#b" gives "a".
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto eq = line.find('=');
    // Without '=' the key is empty and matches none of kKeys, so eq is a real position where the
    // value is cut out below.
    const std::string key = eq == std::string::npos ? "" : trimmed(line.substr(0, eq));
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) {
      if (bad && bad->empty()) *bad = "line " + std::to_string(number) + ": expected host, user, port or http = VALUE";
      continue;
    }
    // A repeated key keeps its last value.
    out[key] = trimmed(line.substr(eq + 1));
  }
  return out;
}

std::map<std::string, std::string> defaults(std::string* problem) {
  const std::string file = default_config_file();
  std::string text;
  std::map<std::string, std::string> out;
  if (platform::read_whole_file(file, &text)) {
    std::string bad;
    out = parse_config(text, &bad);
    if (!bad.empty() && problem) *problem = file + ": " + bad;
  }
  for (const auto& [variable, key] :
       {std::pair{"KEELHUB_HOST", "host"}, {"KEELHUB_USER", "user"}, {"KEELHUB_PORT", "port"}}) {
    const char* v = std::getenv(variable);
    // An empty variable counts as unset and leaves the file's value.
    if (v && *v) out[key] = v;
  }
  return out;
}

std::optional<std::string> ask_password(const std::string& prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  termios before{};
  if (::tcgetattr(tty, &before) != 0) {
    ::close(tty);
    return std::nullopt;
  }
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the line break, so later output starts on a new line.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string line;
  bool ended = false;
  for (char c = 0; ::read(tty, &c, 1) == 1;) {
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  ::tcsetattr(tty, TCSAFLUSH, &before);
  ::close(tty);
  // Input that stops before a line break is refused, not returned as a partial password; a bare
  // Enter gives an empty one.
  if (!ended) return std::nullopt;
  return line;
}

}  // namespace keelhubctl
