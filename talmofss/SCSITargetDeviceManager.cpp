// The Fibre Channel device monitor.
//
// The registry hands in target devices and LUNs as they arrive and go, and
// property-change messages when a target's paths change. Each target keeps
// the domain identifiers of its paths that were up at the last look; a path
// that is no longer up is a loss, recorded in the recent fibre activity file
// (additions are only logged). The statistics timer exists while targets do:
// the first target schedules it, and a tick that finds none writes an empty
// dictionary and stops it.
#include "talmofss/SCSITargetDeviceManager.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unistd.h>

#include "common/talmo_caching.h"
#include "common/talmo_logging.h"
#include "platform/clock.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

// Guards the device lists, the statistics timer and the recent fibre log. It has to be recursive
// because methods that hold it call others that take it again: disappearedNotification calls
// messageNotification, which calls logLossOfPathsFromWWNN, which reads the log.
std::recursive_mutex& _gDeviceManagerLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The pointer leads into the value passed in, so callers keep that value in a local for as long as
// they use the dictionary.
const Dictionary* protocol_characteristics(const Value& value) { return value.dict_if(); }

std::optional<Data> wwn_of(const fc::Service& entry) {
  const Value characteristics = entry.property(fc::kProtocolCharacteristics);
  const Dictionary* dict = protocol_characteristics(characteristics);
  const Value* name = dict ? dict->find(fc::kNodeWorldWideName) : nullptr;
  const Data* data = name ? name->data_if() : nullptr;
  if (!data) return std::nullopt;
  Data wwn;
  // Names are brought to exactly eight bytes so that later comparisons are between equal lengths:
  // ten bytes lose the last two, six gain two zero bytes. Data of length zero gives eight zero
  // bytes, which still counts as a name.
  const auto take = static_cast<std::ptrdiff_t>(std::min<std::size_t>(data->bytes.size(), 8));
  wwn.bytes.assign(data->bytes.begin(), data->bytes.begin() + take);
  wwn.bytes.resize(8, 0);
  return wwn;
}

std::string wwn_text(const Data& data) {
  std::uint8_t b[8] = {};
  // The length is bounded again because wwnStringFromData passes in data that need not have come
  // through wwn_of. Missing bytes print as 00. Eight pairs and seven colons are 23 characters,
  // which fit text with the closing NUL.
  std::copy_n(data.bytes.begin(), std::min<std::size_t>(data.bytes.size(), 8), b);
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                b[7]);
  return text;
}

std::optional<std::string> wwn_text_of(const fc::Service& entry) {
  auto wwn = wwn_of(entry);
  if (!wwn) return std::nullopt;
  return wwn_text(*wwn);
}

// A "Path Statistics" entry whose "Port Status" is a text other than "Link
// Established" is down; one without a status counts as up.
bool path_is_up(const Dictionary& path) {
  const Value* status = path.find(fc::kPortStatus);
  return !(status && status->is_string() && *status->string_if() != fc::kLinkEstablished);
}

std::uint64_t counter(const Dictionary& path, const char* key) {
  const Value* v = path.find(key);
  // A counter that is missing, not a number or not representable counts as 0, so one bad entry
  // does not spoil the sum in totalBytes.
  return (v && v->is_number()) ? v->as_uint64().value_or(0) : 0;
}

// "1, 2"
std::string identifiers(const std::set<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

Value now() {
  using namespace std::chrono;
  return plist::Date{duration<double>(platform::clock().now().time_since_epoch()).count()};
}

std::string recent_fibre_log_path() { return talmo::cache_file_path(talmo::kRecentFibreActivity); }

// Records dropped from the front of the recent fibre log since it was last
// taken; the first drop and the total are logged once each.
std::size_t& dropped_fibre_records() {
  // Kept in memory only, so the count starts at 0 with each process. It is returned by reference
  // because write_capped_fibre_log raises it and take_recent_fibre_log sets it back; both do so
  // under the lock.
  static std::size_t dropped = 0;
  return dropped;
}

// Writes records, oldest first, keeping at most kRecentFibreLogLimit of the
// newest. Under the lock.
void write_capped_fibre_log(Array records) {
  if (records.size() > kRecentFibreLogLimit) {
    const std::size_t excess = records.size() - kRecentFibreLogLimit;
    // A count of 0 means nothing was dropped since the log was last taken, so a long overflow is
    // announced once and not with every new record.
    if (dropped_fibre_records() == 0) {
      NError("recent fibre log: more than %u records are waiting; the oldest are dropped until they are reported",
             static_cast<unsigned>(kRecentFibreLogLimit));
    }
    dropped_fibre_records() += excess;
    // The oldest records are at the front. With three records over the limit, the first three go
    // and the rest keep their order.
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  plist::write_file(recent_fibre_log_path(), Value(std::move(records)), talmo::kCacheMask);
}

void append_fibre_record(Dictionary record) {
  // read_recent_fibre_log returns an array even when the file is missing or damaged, which is why
  // array_if is used unchecked. The file is read, extended and rewritten whole, so the caller has
  // to hold the lock throughout or another writer's record could be lost.
  Value records = read_recent_fibre_log();
  records.array_if()->push_back(std::move(record));
  write_capped_fibre_log(std::move(*records.array_if()));
}

// Asks the publisher to register the computer again, from the run loop once
// the registry callback is over: the publisher takes its own lock, and must
// never wait for it while the device manager's is held.
void request_republish(platform::RunLoop& loop) {
  loop.post([] {
    // The slot is read when the posted task runs, not when it is queued. An empty slot means there
    // is nobody to publish.
    const auto& publish = handlers().register_with_parley;
    if (!publish) return;
    // A failed publication is logged here so that the exception does not travel into the run loop.
    try {
      publish();
    } catch (const std::exception& e) {
      NError("%s: Publishing failed (%s)", "DeviceManager", e.what());
    }
  });
}

}  // namespace

// --- SCSITargetDevice ------------------------------------------------------------

std::optional<Data> SCSITargetDevice::nodeWorldWideNameForService(const fc::Service& entry) { return wwn_of(entry); }

std::optional<std::string> SCSITargetDevice::nodeWorldWideNameStringForService(const fc::Service& entry) {
  return wwn_text_of(entry);
}

std::string SCSITargetDevice::wwnStringFromData(const Data& data) { return wwn_text(data); }

std::shared_ptr<SCSITargetDevice> SCSITargetDevice::initWithService(fc::ServiceRef entry) {
  if (!entry) return nullptr;
  // The name is read before entry is moved into the device below. A service without one gives no
  // device, since targets are looked up by that name.
  auto wwn = wwn_of(*entry);
  if (!wwn) return nullptr;
  std::shared_ptr<SCSITargetDevice> device(new SCSITargetDevice(std::move(entry)));
  device->nodeWorldWideName_ = std::move(wwn);
  return device;
}

SCSITargetDevice::~SCSITargetDevice() = default;

std::string SCSITargetDevice::nodeWorldWideNameString() const {
  // Empty after clearInformation, or when no name was ever set.
  return nodeWorldWideName_ ? wwn_text(*nodeWorldWideName_) : std::string();
}

bool SCSITargetDevice::addGeneralInterestNotification(MessageCallback handler, fc::NotificationPort& port,
                                                      DeviceManager* sender) {
  // The registration is kept in the target itself. The callback holds sender as a plain pointer,
  // so the manager has to outlive it. On failure the target stays usable but gets no path
  // messages.
  notification_ = port.add_interest_notification(
      service_, [handler, sender](const fc::ServiceRef& entry, std::uint32_t type, void* argument) {
        handler(sender, entry, type, argument);
      });
  if (notification_) return true;
  NError("SCSITargetDevice(%@): addGeneralInterestNotification failed with %d", nodeWorldWideNameString(),
         kInterestRegistrationFailed);
  return false;
}

// Sums received and transmitted bytes for each path that is up, under its domain identifier as
// text: domain 3 with 100 received and 50 transmitted gives "3" = 150. A target without a service
// or path statistics gives an empty dictionary.
Dictionary SCSITargetDevice::totalBytes() const {
  Dictionary result;
  if (!service_) return result;
  const Value stats = service_->property(fc::kPathStatistics);
  const Array* paths = stats.array_if();
  if (!paths) return result;
  for (const Value& entry : *paths) {
    const Dictionary* path = entry.dict_if();
    if (!path || !path_is_up(*path)) continue;
    const Value* id = path->find(fc::kDomainIdentifier);
    // A path without a usable identifier is counted under "0" here, whereas messageNotification
    // leaves such a path out of its set.
    const std::int64_t domain = (id && id->is_number()) ? id->as_int64().value_or(0) : 0;
    result.set(std::to_string(domain), counter(*path, fc::kBytesReceived) + counter(*path, fc::kBytesTransmitted));
  }
  return result;
}

// Without its name the target can no longer be found by targetDeviceWithWorldWideName, and
// updateStats passes over it.
void SCSITargetDevice::clearInformation() { nodeWorldWideName_.reset(); }

// --- SCSILogicalUnit -------------------------------------------------------------

std::optional<std::uint64_t> SCSILogicalUnit::logicalUnitNumberForService(const fc::Service& entry) {
  const Value characteristics = entry.property(fc::kProtocolCharacteristics);
  const Dictionary* dict = protocol_characteristics(characteristics);
  const Value* number = dict ? dict->find(fc::kLogicalUnitNumber) : nullptr;
  // None is kept apart from 0 because 0 is a valid logical unit number; disappearedNotification
  // relies on the difference.
  if (!number || !number->is_number()) return std::nullopt;
  return number->as_uint64();
}

std::optional<Data> SCSILogicalUnit::nodeWorldWideNameForService(const fc::Service& entry) { return wwn_of(entry); }

std::optional<std::string> SCSILogicalUnit::nodeWorldWideNameStringForService(const fc::Service& entry) {
  return wwn_text_of(entry);
}

std::string SCSILogicalUnit::wwnStringFromData(const Data& data) { return wwn_text(data); }

// Unlike a target, a LUN is made even from a service that lacks a name or number: the name then
// stays unset and the number becomes 0.
std::shared_ptr<SCSILogicalUnit> SCSILogicalUnit::initWithService(const fc::Service& entry) {
  std::shared_ptr<SCSILogicalUnit> lun(new SCSILogicalUnit());
  lun->logicalUnitNumber_ = logicalUnitNumberForService(entry).value_or(0);
  lun->nodeWorldWideName_ = wwn_of(entry);
  return lun;
}

std::string SCSILogicalUnit::nodeWorldWideNameString() const {
  return nodeWorldWideName_ ? wwn_text(*nodeWorldWideName_) : std::string();
}

void SCSILogicalUnit::clearInformation() {
  nodeWorldWideName_.reset();
  // Since 0 is also a real number, it is the missing name that keeps a cleared LUN from being
  // matched.
  logicalUnitNumber_ = 0;
}

// --- DeviceManager ---------------------------------------------------------------

DeviceManager::Options DeviceManager::default_options() {
  Options o;
  o.sysfs_root = fc::sysfs_root();
  o.stats_interval = fc::interval_setting("KEELHUB_FC_STATS_INTERVAL", std::chrono::seconds(60));
  o.rescan_interval = fc::rescan_interval();
  return o;
}

DeviceManager& DeviceManager::defaultManager() {
  // The lock covers both the test and the creation, so two threads asking at once get the same
  // manager.
  Guard lock(_gDeviceManagerLock());
  static std::unique_ptr<DeviceManager> shared;
  if (!shared) shared = std::make_unique<DeviceManager>(default_options());
  return *shared;
}

// The run loop is read from options_ because the parameter has already been moved from. Without
// one in the options, the main run loop serves.
DeviceManager::DeviceManager(Options options)
    : options_(std::move(options)), loop_(options_.run_loop ? *options_.run_loop : platform::main_run_loop()) {}

DeviceManager::~DeviceManager() {
  Guard lock(_gDeviceManagerLock());
  // The port and the timer hold callbacks with a plain pointer to this manager, so they are
  // dropped before the lists those callbacks use.
  stopNotifications();
  statsTimer_.reset();
  targets_.clear();
  LUNs_.clear();
}

bool DeviceManager::startNotifications() {
  Guard lock(_gDeviceManagerLock());
  // An existing port means the monitor is already running, and a repeated start changes nothing.
  if (port_) return true;
  // port_ has to be set before arming: the first run of the appeared handler already subscribes
  // new targets to messages through it. The port is also handed the manager's own lock.
  port_ = std::make_unique<fc::NotificationPort>(fc::NotificationPort::Options{
      options_.sysfs_root, options_.rescan_interval, options_.uevents, &_gDeviceManagerLock()});

  // Running each handler once on its iterator takes what is present and arms it.
  const auto arm = [this](fc::Match type, const char* cls, void (*handler)(DeviceManager*, fc::Iterator&),
                          std::shared_ptr<fc::Iterator>& iterator) {
    // The stored callback serves later arrivals with the same handler that is called directly
    // below for those already present.
    iterator = port_->add_matching_notification(type, cls, [this, handler](fc::Iterator& it) { handler(this, it); });
    if (!iterator) return false;
    handler(this, *iterator);
    return true;
  };
  // The chain stops at the first failure. Targets are armed before LUNs, so the targets already
  // present are listed before any LUN is handled.
  const bool armed =
      arm(fc::Match::FirstMatch, fc::kTargetDeviceClass, AppearedNotificationHandler, targetAppearedIterator_) &&
      arm(fc::Match::Terminate, fc::kTargetDeviceClass, DisappearedNotificationHandler, targetDisappearedIterator_) &&
      arm(fc::Match::FirstMatch, fc::kLogicalUnitClass, AppearedNotificationHandler, LUNAppearedIterator_) &&
      arm(fc::Match::Terminate, fc::kLogicalUnitClass, DisappearedNotificationHandler, LUNDisappearedIterator_);
  if (!armed) {
    // Releases whatever part was armed and clears port_, so a later start tries again from the
    // beginning.
    stopNotifications();
    return false;
  }
  // The port joins the run loop only when all four notifications are armed.
  port_->schedule(loop_);
  return true;
}

void DeviceManager::stopNotifications() {
  // The iterators came from the port and are released before it. The device lists and the
  // statistics timer are left alone.
  Guard lock(_gDeviceManagerLock());
  targetAppearedIterator_.reset();
  targetDisappearedIterator_.reset();
  LUNAppearedIterator_.reset();
  LUNDisappearedIterator_.reset();
  port_.reset();
}

std::vector<std::shared_ptr<SCSITargetDevice>> DeviceManager::targets() const {
  Guard lock(_gDeviceManagerLock());
  // The caller gets a copy and can walk it without the lock; the shared pointers keep devices
  // alive even if they are removed meanwhile.
  return targets_;
}

void DeviceManager::setTargets(std::vector<std::shared_ptr<SCSITargetDevice>> targets) {
  Guard lock(_gDeviceManagerLock());
  // Only the list is exchanged: targets put in this way are not subscribed to messages, and the
  // statistics timer is not started for them.
  targets_ = std::move(targets);
}

std::vector<std::shared_ptr<SCSILogicalUnit>> DeviceManager::LUNs() const {
  Guard lock(_gDeviceManagerLock());
  return LUNs_;
}

void DeviceManager::setLUNs(std::vector<std::shared_ptr<SCSILogicalUnit>> luns) {
  Guard lock(_gDeviceManagerLock());
  LUNs_ = std::move(luns);
}

std::shared_ptr<SCSITargetDevice> DeviceManager::targetDeviceWithWorldWideName(const Data& wwn) const {
  Guard lock(_gDeviceManagerLock());
  for (const auto& t : targets_) {
    // Stored names are eight bytes long, so wwn should come from wwn_of; a longer or shorter one
    // cannot match. A target whose name was cleared is skipped.
    if (t->nodeWorldWideName() && *t->nodeWorldWideName() == wwn) return t;
  }
  return nullptr;
}

std::shared_ptr<SCSILogicalUnit> DeviceManager::logicalUnitWithWorldWideName(const Data& wwn, std::uint64_t lun) const {
  Guard lock(_gDeviceManagerLock());
  for (const auto& l : LUNs_) {
    // The number is needed besides the name because several LUNs can sit behind one node name. The
    // first match is returned.
    if (l->nodeWorldWideName() && *l->nodeWorldWideName() == wwn && l->logicalUnitNumber() == lun) return l;
  }
  return nullptr;
}

void DeviceManager::appearedNotification(fc::Iterator& iterator) {
  Guard lock(_gDeviceManagerLock());
  bool luns_changed = false;
  while (fc::ServiceRef entry = iterator.next()) {
    if (entry->conforms_to(fc::kTargetDeviceClass)) {
      auto target = SCSITargetDevice::initWithService(entry);
      if (!target) continue;
      // Has to be noted before the push below, after which the list is never empty.
      const bool first = targets_.empty();
      targets_.push_back(target);
      NLog("DeviceManager: Added target %@", target->nodeWorldWideNameString());
      if (port_) {
        target->addGeneralInterestNotification(MessageHandler, *port_, this);
      } else {
        NError("SCSITargetDevice(%@): addGeneralInterestNotification failed with %d", target->nodeWorldWideNameString(),
               kInterestRegistrationFailed);
      }
      // Acts as a first look at the paths. The new target knows none yet, so paths 1 and 2 being
      // up are logged as added and remembered, and no loss is recorded. Without this a path lost
      // before the first real message would go unnoticed. It has to follow the push, since
      // messageNotification finds the target through the list.
      messageNotification(entry, fc::kIOMessageServicePropertyChange, nullptr);
      // A timer whose last tick is still to come serves the new target too.
      if (first && !statsTimer_.active()) {
        statsTimer_ = loop_.add_timer(options_.stats_interval, options_.stats_interval, [this] { updateStats(); });
      }
    } else if (entry->conforms_to(fc::kLogicalUnitClass)) {
      auto lun = SCSILogicalUnit::initWithService(*entry);
      LUNs_.push_back(lun);
      NLog("DeviceManager: Added LUN %@ (%@)", lun->nodeWorldWideNameString(), Value(lun->logicalUnitNumber()));
      luns_changed = true;
    }
  }
  // One call for the whole batch: ten LUNs arriving together cause one republication. Targets
  // alone cause none.
  if (luns_changed) lunsChanged();
}

void DeviceManager::disappearedNotification(fc::Iterator& iterator) {
  Guard lock(_gDeviceManagerLock());
  bool luns_changed = false;
  while (fc::ServiceRef entry = iterator.next()) {
    // The departing service is matched to the stored device by its name, not by its reference.
    auto wwn = wwn_of(*entry);
    if (entry->conforms_to(fc::kTargetDeviceClass)) {
      auto target = wwn ? targetDeviceWithWorldWideName(*wwn) : nullptr;
      if (!target) continue;
      // The paths that are gone with the target are losses too.
      messageNotification(entry, fc::kIOMessageServicePropertyChange, nullptr);
      NLog("DeviceManager: Removed target %@", target->nodeWorldWideNameString());
      // Erasing comes after the message, which could not find the target otherwise. The find
      // cannot miss, as the target was taken from this list under the same lock. The statistics
      // timer is not touched when the last target goes; its next tick writes the empty file and
      // then stops it.
      targets_.erase(std::find(targets_.begin(), targets_.end(), target));
    } else if (entry->conforms_to(fc::kLogicalUnitClass)) {
      auto number = SCSILogicalUnit::logicalUnitNumberForService(*entry);
      // Both parts are required here. Taking a missing number for 0 could remove a different LUN
      // that really has number 0.
      auto lun = (wwn && number) ? logicalUnitWithWorldWideName(*wwn, *number) : nullptr;
      if (!lun) continue;
      NLog("DeviceManager: Removed LUN %@ (%@)", lun->nodeWorldWideNameString(), Value(lun->logicalUnitNumber()));
      logDisappearanceOfLUN(*lun);
      LUNs_.erase(std::find(LUNs_.begin(), LUNs_.end(), lun));
      luns_changed = true;
    }
  }
  if (luns_changed) lunsChanged();
}

// Compares the paths that are up now with those remembered from the last look, records a loss if
// one is gone, and remembers the new set. Besides real messages, appearedNotification and
// disappearedNotification call it to make the first and last comparison for a target.
void DeviceManager::messageNotification(const fc::ServiceRef& entry, std::uint32_t type, void*) {
  Guard lock(_gDeviceManagerLock());
  if (!entry) return;
  NLog("DeviceManager: Message got for %@", wwn_text_of(*entry));
  if (type != fc::kIOMessageServicePropertyChange) return;
  auto wwn = wwn_of(*entry);
  auto target = wwn ? targetDeviceWithWorldWideName(*wwn) : nullptr;
  if (!target) return;

  // Stays empty when the service has no path statistics, and then every remembered path counts as
  // removed.
  std::set<std::int64_t> current;
  const Value stats = entry->property(fc::kPathStatistics);
  if (const Array* paths = stats.array_if()) {
    for (const Value& e : *paths) {
      const Dictionary* path = e.dict_if();
      if (!path || !path_is_up(*path)) continue;
      const Value* id = path->find(fc::kDomainIdentifier);
      auto domain = (id && id->is_number()) ? id->as_int64() : std::nullopt;
      if (domain) current.insert(*domain);
    }
  }

  // A reference to the target's own set, so the assignment at the end updates the target.
  std::set<std::int64_t>& known = target->SCSIDomainIDs();
  std::set<std::int64_t> added, removed;
  // Both differences rely on the sorted order of std::set. With 1, 2 and 3 known and 2, 3 and 4 up
  // now, added is 4 and removed is 1.
  std::set_difference(current.begin(), current.end(), known.begin(), known.end(), std::inserter(added, added.end()));
  std::set_difference(known.begin(), known.end(), current.begin(), current.end(),
                      std::inserter(removed, removed.end()));
  const std::string name = target->nodeWorldWideNameString();
  if (!added.empty()) NLog("DeviceManager: Added (%@) paths to %@", identifiers(added), name);
  if (!removed.empty()) {
    NLog("DeviceManager: Removed (%@) paths from %@", identifiers(removed), name);
    // One record per look, however many paths were lost; it names the target but not the paths,
    // which appear only in the log line above.
    logLossOfPathsFromWWNN(name);
  }
  // Replaced last, because both differences need the old set. Without it the same loss would be
  // recorded again at the next message.
  known = std::move(current);
}

void DeviceManager::updateStats() {
  Guard lock(_gDeviceManagerLock());
  Dictionary stats;
  for (const auto& t : targets_) {
    // Each target's byte totals go under its name in text form, so a target without a name has no
    // key and is left out.
    if (t->nodeWorldWideName()) stats.set(t->nodeWorldWideNameString(), t->totalBytes());
  }
  plist::write_file(talmo::cache_file_path(talmo::kFibreStatsCache), stats, talmo::kCacheMask);
  // The timer is stopped after the write, so the file left behind is empty and does not show the
  // totals of targets that are gone.
  if (targets_.empty()) statsTimer_.reset();
}

void DeviceManager::logLossOfPathsFromWWNN(const std::string& wwnn) {
  Guard lock(_gDeviceManagerLock());
  append_fibre_record(Dictionary{{"type", "Path"}, {"event", "Loss"}, {"wwnn", wwnn}, {"time", now()}});
}

void DeviceManager::logDisappearanceOfLUN(const SCSILogicalUnit& lun) {
  Guard lock(_gDeviceManagerLock());
  // Each LUN gets its own record, with its number besides the node name, because the name alone
  // does not tell LUNs of one target apart.
  append_fibre_record(Dictionary{{"type", "LUN"},
                                 {"event", "Loss"},
                                 {"wwnn", lun.nodeWorldWideNameString()},
                                 {"lun", lun.logicalUnitNumber()},
                                 {"time", now()}});
}

void DeviceManager::rescan() {
  Guard lock(_gDeviceManagerLock());
  // Without a port, that is before a start or after a stop, there is nothing to scan and the call
  // does nothing.
  if (port_) port_->rescan();
}

bool DeviceManager::statsTimerActive() const {
  Guard lock(_gDeviceManagerLock());
  return statsTimer_.active();
}

void DeviceManager::lunsChanged() {
  // Both caches hold properties from before the change, so they are removed before the posted
  // publication can run. The callers hold the manager's lock at this point, which is why
  // publishing is only queued.
  remove_cached_data(talmo::cache_file_path(talmo::kPropertiesCache));
  remove_cached_data(talmo::cache_file_path(talmo::kUnprivilegedPropertiesCache));
  request_republish(loop_);
}

// --- registry callbacks ----------------------------------------------------------

void AppearedNotificationHandler(DeviceManager* manager, fc::Iterator& iterator) {
  // The lock is taken here and once more inside the method. The manager pointer is used unchecked,
  // so it has to be valid.
  Guard lock(_gDeviceManagerLock());
  manager->appearedNotification(iterator);
}

void DisappearedNotificationHandler(DeviceManager* manager, fc::Iterator& iterator) {
  Guard lock(_gDeviceManagerLock());
  manager->disappearedNotification(iterator);
}

void MessageHandler(DeviceManager* manager, const fc::ServiceRef& entry, std::uint32_t type, void* argument) {
  Guard lock(_gDeviceManagerLock());
  // A null entry is still logged, without a name; messageNotification then returns without acting
  // on it.
  NLog("DeviceManager: MessageHandler called for %@", entry ? wwn_text_of(*entry) : std::nullopt);
  manager->messageNotification(entry, type, argument);
}

// --- recent fibre log --------------------------------------------------------------

Value read_recent_fibre_log() {
  Guard lock(_gDeviceManagerLock());
  try {
    auto records = plist::read_file(recent_fibre_log_path());
    // A missing file or one holding anything but an array falls through to the empty array.
    // Callers depend on this and use array_if on the result without a test.
    if (records && records->is_array()) return std::move(*records);
  } catch (const std::exception&) {
    // Unreadable is empty.
  }
  return Array{};
}

void write_recent_fibre_log(const Value& records) {
  Guard lock(_gDeviceManagerLock());
  // Anything but an array is ignored, leaving the file as it was. No limit is applied here, unlike
  // in write_capped_fibre_log.
  if (!records.is_array()) return;
  plist::write_file(recent_fibre_log_path(), records, talmo::kCacheMask);
}

void clear_recent_fibre_log() {
  // The result of unlink is not looked at, so clearing a log that does not exist does nothing.
  Guard lock(_gDeviceManagerLock());
  ::unlink(recent_fibre_log_path().c_str());
}

Value take_recent_fibre_log() {
  // Held across reading and clearing. Otherwise a loss recorded between the two would be deleted
  // without being in the returned records.
  Guard lock(_gDeviceManagerLock());
  Value records = read_recent_fibre_log();
  clear_recent_fibre_log();
  if (std::size_t& dropped = dropped_fibre_records(); dropped != 0) {
    NError("recent fibre log: %u older records were dropped before they could be reported",
           static_cast<unsigned>(dropped));
    // dropped refers to the stored count, so this resets it and the next overflow is announced
    // again.
    dropped = 0;
  }
  return records;
}

void return_recent_fibre_records(const Value& records) {
  Guard lock(_gDeviceManagerLock());
  const Array* earlier = records.array_if();
  // With nothing to give back, the file is not rewritten.
  if (earlier == nullptr || earlier->empty()) return;
  Array all = *earlier;
  Value later = read_recent_fibre_log();
  // Returned records are older than those written since, so they go in front: A and B returned to
  // a log holding C give A, B, C. If that is one over the limit, A is the one dropped.
  all.insert(all.end(), later.array_if()->begin(), later.array_if()->end());
  write_capped_fibre_log(std::move(all));
}

// --- start-up ----------------------------------------------------------------------

namespace {
// The manager is created only when the lambda is called, not while the program's static objects
// are being set up.
const Registration registered_start_device_monitor(&Handlers::start_device_monitor,
                                                   [] { DeviceManager::defaultManager().startNotifications(); });
}  // namespace

}  // namespace talmofss
