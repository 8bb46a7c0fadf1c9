// keelhubctl: the console on the command line. Sends one request to a
// plug-in through a host daemon and prints the reply.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "keelhub/KeelHubDaemonSession.h"
#include "platform/atomic_file.h"
#include "platform/plist/xml.h"

namespace {

const char* kHelp = R"(Usage: keelhubctl [options] PLUGIN [COMMAND] [KEY=VALUE ...]

Sends {"command": COMMAND, KEY: VALUE, ...} to the plug-in PLUGIN of a host
daemon and prints the reply as an XML property list (or JSON).

Options:
  --host H             daemon's address or name (default 127.0.0.1)
  --port N             daemon's port (default 311, or 687 with --http)
  --http               plain HTTP instead of HTTPS
  --user U             user name (HTTP Basic; the daemon opens a session)
  --password P         password (visible to other users of this computer)
  --password-file F    password: first line of F ("-" reads standard input)
  --session ID         use a session ID instead of a password
  --request FILE       start from the dictionary in FILE (XML property list);
                       COMMAND and KEY=VALUE pairs are set on top of it
  --cert FILE          trust only this certificate (PEM), e.g. the daemon's
                       ROOT/var/keelhubd/keelhubd.crt
  --pin-dir DIR        where certificates seen at first use are pinned
                       (default $HOME/.keelhubctl/pins)
  --timeout SECONDS    time allowed for the reply (default 300)
  --json               print the reply as JSON
  --print-session      print the session ID on a first line of its own
  --help               this text

Values: an integer (-12, 42) becomes a number, true and false become
booleans, anything else a string. Exit status 0 when a reply came; otherwise
non-zero, with the reason on standard error.
)";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "keelhubctl: " << why << "\nTry keelhubctl --help.\n";
  std::exit(2);
}

plist::Value typed(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (!text.empty() && text.size() <= 20) {
    size_t i = text[0] == '-' ? 1 : 0;
    bool digits = i < text.size();
    for (size_t j = i; j < text.size(); ++j) digits = digits && std::isdigit(static_cast<unsigned char>(text[j]));
    if (digits) {
      errno = 0;
      char* end = nullptr;
      if (text[0] == '-') {
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (!errno && !*end) return static_cast<std::int64_t>(v);
      } else {
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (!errno && !*end) {
          if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(v);
          return static_cast<std::uint64_t>(v);
        }
      }
    }
  }
  return text;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void json(std::string& out, const plist::Value& v, int depth) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string close_pad(static_cast<size_t>(depth) * 2, ' ');
  char buf[64];
  switch (v.type()) {
    case plist::Type::Null: out += "null"; break;
    case plist::Type::Bool: out += *v.as_int64() ? "true" : "false"; break;
    case plist::Type::Integer:
      if (v.is_unsigned()) {
        std::snprintf(buf, sizeof buf, "%" PRIu64, *v.as_uint64());
      } else {
        std::snprintf(buf, sizeof buf, "%" PRId64, *v.as_int64());
      }
      out += buf;
      break;
    case plist::Type::Real: std::snprintf(buf, sizeof buf, "%.17g", *v.as_double()); out += buf; break;
    case plist::Type::String: json_string(out, *v.string_if()); break;
    case plist::Type::Data: {
      static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const auto& bytes = v.data_if()->bytes;
      std::string s;
      for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                     (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        s += b64[(n >> 18) & 63];
        s += b64[(n >> 12) & 63];
        s += i + 1 < bytes.size() ? b64[(n >> 6) & 63] : '=';
        s += i + 2 < bytes.size() ? b64[n & 63] : '=';
      }
      json_string(out, s);
      break;
    }
    case plist::Type::Date: {
      // Dates print as their XML text (ISO 8601, UTC).
      auto xml = plist::to_xml(v).value_or("");
      auto a = xml.find("<date>"), b = xml.find("</date>");
      json_string(out, a == std::string::npos || b == std::string::npos ? "" : xml.substr(a + 6, b - a - 6));
      break;
    }
    case plist::Type::Array: {
      const auto& a = *v.array_if();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out += pad;
        json(out, a[i], depth + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += close_pad + "]";
      break;
    }
    case plist::Type::Dictionary: {
      const auto& d = *v.dict_if();
      if (d.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [k, child] : d) {
        out += pad;
        json_string(out, k);
        out += ": ";
        json(out, child, depth + 1);
        out += ++i < d.size() ? ",\n" : "\n";
      }
      out += close_pad + "}";
      break;
    }
  }
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port, session_id, cert, pin_dir, request_file;
  std::optional<std::string> user, password;
  bool http = false, as_json = false, print_session = false;
  long timeout = 300;
  std::vector<std::string> positional;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      port = value();
    } else if (arg == "--http") {
      http = true;
    } else if (arg == "--user") {
      user = value();
    } else if (arg == "--password") {
      password = value();
    } else if (arg == "--password-file") {
      std::string f = value(), text;
      if (f == "-") {
        std::getline(std::cin, text);
      } else if (!platform::read_whole_file(f, &text)) {
        std::cerr << "keelhubctl: cannot read the password file " << f << "\n";
        return 1;
      }
      password = first_line(text);
    } else if (arg == "--session") {
      session_id = value();
    } else if (arg == "--request") {
      request_file = value();
    } else if (arg == "--cert") {
      cert = value();
    } else if (arg == "--pin-dir") {
      pin_dir = value();
    } else if (arg == "--timeout") {
      std::string t = value();
      char* end = nullptr;
      timeout = std::strtol(t.c_str(), &end, 10);
      if (t.empty() || *end || timeout <= 0) usage("--timeout needs a number of seconds");
    } else if (arg == "--json") {
      as_json = true;
    } else if (arg == "--print-session") {
      print_session = true;
    } else if (arg.rfind("--", 0) == 0) {
      usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) usage("no plug-in named");
  const std::string plugin = positional[0];

  plist::Value request = plist::Dictionary{};
  if (!request_file.empty()) {
    std::string reason;
    auto loaded = plist::read_file(request_file, &reason);
    if (!loaded || !loaded->is_dictionary()) {
      std::cerr << "keelhubctl: " << request_file << ": " << (loaded ? "not a dictionary" : reason) << "\n";
      return 1;
    }
    request = std::move(*loaded);
  }
  size_t next = 1;
  if (positional.size() > 1 && positional[1].find('=') == std::string::npos) {
    request.dict_if()->set("command", positional[1]);
    next = 2;
  } else if (request_file.empty()) {
    usage("no command given");
  }
  for (size_t i = next; i < positional.size(); ++i) {
    auto eq = positional[i].find('=');
    if (eq == std::string::npos || eq == 0) usage("expected KEY=VALUE, got '" + positional[i] + "'");
    request.dict_if()->set(positional[i].substr(0, eq), typed(positional[i].substr(eq + 1)));
  }

  if (port.empty()) port = http ? "687" : "311";
  KeelHubDaemonSession session;
  session.setService(plugin);
  session.setHost(host);
  session.setPort(port);
  session.setProtocol(http ? "http" : "https");
  session.setUserName(user);
  session.setPassword(password);
  session.setUseTimeoutForTransactions(true);
  session.setTransactionTimeout(std::chrono::seconds(timeout));
  if (!session_id.empty()) session._setSessionID(session_id);
  if (!cert.empty()) {
    session.setTrustedCertificateFile(cert);
  } else {
    if (pin_dir.empty()) {
      const char* home = std::getenv("HOME");
      pin_dir = std::string(home && *home ? home : "/tmp") + "/.keelhubctl/pins";
    }
    session.setPinDirectory(pin_dir);
  }

  auto reply = session.sendSyncRequest(request);
  auto failure = session.failureReason();
  auto current_session = session.sessionID();
  session.deinit();
  if (!reply) {
    std::cerr << "keelhubctl: " << failure.value_or("no reply") << "\n";
    return 1;
  }
  if (print_session) std::cout << current_session.value_or("") << "\n";
  if (as_json) {
    std::string out;
    json(out, *reply, 0);
    std::cout << out << "\n";
  } else {
    std::cout << plist::to_xml(*reply).value_or("");
  }
  return 0;
}
