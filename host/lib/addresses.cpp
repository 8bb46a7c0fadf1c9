// This computer's addresses and interfaces, name resolution restricted to
// IPv4, and the TCP reachability test with a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keelhub/libkeelhubcommon.h"

namespace {

struct Interface {
  std::string name;
  std::string address;
};

// One entry for each address, so an interface with two addresses appears twice. Empty when the
// list can't be read.
std::vector<Interface> ipv4_interfaces() {
  std::vector<Interface> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    result.push_back({i->ifa_name, text});
  }
  freeifaddrs(list);
  return result;
}

// The interface of the default route: the lowest-metric entry with
// destination 0 in /proc/net/route.
std::string default_route_interface() {
  std::ifstream in("/proc/net/route");
  std::string line, best;
  long best_metric = -1;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // A negative best_metric means none found yet. With metrics 100 and 600 the entry with 100
    // wins, and among equals the first stays.
    if (best_metric < 0 || m < best_metric) {
      best_metric = m;
      best = iface;
    }
  }
  return best;
}

// All IPv4 addresses a name or dotted address stands for.
std::set<std::string> resolve_ipv4(const std::string& host) {
  std::set<std::string> out;
  if (host.empty()) return out;
  // A dotted address is taken as it is, without asking the resolver.
  if (is_ipv4_address(host)) {
    out.insert(host);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // May block for as long as the resolver takes. A failure gives the same empty set as a name
  // without IPv4 addresses.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* r = res; r; r = r->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.insert(text);
  }
  freeaddrinfo(res);
  return out;
}

// Compares text, so it expects a dotted address and not a name such as "localhost".
bool is_loopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

// This computer's addresses as is_same_host sees them: read once, read
// again after refresh_local_addresses() or when older than kLocalListAge
// (a process without a network watcher still sees changes).
constexpr std::chrono::seconds kLocalListAge{10};

// The mutex guards both other members, and read_at means something only once addresses is set. The
// list itself is const and shared: a refresh puts a new one in place while readers keep the one
// they hold.
struct LocalList {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> addresses;
  std::chrono::steady_clock::time_point read_at;
};

LocalList& local_list() {
  // Never destroyed, so threads still running while the process exits can go on using it.
  static LocalList* list = new LocalList();
  return *list;
}

std::shared_ptr<const std::vector<std::string>> cached_local_addresses() {
  LocalList& l = local_list();
  // Held during the read as well, so callers who meet an outdated list together wait for one read
  // instead of each starting their own.
  std::lock_guard guard(l.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!l.addresses || now - l.read_at > kLocalListAge) {
    l.addresses = std::make_shared<const std::vector<std::string>>(get_host_ips());
    l.read_at = now;
  }
  return l.addresses;
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::vector<std::string> get_host_ips() {
  std::vector<std::string> result;
  for (const auto& i : ipv4_interfaces()) {
    // An address carried by two interfaces is listed once, in the order of first appearance.
    if (std::find(result.begin(), result.end(), i.address) == result.end()) result.push_back(i.address);
  }
  return result;
}

plist::Array get_interfaces_info(int /*flags*/) {
  plist::Array records;
  const std::string primary = default_route_interface();
  bool primary_marked = false;
  for (const auto& i : ipv4_interfaces()) {
    // At most one record is marked: if the default interface has two addresses, only the first
    // gets YES. Without a default route all records say NO.
    bool is_primary = !primary_marked && i.name == primary;
    primary_marked = primary_marked || is_primary;
    records.emplace_back(plist::Dictionary{
        {"ipAddress", i.address},
        {"name", i.name},
        {"isPrimaryIPv4Interface", is_primary ? "YES" : "NO"},
    });
  }
  return records;
}

bool is_host_reachable(const std::string& address, int port, int milliseconds) {
  // Checked before the cast to 16 bits below, which would turn 65616 into port 80.
  if (port <= 0 || port > 65535) return false;
  auto addresses = resolve_ipv4(address);
  if (addresses.empty()) return false;
  // One deadline for all addresses together, counted from the end of name resolution. With 0 or
  // less, one connect is still started but counts only if it succeeds at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (const auto& a : addresses) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, a.c_str(), &sin.sin_addr) != 1) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        // Worked out anew on each pass, so a poll interrupted by signals does not extend the total
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          // A socket becomes writable when the connect has ended, whether well or badly; SO_ERROR
          // tells which, so a refused connection is not taken for success.
          ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

bool is_same_host(const std::string& a, const std::string& b, int /*flags*/) {
  if (a.empty() || b.empty()) return false;
  // Equal names match without being resolved, even when they cannot be resolved at all.
  if (iequals(a, b)) return true;
  auto ra = resolve_ipv4(a);
  auto rb = resolve_ipv4(b);
  if (ra.empty() || rb.empty()) return false;
  for (const auto& x : ra) {
    // One common address is enough, so a name with several addresses matches any of them.
    if (rb.count(x)) return true;
  }
  // Loopback and this computer's own addresses all designate this computer.
  const auto local = cached_local_addresses();
  auto is_local = [&](const std::set<std::string>& s) {
    for (const auto& x : s) {
      if (is_loopback(x) || std::find(local->begin(), local->end(), x) != local->end()) return true;
    }
    return false;
  };
  return is_local(ra) && is_local(rb);
}

void refresh_local_addresses() {
  // Read before the lock is taken, so others can use the present list meanwhile. The new one then
  // counts as fresh for a full kLocalListAge.
  auto fresh = std::make_shared<const std::vector<std::string>>(get_host_ips());
  LocalList& l = local_list();
  std::lock_guard guard(l.mutex);
  l.addresses = std::move(fresh);
  l.read_at = std::chrono::steady_clock::now();
}

// Stops at the first match; an empty list gives false. Each comparison may resolve names again, so
// a long list of names can be slow.
bool is_same_host_multiple(const std::vector<std::string>& addresses, const std::string& b, int flags) {
  for (const auto& a : addresses) {
    if (is_same_host(a, b, flags)) return true;
  }
  return false;
}

std::optional<std::string> first_ipv4_address_of_host(const std::string& host) {
  if (is_ipv4_address(host)) return host;
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The first result in the resolver's own order is used, unlike resolve_ipv4(), whose set is
  // sorted as text.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  std::optional<std::string> out;
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
  freeaddrinfo(res);
  return out;
}

bool is_ipv4_address(const std::string& text) {
  // Exactly four decimal parts of one to three digits, each at most 255.
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t start = i;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow. A fourth
    // digit then meets the test for '.' and fails.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // No digits at all is refused here, which covers an empty text, "1..2" and the end of
    // "1.2.3.", where the loop runs once more at the end of the text.
    if (i == start || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    // After the fourth part nothing may follow, so "1.2.3.4." and "1.2.3.4.5" are refused.
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}
