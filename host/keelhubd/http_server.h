// The daemon's HTTP and HTTPS front: asynchronous listeners and connections
// over Boost.Beast. No connection holds a thread: each step (TLS handshake,
// request read, response write) is an asynchronous operation with a
// deadline, so a client that sends nothing or sends slowly is dropped when
// its time is up. Complete requests go to the handler, which answers later
// from any thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keelhubd {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpResponse {
  unsigned status = 200;
  std::string body;               // XML property list, unless content_type says otherwise
  std::string session_id;         // sent back in the session header when set
  std::string content_type{};     // empty: application/xml
  std::vector<std::pair<std::string, std::string>> headers{};  // further header fields
};

using Responder = std::function<void(HttpResponse)>;
// Called on a network thread; must not block. peer is the client's address.
using RequestHandler = std::function<void(HttpRequest&& request, const std::string& peer, Responder respond)>;

struct ServerLimits {
  std::uint64_t max_body = 16u << 20;
  std::chrono::seconds read_timeout{30};   // a whole request, from the first wait for it
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds handshake_timeout{10};
  int max_connections = 1000;
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header and body limits a connection reads a request under.
void limit_request_parser(RequestParser& parser, const ServerLimits& limits);

// The answer to a request that could not be read, sent before the connection
// closes: 413 for a body over the limit, 400 for a malformed request. None
// when the connection just closes (end of stream, time-out, reset, ...).
std::optional<HttpResponse> read_failure_response(const boost::beast::error_code& ec, const ServerLimits& limits);

class HttpServer {
 public:
  // Connections are spread over the io_contexts, each run by one thread;
  // the listeners live on the first.
  HttpServer(std::vector<boost::asio::io_context*> ios, RequestHandler handler, ServerLimits limits);
  ~HttpServer();

  // Listens on address:port (port 0 picks one); tls null for plain HTTP.
  // Returns the bound port, or 0 with reason set.
  unsigned short listen(const std::string& address, unsigned short port, boost::asio::ssl::context* tls,
                        std::string* reason);
  // Stops accepting and closes every connection (on the network threads).
  void shutdown();

  int open_connections() const { return state_->connections.load(); }

  struct State {
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
  };

 private:
  struct Listener;
  boost::asio::io_context& next_io();

  std::vector<boost::asio::io_context*> ios_;
  std::atomic<std::size_t> next_{0};
  RequestHandler handler_;
  ServerLimits limits_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace keelhubd
