// Listeners and connections of the daemon.
//
// A connection's life:
//   accepted --(TLS only) async_handshake--> reading
//   reading --request complete--> handling (handler answers through Responder)
//   handling --response written, keep-alive--> reading
//   reading: time-out, end of stream, bad or oversized request --> closed
//            (a bad or oversized request gets a 400 or 413 answer first)
#include "http_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/log_sink.h"
#include "platform/plist/xml.h"

namespace keelhubd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string error_body(const std::string& error, const std::string& reason) {
  plist::Dictionary d{{"error", error}};
  if (!reason.empty()) d.set("reason", reason);
  return plist::to_xml(plist::Value(std::move(d))).value_or("");
}

}  // namespace

void limit_request_parser(RequestParser& parser, const ServerLimits& limits) {
  parser.body_limit(limits.max_body);
  parser.header_limit(64 * 1024);
}

std::optional<HttpResponse> read_failure_response(const beast::error_code& ec, const ServerLimits& limits) {
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
    return std::nullopt;
  }
  if (ec == http::error::body_limit) {
    const std::string reason = "the request body exceeds " + std::to_string(limits.max_body) + " bytes";
    return HttpResponse{413, error_body("REQUEST_TOO_LARGE", reason), {}};
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return HttpResponse{400, error_body("MALFORMED_REQUEST", ec.message()), {}};
  }
  return std::nullopt;
}

namespace {

// Common to plain and TLS connections; Derived gives stream() and the
// transport's start and close.
template <class Derived>
class Connection {
 public:
  Connection(RequestHandler& handler, const ServerLimits& limits, std::shared_ptr<HttpServer::State> state,
             std::string peer)
      : handler_(handler), limits_(limits), state_(std::move(state)), peer_(std::move(peer)) {
    ++state_->connections;
  }
  ~Connection() { --state_->connections; }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  void read_request() {
    if (state_->stopping) return self().close();
    parser_.emplace();
    limit_request_parser(*parser_, limits_);
    beast::get_lowest_layer(self().stream()).expires_after(limits_.read_timeout);
    http::async_read(self().stream(), buffer_, *parser_,
                     [me = self().shared_from_this()](beast::error_code ec, std::size_t) { me->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      auto refusal = read_failure_response(ec, limits_);
      if (!refusal) return self().close();
      return reply_and_close(refusal->status, std::move(refusal->body));
    }
    HttpRequest request = parser_->release();
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    // No read is outstanding while the handler works: the client waits for
    // its answer (no pipelining), so only the write deadline applies next.
    beast::get_lowest_layer(self().stream()).expires_never();
    auto me = self().shared_from_this();
    auto executor = self().stream().get_executor();
    handler_(std::move(request), peer_, [me, executor](HttpResponse response) {
      asio::post(executor, [me, response = std::move(response)]() mutable { me->write(std::move(response)); });
    });
  }

  // Answers a request that cannot be served and ends the connection. The
  // client may still be sending the body we refused: it is read and dropped
  // for a while, so the client's write ends and it gets to read the answer.
  void reply_and_close(unsigned status, std::string body) {
    keep_alive_ = false;
    drain_ = true;
    write(HttpResponse{status, std::move(body), {}});
  }

  void drain() {
    discard_.resize(64 * 1024);
    self().stream().async_read_some(asio::buffer(discard_),
                                    [me = self().shared_from_this()](beast::error_code ec, std::size_t n) {
                                      me->drained_ += n;
                                      if (ec || me->drained_ > (256u << 20)) return me->self().close();
                                      me->drain();
                                    });
  }

  void write(HttpResponse r) {
    response_.emplace(static_cast<http::status>(r.status), version_ ? version_ : 11);
    response_->set(http::field::server, "keelhubd");
    response_->set(http::field::content_type, r.content_type.empty() ? "application/xml" : r.content_type);
    if (!r.session_id.empty()) response_->set("X-Keelhub-Session", r.session_id);
    for (auto& [name, value] : r.headers) response_->set(name, value);
    response_->keep_alive(keep_alive_ && !state_->stopping);
    response_->body() = std::move(r.body);
    response_->prepare_payload();
    beast::get_lowest_layer(self().stream()).expires_after(limits_.write_timeout);
    http::async_write(self().stream(), *response_,
                      [me = self().shared_from_this()](beast::error_code ec, std::size_t) { me->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    bool again = !ec && response_->keep_alive();
    response_.reset();
    if (again) return read_request();
    if (drain_ && !ec) {
      self().finish_sending();
      beast::get_lowest_layer(self().stream()).expires_after(std::chrono::seconds(5));
      return drain();
    }
    self().close();
  }

  RequestHandler& handler_;
  const ServerLimits& limits_;
  std::shared_ptr<HttpServer::State> state_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<http::response<http::string_body>> response_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool drain_ = false;
  std::vector<char> discard_;
  std::uint64_t drained_ = 0;
};

class PlainConnection : public Connection<PlainConnection>, public std::enable_shared_from_this<PlainConnection> {
 public:
  PlainConnection(tcp::socket&& socket, RequestHandler& handler, const ServerLimits& limits,
                  std::shared_ptr<HttpServer::State> state, std::string peer)
      : Connection(handler, limits, std::move(state), std::move(peer)), stream_(std::move(socket)) {}
  void start() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] { me->read_request(); });
  }
  beast::tcp_stream& stream() { return stream_; }
  // The answer is complete: the client sees the end of the stream at once.
  void finish_sending() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

 private:
  friend class Connection<PlainConnection>;
  beast::tcp_stream stream_;
};

class TlsConnection : public Connection<TlsConnection>, public std::enable_shared_from_this<TlsConnection> {
 public:
  TlsConnection(tcp::socket&& socket, asio::ssl::context& tls, RequestHandler& handler, const ServerLimits& limits,
                std::shared_ptr<HttpServer::State> state, std::string peer)
      : Connection(handler, limits, std::move(state), std::move(peer)), stream_(std::move(socket), tls) {}
  void start() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] {
      beast::get_lowest_layer(me->stream_).expires_after(me->limits_.handshake_timeout);
      me->stream_.async_handshake(asio::ssl::stream_base::server, [me](beast::error_code ec) {
        if (ec) return me->close();
        me->read_request();
      });
    });
  }
  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }
  // TLS cannot half-close without ending the session: the drain ends it.
  void finish_sending() {}
  void close() {
    if (closing_) return;
    closing_ = true;
    // close_notify with a short deadline; the socket goes either way.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([me = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(me->stream_).socket().close(ignored);
    });
  }

 private:
  friend class Connection<TlsConnection>;
  beast::ssl_stream<beast::tcp_stream> stream_;
  bool closing_ = false;
};

}  // namespace

struct HttpServer::Listener : std::enable_shared_from_this<HttpServer::Listener> {
  Listener(asio::io_context& io, HttpServer& server, asio::ssl::context* tls)
      : acceptor(io), retry(io), server(server), tls(tls) {}

  void accept() {
    acceptor.async_accept(server.next_io(), [me = shared_from_this()](beast::error_code ec, tcp::socket s) {
      me->on_accept(ec, std::move(s));
    });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (server.state_->stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: wait a little instead of spinning.
      platform::log_line("keelhubd: accept failed: " + ec.message());
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([me = shared_from_this()](beast::error_code) { me->accept(); });
      return;
    }
    if (server.state_->connections >= server.limits_.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string() : remote.address().to_string();
    if (tls) {
      std::make_shared<TlsConnection>(std::move(socket), *tls, server.handler_, server.limits_, server.state_,
                                      std::move(peer))
          ->start();
    } else {
      std::make_shared<PlainConnection>(std::move(socket), server.handler_, server.limits_, server.state_,
                                        std::move(peer))
          ->start();
    }
    accept();
  }

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  HttpServer& server;
  asio::ssl::context* tls;
};

HttpServer::HttpServer(std::vector<asio::io_context*> ios, RequestHandler handler, ServerLimits limits)
    : ios_(std::move(ios)), handler_(std::move(handler)), limits_(limits) {}

asio::io_context& HttpServer::next_io() { return *ios_[next_++ % ios_.size()]; }

HttpServer::~HttpServer() = default;

unsigned short HttpServer::listen(const std::string& address, unsigned short port, asio::ssl::context* tls,
                                  std::string* reason) {
  auto listener = std::make_shared<Listener>(*ios_.front(), *this, tls);
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    if (reason) *reason = "bad address " + address + ": " + ec.message();
    return 0;
  }
  tcp::endpoint endpoint(ip, port);
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (reason) *reason = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return 0;
  }
  unsigned short bound = listener->acceptor.local_endpoint().port();
  listeners_.push_back(listener);
  listener->accept();
  return bound;
}

void HttpServer::shutdown() {
  state_->stopping = true;
  for (auto& l : listeners_) {
    asio::post(l->acceptor.get_executor(), [l] {
      beast::error_code ignored;
      l->acceptor.close(ignored);
      l->retry.cancel();
    });
  }
}

}  // namespace keelhubd
