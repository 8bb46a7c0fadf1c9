// The peer session client over Boost.Beast. Each session owns a private
// io_context and runs every network step as an asynchronous operation with a
// deadline, one at a time, so a dead or silent peer costs at most the
// time-out. The connection is kept between requests of one session
// (keep-alive) and re-made once when the peer closed it while idle.
//
// Connection states:
//   closed --connect()--> connected (TLS: handshake done, pin checked)
//   connected --exchange() error--> closed
//   any --deinit()--> closed for good
#include "keelhub/KeelHubDaemonSession.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "fs_util.h"
#include "host_internal.h"
#include "keelhub/certificate_identity.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::chrono::seconds kDefaultTransactionTimeout{300};
constexpr std::chrono::seconds kUntimedTransaction{24 * 3600};
// Proving that an address is another one's computer is a TLS handshake: an
// address that does not answer quickly is not taken for proven.
constexpr std::chrono::seconds kProofStepTimeout{3};
// Peer replies are property dictionaries of a few kilobytes; anything this
// big is a misbehaving peer, refused before it fills memory.
constexpr std::uint64_t kMaxReplyBytes = 32ull << 20;

// The host becomes part of a file name in the pin directory. Without '/' and a leading dot it
// cannot point elsewhere: "fe80::1" passes, "../x" does not.
bool safe_pin_name(const std::string& host) {
  if (host.empty() || host.size() > 255 || host[0] == '.') return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::atomic<long long> g_peer_call_timeout_ms{30000};
std::atomic<long long> g_registration_interval_s{30};
thread_local std::optional<keelhub::PeerClock::time_point> t_call_deadline;

// The process's client TLS context, shared by every session (an SSL_CTX is
// safe to share between threads), and the TLS sessions it may resume. A
// saved session is offered again only to the address and port it was made
// with, under the same trust (pin directory or trusted certificate), and
// only while that trust still names the certificate it was made with; the
// pin check runs on every connection, resumed or not.
class ClientTls {
 public:
  static ClientTls& get() {
    static ClientTls* shared = new ClientTls;  // lives as long as the process
    return *shared;
  }

  asio::ssl::context& context() { return context_; }

  // A new reference to the session saved for key under fingerprint, or null.
  SSL_SESSION* take(const std::string& key, const std::string& fingerprint) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = saved_.find(key);
    if (it == saved_.end()) return nullptr;
    if (it->second.fingerprint != fingerprint || expired(it->second.session)) {
      SSL_SESSION_free(it->second.session);
      saved_.erase(it);
      return nullptr;
    }
    SSL_SESSION_up_ref(it->second.session);
    return it->second.session;
  }

  // Keeps session (the caller's reference is taken over).
  void keep(const std::string& key, const std::string& fingerprint, SSL_SESSION* session) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = saved_.find(key);
    if (it != saved_.end()) {
      SSL_SESSION_free(it->second.session);
      it->second = Saved{fingerprint, session};
      return;
    }
    if (saved_.size() >= kMaxSaved) {
      for (auto old = saved_.begin(); old != saved_.end();) {
        if (expired(old->second.session)) {
          SSL_SESSION_free(old->second.session);
          old = saved_.erase(old);
        } else {
          ++old;
        }
      }
      if (saved_.size() >= kMaxSaved) {
        SSL_SESSION_free(saved_.begin()->second.session);
        saved_.erase(saved_.begin());
      }
    }
    saved_.emplace(key, Saved{fingerprint, session});
  }

  void forget(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = saved_.find(key);
    if (it == saved_.end()) return;
    SSL_SESSION_free(it->second.session);
    saved_.erase(it);
  }

 private:
  static constexpr std::size_t kMaxSaved = 4096;
  struct Saved {
    std::string fingerprint;
    SSL_SESSION* session;
  };

  ClientTls() {
    context_.set_verify_mode(asio::ssl::verify_none);  // trust comes from the pin
    // Sessions are kept here, by address and pin, not in OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(context_.native_handle(), SSL_SESS_CACHE_OFF);
  }

  static bool expired(const SSL_SESSION* session) {
    return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= std::time(nullptr);
  }

  asio::ssl::context context_{asio::ssl::context::tls_client};
  std::mutex mutex_;
  std::map<std::string, Saved> saved_;
};

// Empty when the body is not a property list or has no "error" entry; callers then report the HTTP
// status with nothing after the colon.
std::string error_of_reply(const std::string& body) {
  auto v = plist::parse_xml(body);
  if (v && v->get("error")) return v->get("error")->string_or();
  return {};
}

}  // namespace

struct KeelHubDaemonSession::Impl {
  std::string service;
  std::string port = "311";
  std::string protocol = "https";
  std::string host;
  std::optional<std::string> user, password, session_id, failure;
  bool use_timeouts = false;
  std::chrono::milliseconds transaction_timeout = kDefaultTransactionTimeout;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::optional<keelhub::PeerClock::time_point> deadline;
  // While proving another address: the fingerprint the peer must show.
  std::optional<std::string> expected_fingerprint;
  std::string pin_directory = platform::system_path("/var/keelhubd/peer_certificates");
  std::string trusted_certificate;
  // Of the connection in use: the certificate that passed the pin check and
  // the address this side connected from.
  std::string peer_fingerprint;
  std::string local_address;
  int status = 0;
  bool ended = false;
  bool anonymous = false;

  // Of the connection in use: whether its TLS session was a resumed one.
  bool resumed = false;

  asio::io_context io;
  // At most one of tls and plain is filled, and both empty means closed. connect() fills the one
  // that the protocol calls for.
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  // May hold bytes read past the end of one reply, which belong to the next reply on the same
  // connection. close() therefore empties it.
  beast::flat_buffer buffer;

  // Any protocol other than exactly "http" gets TLS, so an unknown word does not lead to an
  // unencrypted connection.
  bool secure() const { return protocol != "http"; }
  bool connected() const { return tls.has_value() || plain.has_value(); }
  // Needs an open or opening connection; with both streams empty the dereference of plain is
  // undefined.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  std::chrono::milliseconds request_timeout() const {
    return use_timeouts ? transaction_timeout : std::chrono::milliseconds(kUntimedTransaction);
  }

  // The end of the whole exchange: the session's own deadline, capped by
  // the thread's.
  std::optional<keelhub::PeerClock::time_point> end_of_exchange() const {
    std::optional<keelhub::PeerClock::time_point> end = deadline;
    const auto scoped = keelhub::PeerCallDeadline::current();
    if (scoped && (!end || *scoped < *end)) end = scoped;
    return end;
  }

  // Arms the stream's timer for one step of at most `step`; false when the
  // exchange's deadline has passed already.
  bool arm(std::chrono::milliseconds step) {
    auto expiry = keelhub::PeerClock::now() + step;
    if (const auto end = end_of_exchange()) {
      if (keelhub::PeerClock::now() >= *end) return false;
      if (*end < expiry) expiry = *end;
    }
    lowest().expires_at(expiry);
    return true;
  }

  std::string out_of_time() const { return "TIMED_OUT: no answer from " + host + ":" + port + " in time"; }

  // May be called in any state. The session ID and credentials stay, so a later request can
  // connect again and go on under the same session.
  void close() {
    if (tls) {
      beast::get_lowest_layer(*tls).cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(*tls).socket().close(ignored);
    }
    if (plain) {
      boost::system::error_code ignored;
      plain->socket().close(ignored);
    }
    tls.reset();
    plain.reset();
    buffer.clear();
  }

  // Runs the io_context until the pending operation completes.
  void drive() {
    // run() leaves the context stopped once it is out of work, and without restart() the next
    // run() would return at once. Callers' handlers write to local variables by reference, so they
    // must have finished before drive() returns.
    io.restart();
    io.run();
  }

  // Also closes, so that a stream whose handshake or pin check failed is not left behind;
  // connected() would otherwise count it as usable. Returns false so that callers can return the
  // call itself.
  bool fail(std::string reason) {
    failure = std::move(reason);
    close();
    return false;
  }

  std::string describe(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) return "TIMED_OUT: no answer from " + host + ":" + port + " in time";
    // Tested before the category check below, which these two codes would also satisfy.
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      return "BAD_REPLY: " + host + ":" + port + " sent a reply over " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
    }
    // Any other code of Beast's HTTP category means that the bytes could not be parsed.
    // end_of_stream belongs to the same category but is a plain close, so it is reported as a
    // failed connection.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream) {
      return "BAD_REPLY: " + host + ":" + port + " did not answer in HTTP (" + ec.message() + ")";
    }
    return "CONNECTION_FAILED: " + ec.message();
  }

  // The key of this session's saved TLS sessions: the address and port,
  // and the trust the certificate was checked against.
  std::string tls_key() const {
    return host + "\n" + port + "\n" +
           (trusted_certificate.empty() ? "pins " + pin_directory : "cert " + trusted_certificate);
  }

  // The fingerprint the certificate at this address must have now, or empty
  // when none is known (first use).
  std::string current_pin() const {
    if (!trusted_certificate.empty()) return certificate_file_fingerprint(trusted_certificate);
    std::string pinned;
    if (!safe_pin_name(host) || !platform::read_whole_file(pin_file(host), &pinned)) return {};
    return std::string(platform::trim_end(pinned));
  }

  // Offers the TLS session saved for this address under its current pin.
  void offer_saved_session() {
    const std::string pin = current_pin();
    if (pin.empty()) return;
    SSL_SESSION* saved = ClientTls::get().take(tls_key(), pin);
    if (!saved) return;
    SSL_set_session(tls->native_handle(), saved);
    SSL_SESSION_free(saved);
  }

  // Keeps the connection's TLS session for the next connection to this
  // address, once its certificate passed the pin check. A TLS 1.3 server's
  // ticket arrives after the handshake: this runs after each reply.
  void save_session() {
    if (!tls || peer_fingerprint.empty() || expected_fingerprint) return;
    SSL_SESSION* session = SSL_get1_session(tls->native_handle());
    if (!session) return;
    if (!SSL_SESSION_is_resumable(session)) {
      SSL_SESSION_free(session);
      return;
    }
    ClientTls::get().keep(tls_key(), peer_fingerprint, session);
  }

  bool check_pin() {
    if (!verify_pin()) {
      ClientTls::get().forget(tls_key());
      return false;
    }
    return true;
  }

  bool verify_pin() {
    X509* cert = SSL_get1_peer_certificate(tls->native_handle());
    if (!cert) return fail("CERTIFICATE_MISMATCH: " + host + " presented no certificate");
    std::string seen = certificate_fingerprint(cert);
    X509_free(cert);
    if (seen.empty()) return fail("CERTIFICATE_MISMATCH: unreadable certificate from " + host);
    // Proving that this address is another one's computer: nothing else
    // than that certificate counts, and nothing else is pinned here.
    if (expected_fingerprint && seen != *expected_fingerprint) {
      return fail("CERTIFICATE_MISMATCH: " + host + ":" + port + " does not present the expected certificate");
    }
    if (!pin_matches(seen)) return false;
    peer_fingerprint = seen;
    return true;
  }

  bool pin_matches(const std::string& seen) {
    if (!trusted_certificate.empty()) {
      if (seen == certificate_file_fingerprint(trusted_certificate)) return true;
      return fail("CERTIFICATE_MISMATCH: " + host + ":" + port + " does not present the trusted certificate");
    }
    if (!safe_pin_name(host) || !keelhub::fs::make_directories(pin_directory, 0755)) {
      return fail("CERTIFICATE_MISMATCH: cannot keep a pin for " + host);
    }
    const std::string pin_path = pin_file(host);
    // First use: create the pin exclusively, so two sessions that meet a new
    // peer at once cannot pin two certificates.
    int fd = ::open(pin_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = seen + "\n";
      bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
      ::close(fd);
      if (ok) return true;
      ::unlink(pin_path.c_str());
      return fail("CERTIFICATE_MISMATCH: cannot keep a pin for " + host);
    }
    std::string pinned;
    if (!platform::read_whole_file(pin_path, &pinned)) return fail("CERTIFICATE_MISMATCH: unreadable pin " + pin_path);
    if (platform::trim_end(pinned) == seen) return true;
    return fail("CERTIFICATE_MISMATCH: the certificate of " + host + ":" + port +
                " differs from the one seen at first use");
  }

  std::string pin_file(const std::string& of_host) const { return pin_directory + "/" + of_host + "_" + port; }

  bool connect() {
    if (ended) return fail("CONNECTION_FAILED: session ended");
    if (connected()) return true;
    if (host.empty()) return fail("CONNECTION_FAILED: no host");
    boost::system::error_code result = asio::error::would_block;
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
      result = ec;
      endpoints = std::move(r);
    });
    drive();
    if (result) return fail("CONNECTION_FAILED: cannot resolve " + host + ": " + result.message());

    if (secure()) {
      tls.emplace(io, ClientTls::get().context());
      if (!keelhub_is_address(host)) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
      if (!expected_fingerprint) offer_saved_session();
    } else {
      plain.emplace(io);
    }
    if (!arm(connect_timeout)) return fail(out_of_time());
    result = asio::error::would_block;
    lowest().async_connect(endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) { result = ec; });
    drive();
    if (result) return fail(describe(result));
    lowest().socket().set_option(tcp::no_delay(true), result);
    const tcp::endpoint local = lowest().socket().local_endpoint(result);
    local_address = result ? std::string() : local.address().to_string();
    peer_fingerprint.clear();
    resumed = false;
    if (tls) {
      if (!arm(connect_timeout)) return fail(out_of_time());
      result = asio::error::would_block;
      tls->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) { result = ec; });
      drive();
      if (result) {
        return fail(result == beast::error::timeout
                        ? "TIMED_OUT: no TLS handshake with " + host + ":" + port + " in time"
                        : "CONNECTION_FAILED: TLS: " + result.message());
      }
      resumed = SSL_session_reused(tls->native_handle()) == 1;
      if (!check_pin()) return false;
    }
    return true;
  }

  // A colon cannot occur in a host name, so it marks an IPv6 address.
  static bool keelhub_is_address(const std::string& h) {
    return is_ipv4_address(h) || h.find(':') != std::string::npos;
  }

  template <class Stream>
  boost::system::error_code round_trip(Stream& stream, http::request<http::string_body>& req,
                                       http::response_parser<http::string_body>& parser) {
    boost::system::error_code result = asio::error::would_block;
    if (!arm(request_timeout())) return beast::error::timeout;
    http::async_write(stream, req, [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    drive();
    if (result) return result;
    result = asio::error::would_block;
    http::async_read(stream, buffer, parser, [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    drive();
    return result;
  }

  // One request; none (failure set) when no response came.
  std::optional<http::response<http::string_body>> exchange(const std::string& target, const std::string& body,
                                                            bool with_session) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = connected();
      if (!connect()) return std::nullopt;
      http::request<http::string_body> req{http::verb::post, target, 11};
      req.set(http::field::host, host);
      req.set(http::field::user_agent, "keelhub");
      req.set(http::field::content_type, "application/xml");
      if (with_session && session_id) {
        req.set(keelhub::kSessionHeader, *session_id);
      } else if (user) {
        req.set(http::field::authorization, "Basic " + platform::base64_encode(*user + ":" + password.value_or("")));
      } else if (anonymous) {
        req.set(keelhub::kAnonymousHeader, "1");
      }
      req.keep_alive(true);
      req.body() = body;
      req.prepare_payload();
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxReplyBytes);
      boost::system::error_code ec = tls ? round_trip(*tls, req, parser) : round_trip(*plain, req, parser);
      if (!ec) {
        save_session();
        auto res = parser.release();
        if (!res.keep_alive()) close();
        return res;
      }
      close();
      // A kept connection that the peer closed while idle: the request never
      // reached it, so it is sent once more on a new connection.
      bool peer_closed = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
      if (!(reused && peer_closed)) {
        fail(describe(ec));
        return std::nullopt;
      }
    }
    fail("CONNECTION_FAILED: connection closed by peer");
    return std::nullopt;
  }

  void take_session_header(const http::response<http::string_body>& res) {
    auto it = res.find(keelhub::kSessionHeader);
    // The peer may issue a new ID with any reply that is not a 401; a missing or empty header
    // keeps the present one.
    if (it != res.end() && !it->value().empty()) session_id = std::string(it->value());
  }

  // POST request to target with the session's credentials; the reply
  // dictionary, or none with failure set.
  std::optional<plist::Value> send(const std::string& target, const plist::Value& request);

  // A request under the session (or, with_password, the user name and
  // password) that may fall back from a refused session ID to the password;
  // without a password there is nothing to fall back to, and the refusal is
  // the session's.
  std::optional<http::response<http::string_body>> authorized_exchange(const std::string& target,
                                                                       const std::string& body,
                                                                       bool with_password = false) {
    auto res = exchange(target, body, !with_password);
    // Only a request that went out under a session ID is repeated, and only once. The second
    // reply, refused or not, is the one that counts.
    if (res && res->result() == http::status::unauthorized && session_id && user && password && !with_password) {
      res = exchange(target, body, false);
    }
    if (!res) return std::nullopt;
    if (res->result() == http::status::unauthorized) {
      // The refused response is still returned, so callers must test for 401 and leave this reason
      // in place. The peer's word is appended, which keeps the start that didAuthenticationFail()
      // looks for.
      failure = std::string(keelhub::kAuthenticationFailed);
      auto v = plist::parse_xml(res->body());
      const plist::Value* word = v ? v->get(keelhub::kAuthenticationKey) : nullptr;
      if (word && word->is_string()) *failure += ": " + word->string_or();
      status = 0;
    } else {
      take_session_header(*res);
    }
    return res;
  }
};

KeelHubDaemonSession::KeelHubDaemonSession() : impl_(std::make_unique<Impl>()) {}
KeelHubDaemonSession::~KeelHubDaemonSession() {
  try {
    impl_->close();
  } catch (...) {  // nothing is left to tell at destruction
  }
}

void KeelHubDaemonSession::setService(const std::string& name) { impl_->service = name; }
void KeelHubDaemonSession::setPort(const std::string& port) { impl_->port = port; }
std::string KeelHubDaemonSession::port() const { return impl_->port; }
void KeelHubDaemonSession::setProtocol(const std::string& protocol) { impl_->protocol = protocol; }
void KeelHubDaemonSession::setHost(const std::string& address) { impl_->host = address; }
void KeelHubDaemonSession::setUserName(const std::optional<std::string>& name) { impl_->user = name; }
void KeelHubDaemonSession::setPassword(const std::optional<std::string>& password) { impl_->password = password; }
void KeelHubDaemonSession::setUseTimeoutForTransactions(bool on) { impl_->use_timeouts = on; }
void KeelHubDaemonSession::setTransactionTimeout(std::chrono::milliseconds timeout) {
  impl_->transaction_timeout = timeout;
}
void KeelHubDaemonSession::setConnectTimeout(std::chrono::milliseconds timeout) { impl_->connect_timeout = timeout; }
void KeelHubDaemonSession::setDeadline(keelhub::PeerClock::time_point deadline) { impl_->deadline = deadline; }
void KeelHubDaemonSession::_setSessionID(const std::optional<std::string>& id) { impl_->session_id = id; }
void KeelHubDaemonSession::setAnonymous(bool on) { impl_->anonymous = on; }
void KeelHubDaemonSession::setPinDirectory(const std::string& directory) { impl_->pin_directory = directory; }
void KeelHubDaemonSession::setTrustedCertificateFile(const std::string& pem_path) {
  impl_->trusted_certificate = pem_path;
}

void KeelHubDaemonSession::authenticateInSyncMode() {
  impl_->status = 0;
  impl_->failure.reset();
  if (impl_->anonymous && !impl_->session_id && !impl_->user) {
    if (impl_->connect()) impl_->status = 1;
    return;
  }
  if (!impl_->session_id && !impl_->user) {
    impl_->failure = std::string(keelhub::kAuthenticationFailed) + ": no credentials";
    return;
  }
  // Credentials the caller typed decide: a wrong password must not pass
  // on the strength of an older session.
  auto res = impl_->authorized_exchange("/login", "", impl_->user.has_value());
  if (!res) return;
  if (res->result() == http::status::ok) {
    impl_->status = 1;
  } else if (res->result() != http::status::unauthorized) {
    impl_->failure = "HTTP_ERROR " + std::to_string(res->result_int()) + ": " + error_of_reply(res->body());
  }
}

int KeelHubDaemonSession::status() const { return impl_->status; }

std::optional<plist::Value> KeelHubDaemonSession::sendSyncRequest(const plist::Value& request) {
  return impl_->send("/commands/" + impl_->service, request);
}

std::optional<plist::Value> KeelHubDaemonSession::requestPluginTables() {
  return impl_->send(keelhub::kPluginsPath, plist::Dictionary{});
}

std::optional<plist::Value> KeelHubDaemonSession::Impl::send(const std::string& target, const plist::Value& request) {
  failure.reset();
  std::string reason;
  auto body = plist::to_xml(request, &reason);
  if (!body || !request.is_dictionary()) {
    failure = "BAD_REPLY: request is not a property-list dictionary" + (reason.empty() ? "" : ": " + reason);
    return std::nullopt;
  }
  auto res = authorized_exchange(target, *body);
  if (!res || res->result() == http::status::unauthorized) return std::nullopt;
  if (res->result() != http::status::ok) {
    failure = "HTTP_ERROR " + std::to_string(res->result_int()) + ": " + error_of_reply(res->body());
    return std::nullopt;
  }
  auto reply = plist::parse_xml(res->body(), &reason);
  if (!reply || !reply->is_dictionary()) {
    failure = "BAD_REPLY: " + (reply ? std::string("not a dictionary") : reason);
    return std::nullopt;
  }
  status = 1;
  return reply;
}

// Uses exchange() directly, since the logout must go out under the session it ends and not fall
// back to the password. With no session it returns false and sets no reason.
bool KeelHubDaemonSession::revokeSession() {
  impl_->failure.reset();
  if (!impl_->session_id) return false;
  auto res = impl_->exchange("/logout", "", true);
  if (!res) return false;
  if (res->result() != http::status::ok) {
    impl_->failure = "HTTP_ERROR " + std::to_string(res->result_int()) + ": " + error_of_reply(res->body());
    return false;
  }
  // Forgotten only after a 200, so a failed revocation can be tried again with the same ID.
  impl_->session_id.reset();
  impl_->status = 0;
  return true;
}

bool KeelHubDaemonSession::presentsCertificatePinnedFor(const std::string& other_host) {
  impl_->failure.reset();
  if (!impl_->secure() || !safe_pin_name(other_host)) return false;
  std::string pinned;
  if (!platform::read_whole_file(impl_->pin_file(other_host), &pinned)) return false;
  pinned = platform::trim_end(pinned);
  if (pinned.empty()) return false;
  impl_->close();
  impl_->expected_fingerprint = pinned;
  const bool same = impl_->connect();
  impl_->expected_fingerprint.reset();
  return same;
}

std::optional<std::string> KeelHubDaemonSession::failureReason() const { return impl_->failure; }
std::optional<std::string> KeelHubDaemonSession::sessionID() const { return impl_->session_id; }
std::optional<std::string> KeelHubDaemonSession::peerCertificateFingerprint() const {
  if (!impl_->tls || impl_->peer_fingerprint.empty()) return std::nullopt;
  return impl_->peer_fingerprint;
}
std::optional<std::string> KeelHubDaemonSession::localAddress() const {
  if (!impl_->connected() || impl_->local_address.empty()) return std::nullopt;
  return impl_->local_address;
}

bool KeelHubDaemonSession::resumedTlsSession() const { return impl_->tls.has_value() && impl_->resumed; }

bool KeelHubDaemonSession::didAuthenticationFail(const std::optional<std::string>& reason) {
  return reason && reason->rfind(keelhub::kAuthenticationFailed, 0) == 0;
}

void KeelHubDaemonSession::deinit() {
  // Best effort close_notify; the peer's answer is not awaited for long,
  // nor past the exchange's deadline.
  if (impl_->tls && !impl_->ended && impl_->arm(std::chrono::seconds(1))) {
    impl_->tls->async_shutdown([](const boost::system::error_code&) {});
    impl_->drive();
  }
  impl_->close();
  impl_->ended = true;
}

// --- the peer call deadline -----------------------------------------------------

namespace keelhub {

void set_registration_interval(std::chrono::seconds interval) {
  g_registration_interval_s = std::max<long long>(0, interval.count());
}

std::chrono::seconds registration_interval() { return std::chrono::seconds(g_registration_interval_s.load()); }

void set_peer_call_timeout(std::chrono::milliseconds timeout) {
  g_peer_call_timeout_ms = std::max<long long>(1, timeout.count());
}

std::chrono::milliseconds peer_call_timeout() { return std::chrono::milliseconds(g_peer_call_timeout_ms.load()); }

PeerCallDeadline::PeerCallDeadline(PeerClock::time_point deadline) : previous_(t_call_deadline) {
  if (!t_call_deadline || deadline < *t_call_deadline) t_call_deadline = deadline;
}

PeerCallDeadline::~PeerCallDeadline() { t_call_deadline = previous_; }

std::optional<PeerClock::time_point> PeerCallDeadline::current() { return t_call_deadline; }

}  // namespace keelhub

bool is_same_pinned_computer(const std::string& candidate, const std::string& proven, int port) {
  if (candidate == proven) return false;
  KeelHubDaemonSession s;
  s.setHost(candidate);
  s.setPort(std::to_string(port));
  s.setProtocol("https");
  s.setUseTimeoutForTransactions(true);
  s.setConnectTimeout(kProofStepTimeout);
  const bool same = s.presentsCertificatePinnedFor(proven);
  s.deinit();
  return same;
}

bool adopt_certificate_pin(const std::string& address, int port, const std::string& fingerprint) {
  const bool hex = fingerprint.size() == 64 && std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex || !is_ipv4_address(address) || !safe_pin_name(address)) return false;
  const std::string directory = platform::system_path("/var/keelhubd/peer_certificates");
  if (!keelhub::fs::make_directories(directory, 0755)) return false;
  const std::string path = directory + "/" + address + "_" + std::to_string(port);
  // Created exclusively, as a first use pins: a pin kept already wins.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string line = fingerprint + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) return true;
    ::unlink(path.c_str());
    return false;
  }
  std::string pinned;
  return platform::read_whole_file(path, &pinned) && platform::trim_end(pinned) == fingerprint;
}

// --- revocation of proxied sessions -------------------------------------------

int peer_keelhubd_port() {
  const char* port = std::getenv("KEELHUB_PEER_PORT");
  const int number = port && *port ? std::atoi(port) : 0;
  return number > 0 && number < 65536 ? number : 311;
}

bool revoke_session_id(const std::string& address, int) {
  auto id = restore_session_id(address, 0);
  if (!id || id->rfind("nobody", 0) == 0) return false;
  KeelHubDaemonSession s;
  s.setHost(address);
  s.setPort(std::to_string(peer_keelhubd_port()));
  s.setProtocol(s.port() == "687" ? "http" : "https");
  s.setUseTimeoutForTransactions(true);
  s.setDeadline(keelhub::PeerClock::now() + keelhub::peer_call_timeout());
  s._setSessionID(*id);
  bool revoked = s.revokeSession();
  s.deinit();
  if (revoked) keelhub::detail::forget_proxied_session(address);
  return revoked;
}
