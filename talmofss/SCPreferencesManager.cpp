// The network configuration watcher on rtnetlink and inotify.
#include "talmofss/SCPreferencesManager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/talmo_caching.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {
namespace {

constexpr const char* kStart = "SCPreferencesManager.startNotifications";

// An absent or unreadable file gives none, while an empty file gives an empty string. The
// difference matters to copyValue, where an empty file still counts as a value.
std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder of the host name and computer name files: the root's /etc
// when the root has one (a real installation's root is "/"), else the
// system's.
std::string etc_folder() {
  // The folder is looked up afresh on each call. A root whose /etc exists but is no directory also
  // falls back to the system's.
  const std::string under_root = platform::system_path("/etc");
  struct stat st {};
  return ::stat(under_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? under_root : std::string("/etc");
}

// Keeps the order of first arrival. A file that is created and then written raises two events, yet
// its key is handed to the handler once.
void add_unique(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

}  // namespace

// Nothing is opened here, so a watcher that was never started has no descriptors to release.
SCPreferencesManager::SCPreferencesManager(platform::RunLoop* loop) : loop_(loop ? loop : &platform::main_run_loop()) {}

// Both run-loop callbacks capture this, so their sources have to be gone before the object is.
SCPreferencesManager::~SCPreferencesManager() { stopNotifications(); }

// "eth0" becomes "State:/Network/Interface/eth0/IPv4". copyValue takes the name out of the same
// form again, so the two have to change together.
std::string SCPreferencesManager::interfaceKey(const std::string& interface_name) {
  return std::string(kInterfaceKeyPrefix) + "/" + interface_name + "/IPv4";
}

std::optional<plist::Value> SCPreferencesManager::copyValue(const std::string& key) {
  if (key == kHostNamesKey) {
    auto text = file_text(etc_folder() + "/hostname");
    if (!text) return std::nullopt;
    // Only the first line is the name. Without a newline, find gives npos and substr takes the
    // whole text.
    std::string name = text->substr(0, text->find('\n'));
    return plist::Value(plist::Dictionary{{"HostName", name}});
  }
  if (key == kComputerNameKey) {
    auto text = file_text(etc_folder() + "/machine-info");
    if (!text) return std::nullopt;
    // The text is passed on whole; no field of it is parsed here.
    return plist::Value(plist::Dictionary{{"MachineInfo", *text}});
  }
  const std::string prefix = std::string(kInterfaceKeyPrefix) + "/";
  if (key.rfind(prefix, 0) != 0 || !key.ends_with("/IPv4")) return std::nullopt;
  // The 5 is the length of "/IPv4". For "State:/Network/Interface/eth0/IPv4" the prefix takes 25
  // of the 34 characters, which leaves 34 - 25 - 5 = 4, "eth0".
  const std::string name = key.substr(prefix.size(), key.size() - prefix.size() - 5);
  plist::Array addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // The list has one entry per address, so an interface with two IPv4 addresses is met twice and
  // yields both. ifa_addr is null for an entry without an address and has to be tested before its
  // family is read.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) {
      addresses.emplace_back(std::string(text));
    }
  }
  freeifaddrs(list);
  // A bare or unknown interface yields none rather than an empty list, and the change handler
  // passes over such a key.
  if (addresses.empty()) return std::nullopt;
  return plist::Value(plist::Dictionary{{"Addresses", plist::Value(std::move(addresses))}});
}

bool SCPreferencesManager::startNotifications() {
  // A second start begins from nothing, so no descriptor or source of an earlier start is left
  // behind.
  stopNotifications();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Membership of this group is what makes the kernel send IPv4 address changes to the socket.
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    // A failed bind joins a failed socket call in the one error branch below.
    fd = -1;
  }
  if (fd < 0) {
    NError("%s: SCDynamicStoreCreate() failed", kStart);
    return false;
  }
  // From here on watching() is true and stopNotifications owns the closing of the descriptor.
  netlink_fd_ = fd;
  // The host names and computer name files: watched in their folder, as
  // they are usually replaced rather than written in place. Without it only
  // addresses are watched.
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ >= 0 &&
      inotify_add_watch(inotify_fd_, etc_folder().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
    ::close(inotify_fd_);
    // With -1 the steps below take the folder watch as absent, and starting still succeeds.
    inotify_fd_ = -1;
  }
  if (inotify_fd_ < 0) NError("%s: SCDynamicStoreKeyCreateHostNames() failed", kStart);
  netlink_source_ = loop_->add_fd_source(netlink_fd_, [this] { netlinkReadable(); });
  if (inotify_fd_ >= 0) inotify_source_ = loop_->add_fd_source(inotify_fd_, [this] { inotifyReadable(); });
  // The inotify source is required only when its descriptor exists. If either registration failed,
  // stopNotifications undoes the half that worked.
  if (!netlink_source_.active() || (inotify_fd_ >= 0 && !inotify_source_.active())) {
    NError("%s: SCDynamicStoreCreateRunLoopSource() failed", kStart);
    stopNotifications();
    return false;
  }
  return true;
}

void SCPreferencesManager::stopNotifications() {
  // The sources go before the descriptors are closed: a closed number can be reused at once, and
  // the loop would then watch a stranger's file.
  netlink_source_.reset();
  inotify_source_.reset();
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  netlink_fd_ = -1;
  inotify_fd_ = -1;
}

void SCPreferencesManager::netlinkReadable() {
  std::vector<std::string> keys;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = recv(netlink_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Ends the loop once the non-blocking socket is drained, and on an error too; keys collected
    // so far are still handled.
    if (n <= 0) break;
    // Wider than the header's 32-bit length, so NLMSG_OK compares without a sign change.
    long left = n;
    // One datagram can carry several messages. NLMSG_NEXT steps to the next aligned header and
    // lowers left by the same amount.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
      // The length has to cover the ifaddrmsg before NLMSG_DATA is read as one.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (a->ifa_family != AF_INET) continue;
      char name[IF_NAMESIZE] = {};
      // The event carries only an index. If the interface is already gone, it has no name any more
      // and the event is passed over.
      if (if_indextoname(a->ifa_index, name)) add_unique(keys, interfaceKey(name));
    }
  }
  if (keys.empty()) return;
  // is_same_host's list of this computer's addresses follows every change.
  refresh_local_addresses();
  SCPrefsChangedNotificationHandler(keys);
}

void SCPreferencesManager::inotifyReadable() {
  std::vector<std::string> keys;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // The kernel pads names with NULs, so the text ends at the first NUL and not at len. An
      // event with len 0 has no name to read.
      const std::string name = e->len ? std::string(e->name) : std::string();
      // The watch covers the whole folder, so other files' events end here. A deletion is reported
      // as well, and copyValue then finds no file.
      if (name == "hostname") add_unique(keys, kHostNamesKey);
      if (name == "machine-info") add_unique(keys, kComputerNameKey);
      // Records vary in length: "hostname" with its NUL is padded to 16 bytes, so with the 16-byte
      // header the next record starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (!keys.empty()) SCPrefsChangedNotificationHandler(keys);
}

void SCPrefsChangedNotificationHandler(const std::vector<std::string>& changed_keys) {
  constexpr const char* fn = "SCPrefsChangedNotificationHandler";
  plist::Array listed;
  for (const auto& k : changed_keys) listed.emplace_back(k);
  NLog("%s: changedKeys=%@", fn, plist::Value(std::move(listed)));
  bool changed = false;
  for (const std::string& key : changed_keys) {
    // The computer name key matches neither prefix: it appears in the logged list but drops no
    // cache and requests no registration.
    if (key.rfind(kHostNamesKey, 0) != 0 && key.rfind(kInterfaceKeyPrefix, 0) != 0) continue;
    const std::optional<plist::Value> value = SCPreferencesManager::copyValue(key);
    if (!value) continue;
    NLog("%s: '%@'='%@'", fn, key, *value);
    changed = true;
  }
  // However many keys changed, the caches are dropped and the computer published once.
  if (!changed) return;
  // The files go before publish is called, so that a registration made now cannot be built from
  // the old properties.
  remove_cached_data(talmo::cache_file_path(talmo::kPropertiesCache));
  remove_cached_data(talmo::cache_file_path(talmo::kUnprivilegedPropertiesCache));
  if (const auto& publish = handlers().register_with_parley) publish();
}

// --- the start-up slot ----------------------------------------------------------------

namespace {

// A second call keeps the same object and restarts its watch.
void start_network_watcher() {
  // Lives as long as the process, on the main run loop.
  static SCPreferencesManager* watcher = new SCPreferencesManager();
  watcher->startNotifications();
}

// Static initialization only pairs the function with its slot; the watcher is built when the
// function is called.
const Registration<void()> registered_watcher(&Handlers::start_network_watcher, start_network_watcher);

}  // namespace

}  // namespace talmofss
