// The daemon's requests and life cycle.
//
// Threads: the main thread runs the main run loop (idle calls, plug-in
// timers, signals); network threads run the connections; workers make the
// plug-in calls that may take long. A request goes
//   network thread (headers, session, body) -> worker (parse) ->
//   the plug-in's lock (queued, no thread held) -> worker (plug-in call) ->
//   network thread (write the answer).
// A small command the plug-in calls brief stays on the network thread
// throughout, unless it finds the plug-in's lock held for long.
#include "daemon.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../lib/fs_util.h"
#include "certificate.h"
#include "json_front.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/certificate_identity.h"
#include "keelhub/session_store.h"
#include "metrics.h"
#include "platform/atomic_file.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "static_files.h"

namespace keelhubd {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kCommandsPrefix = "/commands/";
// A plug-in call the plug-in calls brief, with a body up to this size, is
// made on the network thread: the hops to a worker and back cost more.
constexpr std::size_t kBriefBody = std::size_t{16} * 1024;
// How long a call waits for a busy plug-in lock before it queues.
constexpr auto kLockWait = std::chrono::microseconds(20);

// A dictionary that cannot be written as XML gives an empty body rather than an error.
std::string plist_body(plist::Dictionary d) { return plist::to_xml(plist::Value(std::move(d))).value_or(""); }

HttpResponse error_response(unsigned status, const std::string& error, const std::string& reason = {}) {
  plist::Dictionary d{{"error", error}};
  if (!reason.empty()) d.set("reason", reason);
  return HttpResponse{status, plist_body(std::move(d)), {}};
}

// The 401 answer, naming which of the three refusals it is.
HttpResponse refused_response(const char* refusal) {
  // A refusal without a code is reported as refused credentials. The comparisons below go by text,
  // not by pointer, and whatever matches neither of the other two codes gets that same text.
  if (!refusal) refusal = keelhub::kCredentialsRefused;
  const char* text = refusal == std::string_view(keelhub::kNoCredentials)    ? keelhub::kNoCredentialsText
                     : refusal == std::string_view(keelhub::kSessionUnknown) ? keelhub::kSessionUnknownText
                                                                             : keelhub::kCredentialsRefusedText;
  plist::Dictionary d{
      {"error", keelhub::kAuthenticationFailed}, {keelhub::kAuthenticationKey, refusal}, {"reason", text}};
  return HttpResponse{401, plist_body(std::move(d)), {}};
}

// A missing header and an empty one both come back as an empty string, so admit and authenticate
// need only test empty() to see whether a credential was sent.
std::string header(const HttpRequestHeader& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : std::string(it->value());
}

std::vector<std::unique_ptr<asio::io_context>> make_network(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // A timer brings up the thread's reactor (its epoll, event and timer
    // descriptors) now rather than with its first connection, so the
    // daemon's descriptors at rest are its steady count.
    asio::steady_timer reactor_now(*ios.back());
  }
  return ios;
}

ServerLimits server_limits(const Options& o) {
  ServerLimits limits;
  limits.max_body = o.max_body;
  limits.max_total_body = o.max_total_body;
  limits.read_timeout = std::chrono::seconds(o.read_timeout);
  limits.write_timeout = std::chrono::seconds(o.read_timeout);
  limits.handshake_timeout = std::chrono::seconds(10);
  limits.max_connections = o.max_connections;
  limits.max_connections_per_address = o.max_connections_per_address;
  limits.key_exchange_groups = o.tls_groups;
  return limits;
}

std::vector<asio::io_context*> pointers(const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  std::vector<asio::io_context*> out;
  for (const auto& io : ios) out.push_back(io.get());
  return out;
}

std::string header(const HttpRequestHeader& r, http::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value());
}

}  // namespace

// refusal must not be null. It is written only when the result is empty, so a caller may pass a
// default response and ignore it on success.
std::optional<plist::Value> request_dictionary(std::string_view body, HttpResponse* refusal) {
  std::string reason;
  auto value = plist::parse_xml(body, &reason);
  if (!value) {
    *refusal = error_response(400, "MALFORMED_REQUEST", "the body is not a property list: " + reason);
    return std::nullopt;
  }
  if (!value->is_dictionary()) {
    *refusal = error_response(400, "MALFORMED_REQUEST", "the body is not a dictionary");
    return std::nullopt;
  }
  return value;
}

namespace {

// The responder that answers in the request's kind (JSON or XML), once a
// JSON body has been turned into XML; none when it could not be, which has
// been answered.
Responder read_in_kind(HttpRequest& request, const Responder& respond) {
  Responder answer = answer_in_kind(request, respond);
  if (auto refusal = take_json_body(request)) {
    answer(std::move(*refusal));
    return nullptr;
  }
  return answer;
}

// A command's request dictionary; none when the body is not one, which has
// been answered.
std::shared_ptr<plist::Value> command_body(const HttpRequest& request, const Responder& respond) {
  HttpResponse refusal;
  auto body = request_dictionary(request.body(), &refusal);
  if (!body) {
    respond(std::move(refusal));
    return nullptr;
  }
  return std::make_shared<plist::Value>(std::move(*body));
}

}  // namespace

Daemon::Daemon(Options options)
    : options_(std::move(options)),
      authenticator_(options_.auth == "file" ? AuthMode::File : AuthMode::Pam, options_.pam_service,
                     std::chrono::seconds(options_.session_timeout)),
      password_pool_(static_cast<std::size_t>(options_.password_threads)),
      network_(make_network(options_.network_threads)),
      workers_(static_cast<std::size_t>(options_.workers)),
      server_(
          pointers(network_),
          RequestHandlers{
              [this](const HttpRequestHeader& h, const Peer& peer, AdmitDone done) { admit(h, peer, std::move(done)); },
              [this](HttpRequest&& r, const Peer& peer, std::shared_ptr<const void> ticket, Responder respond) {
                handle(std::move(r), peer, std::move(ticket), std::move(respond));
              }},
          server_limits(options_)) {}

// This covers the paths where run() returned early. Destroying a std::thread that is still
// joinable ends the process, so the threads must be joined before the members go.
Daemon::~Daemon() { shut_down(); }

namespace {

// A refusal carries no ticket. The connection answers it and closes without calling handle, so the
// null pointer is never read there.
Admission refuse(HttpResponse r) { return Admission{std::move(r), nullptr}; }

// rfind with position 0 tests only the start of the text: "nobody@7" matches, "x-nobody@7" does
// not.
bool is_unprivileged_id(std::string_view id) { return id.rfind("nobody@", 0) == 0; }

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace

namespace {

// The web console's files, which anyone may fetch.
bool is_static_file(const HttpRequestHeader& h) {
  const boost::beast::string_view target = h.target();
  return h.method() == http::verb::get && !target.starts_with(kCommandsPrefix.data()) && target != "/login" &&
         target != "/logout" && target != kMetricsPath && target != keelhub::kPluginsPath;
}

// done, with a refusal written as JSON when the request asks for that.
AdmitDone refusals_in_kind(const HttpRequestHeader& h, AdmitDone done) {
  // The header is copied into a body-less request because the answer may come after admit has
  // returned, from another thread. Admissions pass through unchanged; only a refusal is rewritten.
  return [shell = HttpRequest(h), done = std::move(done)](Admission a) mutable {
    if (!a.refusal) return done(std::move(a));
    answer_in_kind(shell, [&done](HttpResponse r) { done(Admission{std::move(r), nullptr}); })(std::move(*a.refusal));
  };
}

}  // namespace

void Daemon::admit(const HttpRequestHeader& h, const Peer& peer, AdmitDone answer) {
  if (is_static_file(h)) return answer(Admission{std::nullopt, std::make_shared<const AuthResult>()});
  AdmitDone done = refusals_in_kind(h, std::move(answer));
  const bool metrics = h.target() == kMetricsPath;
  if (metrics) {
    if (auto wrong = metrics_method_refusal(h.method())) return done(refuse(std::move(*wrong)));
  }
  if (metrics && metrics_open_to(peer)) return done(Admission{std::nullopt, std::make_shared<const AuthResult>()});
  if (h.method() != http::verb::post && !metrics) {
    return done(refuse(error_response(405, "METHOD_NOT_ALLOWED", "only POST is served")));
  }
  const std::string target(h.target());
  const bool is_command = target.rfind(kCommandsPrefix, 0) == 0;
  if (target != "/login" && target != "/logout" && target != keelhub::kPluginsPath && !is_command && !metrics) {
    return done(refuse(error_response(404, "NOT_FOUND", "no such path")));
  }
  const std::string session = header(h, keelhub::kSessionHeader);
  const std::string authorization = header(h, http::field::authorization);
  const bool anonymous =
      is_command && session.empty() && authorization.empty() && !header(h, keelhub::kAnonymousHeader).empty();
  // Plain HTTP from another computer carries nothing secret: no password
  // and no user session, only the public "nobody@" ones; and no open
  // command, whose caller proves itself over TLS.
  if (!peer.tls && !peer.loopback &&
      (!authorization.empty() || (!session.empty() && !is_unprivileged_id(session)) || target == "/login" ||
       anonymous)) {
    const int https = https_port_.load();
    std::string where = https > 0 ? " on port " + std::to_string(https) : "";
    return done(refuse(error_response(403, keelhub::kHttpsRequired, "use HTTPS" + where)));
  }
  if (target == "/logout") {
    if (session.empty()) return done(refuse(error_response(400, "MALFORMED_REQUEST", "no session to end")));
    AuthResult logout;
    logout.session_id = session;
    return done(Admission{std::nullopt, std::make_shared<const AuthResult>(std::move(logout))});
  }
  if (anonymous) {
    // Whether the command is open is the plug-in's to say, once the body is read.
    AuthResult open;
    open.ok = true;
    open.unprivileged = true;
    open.anonymous = true;
    return done(Admission{std::nullopt, std::make_shared<const AuthResult>(std::move(open))});
  }
  authenticate(authorization, session, peer.address, [this, done = std::move(done), target, peer](AuthResult auth) {
    if (!auth.ok && target == kMetricsPath) return done(refuse(metrics_refusal(auth, peer.address)));
    if (!auth.ok) {
      if (auth.refusal == keelhub::kTooManyAttempts) {
        return done(refuse(error_response(429, keelhub::kTooManyAttempts, "too many failed logins; try again later")));
      }
      if (auth.refusal == keelhub::kServerBusy) {
        return done(refuse(error_response(503, keelhub::kServerBusy, "too many password checks at once; try again")));
      }
      platform::log_line("keelhubd: refused " + target + " from " + peer.address +
                         (auth.user.empty() ? std::string() : " for " + auth.user) + ": " + auth.failure);
      return done(refuse(refused_response(auth.refusal)));
    }
    if (auth.new_session && target != kMetricsPath) {
      platform::log_line("keelhubd: session " + keelhub::sessions::redact(auth.session_id) + " opened for " +
                         auth.user + " from " + peer.address);
    }
    done(Admission{std::nullopt, std::make_shared<const AuthResult>(std::move(auth))});
  });
}

std::optional<SessionCache::Found> Daemon::find_session(const std::string& id) {
  const auto timeout = std::chrono::seconds(options_.session_timeout);
  SessionCache::Found found;
  switch (sessions_.find(id, timeout, &found)) {
    case SessionCache::State::Live: return found;
    case SessionCache::State::Gone: return std::nullopt;
    case SessionCache::State::Unread: break;
  }
  // A session file is a line or two: read here, like the look at it above,
  // so that no request waits for a worker to learn who sent it.
  auto s = keelhub::sessions::lookup_session(id, timeout);
  if (!s) return std::nullopt;
  found = SessionCache::Found{s->user, s->unprivileged};
  sessions_.put(id, found, s->file_id);
  return found;
}

void Daemon::authenticate(const std::string& authorization, const std::string& session, const std::string& peer,
                          AuthDone done) {
  AuthResult r;
  if (authorization.empty() && session.empty()) {
    r.failure = "no credentials";
    r.refusal = keelhub::kNoCredentials;
    return done(std::move(r));
  }
  if (session.empty()) return authenticate_password(authorization, peer, std::move(r), std::move(done));
  if (auto found = find_session(session)) {
    r.ok = true;
    r.user = found->user;
    r.unprivileged = found->unprivileged;
    r.session_id = session;
    return done(std::move(r));
  }
  r.failure = "unknown or expired session " + keelhub::sessions::redact(session);
  r.refusal = keelhub::kSessionUnknown;
  if (authorization.empty()) return done(std::move(r));
  authenticate_password(authorization, peer, std::move(r), std::move(done));
}

void Daemon::authenticate_password(const std::string& authorization, const std::string& peer, AuthResult r,
                                   AuthDone done) {
  auto user = std::make_shared<std::string>();
  auto password = std::make_shared<std::string>();
  r.refusal = keelhub::kCredentialsRefused;
  if (!parse_basic(authorization, user.get(), password.get())) {
    r.failure = "malformed Authorization header";
    return done(std::move(r));
  }
  r.user = *user;
  // A login verified a moment ago: the same session, no second check.
  if (auto id = credentials_.find(*user, *password, steady_now())) {
    auto found = find_session(*id);
    if (found && !found->unprivileged && found->user == *user) {
      r.ok = true;
      r.session_id = *id;
      r.by_password = true;
      r.failure.clear();
      r.refusal = nullptr;
      return done(std::move(r));
    }
    credentials_.forget_session(*id);
  }
  authenticate_password_checked(user, password, peer, std::move(r), std::move(done));
}

void Daemon::authenticate_password_checked(const std::shared_ptr<std::string>& user,
                                           const std::shared_ptr<std::string>& password, const std::string& peer,
                                           AuthResult r, AuthDone done) {
  auto at = throttle_.slot(peer, *user, steady_now());
  if (!at) {
    r.failure = "too many failed logins";
    r.refusal = keelhub::kTooManyAttempts;
    return done(std::move(r));
  }
  // The same credentials already being checked: that check answers this request too.
  const std::string key = *at <= steady_now() ? credentials_.digest(*user, *password) : std::string();
  if (!key.empty()) {
    std::lock_guard<std::mutex> guard(checks_mutex_);
    auto it = checks_in_flight_.find(key);
    if (it != checks_in_flight_.end()) {
      it->second.push_back([r, done = std::move(done)](const AuthResult& first) mutable {
        r.ok = first.ok;
        r.session_id = first.session_id;
        r.by_password = first.by_password;
        r.failure = first.failure;
        r.refusal = first.refusal;
        r.new_session = false;  // opened (and logged) once, by the first
        done(std::move(r));
      });
      OPENSSL_cleanse(password->data(), password->size());
      return;
    }
    checks_in_flight_[key];
  }
  auto answer_joined = [this, key](const AuthResult& result) {
    if (key.empty()) return;
    std::vector<AuthDone> joined;
    {
      std::lock_guard<std::mutex> guard(checks_mutex_);
      auto it = checks_in_flight_.find(key);
      if (it == checks_in_flight_.end()) return;
      joined.swap(it->second);
      checks_in_flight_.erase(it);
    }
    for (auto& d : joined) d(result);
  };
  if (password_checks_.fetch_add(1) >= options_.password_threads * 64) {
    --password_checks_;
    r.failure = "too many password checks at once";
    r.refusal = keelhub::kServerBusy;
    answer_joined(r);
    return done(std::move(r));
  }
  auto check = [this, user, password, peer, r = std::move(r), done = std::move(done),
                answer_joined = std::move(answer_joined)]() mutable {
    if (authenticator_.check_password(*user, *password, &r.failure)) {
      throttle_.succeeded(peer, *user);
      r.session_id = keelhub::sessions::create_session(*user);
      if (r.session_id.empty()) {
        r.failure = "cannot open a session";
      } else {
        credentials_.remember(*user, *password, r.session_id, steady_now());
        r.ok = true;
        r.new_session = true;
        r.by_password = true;
        r.failure.clear();
        r.refusal = nullptr;
      }
    } else {
      throttle_.failed(peer, *user, steady_now());
    }
    OPENSSL_cleanse(password->data(), password->size());
    --password_checks_;
    answer_joined(r);
    done(std::move(r));
  };
  auto run = [this, check = std::move(check)]() mutable { asio::post(password_pool_, std::move(check)); };
  if (*at <= steady_now()) return run();
  // Held back: a timer waits, no thread does.
  auto timer = std::make_shared<asio::steady_timer>(password_pool_.get_executor(), *at);
  timer->async_wait([timer, run = std::move(run)](const boost::system::error_code&) mutable { run(); });
}

void Daemon::handle(HttpRequest&& request, const Peer& peer, std::shared_ptr<const void> ticket, Responder respond) {
  auto auth = std::static_pointer_cast<const AuthResult>(std::move(ticket));
  if (!auth->anonymous && serve_briefly(request, peer, auth, respond)) return;
  // Parsing may be long and plug-ins may block: both leave the network threads.
  workers_.post([this, request = std::make_shared<HttpRequest>(std::move(request)), peer, auth = std::move(auth),
                 respond = std::move(respond)] {
    if (Responder answer = read_in_kind(*request, respond)) serve(*request, peer, *auth, answer);
  });
}

Plugin* Daemon::command_plugin(std::string_view target) {
  if (!target.starts_with(kCommandsPrefix)) return nullptr;
  const std::string name(target.substr(std::string_view(kCommandsPrefix).size()));
  // A console may leave out the common "keelhub_" of the bundle names.
  Plugin* plugin = plugins_.find(name);
  return plugin ? plugin : plugins_.find("keelhub_" + name);
}

bool Daemon::serve_briefly(HttpRequest& request, const Peer& peer, const std::shared_ptr<const AuthResult>& auth,
                           const Responder& respond) {
  if (request.body().size() > kBriefBody) return false;
  if (request.target() == keelhub::kPluginsPath) {
    // The tables come from memory: no worker is needed.
    if (Responder answer = read_in_kind(request, respond)) serve(request, peer, *auth, answer);
    return true;
  }
  Plugin* plugin = command_plugin(std::string_view(request.target().data(), request.target().size()));
  if (!plugin || !plugin->request_is_brief) return false;
  Responder answer = read_in_kind(request, respond);
  if (!answer) return true;
  auto parsed = command_body(request, answer);
  if (!parsed) return true;
  if (PluginHost::is_brief(*plugin, *parsed)) {
    call_plugin(*plugin, std::move(parsed), *auth, peer.address, std::move(answer));
  } else {
    workers_.post(
        [this, plugin, parsed = std::move(parsed), auth, address = peer.address, answer = std::move(answer)]() mutable {
          call_plugin(*plugin, std::move(parsed), *auth, std::move(address), std::move(answer));
        });
  }
  return true;
}

void Daemon::serve(const HttpRequest& request, const Peer& peer, const AuthResult& auth, const Responder& respond) {
  if (is_static_file(request.base())) return respond(static_files_.serve(request));
  const std::string target(request.target());
  if (target == kMetricsPath) return respond(metrics_response(request, peer, auth));
  const std::string session = auth.by_password ? auth.session_id : std::string();
  if (target == "/logout") {
    bool removed = keelhub::sessions::remove_session(auth.session_id);
    sessions_.forget(auth.session_id);
    credentials_.forget_session(auth.session_id);
    if (removed) {
      platform::log_line("keelhubd: session " + keelhub::sessions::redact(auth.session_id) + " ended by " +
                         peer.address);
    }
    return respond(HttpResponse{200, plist_body({{"revoked", removed}}), {}});
  }
  if (target == "/login") {
    return respond(HttpResponse{200, plist_body({{"user", auth.user}}), session});
  }
  if (target == keelhub::kPluginsPath) {
    // The tables say what the installed release answers, no more; still a
    // user's: a peer's public session has no need of them.
    if (auth.unprivileged) return respond(error_response(403, "NOT_ENOUGH_PRIVS_ERR", "log in as a user"));
    return respond(HttpResponse{200, plist_body({{"plugins", plugins_.command_tables()}}), session});
  }

  Plugin* plugin = command_plugin(target);
  if (!plugin) {
    const std::string name = target.substr(std::string_view(kCommandsPrefix).size());
    return respond(error_response(404, "UNKNOWN_PLUGIN", "no plug-in named '" + name.substr(0, 128) + "'"));
  }
  auto parsed = command_body(request, respond);
  if (!parsed) return;
  if (auth.anonymous && !PluginHost::is_open(*plugin, *parsed)) {
    return respond(refused_response(keelhub::kNoCredentials));
  }
  call_plugin(*plugin, std::move(parsed), auth, peer.address, respond);
}

void Daemon::call_plugin(Plugin& plugin, std::shared_ptr<plist::Value> request, AuthResult auth, std::string peer,
                         Responder respond) {
  auto ready = std::make_shared<RequestCall>(plugin, auth.user, auth.unprivileged, std::move(peer), auth.anonymous);
  auto call = [&plugin, ready = std::move(ready), request = std::move(request), by_password = auth.by_password,
               session_id = std::move(auth.session_id), respond = std::move(respond)] {
    CallOutcome out = ready->run(*request);
    const std::string session = by_password ? session_id : std::string();
    if (!out.failure.empty()) {
      platform::log_line("keelhubd: " + plugin.name + " failed on a request: " + out.failure);
      return respond(error_response(500, "PLUGIN_FAILURE"));
    }
    if (!out.replied) {
      return respond(HttpResponse{200, plist_body({{"error", "UNEXPECTED_COMMAND"}}), session});
    }
    std::string reason;
    auto xml = plist::to_xml(out.reply, &reason);
    if (!xml) {
      platform::log_line("keelhubd: " + plugin.name + " gave a reply that cannot be written: " + reason);
      return respond(error_response(500, "BAD_REPLY", reason));
    }
    respond(HttpResponse{200, std::move(*xml), session});
  };
  call_when_locked(plugin, std::make_shared<std::function<void()>>(std::move(call)), false);
}

void Daemon::call_when_locked(Plugin& plugin, const std::shared_ptr<std::function<void()>>& call, bool again) {
  // A free lock is taken at once (or after a short wait) and the call runs
  // on this thread; a busy one queues the call, which tries again on a
  // worker once the lock comes free.
  auto retry = [this, &plugin, call] {
    workers_.post([this, &plugin, call] { call_when_locked(plugin, call, true); });
  };
  if (plugin.lock.try_acquire_or_queue(std::move(retry), kLockWait, again)) (*call)();
}

void Daemon::idle_tick() {
  // On the main thread, one plug-in after the other; requests do not wait
  // for them (the plug-ins' locks are the requests').
  for (const auto& p : plugins_.plugins()) plugins_.call_idle(*p);
  // Threads of the plug-ins come and go (one per discovered computer, one
  // per computer of a fan-out); what they freed stays with the process in
  // the allocator's arenas, more of it the larger the SAN, until it is
  // given back here. A few milliseconds every idle interval.
  malloc_trim(0);
}

// Takes the ports as bound, not as configured, so port 0 in the options is published as the port
// the system chose. A negative option means that listener is off, and its key is left out.
bool Daemon::write_run_files(unsigned short https, unsigned short http) {
  const std::string run = platform::system_path("/var/run");
  if (!keelhub::fs::make_directories(run, 0755)) return false;
  plist::Dictionary ports{{"pid", static_cast<std::int64_t>(getpid())}};
  if (options_.https_port >= 0) ports.set("https", static_cast<std::int64_t>(https));
  if (options_.http_port >= 0) ports.set("http", static_cast<std::int64_t>(http));
  std::string reason;
  return platform::replace_file_atomically(run + "/keelhubd.pid", std::to_string(getpid()) + "\n", 022, &reason) &&
         plist::write_file(run + "/keelhubd_ports.plist", plist::Value(std::move(ports)), 022, &reason);
}

int Daemon::run(int ready_fd) {
  auto fail = [&](const std::string& why) {
    platform::log_line("keelhubd: " + why);
    if (ready_fd >= 0) close(ready_fd);
    return 1;
  };
  if (!keelhub::fs::make_directories(platform::system_path("/var/keelhubd"), 0755)) {
    return fail("cannot make " + platform::system_path("/var/keelhubd"));
  }
  if (options_.https_port >= 0) {
    // The operator's own pair is used as given; otherwise one is made here.
    const bool own = !options_.certificate.empty();
    auto paths = own ? CertificatePaths{options_.certificate, options_.key} : certificate_paths();
    std::string reason;
    if (own && !own_key_is_private(paths.key, &reason)) return fail(reason);
    if (!own && !ensure_certificate(paths, &reason)) return fail("cannot make the TLS certificate: " + reason);
    boost::system::error_code ec;
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::single_dh_use,
                     ec);
    // An idle connection gives its record buffers back between records.
    SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls_.use_certificate_chain_file(paths.certificate, ec);
    if (!ec) tls_.use_private_key_file(paths.key, asio::ssl::context::pem, ec);
    if (ec) return fail("cannot use the TLS certificate: " + ec.message());
    set_serving_certificate(paths.certificate);
  }

  platform::set_main_run_loop(&main_loop_);
  plugins_.load_all(platform::system_path("/usr/share/keelhubd/bundles"));
  plugins_.create_instances();

  std::string reason;
  unsigned short https = 0, http = 0;
  if (options_.https_port >= 0) {
    https = server_.listen(options_.bind, static_cast<unsigned short>(options_.https_port), &tls_, &reason);
    if (!https) return fail(reason);
    https_port_ = https;
  }
  if (options_.http_port >= 0) {
    http = server_.listen(options_.bind, static_cast<unsigned short>(options_.http_port), nullptr, &reason);
    if (!http) return fail(reason);
  }
  if (!write_run_files(https, http)) platform::log_line("keelhubd: cannot write the run files under /var/run");

  for (auto& io : network_) {
    // Idle threads wait for connections rather than return.
    network_threads_.emplace_back([&io] {
      auto work = asio::make_work_guard(*io);
      // Before it sleeps in the reactor a thread looks for work a while
      // (about one request's round trip): the reply a worker is about to
      // post, or the next request on a keep-alive connection, then needs no
      // wake-up (getState at 1 connection from about 10,500 to 17,500
      // requests/s, at 8 from 58,000 to 93,000).
      constexpr auto kSpin = std::chrono::microseconds(100);
      while (!io->stopped()) {
        if (io->poll() > 0) continue;
        const auto until = std::chrono::steady_clock::now() + kSpin;
        bool ran = false;
        while (!ran && !io->stopped() && std::chrono::steady_clock::now() < until) {
          ran = io->poll_one() > 0;
          if (!ran) std::this_thread::yield();
        }
        if (!ran) io->run_one();
      }
    });
  }

  auto interval = std::chrono::milliseconds(static_cast<long>(options_.idle_interval * 1000));
  idle_timer_ = main_loop_.add_timer(std::chrono::milliseconds(0), interval, [this] { idle_tick(); });
  const auto timeout = std::chrono::seconds(options_.session_timeout);
  cleanup_timer_ = main_loop_.add_timer(std::chrono::minutes(10), std::chrono::minutes(10),
                                        [timeout] { keelhub::sessions::remove_expired_sessions(timeout); });

  asio::signal_set signals(main_loop_.io(), SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    platform::log_line("keelhubd: stopping on signal " + std::to_string(signal));
    shut_down();
    main_loop_.stop();
  });

  platform::log_line("keelhubd: serving " + std::to_string(plugins_.plugins().size()) + " plug-ins" +
                     (https ? ", HTTPS on port " + std::to_string(https) : std::string()) +
                     (http ? ", HTTP on port " + std::to_string(http) : std::string()));
  if (ready_fd >= 0) {
    char ok = 1;
    ssize_t ignored = write(ready_fd, &ok, 1);
    (void)ignored;
    close(ready_fd);
  }
  main_loop_.run();
  shut_down();
  unlink(platform::system_path("/var/run/keelhubd_ports.plist").c_str());
  unlink(platform::system_path("/var/run/keelhubd.pid").c_str());
  return 0;
}

void Daemon::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  idle_timer_.reset();
  cleanup_timer_.reset();
  server_.shutdown();
  // Calls in progress finish; queued ones are dropped with their connections.
  password_pool_.stop();
  password_pool_.join();
  workers_.stop();
  workers_.join();
  for (auto& io : network_) io->stop();
  for (auto& t : network_threads_) t.join();
  network_threads_.clear();
  plugins_.stop_all();
  plugins_.save_all_contexts();
  platform::log_line("keelhubd: stopped");
}

}  // namespace keelhubd
