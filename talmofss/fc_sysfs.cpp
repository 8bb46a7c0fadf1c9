// The sysfs registry of Fibre Channel target devices and logical units: tree
// scanning, registry entries with live properties, and the notification port
// that turns successive scans and kernel uevents into arrival, removal and
// property-change notices.
#include "talmofss/fc_sysfs.h"

#include <libudev.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace talmofss::fc {

namespace fs = std::filesystem;

// --- settings ------------------------------------------------------------------

std::string sysfs_root() {
  // An empty KEELHUB_SYSFS counts as unset. A set value is used as it stands, without going
  // through system_path, and a lone "/" survives the stripping below.
  const char* env = std::getenv("KEELHUB_SYSFS");
  std::string root = (env && *env) ? std::string(env) : platform::system_path("/sys");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The whole value has to parse, so "10s" gives the fallback, while "0.25" gives 250 ms. Testing
// !(seconds > 0) turns away NaN along with zero and negative numbers, which seconds <= 0 would
// not.
std::chrono::milliseconds interval_setting(const char* name, std::chrono::milliseconds fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(env, &end);
  // At most a day: anything longer is a typing error, not an interval.
  if (end == env || *end != '\0' || !(seconds > 0) || seconds > 86400) return fallback;
  auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  // A tiny positive value such as 0.0004 truncates to 0 ms; it is raised to 1 ms so that the
  // result stays positive.
  return ms.count() > 0 ? ms : std::chrono::milliseconds(1);
}

std::chrono::milliseconds rescan_interval() {
  return interval_setting("KEELHUB_FC_RESCAN_INTERVAL", std::chrono::seconds(10));
}

// --- parsing ---------------------------------------------------------------------

namespace {

// A decimal number that fills all of text.
template <typename N>
std::optional<N> whole_number(std::string_view text) {
  N value{};
  if (text.empty()) return std::nullopt;
  // For the unsigned types used here from_chars takes no sign, space or prefix and reports
  // overflow through ec, so both the error code and the end position have to be checked.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "a<sep>b<sep>c" into exactly n decimal numbers.
std::optional<std::vector<std::uint64_t>> numbers_separated(std::string_view text, std::string_view seps) {
  // On success the result holds one number more than seps has characters, which is why callers
  // index it without checking its size. With ":-", "5:0-2" gives {5, 0, 2}.
  std::vector<std::uint64_t> out;
  for (char sep : seps) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    auto n = whole_number<std::uint64_t>(text.substr(0, at));
    if (!n) return std::nullopt;
    out.push_back(*n);
    text.remove_prefix(at + 1);
  }
  // A separator too many ends up in this last piece and fails it: "1:2:3:4:5" with ":::" leaves
  // "4:5", which is not a number.
  auto last = whole_number<std::uint64_t>(text);
  if (!last) return std::nullopt;
  out.push_back(*last);
  return out;
}

// Host numbers are parsed as 64 bits but kept as 32 in PathState::domain; a larger one is refused
// instead of being cut down to some other host's number.
std::optional<std::uint32_t> host_number(std::uint64_t n) {
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Unreadable and empty stay apart here: a failed read gives none, a blank file gives "". scan_tree
// relies on this when it looks at a port's roles.
std::optional<std::string> attribute(const fs::path& path) {
  std::string text;
  if (!platform::read_whole_file(path.string(), &text)) return std::nullopt;
  return std::string(platform::trim(text));
}

// A directory that cannot be opened gives an empty list, and an error midway ends the list with
// the names read so far. Sorting makes the result independent of the order in which the file
// system lists its entries.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sectors read and written of one block device's stat file (fields 3 and 7).
std::pair<std::uint64_t, std::uint64_t> sectors_of(const fs::path& stat) {
  auto text = attribute(stat);
  if (!text) return {0, 0};
  std::istringstream in(*text);
  std::vector<std::string> fields;
  for (std::string f; in >> f && fields.size() < 7;) fields.push_back(f);
  // A short stat file counts as zero for both directions, so that a read figure is not reported
  // without its write figure.
  if (fields.size() < 7) return {0, 0};
  return {whole_number<std::uint64_t>(fields[2]).value_or(0), whole_number<std::uint64_t>(fields[6]).value_or(0)};
}

}  // namespace

// The digits are read as one number and stored with the highest byte first, so "0x1234" becomes
// six zero bytes followed by 0x12 and 0x34. Short names are thereby padded on the left, and the
// same number always gives the same map key.
std::optional<WWN> parse_wwn(std::string_view text) {
  text = platform::trim(text);
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  text.remove_prefix(2);
  // from_chars would accept any run of leading zeros, so the limit of 16 digits needs its own
  // check.
  if (text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value == UINT64_MAX) return std::nullopt;
  WWN wwn{};
  for (int i = 7; i >= 0; --i, value >>= 8) wwn[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
  return wwn;
}

// --- scanning ----------------------------------------------------------------------

TreeScan scan_tree(const std::string& root) {
  TreeScan scan;
  const fs::path classes = fs::path(root) / "class";

  // Logical units first: they give the byte counts of the paths.
  std::map<std::pair<WWN, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>> sectors;
  const fs::path devices = classes / "scsi_device";
  for (const std::string& name : entry_names(devices)) {
    auto hctl = numbers_separated(name, ":::");
    if (!hctl) continue;
    auto host = host_number((*hctl)[0]);
    if (!host) continue;
    // The name of the SCSI target is rebuilt from the first three numbers: the unit "2:0:1:5"
    // belongs to "target2:0:1", whose node_name gives the WWN.
    const std::string target =
        "target" + std::to_string((*hctl)[0]) + ":" + std::to_string((*hctl)[1]) + ":" + std::to_string((*hctl)[2]);
    auto node = attribute(classes / "fc_transport" / target / "node_name");
    auto wwn = node ? parse_wwn(*node) : std::nullopt;
    if (!wwn) continue;
    // The set folds together units reached through several hosts. The unit is recorded before its
    // disks are looked at, so one without a block device still counts.
    scan.luns.insert(LunKey{*wwn, (*hctl)[3]});
    auto& total = sectors[{*wwn, *host}];
    const fs::path block = devices / name / "device" / "block";
    for (const std::string& disk : entry_names(block)) {
      auto [read, written] = sectors_of(block / disk / "stat");
      total.first += read;
      total.second += written;
    }
  }

  const fs::path rports = classes / "fc_remote_ports";
  for (const std::string& name : entry_names(rports)) {
    if (!name.starts_with("rport-")) continue;
    // The name goes on after the six characters of "rport-": in "rport-2:0-1" the remaining
    // "2:0-1" is split at ':' and then at '-', and the 2 is the host.
    auto hbr = numbers_separated(std::string_view(name).substr(6), ":-");
    if (!hbr) continue;
    auto host = host_number((*hbr)[0]);
    if (!host) continue;
    auto node = attribute(rports / name / "node_name");
    auto wwn = node ? parse_wwn(*node) : std::nullopt;
    if (!wwn) continue;
    // Only roles that can be read and lack "FCP Target" exclude a port; one whose roles file
    // cannot be read is kept as a path.
    if (auto roles = attribute(rports / name / "roles"); roles && roles->find("FCP Target") == std::string::npos)
      continue;
    PathState path;
    path.domain = *host;
    path.port = name;
    path.port_state = attribute(rports / name / "port_state").value_or("");
    if (auto it = sectors.find({*wwn, *host}); it != sectors.end()) {
      // The block layer's stat file counts in units of 512 bytes whatever the disk's own block
      // size, so 8 sectors are 4096 bytes.
      path.bytes_read = it->second.first * 512;
      path.bytes_written = it->second.second * 512;
    }
    scan.targets[*wwn].push_back(std::move(path));
  }
  for (auto& [wwn, paths] : scan.targets) {
    // The names arrived in text order, which puts host 10 before host 2; comparing the numeric
    // domain first puts them right. shape_of compares paths by position, so the order must be the
    // same from scan to scan.
    std::sort(paths.begin(), paths.end(), [](const PathState& a, const PathState& b) {
      return std::tie(a.domain, a.port) < std::tie(b.domain, b.port);
    });
  }
  return scan;
}

// A path that is up reports the fixed text "Link Established"; any other passes on the kernel's
// own port_state, which is "" when it could not be read.
plist::Value path_statistics(const std::vector<PathState>& paths) {
  plist::Array out;
  for (const PathState& p : paths) {
    out.push_back(plist::Dictionary{
        {kPortStatus, p.up() ? std::string(kLinkEstablished) : p.port_state},
        {kDomainIdentifier, static_cast<std::uint64_t>(p.domain)},
        {kBytesReceived, p.bytes_read},
        {kBytesTransmitted, p.bytes_written},
    });
  }
  return out;
}

// --- registry entries ----------------------------------------------------------------

plist::Value FixedService::property(std::string_view key) const {
  const plist::Value* v = properties_.find(key);
  return v ? *v : plist::Value();
}

namespace {

plist::Value wwn_data(const WWN& wwn) { return plist::Data{std::vector<std::uint8_t>(wwn.begin(), wwn.end())}; }

// A target device; its paths are read from the tree at each look, as a
// registry entry's properties are always the present ones.
class SysfsTarget : public Service {
 public:
  SysfsTarget(std::string root, const WWN& wwn) : root_(std::move(root)), wwn_(wwn) {}
  // The interface returns a reference, so the name lives in a function-local static that outlasts
  // any one entry.
  const std::string& class_name() const override {
    static const std::string name = kTargetDeviceClass;
    return name;
  }
  plist::Value property(std::string_view key) const override {
    if (key == kProtocolCharacteristics) return plist::Dictionary{{kNodeWorldWideName, wwn_data(wwn_)}};
    if (key == kPathStatistics) {
      // Each request for the path statistics scans the whole tree, so callers should ask once and
      // keep the answer. A target that has left the tree gives an empty array, not null, which
      // matters to holders of an entry that was already removed.
      TreeScan scan = scan_tree(root_);
      auto it = scan.targets.find(wwn_);
      return path_statistics(it == scan.targets.end() ? std::vector<PathState>{} : it->second);
    }
    return plist::Value();
  }

 private:
  std::string root_;
  WWN wwn_;
};

// All that a logical unit reports comes from its key, so unlike a target it does not touch the
// tree again after it is made.
class SysfsLogicalUnit : public Service {
 public:
  explicit SysfsLogicalUnit(const LunKey& key) : key_(key) {}
  const std::string& class_name() const override {
    static const std::string name = kLogicalUnitClass;
    return name;
  }
  plist::Value property(std::string_view key) const override {
    if (key == kProtocolCharacteristics)
      return plist::Dictionary{{kNodeWorldWideName, wwn_data(key_.wwn)}, {kLogicalUnitNumber, key_.lun}};
    return plist::Value();
  }

 private:
  LunKey key_;
};

// What makes a target's paths different to its owner.
using PathShape = std::vector<std::pair<std::string, std::string>>;

// Byte counts are left out on purpose: they move with ordinary traffic, and including them would
// make nearly every rescan look like a property change.
PathShape shape_of(const std::vector<PathState>& paths) {
  PathShape shape;
  for (const PathState& p : paths) shape.emplace_back(p.port, p.port_state);
  return shape;
}

// libudev's kernel uevent monitor for the three subsystems.
class UeventMonitor {
 public:
  // The half-built object is owned from the start, so each early return lets the destructor
  // release whatever was already acquired. The filters are installed before receiving is enabled,
  // so that events of other subsystems are not queued in between.
  static std::unique_ptr<UeventMonitor> open() {
    auto m = std::unique_ptr<UeventMonitor>(new UeventMonitor());
    m->udev_ = udev_new();
    if (!m->udev_) return nullptr;
    m->monitor_ = udev_monitor_new_from_netlink(m->udev_, "kernel");
    if (!m->monitor_) return nullptr;
    for (const char* subsystem : kSubsystems) {
      if (udev_monitor_filter_add_match_subsystem_devtype(m->monitor_, subsystem, nullptr) < 0) return nullptr;
    }
    if (udev_monitor_enable_receiving(m->monitor_) < 0) return nullptr;
    return m;
  }
  ~UeventMonitor() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
  }
  int fd() const { return udev_monitor_get_fd(monitor_); }

  // Reads every queued event; true when one concerns a watched subsystem.
  bool drain() {
    bool relevant = false;
    // The monitor's socket does not block, so the loop ends when the queue is empty. It reads on
    // after a match, and each device received is a reference that has to be released here.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      const char* subsystem = udev_device_get_subsystem(device);
      if (subsystem && std::find_if(std::begin(kSubsystems), std::end(kSubsystems), [&](const char* s) {
                         return std::string_view(s) == subsystem;
                       }) != std::end(kSubsystems))
        relevant = true;
      udev_device_unref(device);
    }
    return relevant;
  }

 private:
  UeventMonitor() = default;
  static constexpr const char* kSubsystems[] = {"fc_remote_ports", "fc_transport", "scsi_device"};
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

// Sysfs writes a new device's attributes just after announcing it: give them
// a moment before reading.
constexpr std::chrono::milliseconds kUeventSettle{250};

}  // namespace

ServiceRef Iterator::next() {
  if (pending_.empty()) return nullptr;
  ServiceRef s = std::move(pending_.front());
  pending_.pop_front();
  return s;
}

// Holds a strong reference to the entry, so the entry lives at least as long as the notification.
// The port itself keeps only weak references to these objects.
class Interest {
 public:
  Interest(ServiceRef service, InterestHandler handler) : service(std::move(service)), handler(std::move(handler)) {}
  const ServiceRef service;
  const InterestHandler handler;
};

// --- the port ------------------------------------------------------------------------

struct NotificationPort::Impl {
  struct Matching {
    Match type;
    std::string cls;
    MatchingHandler handler;
    // Weak, because the caller owns the iterator: once it is dropped, deliver discards this
    // registration.
    std::weak_ptr<Iterator> iterator;
  };

  Options options;
  std::map<WWN, ServiceRef> targets;
  // The port names and states last seen for each target. It has the same keys as targets, and
  // rescan compares against it to find path changes.
  std::map<WWN, PathShape> shapes;
  std::map<LunKey, ServiceRef> luns;
  std::vector<std::shared_ptr<Matching>> matching;
  std::vector<std::weak_ptr<Interest>> interests;

  // Not owned. The uevent callback uses it later to add the settle timer, so the loop has to
  // outlive the time this port is scheduled on it.
  platform::RunLoop* loop = nullptr;
  std::unique_ptr<UeventMonitor> monitor;
  platform::RunLoop::Registration uevent_source;
  platform::RunLoop::Registration rescan_timer;
  platform::RunLoop::Registration settle_timer;
  bool settle_pending = false;

  // Without a lock in the options this returns an empty guard that holds nothing. The mutex is
  // recursive because handlers run while it is held and may call back into the port on the same
  // thread.
  std::unique_lock<std::recursive_mutex> guard() const {
    return options.lock ? std::unique_lock<std::recursive_mutex>(*options.lock)
                        : std::unique_lock<std::recursive_mutex>();
  }

  // Hands the entries to every live notification of this type and class.
  void deliver(Match type, const char* cls, const std::vector<ServiceRef>& entries) {
    if (entries.empty()) return;
    std::erase_if(matching, [](const std::shared_ptr<Matching>& m) { return m->iterator.expired(); });
    const auto registered = matching;  // a handler may add notifications
    for (const auto& m : registered) {
      if (m->type != type || m->cls != cls) continue;
      // An earlier handler in this loop may have dropped this iterator, so it is checked again;
      // the strong reference then keeps it alive while its own handler runs.
      auto iterator = m->iterator.lock();
      if (!iterator) continue;
      for (const ServiceRef& s : entries) iterator->push(s);
      m->handler(*iterator);
    }
  }

  void tell_interested(const ServiceRef& target) {
    std::erase_if(interests, [](const std::weak_ptr<Interest>& w) { return w.expired(); });
    // The matching notifications are gathered as strong references before any handler runs, so a
    // handler may add or drop interests without disturbing the walk over the list. Entries are
    // compared by identity, not by WWN.
    std::vector<Notification> live;
    for (const auto& w : interests) {
      if (auto n = w.lock(); n && n->service == target) live.push_back(std::move(n));
    }
    for (const auto& n : live) n->handler(target, kIOMessageServicePropertyChange, nullptr);
  }

  // Fills the maps from the first scan without notifying anyone. Recording the shapes here gives
  // the first rescan something to compare with; otherwise every known target would look changed.
  void take(const TreeScan& scan) {
    for (const auto& [wwn, paths] : scan.targets) {
      targets.emplace(wwn, std::make_shared<SysfsTarget>(options.sysfs_root, wwn));
      shapes[wwn] = shape_of(paths);
    }
    for (const LunKey& key : scan.luns) luns.emplace(key, std::make_shared<SysfsLogicalUnit>(key));
  }

  // Compares a fresh scan with the maps, updates them completely, and only then calls handlers, so
  // that a handler calling back into the port finds the new state. An entry that stays keeps its
  // object, which identity comparison depends on; one that is missing from a scan and returns
  // later gets a new object, and interests in the old one no longer match.
  void rescan() {
    TreeScan scan = scan_tree(options.sysfs_root);

    std::vector<ServiceRef> gone_targets, gone_luns, new_targets, new_luns, changed;
    for (auto it = targets.begin(); it != targets.end();) {
      if (scan.targets.count(it->first) == 0) {
        // This copy of the reference keeps the entry alive after it leaves the map, so that
        // Terminate handlers can still read it.
        gone_targets.push_back(it->second);
        shapes.erase(it->first);
        it = targets.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = luns.begin(); it != luns.end();) {
      if (scan.luns.count(it->first) == 0) {
        gone_luns.push_back(it->second);
        it = luns.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [wwn, paths] : scan.targets) {
      auto known = targets.find(wwn);
      if (known == targets.end()) {
        auto s = std::make_shared<SysfsTarget>(options.sysfs_root, wwn);
        targets.emplace(wwn, s);
        shapes[wwn] = shape_of(paths);
        new_targets.push_back(std::move(s));
      } else if (PathShape shape = shape_of(paths); shape != shapes[wwn]) {
        shapes[wwn] = std::move(shape);
        changed.push_back(known->second);
      }
    }
    for (const LunKey& key : scan.luns) {
      if (luns.count(key) != 0) continue;
      auto s = std::make_shared<SysfsLogicalUnit>(key);
      luns.emplace(key, s);
      new_luns.push_back(std::move(s));
    }

    deliver(Match::Terminate, kTargetDeviceClass, gone_targets);
    deliver(Match::Terminate, kLogicalUnitClass, gone_luns);
    deliver(Match::FirstMatch, kTargetDeviceClass, new_targets);
    deliver(Match::FirstMatch, kLogicalUnitClass, new_luns);
    for (const ServiceRef& target : changed) tell_interested(target);
  }
};

NotificationPort::NotificationPort(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The options have to be in place first, since guard reads the lock from them.
  auto lock = impl_->guard();
  impl_->take(scan_tree(impl_->options.sysfs_root));
}

// The callbacks registered on the loop capture this object, so they go first; the descriptor's
// source is removed before the monitor that owns the descriptor.
NotificationPort::~NotificationPort() {
  auto lock = impl_->guard();
  impl_->settle_timer.reset();
  impl_->rescan_timer.reset();
  impl_->uevent_source.reset();
  impl_->monitor.reset();
}

std::shared_ptr<Iterator> NotificationPort::add_matching_notification(Match type, std::string_view cls,
                                                                      MatchingHandler handler) {
  auto lock = impl_->guard();
  const bool target = cls == kTargetDeviceClass;
  if (!target && cls != kLogicalUnitClass) return nullptr;
  auto iterator = std::make_shared<Iterator>();
  // Entries already present are only put into the returned iterator; the handler is not called for
  // them, so the caller has to go through the iterator itself. The caller must also keep it, as
  // the port holds it weakly.
  if (type == Match::FirstMatch) {
    if (target) {
      for (const auto& [wwn, s] : impl_->targets) iterator->push(s);
    } else {
      for (const auto& [key, s] : impl_->luns) iterator->push(s);
    }
  }
  impl_->matching.push_back(
      std::make_shared<Impl::Matching>(Impl::Matching{type, std::string(cls), std::move(handler), iterator}));
  return iterator;
}

Notification NotificationPort::add_interest_notification(const ServiceRef& service, InterestHandler handler) {
  auto lock = impl_->guard();
  // The service must be the very object this port handed out and still lists; logical units are
  // refused. An empty handler is refused too, since calling one would throw.
  const bool known = std::any_of(impl_->targets.begin(), impl_->targets.end(),
                                 [&](const auto& entry) { return entry.second == service; });
  if (!known || !handler) return nullptr;
  auto n = std::make_shared<Interest>(service, std::move(handler));
  impl_->interests.push_back(n);
  return n;
}

void NotificationPort::schedule(platform::RunLoop& loop) {
  auto lock = impl_->guard();
  impl_->loop = &loop;
  impl_->rescan_timer =
      loop.add_timer(impl_->options.rescan_interval, impl_->options.rescan_interval, [this] { rescan(); });
  if (!impl_->options.uevents || impl_->monitor) return;
  impl_->monitor = UeventMonitor::open();
  if (!impl_->monitor) return;
  impl_->uevent_source = loop.add_fd_source(impl_->monitor->fd(), [this] {
    auto guard = impl_->guard();
    // The queue is drained before settle_pending is looked at, so events are consumed even while a
    // rescan is already waiting. A burst within the 250 ms thus leads to a single rescan.
    if (!impl_->monitor || !impl_->monitor->drain() || impl_->settle_pending) return;
    impl_->settle_pending = true;
    impl_->settle_timer = impl_->loop->add_timer(kUeventSettle, std::chrono::milliseconds(0), [this] {
      {
        auto g = impl_->guard();
        // Cleared before the scan, not after, so that events arriving while the tree is being read
        // bring about another rescan.
        impl_->settle_pending = false;
      }
      rescan();
    });
  });
  // If the loop did not accept the descriptor, nobody would read the monitor's queue, so it is
  // closed and the timer works alone.
  if (!impl_->uevent_source.active()) impl_->monitor.reset();
}

bool NotificationPort::uevents_active() const {
  auto lock = impl_->guard();
  return impl_->uevent_source.active();
}

void NotificationPort::rescan() {
  // Held through the handlers as well, so a slow handler delays other threads waiting for the same
  // mutex.
  auto lock = impl_->guard();
  impl_->rescan();
}

}  // namespace talmofss::fc
