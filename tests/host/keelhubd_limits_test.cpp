// keelhubd under abuse, end to end over raw sockets: requests judged from
// their headers, bodies bounded in total, connections bounded per address
// and in all, the reply's deadline, failed logins slowed down, verified
// logins remembered, and plain HTTP from other computers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/plist/xml.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "tests/support/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBody =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>command</key>"
    "<string>echo</string></dict></plist>";

std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + platform::base64_encode(user + ":" + password) + "\r\n";
}

std::string post(const std::string& headers, const std::string& body,
                 const std::string& target = "/commands/keelhub_hosttest") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One client connection, from a chosen local address.
class Raw {
 public:
  Raw(int port, const std::string& to = "127.0.0.1", const std::string& from = "", int receive_buffer = 0) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &sin.sin_addr);
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool send_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One whole response (headers and a Content-Length body); "" when the
  // connection closed first or the wait ran out.
  std::string response(std::chrono::milliseconds wait = 10s) {
    const auto deadline = Clock::now() + wait;
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        auto at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string one = pending_.substr(0, end + 4 + length);
          pending_.erase(0, one.size());
          return one;
        }
      }
      if (!read_some(deadline)) return "";
    }
  }

  // True when the daemon ends the connection within the wait (what it sent
  // before is dropped).
  bool closed_within(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (read_some(deadline)) pending_.clear();
    return closed_;
  }

 private:
  bool read_some(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  platform::UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

std::string status_of(const std::string& response) { return response.substr(0, std::min<size_t>(12, response.size())); }

std::string session_of(const std::string& response) {
  auto at = response.find("X-Keelhub-Session: ");
  if (at == std::string::npos) return "";
  return response.substr(at + 19, response.find("\r\n", at) - at - 19);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A session for admin, opened over plain HTTP on loopback.
std::string admin_session(DaemonFixture& d) {
  Raw c(d.http_port);
  c.send_all(post(basic("admin", d.admin_password), "", "/login"));
  return session_of(c.response());
}

TEST(KeelhubdAdmission, RequestsAreRefusedFromTheirHeadersBeforeTheBodyIsRead) {
  DaemonFixture d;
  d.start({"--read-timeout", "20"});
  // Headers that announce a large body, and no byte of it: the refusal
  // comes at once, not once a body arrived or the read timed out.
  const std::string announce = "Content-Length: 10000000\r\n\r\n";
  const std::string start = "POST /commands/keelhub_hosttest HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, headers, status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", "HTTP/1.1 401"},
      {"wrong password", basic("admin", "wrong"), "HTTP/1.1 401"},
      {"unknown session", "X-Keelhub-Session: not-a-session\r\n", "HTTP/1.1 401"},
      {"over the body limit", basic("admin", d.admin_password) + "Content-Length: 17000000\r\n", "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    Raw r(d.http_port);
    const auto began = Clock::now();
    ASSERT_TRUE(r.send_all(start + c.headers + (c.name == "over the body limit" ? "\r\n" : announce))) << c.name;
    const std::string reply = r.response(5s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << ": " << reply;
    EXPECT_LT(Clock::now() - began, 3s) << c.name;
    EXPECT_TRUE(r.closed_within(8s)) << c.name;
  }
}

TEST(KeelhubdAdmission, BodiesAreBoundedInTotalAndUnadmittedOnesCountForNothing) {
  DaemonFixture d;
  d.start({"--max-body", "1048576", "--max-total-body", "1572864", "--read-timeout", "20"});
  const std::string session = admin_session(d);
  ASSERT_FALSE(session.empty());
  const std::string with_session = "X-Keelhub-Session: " + session + "\r\n";
  auto headers = [](const std::string& credentials, size_t length) {
    return "POST /commands/keelhub_hosttest HTTP/1.1\r\nHost: x\r\n" + credentials +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Strangers announcing bodies the size of the whole bound, holding them.
  std::vector<std::unique_ptr<Raw>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<Raw>(d.http_port));
    ASSERT_TRUE(strangers.back()->send_all(headers("", 1048576)));
    EXPECT_EQ(status_of(strangers.back()->response(5s)), "HTTP/1.1 401");
  }
  // An admitted body that holds most of the bound, sent in part.
  std::string large =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>command</key><string>echo</string>"
      "<key>pad</key><string>";
  const std::string end = "</string></dict></plist>";
  large += std::string(1000000 - large.size() - end.size(), 'p') + end;
  Raw holder(d.http_port);
  ASSERT_TRUE(holder.send_all(headers(with_session, large.size()) + large.substr(0, 1000)));
  std::this_thread::sleep_for(300ms);
  // Another that would go over the bound is turned away for now...
  Raw over(d.http_port);
  ASSERT_TRUE(over.send_all(headers(with_session, 700000)));
  const std::string busy = over.response(5s);
  EXPECT_EQ(status_of(busy), "HTTP/1.1 503") << busy;
  EXPECT_NE(busy.find("SERVER_BUSY"), std::string::npos);
  // ... one within it is served.
  Raw small(d.http_port);
  ASSERT_TRUE(small.send_all(post(with_session, kBody)));
  EXPECT_EQ(status_of(small.response(5s)), "HTTP/1.1 200");
  // Once the large one is answered its share is free again.
  ASSERT_TRUE(holder.send_all(large.substr(1000)));
  EXPECT_EQ(status_of(holder.response(10s)), "HTTP/1.1 200");
  Raw again(d.http_port);
  ASSERT_TRUE(again.send_all(post(with_session, kBody + std::string(600000, ' '))));
  EXPECT_NE(status_of(again.response(10s)), "HTTP/1.1 503");
}

TEST(KeelhubdConnections, OneAddressCannotTakeMoreThanItsShare) {
  DaemonFixture d;
  d.start({"--max-connections", "20", "--max-connections-per-address", "3"});
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(d.http_port));
    ASSERT_TRUE(held.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  Raw fourth(d.http_port);
  EXPECT_TRUE(fourth.closed_within(3s)) << "a fourth connection from the same address is refused";
  // Another address is served meanwhile, and the refused one again once one
  // of its own closed.
  Raw other(d.http_port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send_all(post(basic("admin", d.admin_password), kBody)));
  EXPECT_EQ(status_of(other.response()), "HTTP/1.1 200");
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  Raw later(d.http_port);
  ASSERT_TRUE(later.send_all(post(basic("admin", d.admin_password), kBody)));
  EXPECT_EQ(status_of(later.response()), "HTTP/1.1 200");
  EXPECT_NE(d.log().find("127.0.0.1 is at its limit of 3 connections"), std::string::npos) << d.log();
}

TEST(KeelhubdConnections, AtTheGlobalLimitTheOldestNotYetAdmittedMakeRoom) {
  DaemonFixture d;
  d.start({"--max-connections", "4", "--max-connections-per-address", "4", "--read-timeout", "30"});
  const std::string session = admin_session(d);
  ASSERT_FALSE(session.empty());
  const std::string request = post("X-Keelhub-Session: " + session + "\r\n", kBody);
  // A console that completed a request and keeps its connection...
  Raw console(d.http_port);
  ASSERT_TRUE(console.send_all(request));
  ASSERT_EQ(status_of(console.response()), "HTTP/1.1 200");
  // ... and three connections from elsewhere that never send a thing,
  // oldest first.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Raw>(d.http_port, "127.0.0.1", "127.0.0.2"));
    std::this_thread::sleep_for(100ms);
  }
  // Each newcomer is served; the oldest silent connections go for them.
  std::vector<std::unique_ptr<Raw>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<Raw>(d.http_port, "127.0.0.1", "127.0.0.3"));
    ASSERT_TRUE(newcomers.back()->send_all(request));
    EXPECT_EQ(status_of(newcomers.back()->response()), "HTTP/1.1 200") << i;
    EXPECT_TRUE(idle[static_cast<size_t>(i)]->closed_within(3s)) << i;
  }
  EXPECT_FALSE(idle[2]->closed_within(300ms)) << "the youngest silent one stays";
  ASSERT_TRUE(console.send_all(request));
  EXPECT_EQ(status_of(console.response()), "HTTP/1.1 200") << "the console keeps its connection";
  EXPECT_EQ(count(d.log(), "at its limit of 4 connections"), 1u) << d.log();
}

TEST(KeelhubdConnections, AReplyHasOneDeadlineSoASlowReaderIsDropped) {
  DaemonFixture d;
  d.start({"--read-timeout", "2"});
  const std::string session = admin_session(d);
  ASSERT_FALSE(session.empty());
  // An echo of a 2 MB string: far more than the socket buffers hold.
  std::string body =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>command</key><string>echo</string>"
      "<key>pad</key><string>" +
      std::string(2u << 20, 'p') + "</string></dict></plist>";
  Raw slow(d.http_port, "127.0.0.1", "", 4096);
  ASSERT_TRUE(slow.send_all(post("X-Keelhub-Session: " + session + "\r\n", body)));
  // Read 2 KB every 100 ms: 20 KB/s would take minutes for the reply.
  const auto began = Clock::now();
  size_t got = 0;
  bool closed = false;
  char buf[2048];
  while (Clock::now() - began < 20s) {
    std::this_thread::sleep_for(100ms);
    ssize_t n = recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
      break;
    }
    if (n > 0) got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_LT(got, body.size());
}

TEST(KeelhubdPasswords, FailedLoginsSlowTheNextTriesDownWithoutHoldingOthersBack) {
  DaemonFixture d;
  d.start();
  const std::string session = admin_session(d);
  ASSERT_FALSE(session.empty());
  auto try_login = [&](const std::string& user, const std::string& password, const std::string& from) {
    Raw c(d.http_port, "127.0.0.1", from);
    const auto began = Clock::now();
    c.send_all(post(basic(user, password), "", "/login"));
    std::string reply = c.response(30s);
    return std::make_pair(status_of(reply), Clock::now() - began);
  };
  // Each failure makes the next try from that address wait longer.
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 5; ++i) {
    auto [status, took] = try_login("admin", "wrong", "127.0.0.1");
    EXPECT_EQ(status, "HTTP/1.1 401") << i;
    waits.push_back(took);
  }
  EXPECT_GE(waits[3], 800ms);
  EXPECT_GE(waits[4], 1600ms);
  EXPECT_GT(waits[4], waits[1]);

  // While a try waits, a session's requests are answered at once.
  auto waiting = std::async(std::launch::async, [&] { return try_login("admin", "wrong", "127.0.0.1"); });
  std::this_thread::sleep_for(200ms);
  Raw console(d.http_port);
  const auto began = Clock::now();
  ASSERT_TRUE(console.send_all(post("X-Keelhub-Session: " + session + "\r\n", kBody)));
  EXPECT_EQ(status_of(console.response()), "HTTP/1.1 200");
  // The throttled try waits 8 s by now: an answer well inside that was not
  // held back by it (a loaded sanitizer build can take a second or two).
  EXPECT_LT(Clock::now() - began, 4s);
  EXPECT_EQ(waiting.get().first, "HTTP/1.1 401");

  // The count is per address and per user name: another user from another
  // address is not held back; the same user from elsewhere is.
  auto [guest_status, guest_took] = try_login("guest", d.guest_password, "127.0.0.3");
  EXPECT_EQ(guest_status, "HTTP/1.1 200");
  EXPECT_LT(guest_took, 4s);
  auto [admin_status, admin_took] = try_login("admin", "wrong again", "127.0.0.4");
  EXPECT_EQ(admin_status, "HTTP/1.1 401");
  EXPECT_GE(admin_took, 1s) << "the user name's count holds the try back";
}

TEST(KeelhubdPasswords, ARepeatedLoginGetsTheSameSessionWithoutASecondCheck) {
  DaemonFixture d;
  d.start();
  auto login = [&](const std::string& password) {
    Raw c(d.http_port);
    c.send_all(post(basic("admin", password), kBody));
    return c.response();
  };
  const std::string first = login(d.admin_password);
  ASSERT_EQ(status_of(first), "HTTP/1.1 200") << first;
  const std::string session = session_of(first);
  ASSERT_GE(session.size(), 40u);
  // The password file no longer holds that password: only a remembered
  // verification lets the repeat in.
  std::string users;
  ASSERT_TRUE(platform::read_whole_file(d.path("/var/keelhubd/users"), &users));
  std::ofstream(d.path("/var/keelhubd/users"), std::ios::trunc) << "";
  const std::string second = login(d.admin_password);
  EXPECT_EQ(status_of(second), "HTTP/1.1 200") << second;
  EXPECT_EQ(session_of(second), session);
  EXPECT_EQ(status_of(login("other-password")), "HTTP/1.1 401");
  EXPECT_EQ(count(d.log(), "opened for admin"), 1u) << d.log();
  EXPECT_EQ(d.log().find(d.admin_password), std::string::npos);

  // Once the session ends, the password is checked again.
  Raw out(d.http_port);
  out.send_all(post("X-Keelhub-Session: " + session + "\r\n", "", "/logout"));
  ASSERT_EQ(status_of(out.response()), "HTTP/1.1 200");
  EXPECT_EQ(status_of(login(d.admin_password)), "HTTP/1.1 401");
  std::ofstream(d.path("/var/keelhubd/users"), std::ios::trunc) << users;
}

// An IPv4 address of this computer that is not a loopback one.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(KeelhubdPlainHttp, FromOtherAddressesOnlyUnprivilegedSessionsAreServed) {
  const std::string address = outside_address();
  if (address.empty()) GTEST_SKIP() << "this computer has no address but loopback";
  DaemonFixture d;
  d.start({"--bind", "0.0.0.0"});
  const std::string user_session = admin_session(d);
  ASSERT_FALSE(user_session.empty());
  const std::string nobody = generate_unprivileged_session_id(0);
  struct Case {
    std::string name, request, status, word;
  };
  const std::vector<Case> cases = {
      {"password", post(basic("admin", d.admin_password), kBody), "HTTP/1.1 403", "HTTPS_REQUIRED"},
      {"wrong password", post(basic("admin", "wrong"), kBody), "HTTP/1.1 403", "HTTPS_REQUIRED"},
      {"login", post(basic("admin", d.admin_password), "", "/login"), "HTTP/1.1 403", "HTTPS_REQUIRED"},
      {"user session", post("X-Keelhub-Session: " + user_session + "\r\n", kBody), "HTTP/1.1 403", "HTTPS_REQUIRED"},
      {"nobody session", post("X-Keelhub-Session: " + nobody + "\r\n", kBody), "HTTP/1.1 200", "nobody"},
      {"nothing", post("", kBody), "HTTP/1.1 401", "NO_CREDENTIALS"},
  };
  for (const auto& c : cases) {
    Raw r(d.http_port, address);
    ASSERT_TRUE(r.connected()) << address;
    ASSERT_TRUE(r.send_all(c.request));
    const std::string reply = r.response();
    EXPECT_EQ(status_of(reply), c.status) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.word), std::string::npos) << c.name << ": " << reply;
    if (c.word == "HTTPS_REQUIRED") {
      EXPECT_NE(reply.find("use HTTPS on port " + std::to_string(d.https_port)), std::string::npos) << reply;
    }
  }
  // The same requests from this computer, and over HTTPS from anywhere, are served.
  Raw local(d.http_port);
  ASSERT_TRUE(local.send_all(post(basic("admin", d.admin_password), kBody)));
  EXPECT_EQ(status_of(local.response()), "HTTP/1.1 200");
  auto over_https =
      d.ctl({"--host", address, "--user", "admin", "--password", d.admin_password, "keelhub_hosttest", "echo"});
  EXPECT_EQ(over_https.status, 0) << over_https.err;

  // keelhubctl says what to do.
  auto refused = d.ctl({"--host", address, "--http", "--port", std::to_string(d.http_port), "--user", "admin",
                        "--password", d.admin_password, "keelhub_hosttest", "echo"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("use HTTPS"), std::string::npos) << refused.err;
}

TEST(KeelhubdPlainHttp, NoHttpTurnsThePlainPortOff) {
  DaemonFixture d;
  d.start({"--no-http"});
  EXPECT_EQ(d.http_port, 0);
  auto ports = plist::read_file(d.path("/var/run/keelhubd_ports.plist"));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->get("http"), nullptr);
  EXPECT_EQ(d.admin({"keelhub_hosttest", "echo"}).status, 0);
}

}  // namespace
