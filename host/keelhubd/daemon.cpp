// The daemon's requests and life cycle.
//
// Threads: the main thread runs the main run loop (idle calls, plug-in
// timers, signals); network threads run the connections; workers
// authenticate requests and call the plug-ins. A request goes
//   network thread (complete request) -> worker (authenticate, parse) ->
//   the plug-in's lock (queued, no thread held) -> worker (plug-in call) ->
//   network thread (write the answer).
#include "daemon.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>

#include "../lib/fs_util.h"
#include "certificate.h"
#include "json_front.h"
#include "metrics.h"
#include "static_files.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/session_store.h"
#include "platform/atomic_file.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace keelhubd {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr const char* kCommandsPrefix = "/commands/";

std::string plist_body(plist::Dictionary d) { return plist::to_xml(plist::Value(std::move(d))).value_or(""); }

HttpResponse error_response(unsigned status, const std::string& error, const std::string& reason = {}) {
  plist::Dictionary d{{"error", error}};
  if (!reason.empty()) d.set("reason", reason);
  return HttpResponse{status, plist_body(std::move(d)), {}};
}

// The 401 answer, naming which of the three refusals it is.
HttpResponse refused_response(const char* refusal) {
  if (!refusal) refusal = keelhub::kCredentialsRefused;
  const char* text = refusal == std::string_view(keelhub::kNoCredentials)    ? keelhub::kNoCredentialsText
                     : refusal == std::string_view(keelhub::kSessionUnknown) ? keelhub::kSessionUnknownText
                                                                             : keelhub::kCredentialsRefusedText;
  plist::Dictionary d{
      {"error", keelhub::kAuthenticationFailed}, {keelhub::kAuthenticationKey, refusal}, {"reason", text}};
  return HttpResponse{401, plist_body(std::move(d)), {}};
}

std::string header(const HttpRequest& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : std::string(it->value());
}

std::vector<std::unique_ptr<asio::io_context>> make_network(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  return ios;
}

std::vector<asio::io_context*> pointers(const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  std::vector<asio::io_context*> out;
  for (const auto& io : ios) out.push_back(io.get());
  return out;
}

std::string header(const HttpRequest& r, http::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value());
}

}  // namespace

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

Daemon::Daemon(Options options)
    : options_(std::move(options)),
      authenticator_(options_.auth == "file" ? AuthMode::File : AuthMode::Pam, options_.pam_service,
                     std::chrono::seconds(options_.session_timeout)),
      network_(make_network(options_.network_threads)),
      workers_(static_cast<std::size_t>(options_.workers)),
      server_(
          pointers(network_),
          [this](HttpRequest&& r, const std::string& peer, Responder respond) {
            handle(std::move(r), peer, std::move(respond));
          },
          ServerLimits{options_.max_body, std::chrono::seconds(options_.read_timeout),
                       std::chrono::seconds(options_.read_timeout), std::chrono::seconds(10),
                       options_.max_connections}) {}

Daemon::~Daemon() { shut_down(); }

void Daemon::handle(HttpRequest&& request, const std::string& peer, Responder respond) {
  // Authentication may block (PAM), parsing may be long: both leave the
  // network threads.
  asio::post(workers_, [this, request = std::make_shared<HttpRequest>(std::move(request)), peer,
                        respond = std::move(respond)] {
    Responder answer = answer_in_kind(*request, respond);
    if (auto refusal = take_json_body(*request)) return answer(std::move(*refusal));
    serve(*request, peer, answer);
  });
}

void Daemon::serve(const HttpRequest& request, const std::string& peer, const Responder& respond) {
  const std::string target(request.target());
  if (target == kMetricsPath) return respond(metrics_response(request, peer));
  if (request.method() == http::verb::get && target.rfind(kCommandsPrefix, 0) != 0 && target != "/login" &&
      target != "/logout") {
    return respond(static_files_.serve(request));
  }
  if (request.method() != http::verb::post) {
    return respond(error_response(405, "METHOD_NOT_ALLOWED", "only POST is served"));
  }
  const std::string session = header(request, keelhub::kSessionHeader);
  if (target == "/logout") {
    if (session.empty()) return respond(error_response(400, "MALFORMED_REQUEST", "no session to end"));
    bool removed = keelhub::sessions::remove_session(session);
    if (removed) platform::log_line("keelhubd: session " + keelhub::sessions::redact(session) + " ended by " + peer);
    return respond(HttpResponse{200, plist_body({{"revoked", removed}}), {}});
  }
  const bool is_command = target.rfind(kCommandsPrefix, 0) == 0;
  if (target != "/login" && !is_command) return respond(error_response(404, "NOT_FOUND", "no such path"));

  AuthResult auth = authenticator_.authenticate(header(request, http::field::authorization), session);
  if (!auth.ok) {
    platform::log_line("keelhubd: refused " + target + " from " + peer +
                       (auth.user.empty() ? std::string() : " for " + auth.user) + ": " + auth.failure);
    return respond(refused_response(auth.refusal));
  }
  if (auth.new_session) {
    platform::log_line("keelhubd: session " + keelhub::sessions::redact(auth.session_id) + " opened for " + auth.user +
                       " from " + peer);
  }
  if (target == "/login") {
    return respond(HttpResponse{200, plist_body({{"user", auth.user}}), auth.session_id});
  }

  const std::string name = target.substr(std::string_view(kCommandsPrefix).size());
  // A console may leave out the common "keelhub_" of the bundle names.
  Plugin* plugin = plugins_.find(name);
  if (!plugin) plugin = plugins_.find("keelhub_" + name);
  if (!plugin) {
    return respond(error_response(404, "UNKNOWN_PLUGIN", "no plug-in named '" + name.substr(0, 128) + "'"));
  }
  HttpResponse refusal;
  auto body = request_dictionary(request.body(), &refusal);
  if (!body) return respond(std::move(refusal));
  auto shared = std::make_shared<plist::Value>(std::move(*body));
  call_plugin(*plugin, std::move(shared), std::move(auth), peer, respond);
}

void Daemon::call_plugin(Plugin& plugin, std::shared_ptr<plist::Value> request, AuthResult auth, std::string peer,
                         Responder respond) {
  auto call = [this, &plugin, request = std::move(request), auth = std::move(auth), peer = std::move(peer),
               respond = std::move(respond)] {
    CallOutcome out = plugins_.call_request(plugin, *request, auth.user, auth.unprivileged, peer);
    const std::string session = auth.new_session ? auth.session_id : std::string();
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
  // A free lock is taken at once and the call runs on this worker; a busy
  // one queues the call, which a worker runs once the lock passes to it.
  auto shared = std::make_shared<decltype(call)>(std::move(call));
  if (plugin.lock.try_acquire_or_queue([this, shared] { asio::post(workers_, [shared] { (*shared)(); }); })) {
    (*shared)();
  }
}

void Daemon::idle_tick() {
  // On the main thread, one plug-in after the other; requests do not wait
  // for them (the plug-ins' locks are the requests').
  for (const auto& p : plugins_.plugins()) plugins_.call_idle(*p);
}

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
    tls_.use_certificate_chain_file(paths.certificate, ec);
    if (!ec) tls_.use_private_key_file(paths.key, asio::ssl::context::pem, ec);
    if (ec) return fail("cannot use the TLS certificate: " + ec.message());
  }

  platform::set_main_run_loop(&main_loop_);
  plugins_.load_all(platform::system_path("/usr/share/keelhubd/bundles"));
  plugins_.create_instances();

  std::string reason;
  unsigned short https = 0, http = 0;
  if (options_.https_port >= 0) {
    https = server_.listen(options_.bind, static_cast<unsigned short>(options_.https_port), &tls_, &reason);
    if (!https) return fail(reason);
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
      io->run();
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
  workers_.stop();
  workers_.join();
  for (auto& io : network_) io->stop();
  for (auto& t : network_threads_) t.join();
  network_threads_.clear();
  plugins_.save_all_contexts();
  platform::log_line("keelhubd: stopped");
}

}  // namespace keelhubd
