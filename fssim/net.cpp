// Blocking socket helpers.
#include "fssim/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace fssim::net {

// recv may hand over part of what was asked, so the loop carries on at done: 1024 bytes may come
// as 1000 and then 24. On failure the caller is not told how many bytes came, so the stream cannot
// be resumed. An empty span succeeds without a call to recv.
bool read_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int listen_tcp(std::uint16_t port, std::uint16_t* bound_port, std::string* reason) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (reason) *reason = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // The text is made before close, which may change errno.
    if (reason) *reason = std::string("bind/listen: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel chose the port, so it is read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

int connect_tcp(std::uint32_t address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void set_receive_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void serve_detached(int listener, std::function<void(int)> serve) {
  // A peer that opens connections without end must not exhaust the threads.
  constexpr int kMaxConnections = 256;
  // Shared ownership keeps the counter alive for the detached threads after this function has
  // returned.
  auto open = std::make_shared<std::atomic<int>>(0);
  std::thread([listener, serve = std::move(serve), open] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These failures pass, so accepting goes on; when descriptors have run out, the pause
        // keeps the loop from spinning. Any other error ends the accepting thread.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      if (open->load() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      set_receive_timeout(fd, 300);
      // Counted before the thread starts, so its own decrement cannot come first; the catch takes
      // the count back when no thread could be made.
      ++*open;
      try {
        std::thread([fd, serve, open] {
          serve(fd);
          ::close(fd);
          --*open;
        }).detach();
      } catch (const std::system_error&) {
        ::close(fd);
        --*open;
      }
    }
  }).detach();
}

std::vector<std::uint32_t> interface_addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
    if (std::strncmp(i->ifa_name, "lo", 2) == 0 || std::strncmp(i->ifa_name, "dummy", 5) == 0) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // Host order, as connect_tcp expects.
    out.push_back(ntohl(sin->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace fssim::net
