// A scripted TCP peer on loopback for the admin client tests: it stands in
// for a port mapper or an FSM. Each accepted connection runs the handler on
// its own thread; the destructor shuts every connection down and joins.
//
// Messages are built here byte by byte from the wire tables, on purpose
// without the library's own encoders.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tqtest {

using Bytes = std::vector<std::uint8_t>;

inline void be16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = v >> 8;
  b[off + 1] = v & 0xff;
}
inline void be32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (24 - 8 * i)) & 0xff;
}
inline void be64(Bytes& b, std::size_t off, std::uint64_t v) {
  be32(b, off, v >> 32);
  be32(b, off + 4, v & 0xffffffff);
}
inline void text(Bytes& b, std::size_t off, const std::string& s) { std::memcpy(b.data() + off, s.data(), s.size()); }
inline void ipv4(Bytes& b, std::size_t off, const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  std::memcpy(b.data() + off, &a, 4);
}
inline std::uint16_t rd16(const Bytes& b, std::size_t off) { return b[off] << 8 | b[off + 1]; }
inline std::uint32_t rd32(const Bytes& b, std::size_t off) {
  return std::uint32_t(b[off]) << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
}

// A plain port mapper message: 1024 bytes, type at 24, status at 28.
inline Bytes pm(std::uint16_t type, std::uint16_t status = 0) {
  Bytes b(1024, 0);
  be16(b, 24, type);
  be16(b, 28, status);
  return b;
}

// A framed message of `length` bytes: magic, 0xC4 and length, class, code.
inline Bytes frame(std::size_t length, std::uint8_t cls = 0, std::uint8_t code = 0) {
  Bytes b(length, 0);
  be32(b, 0, 0xC0C1C2C3);
  be32(b, 4, 0xC4000000u | static_cast<std::uint32_t>(length));
  b[8] = cls;
  b[9] = code;
  return b;
}

// A framed failure reply: error flag and code.
inline Bytes frame_error(std::uint8_t flag, std::uint16_t code) {
  Bytes b = frame(24);
  b[11] = flag;
  be16(b, 14, code);
  return b;
}

inline bool read_exact(int fd, void* p, std::size_t n) {
  auto* c = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    ssize_t got = ::recv(fd, c, n, 0);
    if (got <= 0) return false;
    c += got;
    n -= got;
  }
  return true;
}

inline bool write_exact(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t sent = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += sent;
  }
  return true;
}

// The next message from the library: framed when it starts with the magic,
// else a plain 1024-byte one. Empty at end of stream.
inline Bytes read_message(int fd) {
  Bytes head(24);
  if (!read_exact(fd, head.data(), 24)) return {};
  std::size_t length = 1024;
  if (rd32(head, 0) == 0xC0C1C2C3) length = rd32(head, 4) & 0xFFFFFF;
  if (length < 24) return {};
  head.resize(length);
  if (!read_exact(fd, head.data() + 24, length - 24)) return {};
  return head;
}

class FakePeer {
 public:
  using Handler = std::function<void(int fd, int connection)>;

  using Responder = std::function<Bytes(const Bytes& message)>;
  // Answers every message with respond(message) and records it; an empty
  // answer closes the connection.
  struct Answering {
    Responder respond;
  };

  explicit FakePeer(Answering answering)
      : FakePeer([this, respond = std::move(answering.respond)](int fd, int) {
          for (;;) {
            Bytes message = read_message(fd);
            if (message.empty()) return;
            record(message);
            Bytes answer = respond(message);
            if (answer.empty() || !write_exact(fd, answer)) return;
          }
        }) {}

  explicit FakePeer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof sin;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakePeer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard g(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

  // Every message the handlers recorded, in arrival order.
  void record(const Bytes& message) {
    std::lock_guard g(mutex_);
    received_.push_back(message);
  }
  std::vector<Bytes> received() {
    std::lock_guard g(mutex_);
    return received_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int n = connections_++;
      std::lock_guard g(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, n] {
        handler_(fd, n);
        ::shutdown(fd, SHUT_RDWR);  // the library sees the peer hang up
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<Bytes> received_;
};

}  // namespace tqtest
