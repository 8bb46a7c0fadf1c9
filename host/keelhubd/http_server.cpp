// Listeners and connections of the daemon.
//
// A connection's life:
//   accepted --(TLS only) async_handshake--> reading headers
//   reading headers --headers complete--> admitting (the hook decides)
//   admitting --refused--> answered, body drained unread, closed
//   admitting --admitted, body bytes within the budget--> reading the body
//   reading the body --request complete--> handling (answer through Responder)
//   handling --response written, keep-alive--> reading headers
//   reading: time-out, end of stream, bad or oversized request --> closed
//            (a bad or oversized request gets a 400 or 413 answer first)
// A connection not yet admitted for a request may be closed at any point to
// make room for a newcomer at the global limit.
#include "http_server.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include "platform/log_sink.h"
#include "platform/plist/xml.h"
#include "tls_stream.h"

namespace keelhubd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string error_document(const std::string& error, const std::string& reason) {
  plist::Dictionary d{{"error", error}};
  if (!reason.empty()) d.set("reason", reason);
  return plist::to_xml(plist::Value(std::move(d))).value_or("");
}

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
    return HttpResponse{413, error_document("REQUEST_TOO_LARGE", reason), {}};
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return HttpResponse{400, error_document("MALFORMED_REQUEST", ec.message()), {}};
  }
  return std::nullopt;
}

// --- BodyBudget --------------------------------------------------------------------

bool BodyBudget::take(std::uint64_t n) {
  std::uint64_t used = used_.load();
  do {
    if (n > bound_ || used > bound_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// --- ConnectionTable ---------------------------------------------------------------

struct ConnectionTable::Entry {
  std::uint64_t order = 0;
  std::string address;
  std::function<void()> close;
  bool admitted = false;
  bool evicting = false;
  bool left = false;
};

ConnectionTable::Verdict ConnectionTable::enter(const std::string& address, std::function<void()> close, Handle* handle,
                                                std::function<void()>* evict) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto here = per_address_.find(address);
  if (here != per_address_.end() && here->second >= limits_.max_connections_per_address) {
    return Verdict::PeerAtLimit;
  }
  if (open_ - evicting_ >= limits_.max_connections) {
    if (unadmitted_.empty()) return Verdict::AtLimit;
    auto oldest = unadmitted_.begin();
    Handle victim = oldest->second;
    unadmitted_.erase(oldest);
    victim->evicting = true;
    ++evicting_;
    *evict = victim->close;
  }
  auto e = std::make_shared<Entry>();
  e->order = next_order_++;
  e->address = address;
  e->close = std::move(close);
  ++open_;
  high_ = std::max(high_, open_);
  ++per_address_[address];
  unadmitted_.emplace(e->order, e);
  *handle = std::move(e);
  return Verdict::Accept;
}

void ConnectionTable::admitted(const Handle& h) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (h->admitted || h->evicting || h->left) return;
  h->admitted = true;
  unadmitted_.erase(h->order);
}

bool ConnectionTable::leave(const Handle& h) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (h->left) return false;
  h->left = true;
  if (h->evicting) --evicting_;
  --open_;
  auto here = per_address_.find(h->address);
  if (here != per_address_.end() && --here->second <= 0) per_address_.erase(here);
  unadmitted_.erase(h->order);
  h->close = nullptr;
  if (high_ - open_ >= kGiveBackAfter && open_ <= high_ / 2) {
    high_ = open_;
    return true;
  }
  return false;
}

int ConnectionTable::open() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_;
}

int ConnectionTable::open_from(const std::string& address) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto here = per_address_.find(address);
  return here == per_address_.end() ? 0 : here->second;
}

namespace {

constexpr int kSendBuffer = 256 * 1024;

// True at most once a minute per slot.
bool once_a_minute(std::atomic<std::int64_t>& slot) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = slot.load();
  if (last != 0 && now - last < 60) return false;
  return slot.compare_exchange_strong(last, now);
}

// Common to plain and TLS connections; Derived gives stream() and the
// transport's start and close.
template <class Derived>
class Connection {
 public:
  Connection(RequestHandlers& handlers, std::shared_ptr<HttpServer::State> state, Peer peer)
      : handlers_(handlers), limits_(state->limits), state_(std::move(state)), peer_(std::move(peer)) {
    // Enough for the largest header; the buffer is emptied between requests.
    buffer_.max_size(std::size_t{80} * 1024);
  }
  ~Connection() {
    if (reserved_) state_->bodies.give_back(reserved_);
    // The memory of many connections gone goes back to the system: it would
    // otherwise stay with the process, in holes among what is still in use.
    if (entry_ && state_->table.leave(entry_)) malloc_trim(0);
  }

  void set_entry(ConnectionTable::Handle entry) { entry_ = std::move(entry); }

  // From any thread: closes the connection on its own thread, at once.
  static std::function<void()> closer(const std::shared_ptr<Derived>& me) {
    return [weak = std::weak_ptr<Derived>(me), executor = me->stream().get_executor()] {
      asio::post(executor, [weak] {
        if (auto c = weak.lock()) c->abort();
      });
    };
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  // Closes at once, dropping what is still unsent (a reset, not a FIN after
  // the queued bytes: a client that reads slowly gets no more of them).
  void abort() {
    aborted_ = true;
    auto& lowest = beast::get_lowest_layer(self().stream());
    beast::error_code ignored;
    lowest.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    lowest.close();
  }

  void read_request() {
    if (state_->stopping || aborted_) return self().close();
    beast::get_lowest_layer(self().stream()).expires_after(limits_.read_timeout);
    // The next request's first bytes may have come with the last one.
    if (buffer_.size() > 0) return read_header();
    // An idle connection holds no buffer and no parser until bytes arrive.
    buffer_.shrink_to_fit();
    self().wait_for_request([me = self().shared_from_this()](beast::error_code ec) {
      if (ec) return me->on_failed_read(ec);
      me->read_header();
    });
  }

  void read_header() {
    parser_ = std::make_unique<RequestParser>();
    limit_request_parser(*parser_, limits_);
    http::async_read_header(self().stream(), buffer_, *parser_,
                            [me = self().shared_from_this()](beast::error_code ec, std::size_t) { me->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_failed_read(ec);
    // The admission has bounds of its own; the body gets a fresh deadline.
    beast::get_lowest_layer(self().stream()).expires_never();
    auto me = self().shared_from_this();
    auto executor = self().stream().get_executor();
    handlers_.admit(parser_->get(), peer_, [me, executor](Admission a) {
      asio::post(executor, [me, a = std::move(a)]() mutable { me->on_admitted(std::move(a)); });
    });
  }

  void on_admitted(Admission a) {
    if (aborted_) return;
    if (a.refusal) return reply_and_close(std::move(*a.refusal));
    if (entry_) state_->table.admitted(entry_);
    ticket_ = std::move(a.ticket);
    const auto length = parser_->content_length();
    const std::uint64_t need = length ? *length : (parser_->chunked() ? limits_.max_body : 0);
    if (need > 0 && !state_->bodies.take(need)) {
      return reply_and_close(
          HttpResponse{503, error_document("SERVER_BUSY", "too many request bodies at once; try again"), {}});
    }
    reserved_ = need;
    if (parser_->is_done()) return on_read({});
    beast::get_lowest_layer(self().stream()).expires_after(limits_.read_timeout);
    http::async_read(self().stream(), buffer_, *parser_,
                     [me = self().shared_from_this()](beast::error_code ec, std::size_t) { me->on_read(ec); });
  }

  void on_failed_read(beast::error_code ec) {
    auto refusal = read_failure_response(ec, limits_);
    if (!refusal) return self().close();
    return reply_and_close(std::move(*refusal));
  }

  void on_read(beast::error_code ec) {
    if (ec) return on_failed_read(ec);
    HttpRequest request = parser_->release();
    parser_.reset();
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    // No read is outstanding while the handler works: the client waits for
    // its answer (no pipelining), so only the reply's deadline applies next.
    beast::get_lowest_layer(self().stream()).expires_never();
    auto me = self().shared_from_this();
    auto executor = self().stream().get_executor();
    // An answer made on this connection's thread is written at once.
    handlers_.handle(std::move(request), peer_, std::move(ticket_), [me, executor](HttpResponse response) {
      asio::dispatch(executor, [me, response = std::move(response)]() mutable { me->write(std::move(response)); });
    });
  }

  // Answers a request that cannot be served and ends the connection. The
  // client may still be sending the body we refused: it is read and dropped
  // for a while, so the client's write ends and it gets to read the answer.
  void reply_and_close(HttpResponse r) {
    if (parser_) version_ = parser_->get().version();
    keep_alive_ = false;
    drain_ = true;
    write(std::move(r));
  }

  void drain() {
    if (discard_.empty()) discard_.resize(std::size_t{16} * 1024);
    self().stream().async_read_some(asio::buffer(discard_),
                                    [me = self().shared_from_this()](beast::error_code ec, std::size_t n) {
                                      me->drained_ += n;
                                      if (ec || me->drained_ > me->limits_.max_body + (64u << 10)) {
                                        return me->self().close();
                                      }
                                      me->drain();
                                    });
  }

  void write(HttpResponse r) {
    if (aborted_) return;
    // The body read for this request is consumed by now.
    if (reserved_) {
      state_->bodies.give_back(reserved_);
      reserved_ = 0;
    }
    response_ = std::make_unique<http::response<http::string_body>>(static_cast<http::status>(r.status),
                                                                    version_ ? version_ : 11);
    response_->set(http::field::server, "keelhubd");
    response_->set(http::field::content_type, r.content_type.empty() ? "application/xml" : r.content_type);
    if (!r.session_id.empty()) response_->set("X-Keelhub-Session", r.session_id);
    for (auto& [name, value] : r.headers) response_->set(name, value);
    response_->keep_alive(keep_alive_ && !state_->stopping);
    response_->body() = std::move(r.body);
    response_->prepare_payload();
    // One deadline for the whole reply, however slowly the client reads. It
    // is not the stream's, which would close the socket gracefully and so
    // leave the kernel to go on sending what is queued.
    beast::get_lowest_layer(self().stream()).expires_never();
    if (!reply_deadline_) reply_deadline_.emplace(self().stream().get_executor());
    reply_deadline_->expires_after(limits_.write_timeout);
    reply_deadline_->async_wait([weak = std::weak_ptr<Derived>(self().shared_from_this())](beast::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->abort();
    });
    http::async_write(self().stream(), *response_,
                      [me = self().shared_from_this()](beast::error_code ec, std::size_t) { me->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (reply_deadline_) reply_deadline_->cancel();
    if (aborted_) return;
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

  RequestHandlers& handlers_;
  const ServerLimits& limits_;
  std::shared_ptr<HttpServer::State> state_;
  Peer peer_;
  ConnectionTable::Handle entry_;
  std::shared_ptr<const void> ticket_;
  std::uint64_t reserved_ = 0;
  bool aborted_ = false;
  std::optional<asio::steady_timer> reply_deadline_;
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<http::response<http::string_body>> response_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool drain_ = false;
  std::vector<char> discard_;
  std::uint64_t drained_ = 0;
};

class PlainConnection : public Connection<PlainConnection>, public std::enable_shared_from_this<PlainConnection> {
 public:
  PlainConnection(tcp::socket&& socket, RequestHandlers& handlers, std::shared_ptr<HttpServer::State> state, Peer peer)
      : Connection(handlers, std::move(state), std::move(peer)), stream_(std::move(socket)) {}
  void start() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] { me->read_request(); });
  }
  beast::tcp_stream& stream() { return stream_; }
  // Reads at once: tcp_stream's deadline covers only its own operations.
  template <class Handler>
  void wait_for_request(Handler&& handler) {
    handler(beast::error_code{});
  }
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
  TlsConnection(tcp::socket&& socket, SSL_CTX* tls, RequestHandlers& handlers, std::shared_ptr<HttpServer::State> state,
                Peer peer)
      : Connection(handlers, std::move(state), std::move(peer)), stream_(std::move(socket), tls) {}
  void start() {
    asio::dispatch(stream_.get_executor(), [me = shared_from_this()] {
      me->stream_.expires_after(me->limits_.handshake_timeout);
      me->stream_.async_handshake([me](beast::error_code ec) {
        if (ec) return me->close();
        me->read_request();
      });
    });
  }
  TlsStream& stream() { return stream_; }
  template <class Handler>
  void wait_for_request(Handler&& handler) {
    stream_.async_wait_readable(std::forward<Handler>(handler));
  }
  // TLS cannot half-close without ending the session: the drain ends it.
  void finish_sending() {}
  void close() {
    if (closing_) return;
    closing_ = true;
    if (aborted_) return;
    // close_notify with a short deadline; the socket goes either way.
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([me = shared_from_this()](beast::error_code) { me->stream_.close(); });
  }

 private:
  friend class Connection<TlsConnection>;
  TlsStream stream_;
  bool closing_ = false;
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

struct HttpServer::Listener : std::enable_shared_from_this<HttpServer::Listener> {
  Listener(asio::io_context& io, HttpServer& server, asio::ssl::context* tls)
      : acceptor(io), retry(io), server(server), tls(tls) {}

  void accept() {
    acceptor.async_accept(server.next_io(), [me = shared_from_this()](beast::error_code ec, tcp::socket s) {
      me->on_accept(ec, std::move(s));
    });
  }

  template <class C>
  void enter(std::shared_ptr<C> connection, const std::string& address) {
    State& state = *server.state_;
    ConnectionTable::Handle entry;
    std::function<void()> evict;
    switch (state.table.enter(address, C::closer(connection), &entry, &evict)) {
      case ConnectionTable::Verdict::PeerAtLimit:
        if (once_a_minute(state.peer_limit_logged)) {
          platform::log_line("keelhubd: " + address + " is at its limit of " +
                             std::to_string(state.limits.max_connections_per_address) +
                             " connections; its new connections are refused");
        }
        return;  // the connection closes as it goes
      case ConnectionTable::Verdict::AtLimit:
        if (once_a_minute(state.limit_logged)) {
          platform::log_line("keelhubd: at its limit of " + std::to_string(state.limits.max_connections) +
                             " connections, all of them serving; new connections are refused");
        }
        return;
      case ConnectionTable::Verdict::Accept: break;
    }
    if (evict) {
      if (once_a_minute(state.limit_logged)) {
        platform::log_line("keelhubd: at its limit of " + std::to_string(state.limits.max_connections) +
                           " connections; the oldest that have not completed a request are closed");
      }
      evict();
    }
    connection->set_entry(std::move(entry));
    connection->start();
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
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A reply the client does not read waits in the daemon, under its
    // deadline, not in a kernel buffer that grows to megabytes.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    auto remote = socket.remote_endpoint(ignored);
    Peer peer;
    if (!ignored) {
      peer.address = remote.address().to_string();
      peer.loopback = is_loopback(remote.address());
    }
    peer.tls = tls != nullptr;
    const std::string address = peer.address;
    if (tls) {
      enter(std::make_shared<TlsConnection>(std::move(socket), tls->native_handle(), server.handlers_, server.state_,
                                            std::move(peer)),
            address);
    } else {
      enter(std::make_shared<PlainConnection>(std::move(socket), server.handlers_, server.state_, std::move(peer)),
            address);
    }
    accept();
  }

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  HttpServer& server;
  asio::ssl::context* tls;
};

HttpServer::HttpServer(std::vector<asio::io_context*> ios, RequestHandlers handlers, const ServerLimits& limits)
    : ios_(std::move(ios)), handlers_(std::move(handlers)), state_(std::make_shared<State>(limits)) {}

asio::io_context& HttpServer::next_io() { return *ios_[next_++ % ios_.size()]; }

HttpServer::~HttpServer() = default;
unsigned short HttpServer::listen(const std::string& address, unsigned short port, asio::ssl::context* tls,
                                  std::string* reason) {
  auto listener = std::make_shared<Listener>(*ios_.front(), *this, tls);
  if (tls) {
    // The groups are these whatever the system's defaults prefer: a client
    // that offers another group first gets a HelloRetryRequest and goes on
    // with one of them.
    const std::string& groups = state_->limits.key_exchange_groups;
    if (SSL_CTX_set1_groups_list(tls->native_handle(), groups.c_str()) != 1) {
      if (reason) *reason = "cannot set the TLS key exchange groups " + groups;
      return 0;
    }
  }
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
