// OpenSSL's side of TlsStream: the session's set-up, one call to OpenSSL
// and what its result means, the deadline, and the BIO that moves records
// between OpenSSL and the socket.
#include "tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace keelhubd {

namespace asio = boost::asio;
using boost::beast::error_code;

namespace {

// The socket BIO without its signals: a peer that went away gives EPIPE
// back rather than SIGPIPE, whatever the process does with the signal.
int descriptor_of(BIO* b) { return *static_cast<const int*>(BIO_get_data(b)); }

bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int bio_write(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(descriptor_of(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && transient(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(descriptor_of(b), data, static_cast<std::size_t>(size), 0);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0 && transient(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "keelhubd socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket&& socket, SSL_CTX* ctx)
    : core_(std::make_shared<Core>(std::move(socket), SSL_new(ctx))) {
  SSL* ssl = core_->ssl;
  if (ssl == nullptr) return;
  error_code ignored;
  core_->socket.non_blocking(true, ignored);
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    core_->ssl = nullptr;
    return;
  }
  core_->descriptor = core_->socket.native_handle();
  BIO_set_data(bio, &core_->descriptor);
  SSL_set_bio(ssl, bio, bio);
  // No record buffers held between records; a write may end after one
  // record and be retried from wherever the caller's bytes are now.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
}

TlsStream::Core::~Core() { SSL_free(ssl); }

TlsStream::Want TlsStream::Core::attempt(Kind kind, void* data, std::size_t size, std::size_t* n, error_code* ec) {
  *n = 0;
  *ec = {};
  if (ssl == nullptr) {
    *ec = asio::error::no_memory;
    return Want::Nothing;
  }
  // A closed socket's descriptor may belong to another connection by now.
  if (!socket.is_open()) {
    *ec = asio::error::bad_descriptor;
    return Want::Nothing;
  }
  if ((kind == Kind::Read || kind == Kind::Write) && size == 0) return Want::Nothing;
  if (kind == Kind::Wait) return SSL_has_pending(ssl) == 1 ? Want::Nothing : Want::Read;
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (kind) {
    case Kind::Handshake: r = SSL_do_handshake(ssl); break;
    case Kind::Read: r = SSL_read_ex(ssl, data, size, n); break;
    case Kind::Write: r = SSL_write_ex(ssl, data, size, n); break;
    case Kind::Wait: break;
    case Kind::Shutdown:
      // 0: our close_notify is out; the second call waits for the peer's.
      r = SSL_shutdown(ssl);
      if (r == 0) r = SSL_shutdown(ssl);
      if (r == 0) r = 1;
      break;
  }
  if (r == 1) return Want::Nothing;
  const int error = errno;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    case SSL_ERROR_ZERO_RETURN: *ec = asio::error::eof; break;
    case SSL_ERROR_SYSCALL:
      *ec = error != 0 ? error_code(error, boost::system::system_category())
                       : error_code(asio::ssl::error::stream_truncated);
      break;
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        *ec = asio::ssl::error::stream_truncated;
      } else {
        *ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      break;
    }
    default: *ec = asio::error::connection_aborted; break;
  }
  ERR_clear_error();
  return Want::Nothing;
}

void TlsStream::expires_after(std::chrono::steady_clock::duration after) {
  Core& c = *core_;
  c.expired = false;
  const unsigned which = ++c.deadline;
  c.timer.expires_after(after);
  c.timer.async_wait([weak = std::weak_ptr<Core>(core_), which](error_code ec) {
    auto core = weak.lock();
    if (ec || !core || core->deadline != which) return;
    core->expired = true;
    error_code ignored;
    core->socket.cancel(ignored);
  });
}

void TlsStream::expires_never() {
  Core& c = *core_;
  ++c.deadline;
  c.expired = false;
  c.timer.cancel();
}

void TlsStream::close() {
  Core& c = *core_;
  ++c.deadline;
  c.timer.cancel();
  error_code ignored;
  c.socket.close(ignored);
}

}  // namespace keelhubd
