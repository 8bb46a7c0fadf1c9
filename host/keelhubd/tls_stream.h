// A server-side TLS stream over OpenSSL and a non-blocking TCP socket, for
// the daemon's connections. It meets Beast's AsyncReadStream and
// AsyncWriteStream, so http::async_read and async_write work over it.
//
// It keeps no buffers of its own: a read decrypts straight into the caller's
// buffer and a write encrypts from the caller's (a short gather copy lives
// only while one write is under way). OpenSSL gives its record buffers back
// between records, so an idle connection costs its SSL object and little
// else.
//
// Each operation calls OpenSSL and, on WANT_READ or WANT_WRITE, waits for the
// socket to be ready and calls again. Operations complete as if posted,
// never inside the call that starts them.
//
// The deadline works as beast::tcp_stream's: once it passes, the operation
// under way and every later one fail with beast::error::timeout until a new
// deadline is set. close() ends the socket; what is pending completes with
// operation_aborted, and OpenSSL is never called on the descriptor again.
//
// One thread at a time: a stream and its operations belong to one executor.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>

namespace keelhubd {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Takes the socket and starts a server-side session of ctx on it.
  TlsStream(boost::asio::ip::tcp::socket&& socket, SSL_CTX* ctx);
  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;
  ~TlsStream() = default;

  executor_type get_executor() { return core_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return core_->socket; }
  SSL* native_handle() { return core_->ssl; }

  void expires_after(std::chrono::steady_clock::duration after);
  void expires_never();
  // Closes the socket at once; pending operations complete with
  // operation_aborted.
  void close();

  // Handler: void(error_code).
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return start<false>(Kind::Handshake, nullptr, 0, std::forward<Handler>(handler));
  }
  // Sends close_notify and waits for the peer's (or the end of its stream).
  // Handler: void(error_code).
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return start<false>(Kind::Shutdown, nullptr, 0, std::forward<Handler>(handler));
  }
  // Completes when a read would find something: bytes OpenSSL holds, or
  // bytes on the socket. An idle connection waits here holding no buffer.
  // Handler: void(error_code).
  template <class Handler>
  auto async_wait_readable(Handler&& handler) {
    return start<false>(Kind::Wait, nullptr, 0, std::forward<Handler>(handler));
  }
  // Handler: void(error_code, std::size_t).
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) return start<true>(Kind::Read, b.data(), b.size(), std::forward<Handler>(handler));
    }
    return start<true>(Kind::Read, nullptr, 0, std::forward<Handler>(handler));
  }
  // Writes at most one record's worth. Small leading pieces (an HTTP
  // header's fields, say) are gathered into one record.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::asio::const_buffer first;
    std::size_t total = 0, pieces = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
      total += b.size();
      if (total >= kRecord) break;
    }
    if (pieces <= 1 || first.size() >= kGather) {
      return start<true>(Kind::Write, first.data(), first.size(), std::forward<Handler>(handler));
    }
    const std::size_t size = total < kRecord ? total : kRecord;
    std::unique_ptr<unsigned char[]> gathered(new unsigned char[size]);
    std::size_t at = 0;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      const std::size_t n = b.size() < size - at ? b.size() : size - at;
      if (n > 0) std::memcpy(gathered.get() + at, b.data(), n);
      at += n;
      if (at == size) break;
    }
    return start<true>(Kind::Write, std::move(gathered), size, std::forward<Handler>(handler));
  }

  // The largest plaintext of one TLS record.
  static constexpr std::size_t kRecord = std::size_t{16} * 1024;
  // A first piece shorter than this is gathered with those after it.
  static constexpr std::size_t kGather = std::size_t{4} * 1024;

 private:
  enum class Kind { Handshake, Read, Write, Shutdown, Wait };
  enum class Want { Nothing, Read, Write };

  struct Core {
    Core(boost::asio::ip::tcp::socket&& s, SSL* ssl) : socket(std::move(s)), timer(socket.get_executor()), ssl(ssl) {}
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // One call to OpenSSL; Want::Nothing when done, with *ec and *n set.
    Want attempt(Kind kind, void* data, std::size_t size, std::size_t* n, boost::beast::error_code* ec);

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    SSL* ssl;
    int descriptor = -1;  // the socket's, for the BIO
    bool expired = false;
    unsigned deadline = 0;  // which deadline the timer's wait is for
  };

  template <bool WithSize>
  struct Op {
    std::shared_ptr<Core> core;
    Kind kind;
    void* data;
    std::size_t size;
    std::unique_ptr<unsigned char[]> owned;  // the gathered bytes of a write
    std::size_t n = 0;
    boost::beast::error_code result{};
    bool started = false;
    bool waiting = false;
    bool finishing = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      if (finishing) return complete(self);
      const bool first = !started;
      started = true;
      if (waiting) {
        waiting = false;
        if (ec) {
          result = core->expired ? boost::beast::error::timeout : ec;
          return complete(self);
        }
        if (kind == Kind::Wait) return complete(self);
      }
      Want want = Want::Nothing;
      if (core->expired) {
        result = boost::beast::error::timeout;
      } else {
        want = core->attempt(kind, data, size, &n, &result);
      }
      if (want != Want::Nothing) {
        waiting = true;
        return core->socket.async_wait(
            want == Want::Read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
            std::move(self));
      }
      if (first) {
        finishing = true;
        return boost::asio::post(std::move(self));
      }
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      owned.reset();
      if constexpr (WithSize) {
        self.complete(result, n);
      } else {
        self.complete(result);
      }
    }
  };

  template <bool WithSize, class Handler>
  auto start(Kind kind, const void* data, std::size_t size, Handler&& handler) {
    using Signature =
        std::conditional_t<WithSize, void(boost::beast::error_code, std::size_t), void(boost::beast::error_code)>;
    return boost::asio::async_compose<Handler, Signature>(
        Op<WithSize>{core_, kind, const_cast<void*>(data), size, nullptr}, handler, core_->socket);
  }
  template <bool WithSize, class Handler>
  auto start(Kind kind, std::unique_ptr<unsigned char[]> owned, std::size_t size, Handler&& handler) {
    using Signature =
        std::conditional_t<WithSize, void(boost::beast::error_code, std::size_t), void(boost::beast::error_code)>;
    void* data = owned.get();
    return boost::asio::async_compose<Handler, Signature>(Op<WithSize>{core_, kind, data, size, std::move(owned)},
                                                          handler, core_->socket);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace keelhubd
