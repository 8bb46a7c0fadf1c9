// The Fibre Channel part of the device registry, as Linux shows it in sysfs.
//
// The device monitor (SCSITargetDeviceManager) is written against a registry
// of target devices and logical units with notifications of their arrival,
// removal and property changes. Linux has no such registry; this module
// stands in for it, reading the tree under a sysfs root (the setting
// KEELHUB_SYSFS, default /sys under the system root, so that a simulated
// computer reads the tree under its own root):
//
//   class/fc_remote_ports/rport-H:B-R/{node_name,port_state,roles}
//       a remote port; its node name is the WWN of a target device, and the
//       port is one path to that target, with SCSI domain identifier H, up
//       while port_state reads "Online". Ports whose roles leave out
//       "FCP Target" (other initiators of the fabric) are not targets.
//   class/fc_transport/targetH:C:T/node_name
//       the WWN of the target that SCSI target H:C:T belongs to.
//   class/scsi_device/H:C:T:L/device/block/*/stat
//       a logical unit L of that target reached through host H, with the
//       sectors read (field 3) and written (field 7) of its block devices.
//
// A target device is one distinct node WWN, however many ports lead to it; a
// logical unit is one distinct (WWN, L), however many hosts reach it. Node
// names of 0 and all ones mean "not known" to the kernel and name nothing.
//
// Changes come from the kernel's uevents (libudev's kernel monitor, which
// needs no udevd) for the fc_remote_ports, fc_transport and scsi_device
// subsystems, and from a rescan at a fixed interval (the setting
// KEELHUB_FC_RESCAN_INTERVAL in seconds, default 10) that catches what no
// uevent reports: port state changes, and any change of a fake tree.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/value.h"
#include "platform/run_loop.h"

namespace talmofss::fc {

// Registry names.
inline constexpr char kTargetDeviceClass[] = "IOSCSITargetDevice";
inline constexpr char kLogicalUnitClass[] = "IOSCSILogicalUnitNub";
inline constexpr char kProtocolCharacteristics[] = "Protocol Characteristics";
inline constexpr char kNodeWorldWideName[] = "Node World Wide Name";
inline constexpr char kLogicalUnitNumber[] = "SCSI Logical Unit Number";
inline constexpr char kPathStatistics[] = "Path Statistics";
inline constexpr char kPortStatus[] = "Port Status";
inline constexpr char kLinkEstablished[] = "Link Established";
inline constexpr char kDomainIdentifier[] = "SCSI Domain Identifier";
inline constexpr char kBytesReceived[] = "Bytes Received";
inline constexpr char kBytesTransmitted[] = "Bytes Transmitted";
inline constexpr std::uint32_t kIOMessageServicePropertyChange = 0xE0000130;

using WWN = std::array<std::uint8_t, 8>;

// --- settings ------------------------------------------------------------------

// KEELHUB_SYSFS without trailing slashes, default system_path("/sys").
std::string sysfs_root();
// KEELHUB_FC_RESCAN_INTERVAL (seconds, fractions allowed), default 10 s.
std::chrono::milliseconds rescan_interval();
// A positive number of seconds from the environment variable, else fallback.
std::chrono::milliseconds interval_setting(const char* name, std::chrono::milliseconds fallback);

// --- the tree ------------------------------------------------------------------

// A node name as sysfs writes it ("0x" and up to 16 hexadecimal digits,
// spaces around allowed). None for anything else, and for 0 and all ones.
std::optional<WWN> parse_wwn(std::string_view text);

// One remote port leading to a target.
struct PathState {
  std::uint32_t domain = 0;  // the host number H
  std::string port;          // "rport-H:B-R"
  std::string port_state;    // as sysfs has it; "" when unreadable
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  bool up() const { return port_state == "Online"; }
};

struct LunKey {
  WWN wwn{};
  std::uint64_t lun = 0;
  auto operator<=>(const LunKey&) const = default;
};

struct TreeScan {
  // Each target's ports, ordered by host number and port name.
  std::map<WWN, std::vector<PathState>> targets;
  std::set<LunKey> luns;
};

// Reads the tree under root; a missing or damaged part reads as empty.
TreeScan scan_tree(const std::string& root);

// The "Path Statistics" array of a target's ports.
plist::Value path_statistics(const std::vector<PathState>& paths);

// --- the registry ------------------------------------------------------------------

// A registry entry: a target device or a logical unit.
class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& class_name() const = 0;
  // The entry's own property (no search of parents or children), or null.
  virtual plist::Value property(std::string_view key) const = 0;
  bool conforms_to(std::string_view cls) const { return class_name() == cls; }
};
// Holding a reference retains the entry.
using ServiceRef = std::shared_ptr<const Service>;

// An entry with fixed properties (tests, and what other registries hand in).
class FixedService : public Service {
 public:
  FixedService(std::string cls, plist::Dictionary properties)
      : class_name_(std::move(cls)), properties_(std::move(properties)) {}
  const std::string& class_name() const override { return class_name_; }
  plist::Value property(std::string_view key) const override;

 private:
  std::string class_name_;
  plist::Dictionary properties_;
};

// The entries a matching notification hands its handler. The notification
// lives as long as its iterator; dropping the iterator ends it.
class Iterator {
 public:
  // The next entry, or null when there is none.
  ServiceRef next();
  void push(ServiceRef service) { pending_.push_back(std::move(service)); }
  bool empty() const { return pending_.empty(); }

 private:
  std::deque<ServiceRef> pending_;
};

enum class Match { FirstMatch, Terminate };  // "IOServiceFirstMatch", "IOServiceTerminate"

using MatchingHandler = std::function<void(Iterator&)>;
using InterestHandler = std::function<void(const ServiceRef& service, std::uint32_t type, void* argument)>;

// An interest notification; it ends when the last holder lets it go.
class Interest;
using Notification = std::shared_ptr<Interest>;

// Arrival, removal and property-change notices of the sysfs registry.
// Everything happens on the thread of the run loop it is scheduled on; when
// Options::lock is given, it is held across each rescan and its deliveries,
// so owners that guard their own calls into the port with it never race it.
class NotificationPort {
 public:
  struct Options {
    std::string sysfs_root;
    std::chrono::milliseconds rescan_interval{10000};
    bool uevents = true;
    std::recursive_mutex* lock = nullptr;
  };

  // Takes the first look at the tree.
  explicit NotificationPort(Options options);
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // Calls handler with the entries of class cls as they arrive (FirstMatch)
  // or go (Terminate). The returned iterator holds the entries present now
  // for FirstMatch, nothing for Terminate; null for an unknown class.
  std::shared_ptr<Iterator> add_matching_notification(Match type, std::string_view cls, MatchingHandler handler);
  // Calls handler with kIOMessageServicePropertyChange whenever the paths of
  // the target device service change. Null when service is not one of this
  // port's target devices.
  Notification add_interest_notification(const ServiceRef& service, InterestHandler handler);

  // Starts the uevent monitor and the rescan timer on loop. A monitor that
  // cannot start (no netlink socket) leaves the rescan on its own.
  void schedule(platform::RunLoop& loop);
  bool uevents_active() const;

  // Reads the tree again and delivers what changed: removals first, then
  // arrivals, then path changes of the targets that stayed.
  void rescan();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talmofss::fc
