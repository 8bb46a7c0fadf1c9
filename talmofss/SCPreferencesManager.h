// The network configuration watcher: when the host names or an interface's
// IPv4 addresses change, the cached computer properties are dropped and the
// computer is published again.
//
// On Linux the configuration store is made of three sources, each reported
// under the key its macOS counterpart has:
//
//   source                                       key
//   rtnetlink IPv4 address events (RTM_*ADDR)    "State:/Network/Interface/<name>/IPv4"
//   /etc/hostname (inotify)                      "Setup:/Network/HostNames"
//   /etc/machine-info (inotify)                  "Setup:/System" (the computer name)
//
// Both files are those of the root's /etc when the root has one, else the
// system's (a simulated computer keeps its own /etc/hostname).
//
// A key's current value is read when the change is handled: an interface
// without IPv4 addresses, or a missing file, has none. The watcher runs on
// the run loop of the thread that starts it (the host's main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/run_loop.h"

namespace talmofss {

inline constexpr const char* kHostNamesKey = "Setup:/Network/HostNames";
inline constexpr const char* kComputerNameKey = "Setup:/System";
inline constexpr const char* kInterfaceKeyPrefix = "State:/Network/Interface";

class SCPreferencesManager {
 public:
  // Not watching (init: no session, no source).
  explicit SCPreferencesManager(platform::RunLoop* loop = nullptr);
  // dealloc: stops watching.
  ~SCPreferencesManager();
  SCPreferencesManager(const SCPreferencesManager&) = delete;
  SCPreferencesManager& operator=(const SCPreferencesManager&) = delete;

  // True when watching has started; failures are logged and leave the
  // watcher without notifications.
  bool startNotifications();
  // Safe when not watching.
  void stopNotifications();
  bool watching() const { return netlink_fd_ >= 0; }

  // The store key of an interface's IPv4 entity.
  static std::string interfaceKey(const std::string& interface_name);
  // A key's current value, or none.
  static std::optional<plist::Value> copyValue(const std::string& key);

 private:
  void netlinkReadable();
  void inotifyReadable();

  platform::RunLoop* loop_;
  int netlink_fd_ = -1;  // the session: the rtnetlink socket
  int inotify_fd_ = -1;
  platform::RunLoop::Registration netlink_source_;  // the run-loop sources
  platform::RunLoop::Registration inotify_source_;
};

// The change callback: drops both properties caches and requests a
// registration when a host-name or interface key that changed has a value.
void SCPrefsChangedNotificationHandler(const std::vector<std::string>& changed_keys);

}  // namespace talmofss
