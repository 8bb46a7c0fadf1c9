// Parsing of keelhubd's options.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace keelhubd {

namespace {

// Turns the environment and the command line into one Options value, or into an error text for the
// user. The defaults come from the Options initialisers, environment variables replace them, and
// arguments replace both, read from left to right. Rules that join several options are applied
// after the last argument, so the order of the options does not matter to them. Numbers pass
// through one strict range-checked conversion, and the help text is kept here beside the parser it
// describes.
bool to_int(const std::string& s, long min, long max, long* out) {
  // An empty string needs its own test: strtol would stop at its terminator and give 0, which
  // looks like a valid number.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // A character left over fails the whole text: "30s" stops at "s" and is refused, and so is "-",
  // where nothing was converted. The output is written after this test, so a failure leaves it as
  // it was.
  if (*end || errno || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// The product is cut down to a whole number and then clamped: 8 cores give 6 threads, 32 cores
// give 24 and so 16. hardware_concurrency may return 0 when the count is unknown, which becomes 2.
int default_network_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // Brief plug-in calls run on these threads too.
  return std::clamp(static_cast<int>(cores * 3 / 4), 2, 16);
}

// The text is one raw string, split once to insert the thread count computed for this computer.
// The other defaults are typed in by hand and must be changed together with the Options
// initialisers: 16777216 is 16 << 20 and 67108864 is 64 << 20.
std::string help_text() {
  return R"(Usage: keelhubd [options]
       keelhubd [--root ROOT] --add-user NAME --password-file F [--group G]...

The host administration daemon: loads the plug-in bundles of
ROOT/usr/share/keelhubd/bundles/ and serves POST /commands/<plug-in> with an
XML property-list body over HTTPS and HTTP (<plug-in> is the bundle's name,
or that name without its "keelhub_" prefix).

Options:
  --root ROOT             system root (default: KEELHUB_ROOT, else /)
  --bind ADDRESS          address to listen on (default 0.0.0.0)
  --https-port N          HTTPS port (default 311; 0 picks a free port, -1 none)
  --http-port N           HTTP port (default 687; 0 picks a free port, -1 none);
                          from other computers plain HTTP serves only
                          "nobody@" sessions: passwords and user sessions
                          must come over HTTPS
  --no-http               no plain HTTP at all (as --http-port -1)
  --idle-interval SECONDS time between idle calls (default 10; fractions allowed)
  --log-file F            also append the log lines to F (as KEELHUB_LOG_FILE)
  --auth pam|file         check passwords with PAM (default) or the users file
                          ROOT/var/keelhubd/users
  --pam-service NAME      PAM service name (default keelhubd)
  --session-timeout SECS  a session ends this long after its last use (7200)
  --read-timeout SECS     time allowed for a whole request to arrive (30)
  --peer-timeout SECS     time one call of a plug-in to another computer's
                          keelhubd may take, login and command together
                          (30, as KEELHUB_PEER_TIMEOUT)
  --registration-interval SECS
                          how often this computer registers with the
                          controllers of its name-server list and reads their
                          members (30; 0 turns the unicast path off)
  --max-body BYTES        largest request body accepted (16777216)
  --max-total-body BYTES  request bodies held at once, all connections
                          together (67108864); over it a request gets 503
  --max-connections N     open connections at most (1000); at the limit the
                          oldest that have not completed a request are closed
  --max-connections-per-address N
                          open connections from one address at most (100)
  --workers N             threads for plug-in calls (16)
  --password-threads N    threads for password checks (4)
  --network-threads N     threads for connections ()" +
         std::to_string(default_network_threads()) + R"(: three quarters of
                          the cores, from 2 to 16)
  --tls-groups LIST       TLS key exchange groups, colon-separated
                          (X25519:P-256; each connection keeps its key pair)
  --foreground            stay in the foreground (default: detach); without
                          --log-file the log lines also go to standard error
                          (not when it is the journal: JOURNAL_STREAM)
  --metrics-on-loopback   serve GET /metrics to loopback clients without
                          credentials (others authenticate as for commands)
  --admin-group G         members of G administer (default admin, as
                          KEELHUB_ADMIN_GROUP)
  --certificate FILE      serve HTTPS with this certificate (PEM) and
  --key FILE              this key (PEM, owner-only) instead of the pair made
                          at first start under ROOT/var/keelhubd/
  --version               the release
  --help                  this text

Users file:
  --add-user NAME         add or replace NAME in the users file and exit
  --password-file F       the password: first line of F ("-" reads stdin)
  --group G               a group of the user (repeatable, e.g. admin)

The ports in use are written to ROOT/var/run/keelhubd_ports.plist, the
process ID to ROOT/var/run/keelhubd.pid. SIGTERM stops the daemon: the
listeners and connections close and the plug-ins' contexts are saved.
)";
}

// Works in three steps: environment, arguments, then the rules between options. The error text is
// written on failure, while help and version are reset at the start, so the caller can test them
// after any return.
std::optional<Options> parse_options(int argc, char** argv, std::string* error, bool* help, bool* version) {
  Options o;
  *help = false;
  if (version) *version = false;
  if (const char* env = std::getenv("KEELHUB_ROOT")) o.root = env;
  // An empty variable counts as unset here and keeps the default group, whereas an empty
  // --admin-group is an error.
  if (const char* env = std::getenv("KEELHUB_ADMIN_GROUP"); env && *env) o.admin_group = env;
  if (const char* env = std::getenv("KEELHUB_LOG_FILE")) o.log_file = env;
  if (const char* env = std::getenv("KEELHUB_PEER_TIMEOUT"); env && *env) {
    long n = 0;
    // This is checked before any argument is read, so a bad value in the environment is reported
    // even when --help was given. The range is that of --peer-timeout.
    if (!to_int(env, 1, 3600, &n)) {
      *error = std::string("KEELHUB_PEER_TIMEOUT: bad number '") + env + "'";
      return std::nullopt;
    }
    o.peer_timeout = static_cast<int>(n);
  }
  bool no_http = false, per_address_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value and moves i past it, so that the loop does not read it
    // as an option. The value is taken whatever it looks like: "--root --foreground" sets the root
    // to "--foreground".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // Reports a missing value and a bad or out-of-range number with different texts, both starting
    // with the option's name. Callers need only return when it is false.
    auto number = [&](long min, long max, long* out) {
      std::string v;
      if (!value(&v)) return false;
      if (!to_int(v, min, max, out)) {
        *error = arg + ": bad number '" + v + "'";
        return false;
      }
      return true;
    };
    long n = 0;
    std::string v;
    // Options are compared as whole words, so the form "--root=DIR" falls through to the unknown
    // option error. Help returns at once: later arguments are not read and the rules after the
    // loop are skipped, but an error in an earlier argument has already won.
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return o;
    } else if (arg == "--version" && version) {
      *version = true;
      return o;
    } else if (arg == "--admin-group") {
      if (!value(&o.admin_group)) return std::nullopt;
      if (o.admin_group.empty()) {
        *error = "--admin-group needs a group name";
        return std::nullopt;
      }
    } else if (arg == "--certificate") {
      if (!value(&o.certificate)) return std::nullopt;
    } else if (arg == "--key") {
      if (!value(&o.key)) return std::nullopt;
    } else if (arg == "--root") {
      if (!value(&o.root)) return std::nullopt;
    } else if (arg == "--bind") {
      if (!value(&o.bind)) return std::nullopt;
    } else if (arg == "--https-port") {
      // The lower bound of -1 lets the port be turned off and 0 asks for a free one. The range
      // check also makes the narrowing to int lossless.
      if (!number(-1, 65535, &n)) return std::nullopt;
      o.https_port = static_cast<int>(n);
    } else if (arg == "--http-port") {
      if (!number(-1, 65535, &n)) return std::nullopt;
      o.http_port = static_cast<int>(n);
    } else if (arg == "--idle-interval") {
      if (!value(&v)) return std::nullopt;
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // Written as !(d > 0) so that NaN, for which every ordering comparison is false, is refused
      // with zero and negative values. The upper bound catches infinity. "0.5" and "86400" pass,
      // "10s" fails on its leftover character.
      if (v.empty() || *end || !(d > 0) || d > 86400) {
        *error = "--idle-interval: bad number of seconds '" + v + "'";
        return std::nullopt;
      }
      o.idle_interval = d;
    } else if (arg == "--log-file") {
      if (!value(&o.log_file)) return std::nullopt;
    } else if (arg == "--auth") {
      if (!value(&o.auth)) return std::nullopt;
      if (o.auth != "pam" && o.auth != "file") {
        *error = "--auth must be pam or file";
        return std::nullopt;
      }
    } else if (arg == "--pam-service") {
      if (!value(&o.pam_service)) return std::nullopt;
    } else if (arg == "--session-timeout") {
      // The limit is one year, 31536000 seconds, which fits in an int.
      if (!number(1, 365L * 86400, &n)) return std::nullopt;
      o.session_timeout = static_cast<int>(n);
    } else if (arg == "--read-timeout") {
      if (!number(1, 3600, &n)) return std::nullopt;
      o.read_timeout = static_cast<int>(n);
    } else if (arg == "--peer-timeout") {
      if (!number(1, 3600, &n)) return std::nullopt;
      o.peer_timeout = static_cast<int>(n);
    } else if (arg == "--registration-interval") {
      // Zero is allowed here, unlike for the timeouts, because it turns the registration off.
      if (!number(0, 86400, &n)) return std::nullopt;
      o.registration_interval = static_cast<int>(n);
    } else if (arg == "--max-body") {
      if (!number(1024, 1L << 32, &n)) return std::nullopt;
      o.max_body = static_cast<std::uint64_t>(n);
    } else if (arg == "--max-connections") {
      if (!number(1, 1000000, &n)) return std::nullopt;
      o.max_connections = static_cast<int>(n);
    } else if (arg == "--max-connections-per-address") {
      if (!number(1, 1000000, &n)) return std::nullopt;
      o.max_connections_per_address = static_cast<int>(n);
      // Remembered because the value alone cannot tell an explicit 100 from the default, and the
      // default is recomputed after the loop.
      per_address_given = true;
    } else if (arg == "--max-total-body") {
      if (!number(1024, 1L << 40, &n)) return std::nullopt;
      o.max_total_body = static_cast<std::uint64_t>(n);
    } else if (arg == "--password-threads") {
      if (!number(1, 64, &n)) return std::nullopt;
      o.password_threads = static_cast<int>(n);
    } else if (arg == "--no-http") {
      // Kept in a flag and applied after the loop, so that a later --http-port cannot turn plain
      // HTTP on again.
      no_http = true;
    } else if (arg == "--workers") {
      if (!number(1, 1024, &n)) return std::nullopt;
      o.workers = static_cast<int>(n);
    } else if (arg == "--network-threads") {
      if (!number(1, 256, &n)) return std::nullopt;
      o.network_threads = static_cast<int>(n);
    } else if (arg == "--tls-groups") {
      if (!value(&o.tls_groups)) return std::nullopt;
      if (o.tls_groups.empty()) {
        *error = "--tls-groups needs at least one group";
        return std::nullopt;
      }
    } else if (arg == "--foreground") {
      o.foreground = true;
    } else if (arg == "--metrics-on-loopback") {
      o.metrics_on_loopback = true;
    } else if (arg == "--add-user") {
      if (!value(&v)) return std::nullopt;
      o.add_user = v;
    } else if (arg == "--password-file") {
      if (!value(&o.password_file)) return std::nullopt;
    } else if (arg == "--group") {
      if (!value(&v)) return std::nullopt;
      // Repeated --group options add up; for the other options that take a value the last one
      // given wins.
      o.groups.push_back(v);
    } else {
      *error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (no_http) o.http_port = -1;
  // One address never takes every connection, unless told so.
  if (!per_address_given) o.max_connections_per_address = std::max(1, std::min(100, o.max_connections / 2));
  // A total below the limit for a single body would rule out a body that the other limit allows,
  // so it is raised without a message. With --max-body 104857600 and the default total of
  // 67108864, the total becomes 104857600.
  if (o.max_total_body < o.max_body) o.max_total_body = o.max_body;
  // True when exactly one of the two is empty. An empty argument counts as not given.
  if (o.certificate.empty() != o.key.empty()) {
    *error = "--certificate and --key go together";
    return std::nullopt;
  }
  if (o.add_user && o.password_file.empty()) {
    *error = "--add-user needs --password-file";
    return std::nullopt;
  }
  return o;
}

}  // namespace keelhubd
