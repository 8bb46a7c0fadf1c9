// keelhubctl: the console on the command line. Sends one request to a
// plug-in through a host daemon and prints the reply; also lists and
// forgets the certificates it pinned.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ctl_commands.h"
#include "ctl_defaults.h"
#include "ctl_human.h"
#include "ctl_outcome.h"
#include "ctl_pins.h"
#include "ctl_status.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "platform/atomic_file.h"
#include "platform/plist/json.h"
#include "platform/plist/xml.h"
#include "platform/version.h"
#include "session_cache.h"

namespace {

using namespace keelhubctl;

// Carries a command line through to one exit status: parse merges defaults and options, main picks
// a branch (pins, commands, status or a plug-in request) and a Printer writes the result. Daemon
// traffic goes through exchange_of, which picks the credential, reports a new pin and updates the
// session cache. known_tables supplies command tables from local bundles or through that same
// exchange, for listing, checking and hints. Order matters in main: the output format is settled
// before an error is printed, and pins runs before a default port is filled in.
const char* kHelp = R"(Usage: keelhubctl [options] PLUGIN [COMMAND] [KEY=VALUE ...]
       keelhubctl [options] status
       keelhubctl commands [--names] [PLUGIN]
       keelhubctl pins [--forget HOST [--port N]]

Sends {"command": COMMAND, KEY: VALUE, ...} to the plug-in PLUGIN (for
example keelhub_talmofss, or talmofss) of a host daemon and prints the
reply: readable on a terminal, an XML property list otherwise.

Options:
  --host H             daemon's address or name (default $KEELHUB_HOST, the
                       config file's host, else 127.0.0.1)
  --port N             daemon's port (default 311, or 687 with --http)
  --http               plain HTTP instead of HTTPS (port 687 speaks only this)
  --user U             user name (HTTP Basic; the daemon opens a session);
                       default $KEELHUB_USER or the config file's user
  --password P         password (visible to other users of this computer);
                       without any password or cached session keelhubctl
                       asks for it on the terminal, without echo
  --password-file F    password: first line of F ("-" reads standard input)
  --session ID         use a session ID instead of a password
  --no-session-cache   neither reuse nor keep a session for --user
  --request FILE       start from the dictionary in FILE (XML property list
                       or JSON; "-" reads standard input); COMMAND and
                       KEY=VALUE pairs are set on top of it
  --cert FILE          trust only this certificate (PEM), e.g. the daemon's
                       ROOT/var/keelhubd/keelhubd.crt
  --pin-dir DIR        where certificates seen at first use are pinned
                       (default $HOME/.keelhubctl/pins)
  --timeout SECONDS    time allowed for the reply (default 300)
  --output FORMAT      human, xml or json (default: human on a terminal,
                       else xml)
  --json               the same as --output json; failures too are JSON
                       {"error": CODE, "message": TEXT} on standard output
  --print-session      print the session ID on a first line of its own
  --bundles DIR        where the plug-in bundles are, for "commands", for
                       checking a request before it is sent and for
                       explaining a refused command (default
                       /usr/share/keelhubd/bundles under KEELHUB_ROOT);
                       without bundles there, the daemon's tables serve
  --no-check           send a request even when the plug-in's table says a
                       required key is missing or of another type
  --version            the release
  --help               this text

Values: an integer (-12, 42) becomes a number, true and false become
booleans, anything else a string.

Sessions: after a password login the session ID is kept owner-only under
$XDG_CACHE_HOME/keelhubctl/sessions (default ~/.cache/keelhubctl/sessions),
one per user, host and port; later calls with the same --user and no
password reuse it. A password given is always checked (a wrong one fails
whatever is cached) and its session replaces the one kept.

Status: "keelhubctl status" shows the SAN as the daemon at --host sees it:
its computers with role, reachability (each is asked itself), fsmpm and
versions, its volumes, the LUNs this computer sees, and its recent events:
the last lines of the SAN plug-in's log there ("eventsProblem" says why
there are none when that log cannot be read).

Commands: "keelhubctl commands" lists what each installed plug-in answers,
with the keys each command requires and their types, from the plug-ins'
own tables; --names prints only the names. A command the plug-in does not
know is answered with the closest one it does. Without the bundles here
the daemon at --host is asked for the tables of the plug-ins it loaded
(with the credentials above), for listing and for the checks alike.

Pins: the first HTTPS connection to a host and port keeps the SHA-256
fingerprint of its certificate and prints it on standard error; a later
certificate that differs is refused before any credential is sent.
"keelhubctl pins" lists the pins; --forget HOST removes them.

Output: human output has no colour when standard output is not a terminal
or NO_COLOR is set.

Defaults: $XDG_CONFIG_HOME/keelhubctl/config (default
~/.config/keelhubctl/config) may hold "host = H", "user = U", "port = N"
and "http = yes" lines; KEELHUB_HOST, KEELHUB_USER and KEELHUB_PORT override
it, and options override both.

Exit status of status: 0 only when every known computer answers and every
volume runs with its standby on each controller that lists it; 1 otherwise,
each problem named on standard error.

Exit status: 0 for a reply without "error" whose "status" (or "readStatus",
"writeStatus") is 0; 1 for a reply with an error or a non-zero status (named
on standard error) and when no reply came; 2 for usage errors.
)";

// Default means that no option chose a format; main replaces it with Human or Xml before it builds
// the Printer.
enum class Format { Default, Human, Xml, Json };

// port stays empty until main fills it in, because its default depends on http and because
// run_pins takes an empty port as every port.
struct Options {
  std::string host = "127.0.0.1", port, session_id, cert, pin_dir, request_file;
  // Optional, so that "not given" differs from empty: exchange_of and the password prompt test
  // whether a value is present, not what it holds.
  std::optional<std::string> user, password;
  bool http = false, print_session = false, session_cache = true;
  Format format = Format::Default;
  long timeout = 300;
  std::vector<std::string> positional;
  std::string forget;  // pins --forget HOST
  std::string bundles;
  bool names = false;
  bool check = true;  // a request the plug-in's table refuses is not sent
  // Holds the first complaint only; main prints it once the output format is known.
  std::string usage_error;
};

// Built once in main and handed to the branches. failure and usage return the exit status, so a
// caller can print and leave in one return statement.
struct Printer {
  Format format;
  bool colour;

  void reply(const plist::Value& v) const {
    switch (format) {
      case Format::Json: std::cout << plist::to_json(v) << "\n"; break;
      case Format::Human: std::cout << human(v, colour); break;
      // to_xml may give no text; nothing is printed then, and the exit status does not change.
      default: std::cout << plist::to_xml(v).value_or(""); break;
    }
  }
  // A failure without a reply: standard error always, and JSON on
  // standard output so that a script reads one stream.
  int failure(const Failure& f, int status) const {
    std::cerr << "keelhubctl: " << f.message << "\n";
    if (format == Format::Json) std::cout << plist::to_json(failure_json(f)) << "\n";
    return status;
  }
  // Unlike failure, which takes its status from the caller, this always ends in kExitUsage.
  int usage(const std::string& why) const {
    if (format == Format::Json) std::cout << plist::to_json(failure_json({"USAGE", why})) << "\n";
    std::cerr << "keelhubctl: " << why << "\nTry keelhubctl --help.\n";
    return kExitUsage;
  }
};

// Gives a KEY=VALUE text its property-list type. Whatever fails a test on the way falls through to
// the last line and stays a string, so no input is refused here.
plist::Value typed(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  // 20 characters are enough for both extremes, -9223372036854775808 and 18446744073709551615;
  // longer text cannot be a 64-bit number unless it has leading zeros, and stays a string.
  if (!text.empty() && text.size() <= 20) {
    size_t i = text[0] == '-' ? 1 : 0;
    // A lone "-" has i = 1 and size 1, so it counts as no digits and stays a string.
    bool digits = i < text.size();
    for (size_t j = i; j < text.size(); ++j) digits = digits && std::isdigit(static_cast<unsigned char>(text[j]));
    if (digits) {
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
      // would spoil the test. 99999999999999999999 (20 digits) overflows and stays a string.
      errno = 0;
      char* end = nullptr;
      if (text[0] == '-') {
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (!errno && !*end) return static_cast<std::int64_t>(v);
      } else {
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (!errno && !*end) {
          // Signed is preferred whenever the number fits: 9223372036854775807 becomes an int64,
          // 9223372036854775808 a uint64.
          if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(v);
          return static_cast<std::uint64_t>(v);
        }
      }
    }
  }
  return text;
}

// Without a newline find gives npos and substr takes the whole text. A CRLF file works too:
// "abc\r\nrest" gives "abc".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The limit of five digits is tested first, so strtol cannot overflow. "65535" passes; "0",
// "65536", "+80" and an empty text do not.
bool valid_port(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  long n = std::strtol(p.c_str(), nullptr, 10);
  return n >= 1 && n <= 65535;
}

// Parses everything first, so that --json anywhere decides how a usage
// error is shown. Returns none after --help or --version.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  // Later complaints are dropped, so a follow-on error cannot hide its cause: "--port" as the last
  // argument reports the missing value, not the invalid port '' that the check after it would add.
  auto fail = [&](std::string why) {
    if (o.usage_error.empty()) o.usage_error = std::move(why);
  };
  std::string config_problem;
  // Runs before the arguments are read, so that options overwrite what is set here. An empty host
  // or user leaves the built-in default in place, while an empty port is refused.
  for (const auto& [key, value] : defaults(&config_problem)) {
    if (key == "host" && !value.empty()) o.host = value;
    if (key == "user" && !value.empty()) o.user = value;
    if (key == "port") {
      o.port = value;
      if (!valid_port(o.port)) fail("invalid port '" + o.port + "' in KEELHUB_PORT or the config file");
    }
    if (key == "http") o.http = value == "yes" || value == "true" || value == "1";
  }
  if (!config_problem.empty()) fail(config_problem);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value, so the loop does not read it again as an argument. The next argument
    // is taken whatever it looks like: "--host --json" makes "--json" the host.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fail(arg + " needs a value");
        return {};
      }
      return argv[++i];
    };
    // Returns at once, so a usage error recorded earlier is not shown and main exits with 0.
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return std::nullopt;
    } else if (arg == "--version") {
      std::cout << "keelhubctl (Vorn) " << KEELHUB_VERSION << "\n";
      return std::nullopt;
    } else if (arg == "--host") {
      o.host = value();
      if (o.host.empty()) fail("--host needs a host name or address");
    } else if (arg == "--port") {
      o.port = value();
      if (!valid_port(o.port)) fail("invalid port '" + o.port + "'");
    } else if (arg == "--http") {
      o.http = true;
    } else if (arg == "--user") {
      o.user = value();
    } else if (arg == "--password") {
      o.password = value();
    } else if (arg == "--password-file") {
      std::string f = value(), text;
      // Takes a single line from std::cin and leaves the rest there. As parse runs before
      // read_request, one input can carry the password on its first line and, with "--request -",
      // the request after it.
      if (f == "-") {
        std::getline(std::cin, text);
      } else if (!f.empty() && !platform::read_whole_file(f, &text)) {
        fail("cannot read the password file " + f);
      }
      // After a failed read this sets an empty password, but it is not sent: main stops at the
      // usage error first.
      o.password = first_line(text);
    } else if (arg == "--session") {
      o.session_id = value();
    } else if (arg == "--no-session-cache") {
      o.session_cache = false;
    } else if (arg == "--request") {
      o.request_file = value();
    } else if (arg == "--cert") {
      o.cert = value();
    } else if (arg == "--pin-dir") {
      o.pin_dir = value();
    } else if (arg == "--timeout") {
      std::string t = value();
      char* end = nullptr;
      o.timeout = std::strtol(t.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "30s" would count as 30; *end then
      // points at "s" and the value is refused.
      if (t.empty() || *end || o.timeout <= 0) fail("--timeout needs a number of seconds");
    } else if (arg == "--output" || arg == "-o") {
      std::string f = value();
      if (f == "human") {
        o.format = Format::Human;
      } else if (f == "xml" || f == "plist") {
        o.format = Format::Xml;
      } else if (f == "json") {
        o.format = Format::Json;
      } else {
        fail("--output takes human, xml or json, not '" + f + "'");
      }
    } else if (arg == "--json") {
      o.format = Format::Json;
    } else if (arg == "--print-session") {
      o.print_session = true;
    } else if (arg == "--forget") {
      o.forget = value();
    } else if (arg == "--bundles") {
      o.bundles = value();
    } else if (arg == "--names") {
      o.names = true;
    } else if (arg == "--no-check") {
      o.check = false;
    } else if (arg.rfind("--", 0) == 0) {
      fail("unknown option " + arg);
    } else {
      o.positional.push_back(arg);
    }
  }
  // Filled in after the loop, so the default directories are asked for only when no option named
  // one.
  if (o.pin_dir.empty()) o.pin_dir = default_pin_directory();
  if (o.bundles.empty()) o.bundles = default_bundle_directory();
  return o;
}

// Reads the --request file: JSON when it begins with "{", else XML.
std::optional<plist::Value> read_request(const std::string& path, std::string* reason) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (!platform::read_whole_file(path, &text, reason)) {
    return std::nullopt;
  }
  // Leading white space must not hide the "{" of a JSON request. An empty file gives npos, tested
  // before text[first] is read, and goes to the XML parser.
  size_t first = text.find_first_not_of(" \t\r\n");
  std::optional<plist::Value> v = first != std::string::npos && text[first] == '{' ? plist::from_json(text, reason)
                                                                                   : plist::parse_xml(text, reason);
  // main calls dict_if()->set on the result without a null test, so anything but a dictionary has
  // to stop here.
  if (v && !v->is_dictionary()) {
    *reason = "not a dictionary";
    return std::nullopt;
  }
  return v;
}

int run_pins(const Options& o, const Printer& out) {
  // With no port, forget_pins removes the host's pins on every port; main therefore calls this
  // function before it puts in 311 or 687. Removing nothing counts as a failure, so a script can
  // tell the two apart.
  if (!o.forget.empty()) {
    int removed = forget_pins(o.pin_dir, o.forget, o.port);
    if (removed == 0) {
      return out.failure({"NOT_FOUND", "no pin for " + o.forget + (o.port.empty() ? "" : ":" + o.port)}, kExitFailed);
    }
    if (out.format == Format::Json) {
      out.reply(plist::Dictionary{{"forgotten", removed}});
    } else {
      std::cout << "forgot " << removed << " pin" << (removed == 1 ? "" : "s") << " of " << o.forget << "\n";
    }
    return kExitOk;
  }
  auto pins = list_pins(o.pin_dir);
  if (out.format == Format::Json || out.format == Format::Xml) {
    plist::Array a;
    for (const auto& p : pins) {
      a.push_back(plist::Dictionary{{"host", p.host}, {"port", p.port}, {"sha256", show_fingerprint(p.fingerprint)}});
    }
    out.reply(plist::Dictionary{{"pins", std::move(a)}});
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : pins) rows.push_back({p.host, p.port, show_fingerprint(p.fingerprint)});
  // Only the human form says in words that there are no pins; JSON and XML print an empty "pins"
  // array instead.
  if (rows.empty()) {
    std::cout << "no pins in " << o.pin_dir << "\n";
  } else {
    std::cout << table({"HOST", "PORT", "SHA-256"}, rows, out.colour);
  }
  return kExitOk;
}

// The plug-ins' command tables: the installed bundles', else those of the
// daemon at --host (POST /plugins).
struct Tables {
  CommandTables tables;
  std::string origin;                  // "its table in DIR", "its table at HOST:PORT"
  // When set, tables is left empty, so a caller that ignores the failure finds no plug-in in it.
  std::optional<Failure> failure;      // the daemon was asked and gave none
  std::optional<std::string> session;  // the session of that exchange
  bool from_daemon = false;
};
constexpr long kTablesTimeout = 15;  // seconds
// brief: the daemon has kTablesTimeout at most (a shell's completion, a
// hint), else the request's time.
Tables known_tables(const Options& o, bool brief = true);

int run_commands(const Options& o, const Printer& out) {
  // Asks with the brief limit, since a shell's completion may be waiting for the answer.
  const Tables known = known_tables(o);
  if (known.failure) {
    return out.failure({known.failure->code, "no plug-in bundles in " + o.bundles + ", and the daemon at " + o.host +
                                                 ":" + o.port + " gave no command tables: " + known.failure->message},
                       kExitFailed);
  }
  const CommandTables& tables = known.tables;
  const std::string where = known.from_daemon ? "at " + o.host + ":" + o.port : "in " + o.bundles;
  // The note goes to standard error so that names, JSON or XML on standard output can be read by a
  // program.
  if (known.from_daemon) {
    std::cerr << "keelhubctl: no plug-in bundles in " << o.bundles << ": the commands of the daemon " << where << "\n";
  }
  std::vector<std::string> plugins;
  if (o.positional.size() > 1) {
    // Keeps the table's own key instead of the name as typed, because tables.at below throws for a
    // key it does not hold.
    auto name = table_name(tables, o.positional[1]);
    if (!name) {
      auto guess = closest_plugin(tables, o.positional[1]);
      return out.failure({"UNKNOWN_PLUGIN", "no plug-in named '" + o.positional[1] + "' " + where +
                                                (guess ? "; did you mean " + *guess + "?" : "")},
                         kExitFailed);
    }
    plugins.push_back(*name);
  } else {
    for (const auto& [k, v] : tables) plugins.push_back(k);
  }
  // Comes before the format test, so --names prints plain lines even with --json: the commands of
  // a plug-in when one was named, else the plug-in names.
  if (o.names) {
    for (const auto& p : plugins) {
      if (o.positional.size() > 1) {
        for (const auto& c : tables.at(p)) std::cout << c.name << "\n";
      } else {
        std::cout << p << "\n";
      }
    }
    return kExitOk;
  }
  if (out.format == Format::Json || out.format == Format::Xml) {
    // One entry for each plug-in, holding an array of {"command": ..., "keys": {key: kind}}; a
    // command that requires nothing has an empty "keys" dictionary.
    plist::Dictionary all;
    for (const auto& p : plugins) {
      plist::Array rows;
      for (const auto& c : tables.at(p)) {
        plist::Dictionary keys;
        for (const auto& [k, kind] : c.keys) keys.set(k, kind);
        rows.push_back(plist::Dictionary{{"command", c.name}, {"keys", std::move(keys)}});
      }
      all.set(p, std::move(rows));
    }
    out.reply(plist::Value(std::move(all)));
    return kExitOk;
  }
  for (size_t i = 0; i < plugins.size(); ++i) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : tables.at(plugins[i])) {
      std::string keys;
      // Two required keys, name and path, both of kind string, become "name (string), path
      // (string)".
      for (const auto& [k, kind] : c.keys) keys += (keys.empty() ? "" : ", ") + k + " (" + kind + ")";
      rows.push_back({c.name, keys});
    }
    std::cout << (i ? "\n" : "") << plugins[i] << "\n" << table({"COMMAND", "REQUIRED KEYS"}, rows, out.colour);
  }
  return kExitOk;
}

// A user without a password, a session or a cached session: ask on the
// terminal (only there; a script gets the refusal).
void ask_password_when_needed(Options& o) {
  // Needs a user, no other credential and a terminal on standard input. A cached session
  // suppresses the prompt even if the daemon then refuses it; exchange_of forgets that session and
  // asks for the password in its message, so the next call prompts.
  if (o.user && !o.password && o.session_id.empty() && ::isatty(STDIN_FILENO) == 1 &&
      !(o.session_cache && SessionCache().load(*o.user, o.host, o.port))) {
    // When no password comes back, o.password stays unset and the request goes out without one.
    if (auto typed_password = ask_password("Password for " + *o.user + " at " + o.host + ": ")) {
      o.password = std::move(*typed_password);
    }
  }
}

// Looks only at NO_COLOR and TERM, and an empty NO_COLOR does not count as set. Whether the output
// is a terminal is tested by main, which combines the two.
bool stderr_wanted_colour() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return !(no_color && *no_color) && !(term && std::string(term) == "dumb");
}

// One request to one daemon with the credentials of the options: a password
// given, else a session given, else one cached for --user. Prints the
// pin of a first connection and keeps the cache up to date.
struct Exchange {
  std::optional<plist::Value> reply;
  // Taken after the transaction whether or not a reply came; known_tables passes it on so that a
  // password login can be reused.
  std::optional<std::string> session;
  std::optional<Failure> failure;  // set exactly when there is no reply
};

// request to plugin, or, without a request, the daemon's command tables.
Exchange exchange_of(const Options& o, const std::string& host, const std::string& plugin,
                     const plist::Value* request) {
  // Each call uses a session object of its own, so nothing carries over between calls except what
  // goes through the options, the session cache and the pin directory.
  KeelHubDaemonSession session;
  session.setService(plugin);
  session.setHost(host);
  session.setPort(o.port);
  session.setProtocol(o.http ? "http" : "https");
  session.setUserName(o.user);
  session.setPassword(o.password);
  session.setUseTimeoutForTransactions(true);
  session.setTransactionTimeout(std::chrono::seconds(o.timeout));

  // Credentials: a password given is always checked, so it goes alone and
  // no session stands in for it (a wrong one must fail, whatever is cached);
  // else a session given, else one cached for --user.
  const SessionCache cache;
  // A session given by hand turns the cache off both ways: it is not looked up, and nothing is
  // stored or forgotten for it. after_login relies on this, since the login before it has already
  // updated the cache.
  const bool use_cache = o.session_cache && o.user && o.session_id.empty();
  const bool by_password = o.user && o.password;
  // Loaded even when a password will be sent, because the store step below compares the new
  // session with it.
  std::optional<std::string> cached = use_cache ? cache.load(*o.user, host, o.port) : std::nullopt;
  Sent sent = Sent::Nothing;
  if (by_password) {
    sent = Sent::Password;
  } else if (!o.session_id.empty()) {
    session._setSessionID(o.session_id);
    sent = Sent::Session;
  } else if (cached) {
    session._setSessionID(cached);
    sent = Sent::Session;
  }

  // Stays true with --cert, and is set true for plain HTTP: neither has a first-use pin to report.
  bool had_pin = true;
  if (!o.cert.empty()) {
    session.setTrustedCertificateFile(o.cert);
  } else {
    session.setPinDirectory(o.pin_dir);
    // Has to be read before the request, because the connection itself may write the pin;
    // afterwards a first contact would look like any other.
    had_pin = o.http || read_pin(o.pin_dir, host, o.port).has_value();
  }

  // Control waits here until the reply comes or the timeout set above runs out. Without a request
  // the plug-in tables are asked for instead.
  auto reply = request ? session.sendSyncRequest(*request) : session.requestPluginTables();
  // Reason and session ID are copied out before deinit ends the session.
  auto failure = session.failureReason();
  auto current_session = session.sessionID();
  session.deinit();

  // There was no pin before; if one exists now, this connection made it. If the connection failed
  // before pinning, read_pin finds nothing and no message is printed.
  if (!had_pin) {
    if (auto pin = read_pin(o.pin_dir, host, o.port)) {
      std::cerr << "keelhubctl: pinned the certificate of " << host << ":" << o.port << ", SHA-256 "
                << show_fingerprint(pin->fingerprint) << "\n";
    }
  }
  if (use_cache) {
    // A refused password says nothing of the cached session: only a refused
    // session is forgotten.
    if (!reply && sent == Sent::Session && KeelHubDaemonSession::didAuthenticationFail(failure)) {
      cache.forget(*o.user, host, o.port);
    } else if (reply && by_password && current_session && current_session != cached) {
      std::string reason;
      // A session that cannot be kept costs no more than another login later, so this warns and
      // still returns the reply.
      if (!cache.store(*o.user, host, o.port, *current_session, &reason)) {
        std::cerr << "keelhubctl: the session is not kept: " << reason << "\n";
      }
    }
  }

  // reply is moved from here on; the code below has to use result.reply.
  Exchange result{std::move(reply), current_session, std::nullopt};
  if (!result.reply) {
    Failure f = failure_of_reason(failure.value_or("no reply"), sent, host, o.port);
    // The test of request ends a recursion: known_tables calls back here with a null request, and
    // without the test an UNKNOWN_PLUGIN answer to that call would ask for the tables again and
    // again.
    if (request && f.code == "UNKNOWN_PLUGIN") {
      f.message = "no plug-in named '" + plugin + "' on " + host;
      if (auto guess = closest_plugin(known_tables(o).tables, plugin)) f.message += "; did you mean " + *guess + "?";
    }
    if (f.code == "HTTPS_REQUIRED") f.message = "plain HTTP is refused here: use HTTPS (port 311)";
    // A TLS hello answered in plain text ("wrong version number") is a
    // daemon's HTTP port, as 687 is.
    if (!o.http && f.code == "CONNECTION_FAILED" &&
        (o.port == "687" || f.message.find("wrong version number") != std::string::npos)) {
      f.message += "; port " + o.port + " speaks plain HTTP: add --http (or use HTTPS, port 311)";
    }
    // cached is set only when no session was given by hand, so this advice appears for a stale
    // cached session and not for a wrong --session.
    if (sent == Sent::Session && cached && !o.password && f.code == "AUTHENTICATION_FAILED") {
      f.message += "; give the password again to log in";
    }
    result.failure = f;
  }
  return result;
}

// The form for real requests; only known_tables calls exchange_of with a null one.
Exchange exchange(const Options& o, const std::string& host, const std::string& plugin, const plist::Value& request) {
  return exchange_of(o, host, plugin, &request);
}

Tables known_tables(const Options& o, bool brief) {
  Tables t{load_command_tables(o.bundles), "its table in " + o.bundles, std::nullopt, std::nullopt, false};
  // Any table found locally settles it: the daemon is not asked, and failure and session stay
  // empty.
  if (!t.tables.empty()) return t;
  // No bundles here: the tables of the plug-ins the daemon loaded.
  Options asking = o;
  // Shortens but never lengthens: with the default 300 the limit becomes 15, with --timeout 5 it
  // stays 5. The copy leaves the caller's own timeout alone for the real request.
  if (brief) asking.timeout = std::min(o.timeout, kTablesTimeout);
  // Uses the caller's credentials, so a password given is checked here already and may open a
  // session. That session goes out in t.session for after_login.
  Exchange asked = exchange_of(asking, o.host, "", nullptr);
  t.origin = "its table at " + o.host + ":" + o.port;
  t.from_daemon = true;
  t.session = asked.session;
  if (asked.failure) {
    t.failure = asked.failure;
  } else {
    t.tables = command_tables_of_reply(*asked.reply);
  }
  return t;
}

// The options for what follows a password login: the session it opened
// instead of the password, checked once.
Options after_login(const Options& o, const std::optional<std::string>& session) {
  // Without a password there was no login to replace, and without a session nothing to replace it
  // with; the options then go back unchanged, as they do when local bundles served.
  if (!o.password || !session) return o;
  Options next = o;
  // Both fields have to change: exchange_of prefers a password to a session, so leaving it set
  // would log in a second time.
  next.password.reset();
  next.session_id = *session;
  return next;
}

// The last lines of the SAN plug-in's log on the computer asked (the file
// its "getLogPaths" names for that computer, read with "tailFile"); none,
// and why, when there is no such file or it cannot be read.
plist::Array recent_events(const Options& o, const std::string& plugin, std::string* problem) {
  // At most ten lines are shown, cut from a tail of at most 16384 bytes, so a large log is not
  // fetched whole.
  constexpr std::size_t kEvents = 10;
  constexpr std::int64_t kTailBytes = std::int64_t{16} * 1024;
  Exchange paths = exchange(o, o.host, plugin, plist::Dictionary{{"command", "getLogPaths"}});
  if (paths.failure) {
    *problem = "getLogPaths: " + paths.failure->message;
    return {};
  }
  if (auto f = failure_of_reply(*paths.reply)) {
    *problem = "getLogPaths: " + f->message;
    return {};
  }
  std::string path;
  if (const plist::Dictionary* d = paths.reply->dict_if()) {
    // Takes the first value in dictionary order with this prefix and ignores its key; other values
    // are passed over.
    for (const auto& [key, value] : *d) {
      const std::string* text = value.string_if();
      if (text && text->rfind("file://localhost/", 0) == 0) {
        path = *text;
        break;
      }
    }
  }
  if (path.empty()) {
    *problem = "no log named for this computer";
    return {};
  }
  Exchange tail = exchange(
      o, o.host, plugin,
      plist::Dictionary{
          {"command", "tailFile"}, {"path", path}, {"offset", static_cast<std::int64_t>(-1)}, {"amount", kTailBytes}});
  if (tail.failure) {
    *problem = "tailFile: " + tail.failure->message;
    return {};
  }
  if (auto f = failure_of_reply(*tail.reply)) {
    *problem = "tailFile " + path.substr(std::string("file://localhost").size()) + ": " + f->message;
    return {};
  }
  // A reply without this text leaves both the events and *problem empty; it is not treated as a
  // failure.
  const std::string* text = tail.reply->get_string("tailContents");
  std::vector<std::string> lines;
  if (text) {
    std::size_t start = 0;
    // Cuts at newlines and drops empty lines. For "a\n\nb", start goes 0, 2, 3 and the lines are
    // "a" and "b"; the last one needs no newline, because end falls back to the size.
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
  }
  plist::Array events;
  // Skips to the last ten: with 13 lines i starts at 3, with ten or fewer at 0.
  for (std::size_t i = lines.size() > kEvents ? lines.size() - kEvents : 0; i < lines.size(); ++i) {
    events.emplace_back(std::move(lines[i]));
  }
  return events;
}

// One screen for the SAN, from the commands the SAN plug-in answers: the
// detailed state of the daemon asked, then each computer's properties
// asked of that computer itself (whether it answers is its reachability),
// and the recent events of the daemon asked.
int run_status(const Options& o, const Printer& out) {
  const std::string plugin = "keelhub_talmofss";
  // The one request that run_status cannot do without: its failure ends the command, while later
  // failures become part of the screen.
  Exchange state = exchange(o, o.host, plugin, plist::Dictionary{{"command", "getState"}, {"variant", "withDetails"}});
  if (state.failure) return out.failure(*state.failure, kExitFailed);
  const plist::Value& details = *state.reply;
  if (auto f = failure_of_reply(details)) return out.failure({f->code, "getState: " + f->message}, kExitFailed);

  // Items that are not strings are dropped without notice, and a missing or non-array value gives
  // an empty list.
  auto strings = [](const plist::Value* v) {
    std::vector<std::string> list;
    if (v && v->is_array()) {
      for (const auto& item : *v->array_if()) {
        if (item.is_string()) list.push_back(*item.string_if());
      }
    }
    return list;
  };
  const auto own = strings(details.get("hostIPAddressesArray"));
  std::vector<std::string> addresses = {o.host};
  for (const auto& a : strings(details.get("discoveredIPAddressesArray"))) {
    if (std::find(own.begin(), own.end(), a) != own.end()) continue;
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }

  plist::Array computers;
  plist::Value luns = plist::Array{};
  for (const auto& address : addresses) {
    // Sent to the computer itself on the same port and with the same options; a cached session is
    // looked up under that address. One that does not answer can hold up the screen for up to the
    // timeout.
    Exchange asked = exchange(o, address, plugin, plist::Dictionary{{"command", "getLocalProperties"}});
    // Points into asked.reply, so it is valid only within this turn of the loop; what the screen
    // needs is copied into row.
    const plist::Value* props = asked.reply ? asked.reply->get("properties") : nullptr;
    plist::Dictionary row{{"address", address}};
    if (!props || !props->is_dictionary()) {
      row.set("reachable", false);
      row.set("problem", asked.failure ? asked.failure->message : failure_of_reply(*asked.reply)->message);
      computers.push_back(std::move(row));
      continue;
    }
    std::string name = props->get("computerName") ? props->get("computerName")->string_or() : "";
    // hostName stands in when computerName is missing or empty.
    if (name.empty() && props->get("hostName")) name = props->get("hostName")->string_or();
    row.set("name", name);
    row.set("role", props->get("role") ? props->get("role")->string_or() : "");
    row.set("reachable", true);
    row.set("fsmpm", props->get("fsmpmRunning") ? props->get("fsmpmRunning")->truth() : false);
    row.set("server", props->get("serverFileSystemVersion") ? props->get("serverFileSystemVersion")->string_or() : "");
    row.set("client", props->get("clientFileSystemVersion") ? props->get("clientFileSystemVersion")->string_or() : "");
    plist::Array listed;
    if (const plist::Value* fsmlist = props->get("fsmlistContents")) {
      // These names are what status_problems compares with a volume's name to decide which
      // controllers should hold a standby.
      for (auto& v : fsmlist_volumes(fsmlist->string_or())) listed.emplace_back(std::move(v));
    }
    row.set("volumes", std::move(listed));
    const plist::Value* disks = props->get("visibleDisks");
    row.set("luns", static_cast<std::int64_t>(disks && disks->is_array() ? disks->array_if()->size() : 0));
    // Only the computer asked fills the screen's own LUN list; the others contribute just their
    // count.
    if (address == o.host && disks && disks->is_array()) luns = *disks;
    computers.push_back(std::move(row));
  }

  plist::Dictionary screen;
  screen.set("san", details.get("computerName") ? details.get("computerName")->string_or() : "");
  screen.set("service", details.get("state") ? details.get("state")->string_or() : "");
  screen.set("computers", std::move(computers));
  const plist::Value* volumes = details.get("VolumeInfo");
  screen.set("volumes", volumes && volumes->is_array() ? *volumes : plist::Value(plist::Array{}));
  // Each volume's state as its plug-in tells it, with its summary's numbers.
  plist::Array states;
  // The names come as strings or as {"name": ...} dictionaries.
  std::vector<std::string> names = strings(details.get("volumeNamesArray"));
  // Adds the names that come as dictionaries, which the strings lambda above passed over; the two
  // loops never take the same item twice.
  if (const plist::Value* listed = details.get("volumeNamesArray"); listed && listed->is_array()) {
    for (const auto& item : *listed->array_if()) {
      if (const std::string* name = item.get_string("name")) names.push_back(*name);
    }
  }
  for (const auto& name : names) {
    plist::Dictionary v{{"name", name}};
    // Asked of the daemon at --host, one request for each volume; a failure marks that volume and
    // the loop goes on.
    Exchange asked =
        exchange(o, o.host, "keelhub_talmovol", plist::Dictionary{{"command", "getState"}, {"name", name}});
    const std::string* state = asked.reply ? asked.reply->get_string("state") : nullptr;
    // An empty state is not "RUNNING", so status_problems reports the volume as being in an
    // unknown state.
    v.set("state", state ? *state : "");
    if (!state) v.set("problem", asked.failure ? asked.failure->message : failure_of_reply(*asked.reply)->message);
    if (volumes && volumes->is_array()) {
      for (const auto& summary : *volumes->array_if()) {
        // Joins the summary to the volume by name. A figure that the summary lacks is left out of
        // the row instead of being shown as zero.
        if (summary.get_string("VolumeName") && *summary.get_string("VolumeName") == name) {
          for (const char* key : {"HostComputerName", "TotalSize", "RemainingSize", "MountedClients"}) {
            if (const plist::Value* x = summary.get(key)) v.set(key, *x);
          }
        }
      }
    }
    states.push_back(std::move(v));
  }
  screen.set("volumeStates", std::move(states));
  screen.set("luns", std::move(luns));
  std::string events_problem;
  screen.set("events", recent_events(o, plugin, &events_problem));
  // Unreadable events are only noted on the screen: status_problems does not look at them, so they
  // do not change the exit status.
  if (!events_problem.empty()) screen.set("eventsProblem", events_problem);
  plist::Value shown(std::move(screen));
  // Judges the very value that is printed, so the exit status can be traced to what the reader
  // sees.
  const std::vector<std::string> problems = status_problems(shown);
  out.reply(shown);
  for (const auto& p : problems) std::cerr << "keelhubctl: " << p << "\n";
  return problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  // No options means that --help or --version has already printed its text.
  if (!parsed) return kExitOk;
  Options o = std::move(*parsed);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // Settled before the usage error is looked at, so that the error too comes out in the chosen
  // form.
  if (o.format == Format::Default) o.format = terminal ? Format::Human : Format::Xml;
  const Printer out{o.format, o.format == Format::Human && terminal && stderr_wanted_colour()};
  if (!o.usage_error.empty()) return out.usage(o.usage_error);
  if (o.positional.empty()) return out.usage("no plug-in named");
  if (o.positional[0] == "pins") return run_pins(o, out);
  // Done after parsing, as --http may follow --port or stand without it. From here on a port is
  // always set, which the cache, the pins and the messages use.
  if (o.port.empty()) o.port = o.http ? "687" : "311";
  if (o.positional[0] == "commands") {
    // The daemon is asked only without bundles here; a prompt then only for
    // a person (a shell's completion reads the output).
    if (load_command_tables(o.bundles).empty() && ::isatty(STDOUT_FILENO) == 1) ask_password_when_needed(o);
    return run_commands(o, out);
  }
  if (!o.forget.empty()) return out.usage("--forget belongs to keelhubctl pins");
  // Comes before status and the plug-in request, so that every exchange from here on shares the
  // password typed once.
  ask_password_when_needed(o);
  if (o.positional[0] == "status") {
    if (o.positional.size() > 1) return out.usage("status takes no arguments");
    return run_status(o, out);
  }

  const std::string plugin = o.positional[0];
  plist::Value request = plist::Dictionary{};
  if (!o.request_file.empty()) {
    std::string reason;
    auto loaded = read_request(o.request_file, &reason);
    if (!loaded) return out.failure({"BAD_REQUEST", o.request_file + ": " + reason}, kExitFailed);
    request = std::move(*loaded);
  }
  size_t next = 1;
  // A second word without "=" is the command and replaces one from the request file. In "talmofss
  // name=x" the word has "=", so next stays 1 and it is read as a pair, which needs a request file
  // to supply the rest.
  if (o.positional.size() > 1 && o.positional[1].find('=') == std::string::npos) {
    request.dict_if()->set("command", o.positional[1]);
    next = 2;
  } else if (o.request_file.empty()) {
    return out.usage("no command given");
  }
  for (size_t i = next; i < o.positional.size(); ++i) {
    // Splits at the first "=", so "a=b=c" sets a to "b=c" and "a=" sets an empty string; "=b" has
    // no key and is refused.
    auto eq = o.positional[i].find('=');
    if (eq == std::string::npos || eq == 0) return out.usage("expected KEY=VALUE, got '" + o.positional[i] + "'");
    request.dict_if()->set(o.positional[i].substr(0, eq), typed(o.positional[i].substr(eq + 1)));
  }

  // A required key missing or of another type is named before anything is
  // sent, when the plug-in's table (installed here, else the daemon's)
  // knows the command.
  std::optional<Tables> known;
  if (o.check) {
    // Takes the full request timeout, not the brief one, since the request itself would have to
    // wait for the same daemon.
    known = known_tables(o, false);
    // The daemon did not answer: nor would it answer the request. A daemon
    // without tables (an older one, a public session) is sent the request.
    if (known->failure && known->failure->code != "NOT_FOUND" && known->failure->code != "NOT_ENOUGH_PRIVS_ERR") {
      return out.failure(*known->failure, kExitFailed);
    }
    // A plug-in that the tables do not hold is not refused here; the request goes out and the
    // daemon decides.
    if (auto name = table_name(known->tables, plugin)) {
      if (auto why = missing_keys(known->tables.at(*name), request)) {
        return out.usage(*name + " " + *why + " (" + known->origin + "; --no-check sends it anyway)");
      }
    }
    // Has to come before the exchange below: when the tables came from the daemon after a password
    // login, the request continues in that session.
    o = after_login(o, known->session);
  }
  Exchange result = exchange(o, o.host, plugin, request);
  if (result.failure) return out.failure(*result.failure, kExitFailed);
  const plist::Value& reply = *result.reply;
  if (o.print_session) std::cout << result.session.value_or("") << "\n";
  out.reply(reply);
  // A reply that carries an error is still printed in full above; this adds the message on
  // standard error and turns the exit status to 1.
  if (auto f = failure_of_reply(reply)) {
    const plist::Value* command = request.get("command");
    std::cerr << "keelhubctl: " << plugin << " " << (command ? command->string_or("?") : "?") << ": " << f->message
              << "\n";
    if (f->code == "UNEXPECTED_COMMAND") {
      // Empty only after --no-check; otherwise the tables fetched for the check are used again.
      // The hint is extra: without tables the exit status is the same.
      if (!known) known = known_tables(o);
      if (auto name = table_name(known->tables, plugin)) {
        if (auto why = explain_unexpected(known->tables.at(*name), request)) {
          std::cerr << "keelhubctl: " << *why << "\n";
        }
      }
    }
    return kExitFailed;
  }
  return kExitOk;
}
