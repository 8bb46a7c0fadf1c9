// The host daemon: plug-ins, the network front, authentication, idle calls
// and orderly shutdown, wired together.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "authenticator.h"
#include "http_server.h"
#include "options.h"
#include "platform/paths.h"
#include "platform/plist/value.h"
#include "platform/run_loop.h"
#include "plugin_host.h"
#include "static_files.h"
#include "worker_pool.h"

namespace keelhubd {

// The request dictionary a command's body carries: an XML property list
// whose top is a dictionary. Otherwise none, and *refusal is the 400 answer.
std::optional<plist::Value> request_dictionary(std::string_view body, HttpResponse* refusal);

class Daemon {
 public:
  explicit Daemon(Options options);
  ~Daemon();

  // Runs until SIGTERM or SIGINT; returns the exit status. ready_fd, when not
  // negative, gets one byte once the daemon serves (then it is closed).
  int run(int ready_fd);

 private:
  using AuthDone = std::function<void(AuthResult)>;
  // From the headers: route, plain-HTTP rule and authentication.
  void admit(const HttpRequestHeader& header, const Peer& peer, AdmitDone done);
  void authenticate(const std::string& authorization, const std::string& session, const std::string& peer,
                    AuthDone done);
  void authenticate_password(const std::string& authorization, const std::string& peer, AuthResult refused,
                             AuthDone done);
  void authenticate_password_checked(const std::shared_ptr<std::string>& user,
                                     const std::shared_ptr<std::string>& password, const std::string& peer,
                                     AuthResult refused, AuthDone done);
  // The session of id, from memory or from its file.
  std::optional<SessionCache::Found> find_session(const std::string& id);
  void handle(HttpRequest&& request, const Peer& peer, std::shared_ptr<const void> ticket, Responder respond);
  // A command for a plug-in that calls it brief, made here on the network
  // thread, as are the command tables (POST /plugins); or a command to parse
  // here and call on a worker. False when the request is not one of those
  // (it goes to a worker whole).
  bool serve_briefly(HttpRequest& request, const Peer& peer, const std::shared_ptr<const AuthResult>& auth,
                     const Responder& respond);
  void serve(const HttpRequest& request, const Peer& peer, const AuthResult& auth, const Responder& respond);
  // The plug-in a /commands/ target names, or none.
  Plugin* command_plugin(std::string_view target);
  // GET /metrics (metrics.cpp): whether a request may read the page without
  // credentials, the answer when its credentials did not do, and the page.
  bool metrics_open_to(const Peer& peer) const;
  HttpResponse metrics_refusal(const AuthResult& auth, const std::string& peer);
  HttpResponse metrics_response(const HttpRequest& request, const Peer& peer, const AuthResult& auth);
  void call_plugin(Plugin& plugin, std::shared_ptr<plist::Value> request, AuthResult auth, std::string peer,
                   Responder respond);
  // Runs call holding the plug-in's lock, here or later on a worker.
  void call_when_locked(Plugin& plugin, const std::shared_ptr<std::function<void()>>& call, bool again);
  void idle_tick();
  void shut_down();
  bool write_run_files(unsigned short https, unsigned short http);

  Options options_;
  Authenticator authenticator_;
  SessionCache sessions_;
  CredentialCache credentials_;
  LoginThrottle throttle_;
  // Password checks, on threads of their own; at most so many wait.
  boost::asio::thread_pool password_pool_;
  std::atomic<int> password_checks_{0};
  // Checks under way, by a keyed digest of their credentials: a request
  // that brings the same ones meanwhile gets that check's answer (one hash,
  // one session) instead of a check of its own. No key (no digest), no joining.
  std::mutex checks_mutex_;
  std::map<std::string, std::vector<AuthDone>> checks_in_flight_;
  platform::RunLoop main_loop_;
  // One io_context per network thread: a connection stays on one thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> network_;
  WorkerPool workers_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  HttpServer server_;
  PluginHost plugins_;
  StaticFiles static_files_{platform::system_path("/usr/share/keelhubd/web")};
  std::vector<std::thread> network_threads_;
  platform::RunLoop::Registration idle_timer_;
  platform::RunLoop::Registration cleanup_timer_;
  bool shut_down_ = false;
  std::atomic<int> https_port_{0};  // as bound, for the answers that point there
};

}  // namespace keelhubd
