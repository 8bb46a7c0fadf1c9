// keelhubd's TLS connections in process: an HttpServer that echoes request
// bodies, on its own network thread, with short deadlines, and OpenSSL
// clients over blocking sockets. What the TLS stream adds to the
// connection: the handshake's deadline and its hand-over to the request's,
// records read and written in pieces (slow readers, large bodies, keep-alive),
// the reply's deadline over TLS, close_notify on close, and the key
// exchange groups (their key pairs last as long as the connection).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "certificate.h"
#include "http_server.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// An echo server: every request is admitted and answered with its own body.
class EchoServer {
 public:
  explicit EchoServer(keelhubd::ServerLimits limits) {
    keelhubd::CertificatePaths paths{dir_ / "server.crt", dir_ / "server.key"};
    std::string reason;
    if (!keelhubd::ensure_certificate(paths, &reason)) ADD_FAILURE() << reason;
    boost::system::error_code ec;
    tls_.use_certificate_chain_file(paths.certificate, ec);
    if (!ec) tls_.use_private_key_file(paths.key, asio::ssl::context::pem, ec);
    if (ec) ADD_FAILURE() << ec.message();
    keelhubd::RequestHandlers handlers;
    handlers.admit = [](const keelhubd::HttpRequestHeader&, const keelhubd::Peer&, keelhubd::AdmitDone done) {
      done({});
    };
    handlers.handle = [](keelhubd::HttpRequest&& request, const keelhubd::Peer&, std::shared_ptr<const void>,
                         keelhubd::Responder respond) {
      respond(keelhubd::HttpResponse{200, std::move(request.body()), {}, "text/plain"});
    };
    server_ = std::make_unique<keelhubd::HttpServer>(std::vector<asio::io_context*>{&io_}, handlers, limits);
    port = server_->listen("127.0.0.1", 0, &tls_, &reason);
    if (port == 0) ADD_FAILURE() << reason;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    server_->shutdown();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  unsigned short port = 0;

 private:
  test_support::TempDir dir_{"keelhubd-tls"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::unique_ptr<keelhubd::HttpServer> server_;
  std::thread thread_;
};

platform::UniqueFd connect_to(unsigned short port, int receive_buffer = 0) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// True when the peer ends the connection (FIN or reset) within the wait.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// A blocking TLS client that does not check the server's certificate.
class TlsClient {
 public:
  // groups: the key exchange groups offered, in order; empty for OpenSSL's
  // (and the system's) defaults.
  explicit TlsClient(unsigned short port, int receive_buffer = 0, const char* groups = nullptr)
      : fd_(connect_to(port, receive_buffer)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (groups != nullptr && SSL_CTX_set1_groups_list(ctx_.get(), groups) != 1) ADD_FAILURE() << groups;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.get());
    wait_at_most(10s);  // a read that gets nothing fails rather than hangs
    handshaken_ = SSL_connect(ssl_.get()) == 1;
  }
  bool handshaken() const { return handshaken_; }
  int fd() const { return fd_.get(); }
  int group() const { return SSL_get_negotiated_group(ssl_.get()); }

  bool send(const std::string& bytes) {
    size_t written = 0;
    return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }

  // Up to max bytes; 0 at the end of the stream or an error (see last_error).
  size_t read_some(char* into, size_t max) {
    size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), into, max, &n);
    last_error_ = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    return r == 1 ? n : 0;
  }
  int last_error() const { return last_error_; }

  // True when the server ends the connection within the wait; records
  // that arrive meanwhile (session tickets, say) are read and dropped.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_at_most(std::chrono::microseconds(left));
      const bool got = read_some(buf, sizeof buf) > 0;
      wait_at_most(10s);
      if (got) continue;
      return last_error_ != SSL_ERROR_WANT_READ;
    }
  }

  // One response with a Content-Length body, read piece by piece with a
  // pause after each; "" when the connection ends first.
  std::string response(size_t piece = 16384, std::chrono::milliseconds pause = 0ms) {
    std::string got;
    std::vector<char> buf(piece);
    while (true) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        size_t length = at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0;
        if (got.size() >= end + 4 + length) return got;
      }
      const size_t n = read_some(buf.data(), buf.size());
      if (n == 0) return "";
      got.append(buf.data(), n);
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
  }

 private:
  void wait_at_most(std::chrono::microseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  platform::UniqueFd fd_;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  bool handshaken_ = false;
  int last_error_ = SSL_ERROR_NONE;
};

std::string post(const std::string& body, bool close = false) {
  return "POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Bytes that differ from one position to the next, so a piece lost,
// doubled or moved shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

keelhubd::ServerLimits limits(std::chrono::seconds handshake, std::chrono::seconds read,
                              std::chrono::seconds write = 30s) {
  keelhubd::ServerLimits l;
  l.handshake_timeout = handshake;
  l.read_timeout = read;
  l.write_timeout = write;
  return l;
}

TEST(KeelhubdTls, AClientThatStallsInTheHandshakeIsDroppedAtTheHandshakeTimeOut) {
  EchoServer server(limits(1s, 30s));
  // A TLS record header announcing a 512-byte ClientHello, then only its
  // first bytes.
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* what;
    std::string sends;
  };
  for (const Case& c : {Case{"sends nothing", ""}, Case{"sends half a ClientHello", half_hello}}) {
    SCOPED_TRACE(c.what);
    auto fd = connect_to(server.port);
    if (!c.sends.empty()) {
      ASSERT_EQ(send(fd.get(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL), 11);
    }
    EXPECT_FALSE(closed_within(fd.get(), 400ms)) << "not before its time";
    EXPECT_TRUE(closed_within(fd.get(), 3s)) << "long before the 30 s read time-out";
  }
}

TEST(KeelhubdTls, TheKeyExchangeIsOverX25519OrP256WhateverTheClientPrefers) {
  EchoServer server(limits(5s, 30s));
  struct Case {
    const char* offered;
    int negotiated;  // NID_undef: no handshake
  };
  for (const Case& c : {Case{"P-384:P-521:P-256:X25519", NID_X25519}, Case{"X25519", NID_X25519},
                        Case{"P-384:P-256", NID_X9_62_prime256v1}, Case{"P-384:P-521", NID_undef}}) {
    SCOPED_TRACE(c.offered);
    TlsClient client(server.port, 0, c.offered);
    EXPECT_EQ(client.handshaken(), c.negotiated != NID_undef);
    if (!client.handshaken()) continue;
    EXPECT_EQ(client.group(), c.negotiated);
    ASSERT_TRUE(client.send(post("keys")));
    EXPECT_EQ(body_of(client.response()), "keys");
  }
}

TEST(KeelhubdTls, TheKeyExchangeGroupsCanBeSet) {
  keelhubd::ServerLimits wide = limits(5s, 30s);
  wide.key_exchange_groups = "P-384:X25519";
  EchoServer server(wide);
  // Refused by the default groups (above), taken by these.
  TlsClient client(server.port, 0, "P-384");
  ASSERT_TRUE(client.handshaken());
  EXPECT_EQ(client.group(), NID_secp384r1);
}

TEST(KeelhubdTls, AnUnknownKeyExchangeGroupIsRefusedAtListen) {
  keelhubd::ServerLimits bad;
  bad.key_exchange_groups = "X25519:no-such-group";
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  keelhubd::HttpServer server({&io}, {}, bad);
  std::string reason;
  EXPECT_EQ(server.listen("127.0.0.1", 0, &tls, &reason), 0);
  EXPECT_NE(reason.find("no-such-group"), std::string::npos) << reason;
}

TEST(KeelhubdTls, AfterTheHandshakeTheRequestHasTheReadTimeOut) {
  EchoServer server(limits(1s, 3s));
  TlsClient client(server.port);
  ASSERT_TRUE(client.handshaken());
  // The handshake's deadline is gone: the connection outlives it...
  EXPECT_FALSE(client.closed_within(2s));
  ASSERT_TRUE(client.send(post("still here")));
  EXPECT_EQ(body_of(client.response()), "still here");
  // ... and a silent one goes at the read time-out.
  EXPECT_TRUE(client.closed_within(5s));
}

TEST(KeelhubdTls, RequestsAndRepliesOfManyRecordsArriveWholeOverOneConnection) {
  EchoServer server(limits(5s, 30s));
  // A small receive buffer and a reader that pauses: the server's writes
  // end part way and resume.
  TlsClient client(server.port, 4096);
  ASSERT_TRUE(client.handshaken());
  struct Case {
    size_t size;
    size_t piece;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : {Case{0, 16384, 0ms}, Case{1, 16384, 0ms}, Case{16 * 1024 + 1, 100, 0ms},
                        Case{3u << 20, 65536, 1ms}, Case{200, 16384, 0ms}}) {
    SCOPED_TRACE(c.size);
    const std::string body = pattern(c.size);
    ASSERT_TRUE(client.send(post(body)));
    const std::string reply = client.response(c.piece, c.pause);
    ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(body_of(reply) == body) << "got " << body_of(reply).size() << " bytes";
  }
}

TEST(KeelhubdTls, AReaderTooSlowForTheReplyDeadlineIsDropped) {
  EchoServer server(limits(5s, 30s, 1s));
  TlsClient client(server.port, 4096);
  ASSERT_TRUE(client.handshaken());
  const std::string body = pattern(2u << 20);
  ASSERT_TRUE(client.send(post(body)));
  const auto began = Clock::now();
  // 1 KB every 50 ms: the 2 MB reply would take minutes.
  const std::string reply = client.response(1024, 50ms);
  EXPECT_EQ(reply, "") << "the reply is cut off";
  EXPECT_LT(Clock::now() - began, 10s);
}

TEST(KeelhubdTls, TheServerEndsTheSessionWithCloseNotify) {
  EchoServer server(limits(5s, 30s));
  TlsClient client(server.port);
  ASSERT_TRUE(client.handshaken());
  ASSERT_TRUE(client.send(post("last", true)));
  EXPECT_EQ(body_of(client.response()), "last");
  char c = 0;
  EXPECT_EQ(client.read_some(&c, 1), 0u);
  // SSL_ERROR_ZERO_RETURN: a close_notify, not a cut (SSL_ERROR_SYSCALL or
  // SSL_ERROR_SSL for an unexpected end).
  EXPECT_EQ(client.last_error(), SSL_ERROR_ZERO_RETURN);
}

}  // namespace
