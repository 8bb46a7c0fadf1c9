/*
 * Starts a keelhubd process under a given root, logs in to it, and posts a prepared command to it
 * over HTTPS. The port and session ID that a successful start leaves in Keelhubd are what a
 * KeepAliveClient needs, together with a body from command_body. The client builds its request
 * once and sends the same one each time, so a send costs only the exchange itself. Results are
 * strings with opposite senses: an empty one means success from start but failure from send and
 * post_once.
 */
#include "bench/support/keelhubd_client.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string make_temp_root(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Blocks until the process has exited. Resetting the caller's pid makes a second call do nothing,
// so a number the system has since reused is not signalled.
void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-password";

bool add_user(const std::string& root) {
  // The temporary stream is closed at the end of this statement, so the password is on disk before
  // keelhubd is launched to read it.
  std::ofstream(root + "/pw") << kPassword << "\n";
  return launch_task(KEELHUBD_PATH,
                     {"--root", root, "--add-user", kUser, "--password-file", root + "/pw", "--group", "admin"},
                     nullptr, nullptr) == 0;
}

// The HTTPS port, or 0 when keelhubd publishes none within 10 s.
int wait_for_port(const std::string& root, pid_t& pid) {
  for (int i = 0; i < 400 && pid > 0; ++i) {
    // An unreadable file means another round, but a file without an https entry ends the wait with
    // 0 at once.
    if (auto ports = plist::read_file(root + "/var/run/keelhubd_ports.plist")) {
      const plist::Value* https = ports->get("https");
      return https ? static_cast<int>(https->int_or(0)) : 0;
    }
    // Notices a daemon that exited early and reaps it here. The pid of -1 ends the loop and keeps
    // stop_process from waiting for it again.
    if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

}  // namespace

std::string Keelhubd::start(const std::string& root, const std::string& service) {
  if (!add_user(root)) return "cannot add the user";
  pid = spawn_with_output({KEELHUBD_PATH, "--root", root, "--foreground", "--bind", "127.0.0.1", "--auth", "file",
                           "--https-port", "0", "--http-port", "-1", "--idle-interval", "3600"},
                          root + "/keelhubd.out");
  port = wait_for_port(root, pid);
  if (!port) return "keelhubd did not start";
  KeelHubDaemonSession s;
  s.setService(service);
  s.setHost("127.0.0.1");
  s.setPort(std::to_string(port));
  s.setUserName(std::string(kUser));
  s.setPassword(std::string(kPassword));
  s.setTrustedCertificateFile(root + "/var/keelhubd/keelhubd.crt");
  s.authenticateInSyncMode();
  // Failures are collected rather than returned at once, so that deinit runs after each outcome of
  // the login.
  std::string failure;
  if (s.status() != 1) {
    failure = "cannot log in: " + s.failureReason().value_or("");
  } else if (auto id = s.sessionID()) {
    session = *id;
  } else {
    failure = "cannot log in: no session ID";
  }
  s.deinit();
  return failure;
}

std::string command_body(const std::string& command) {
  return *plist::to_xml(plist::Value(plist::Dictionary{{"command", command}}));
}

// The order of the members matters: the stream is built from io and tls, so they must be
// constructed before it and destroyed after it. The buffer lives as long as the connection because
// a read may take in bytes beyond the current response.
struct KeepAliveClient::Connection {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream{io, tls};
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
};

KeepAliveClient::KeepAliveClient(int port, const std::string& plugin, const std::string& session,
                                 const std::string& body)
    : c_(std::make_unique<Connection>()) {
  c_->tls.set_verify_mode(asio::ssl::verify_none);
  tcp::resolver resolver(c_->io);
  beast::get_lowest_layer(c_->stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  // Small writes go out at once; otherwise Nagle's algorithm could hold them back and add waiting
  // time to what is measured.
  beast::get_lowest_layer(c_->stream).socket().set_option(tcp::no_delay(true));
  c_->stream.handshake(asio::ssl::stream_base::client);
  auto& request = c_->request;
  request = {http::verb::post, "/commands/" + plugin, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/xml");
  request.set(keelhub::kSessionHeader, session);
  request.keep_alive(true);
  request.body() = body;
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
}

// Defined here, where Connection is a complete type, as the unique_ptr needs for deleting it.
KeepAliveClient::~KeepAliveClient() = default;

std::string KeepAliveClient::send() {
  beast::error_code ec;
  http::write(c_->stream, c_->request, ec);
  if (ec) return {};
  http::response<http::string_body> res;
  http::read(c_->stream, c_->buffer, res, ec);
  // A reply with another status has still been read in full, so the connection can carry the next
  // request.
  if (ec || res.result() != http::status::ok) return {};
  return std::move(res.body());
}

std::string post_once(int port, const std::string& plugin, const std::string& session, const std::string& body) {
  try {
    // The client is a temporary, so its connection closes before the reply is returned. Exceptions
    // from connecting or the handshake end in the same empty string as a failed send.
    return KeepAliveClient(port, plugin, session, body).send();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace bench
