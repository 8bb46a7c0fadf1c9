// The Fibre Channel device monitor: the computer's SCSI target devices and
// logical units as the device registry (fc_sysfs.h) shows them, the paths by
// which each target is reached, a per-target byte-count file every 60
// seconds for the throughput history, and a recent-activity file with every
// loss of paths and every disappearance of a LUN for the notification
// engine. When LUNs come or go the cached computer properties are dropped and
// the computer is published again.
//
// Everything runs on the host's main run loop; _gDeviceManagerLock guards
// every operation and the recent fibre log functions, and is recursive so
// that the registry callbacks may call operations that take it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/run_loop.h"
#include "talmofss/fc_sysfs.h"

namespace talmofss {

class DeviceManager;

// The lock of the monitor, created on first use.
std::recursive_mutex& _gDeviceManagerLock();

// The registry's result code for a failed interest registration (kIOReturnError).
inline constexpr int kInterestRegistrationFailed = static_cast<int>(0xE00002BCu);

using MessageCallback = void (*)(DeviceManager* manager, const fc::ServiceRef& entry, std::uint32_t type,
                                 void* argument);

// One target device of the registry.
class SCSITargetDevice {
 public:
  // The first 8 bytes of the entry's "Node World Wide Name" (zero-padded), or
  // none when the entry has none.
  static std::optional<plist::Data> nodeWorldWideNameForService(const fc::Service& entry);
  static std::optional<std::string> nodeWorldWideNameStringForService(const fc::Service& entry);
  // "20:00:00:A0:B8:11:22:33".
  static std::string wwnStringFromData(const plist::Data& data);

  // None when the entry has no WWN; else holds the entry while it lives.
  static std::shared_ptr<SCSITargetDevice> initWithService(fc::ServiceRef entry);

  const std::optional<plist::Data>& nodeWorldWideName() const { return nodeWorldWideName_; }
  // "" once the information is cleared.
  std::string nodeWorldWideNameString() const;
  const fc::ServiceRef& service() const { return service_; }
  // The domain identifiers of the paths that were up at the last look.
  std::set<std::int64_t>& SCSIDomainIDs() { return SCSIDomainIDs_; }

  // Has handler called with sender for the entry's property changes; logs
  // and answers false when the registry refuses.
  bool addGeneralInterestNotification(MessageCallback handler, fc::NotificationPort& port, DeviceManager* sender);

  // Bytes received plus transmitted per path ("%d" of its domain identifier).
  plist::Dictionary totalBytes() const;
  void clearInformation();

  ~SCSITargetDevice();

 private:
  explicit SCSITargetDevice(fc::ServiceRef entry) : service_(std::move(entry)) {}

  std::optional<plist::Data> nodeWorldWideName_;
  fc::ServiceRef service_;
  fc::Notification notification_;
  std::set<std::int64_t> SCSIDomainIDs_;
};

// One logical unit of the registry.
class SCSILogicalUnit {
 public:
  // "SCSI Logical Unit Number" of the entry's "Protocol Characteristics", or none.
  static std::optional<std::uint64_t> logicalUnitNumberForService(const fc::Service& entry);
  static std::optional<plist::Data> nodeWorldWideNameForService(const fc::Service& entry);
  static std::optional<std::string> nodeWorldWideNameStringForService(const fc::Service& entry);
  static std::string wwnStringFromData(const plist::Data& data);

  static std::shared_ptr<SCSILogicalUnit> initWithService(const fc::Service& entry);

  std::uint64_t logicalUnitNumber() const { return logicalUnitNumber_; }
  const std::optional<plist::Data>& nodeWorldWideName() const { return nodeWorldWideName_; }
  std::string nodeWorldWideNameString() const;
  void clearInformation();

 private:
  SCSILogicalUnit() = default;

  std::uint64_t logicalUnitNumber_ = 0;
  std::optional<plist::Data> nodeWorldWideName_;
};

class DeviceManager {
 public:
  struct Options {
    std::string sysfs_root;                            // KEELHUB_SYSFS, default /sys
    std::chrono::milliseconds stats_interval{60000};   // KEELHUB_FC_STATS_INTERVAL
    std::chrono::milliseconds rescan_interval{10000};  // KEELHUB_FC_RESCAN_INTERVAL
    bool uevents = true;
    platform::RunLoop* run_loop = nullptr;  // null: the host's main run loop
  };
  // The options from the settings.
  static Options default_options();

  // The shared instance, created under the lock on first use.
  static DeviceManager& defaultManager();

  explicit DeviceManager(Options options);
  // Stops the notifications, then releases the lists.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Takes the devices present and follows their changes; false when the
  // registry could not be set up (the monitor then stays off). Starting a
  // started monitor does nothing.
  bool startNotifications();
  void stopNotifications();

  std::vector<std::shared_ptr<SCSITargetDevice>> targets() const;
  void setTargets(std::vector<std::shared_ptr<SCSITargetDevice>> targets);
  std::vector<std::shared_ptr<SCSILogicalUnit>> LUNs() const;
  void setLUNs(std::vector<std::shared_ptr<SCSILogicalUnit>> luns);

  std::shared_ptr<SCSITargetDevice> targetDeviceWithWorldWideName(const plist::Data& wwn) const;
  std::shared_ptr<SCSILogicalUnit> logicalUnitWithWorldWideName(const plist::Data& wwn, std::uint64_t lun) const;

  void appearedNotification(fc::Iterator& iterator);
  void disappearedNotification(fc::Iterator& iterator);
  void messageNotification(const fc::ServiceRef& entry, std::uint32_t type, void* argument);
  void updateStats();
  void logLossOfPathsFromWWNN(const std::string& wwnn);
  void logDisappearanceOfLUN(const SCSILogicalUnit& lun);

  // Reads the registry again at once (what a uevent leads to).
  void rescan();
  // Whether the statistics timer is scheduled.
  bool statsTimerActive() const;

 private:
  void lunsChanged();

  Options options_;
  platform::RunLoop& loop_;
  std::vector<std::shared_ptr<SCSITargetDevice>> targets_;
  std::vector<std::shared_ptr<SCSILogicalUnit>> LUNs_;
  std::unique_ptr<fc::NotificationPort> port_;
  std::shared_ptr<fc::Iterator> targetAppearedIterator_;
  std::shared_ptr<fc::Iterator> targetDisappearedIterator_;
  std::shared_ptr<fc::Iterator> LUNAppearedIterator_;
  std::shared_ptr<fc::Iterator> LUNDisappearedIterator_;
  platform::RunLoop::Registration statsTimer_;
};

// Registry callbacks: take the lock and call the manager.
void AppearedNotificationHandler(DeviceManager* manager, fc::Iterator& iterator);
void DisappearedNotificationHandler(DeviceManager* manager, fc::Iterator& iterator);
void MessageHandler(DeviceManager* manager, const fc::ServiceRef& entry, std::uint32_t type, void* argument);

// The most records the recent fibre log keeps: while they cannot be reported
// (mail down) the oldest are dropped, the first drop and their number logged.
inline constexpr std::size_t kRecentFibreLogLimit = 1000;

// The recent fibre activity records, oldest first: an empty array when the
// file is missing or unreadable.
plist::Value read_recent_fibre_log();
// Replaces the file with the array.
void write_recent_fibre_log(const plist::Value& records);
void clear_recent_fibre_log();
// Reads and removes the records in one step, so that a record the monitor
// appends meanwhile is neither lost nor reported twice.
plist::Value take_recent_fibre_log();
// Puts records that were taken but not reported back before the ones added
// since, within the limit.
void return_recent_fibre_records(const plist::Value& records);

}  // namespace talmofss
