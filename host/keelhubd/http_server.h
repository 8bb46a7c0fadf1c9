// The daemon's HTTP and HTTPS front: asynchronous listeners and connections
// over Boost.Beast. No connection holds a thread: each step (TLS handshake,
// request headers, admission, body, response write) is an asynchronous
// operation with a deadline, so a client that sends nothing, sends slowly or
// reads slowly is dropped when its time is up.
//
// A request is admitted from its headers alone: the admission hook decides
// (authentication, routing) before a byte of the body is read, so a refused
// request never has its body buffered. An admitted body is read under two
// bounds, one per request and one over every connection at once.
//
// Connections are counted per peer address and in all. A peer over its own
// limit is refused; at the global limit the oldest connection that has not
// yet been admitted for a request makes room for the newcomer.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keelhubd {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpRequestHeader = boost::beast::http::request_header<>;

struct HttpResponse {
  unsigned status = 200;
  std::string body;                                            // XML property list, unless content_type says otherwise
  std::string session_id;                                      // sent back in the session header when set
  std::string content_type{};                                  // empty: application/xml
  std::vector<std::pair<std::string, std::string>> headers{};  // further header fields
};

// Who is on the other end of a connection.
struct Peer {
  std::string address;
  bool loopback = false;  // from this computer
  bool tls = false;
};

// What the headers decided: a refusal (answered, then the connection
// closes without reading the body), or an admission whose ticket the body's
// handler gets back.
struct Admission {
  std::optional<HttpResponse> refusal;
  std::shared_ptr<const void> ticket;
};

using Responder = std::function<void(HttpResponse)>;
using AdmitDone = std::function<void(Admission)>;

struct RequestHandlers {
  // Network thread; must not block. Calls done exactly once, from any thread.
  std::function<void(const HttpRequestHeader& header, const Peer& peer, AdmitDone done)> admit;
  // Network thread; must not block. Answers through respond, from any
  // thread, at once or later.
  std::function<void(HttpRequest&& request, const Peer& peer, std::shared_ptr<const void> ticket, Responder respond)>
      handle;
};

struct ServerLimits {
  std::uint64_t max_body = 16u << 20;
  std::uint64_t max_total_body = 64u << 20;  // bodies being read or served, all connections together
  std::chrono::seconds read_timeout{30};     // a whole request, from the first wait for it
  std::chrono::seconds write_timeout{30};    // a whole reply
  std::chrono::seconds handshake_timeout{10};
  int max_connections = 1000;
  int max_connections_per_address = 100;
  // TLS key exchange groups, OpenSSL's list form. OpenSSL keeps a TLS 1.3
  // connection's ephemeral key pair as long as the connection lasts: a
  // P-384 pair is about 4 KB against a few hundred bytes for X25519.
  std::string key_exchange_groups = "X25519:P-256";
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header and body limits a connection reads a request under.
void limit_request_parser(RequestParser& parser, const ServerLimits& limits);

// The answer to a request that could not be read, sent before the connection
// closes: 413 for a body over the limit, 400 for a malformed request. None
// when the connection just closes (end of stream, time-out, reset, ...).
std::optional<HttpResponse> read_failure_response(const boost::beast::error_code& ec, const ServerLimits& limits);

// The error document keelhubd answers failures with.
std::string error_document(const std::string& error, const std::string& reason);

// Bytes of request bodies held at once, under a bound. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t bound) : bound_(bound) {}
  // Takes n bytes of the budget; false (nothing taken) when over the bound.
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n) { used_.fetch_sub(n); }
  std::uint64_t used() const { return used_.load(); }

 private:
  std::uint64_t bound_;
  std::atomic<std::uint64_t> used_{0};
};

// The connection table: counts per address and in all, and which
// connections have not been admitted for a request yet, oldest first.
// Thread-safe; connections live on several network threads.
class ConnectionTable {
 public:
  struct Entry;
  using Handle = std::shared_ptr<Entry>;

  explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

  enum class Verdict { Accept, PeerAtLimit, AtLimit };
  // Enters a new connection. On Accept, *handle is its entry and *evict,
  // when set, must be closed to make room (it was the oldest connection not
  // yet admitted for a request).
  Verdict enter(const std::string& address, std::function<void()> close, Handle* handle, std::function<void()>* evict);
  void admitted(const Handle& h);  // the connection had a request admitted
  // True when, with this one, enough connections have gone since the most
  // that were open at once (at least kGiveBackAfter, and half of them) that
  // their memory is worth giving back to the system.
  bool leave(const Handle& h);
  static constexpr int kGiveBackAfter = 256;

  int open() const;
  int open_from(const std::string& address) const;

 private:
  const ServerLimits& limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_order_ = 0;
  int open_ = 0;
  int evicting_ = 0;
  int high_ = 0;  // the most open at once since memory was last given back
  std::unordered_map<std::string, int> per_address_;
  std::map<std::uint64_t, Handle> unadmitted_;  // by order of arrival
};

class HttpServer {
 public:
  // Connections are spread over the io_contexts, each run by one thread;
  // the listeners live on the first.
  HttpServer(std::vector<boost::asio::io_context*> ios, RequestHandlers handlers, const ServerLimits& limits);
  ~HttpServer();

  // Listens on address:port (port 0 picks one); tls null for plain HTTP,
  // else its key exchange groups are set here. Returns the bound port, or 0
  // with reason set.
  unsigned short listen(const std::string& address, unsigned short port, boost::asio::ssl::context* tls,
                        std::string* reason);
  // Stops accepting and closes every connection (on the network threads).
  void shutdown();

  int open_connections() const { return state_->table.open(); }

  struct State {
    explicit State(const ServerLimits& limits) : limits(limits), table(this->limits), bodies(limits.max_total_body) {}
    ServerLimits limits;
    ConnectionTable table;
    BodyBudget bodies;
    std::atomic<bool> stopping{false};
    // Log lines about the limits, at most once a minute each.
    std::atomic<std::int64_t> limit_logged{0}, peer_limit_logged{0};
  };

 private:
  struct Listener;
  boost::asio::io_context& next_io();

  std::vector<boost::asio::io_context*> ios_;
  std::atomic<std::size_t> next_{0};
  RequestHandlers handlers_;
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace keelhubd
