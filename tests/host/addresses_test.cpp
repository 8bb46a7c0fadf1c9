// Addresses of this computer, IPv4 text, same-host questions and the TCP
// reachability test (on loopback only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "keelhub/libkeelhubcommon.h"

namespace {

// Checks the host library's free functions for address text, the computer's own addresses, host
// comparison, name lookup and port probing. The tests share no fixture or state and can run in any
// order. Addresses starting with 192.0.2 are reserved for documentation and stand for other
// computers here, while the connection tests stay on loopback.
TEST(IsIpv4Address, AcceptsOnlyFourDottedDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.1", true},    {"255.255.255.255", true}, {"0.0.0.0", true},     {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},      {"1.2.3.", false},     {".1.2.3", false},
      {"1..2.3", false},     {"a.b.c.d", false},        {"1.2.3.4 ", false},   {"", false},
      {"1234.1.1.1", false}, {"-1.2.3.4", false},       {"host.local", false}, {"1.2.3.4/24", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_address(c.text), c.ok) << c.text;
}

TEST(HostAddresses, ExcludeLoopbackAndMatchTheInterfaceRecords) {
  // The list is the reference for the interface records below. On a machine with loopback only,
  // both loops have nothing to check and the test passes.
  auto ips = get_host_ips();
  for (const auto& ip : ips) {
    EXPECT_TRUE(is_ipv4_address(ip)) << ip;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  int primaries = 0;
  for (const auto& record : get_interfaces_info(0)) {
    ASSERT_TRUE(record.is_dictionary());
    const std::string ip = record.get("ipAddress")->string_or();
    EXPECT_NE(std::find(ips.begin(), ips.end(), ip), ips.end()) << ip;
    EXPECT_FALSE(record.get("name")->string_or().empty());
    const std::string primary = record.get("isPrimaryIPv4Interface")->string_or();
    EXPECT_TRUE(primary == "YES" || primary == "NO");
    // The comparison adds 1 for YES and 0 for NO.
    primaries += primary == "YES";
  }
  // Not exactly one: a computer need not have a primary interface.
  EXPECT_LE(primaries, 1);
}

TEST(SameHost, NamesAndAddressesOfOneComputer) {
  EXPECT_TRUE(is_same_host("127.0.0.1", "localhost", 0));
  EXPECT_TRUE(is_same_host("LOCALHOST", "localhost", 0));
  // Equal text is enough, even for an address that this computer does not have.
  EXPECT_TRUE(is_same_host("192.0.2.7", "192.0.2.7", 0));
  EXPECT_FALSE(is_same_host("192.0.2.7", "192.0.2.8", 0));
  // Two empty names are equal as text but name no host, so the answer is no.
  EXPECT_FALSE(is_same_host("", "", 0));
  // The computer's own outside addresses count as the same host as loopback.
  for (const auto& ip : get_host_ips()) EXPECT_TRUE(is_same_host(ip, "127.0.0.1", 0)) << ip;
  EXPECT_TRUE(is_same_host_multiple({"192.0.2.1", "192.0.2.7"}, "192.0.2.7", 0));
  EXPECT_FALSE(is_same_host_multiple({}, "192.0.2.7", 0));
}

TEST(FirstIpv4Address, OfAddressesNamesAndNothing) {
  EXPECT_EQ(first_ipv4_address_of_host("192.0.2.9"), "192.0.2.9");
  EXPECT_EQ(first_ipv4_address_of_host("localhost"), "127.0.0.1");
  EXPECT_EQ(first_ipv4_address_of_host(""), std::nullopt);
}

TEST(HostReachable, AnsweringPortYesClosedPortNo) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sin;
  // The port was left at 0 for bind, so the kernel picked a free one, and this call reads back
  // which.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  int port = ntohs(sin.sin_port);
  // Nobody accepts the connection. The kernel completes it from the listen queue, which is enough
  // for the probe.
  EXPECT_TRUE(is_host_reachable("127.0.0.1", port, 2000));
  close(listener);
  // The same port, just closed, so only the listener makes the difference between yes and no.
  EXPECT_FALSE(is_host_reachable("127.0.0.1", port, 2000));
  EXPECT_FALSE(is_host_reachable("127.0.0.1", 0, 2000));
  EXPECT_FALSE(is_host_reachable("", 311, 2000));
}

}  // namespace
