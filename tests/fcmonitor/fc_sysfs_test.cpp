// The sysfs registry: node name parsing, tree scanning and the notices that
// successive scans turn into.
#include "talmofss/fc_sysfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "fake_sysfs.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using talmofss::fc::WWN;

namespace {

// The same node name twice, as text and as the eight bytes it must parse to, most significant byte
// first. The tests plant the text and look up the bytes, so change the two together.
constexpr char kArray[] = "0x200000a0b8112233";
const WWN kArrayWWN{0x20, 0x00, 0x00, 0xA0, 0xB8, 0x11, 0x22, 0x33};

using fctest::TempDir;

TEST(ParseWWN, Table) {
  struct Row {
    const char* text;
    std::optional<WWN> expected;
  };
  // Space around the number and upper-case digits are accepted. Short names are padded on the
  // left, so "0x1" puts its 1 in the last byte. Seventeen digits are one more than eight bytes can
  // hold, and must be refused rather than cut.
  const Row rows[] = {
      {"0x200000a0b8112233\n", kArrayWWN},
      {"  0X200000A0B8112233 ", kArrayWWN},
      // The kernel prints node names without leading zeros.
      {"0x1", WWN{0, 0, 0, 0, 0, 0, 0, 1}},
      {"0x0", std::nullopt},                 // not known yet
      {"0xffffffffffffffff", std::nullopt},  // no name
      {"200000a0b8112233", std::nullopt},    // no prefix
      {"0x", std::nullopt},
      {"0x1200000a0b8112233", std::nullopt},  // 17 digits
      {"0x2000-00a0b8112233", std::nullopt},
      {"0x20 00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(talmofss::fc::parse_wwn(row.text), row.expected) << row.text;
}

TEST(SysfsRoot, DefaultsUnderTheSystemRootAndFollowsTheSetting) {
  ::unsetenv("KEELHUB_SYSFS");
  // The root outlives this call, so it is cleared again at the end. The variable is unset first
  // because an inherited value would win over the root.
  platform::set_root("/tmp/computer1");
  EXPECT_EQ(talmofss::fc::sysfs_root(), "/tmp/computer1/sys");
  ::setenv("KEELHUB_SYSFS", "/srv/fake-sys//", 1);
  // The setting wins although the root is still /tmp/computer1, and both trailing slashes are cut.
  EXPECT_EQ(talmofss::fc::sysfs_root(), "/srv/fake-sys");
  ::unsetenv("KEELHUB_SYSFS");
  platform::set_root("");
  EXPECT_EQ(talmofss::fc::sysfs_root(), "/sys");
}

TEST(IntervalSetting, AcceptsPositiveSecondsOnly) {
  using std::chrono::milliseconds;
  // Differs from the accepted results, 250 and 3000 ms, so a row that falls back cannot be
  // mistaken for one that was read.
  const milliseconds fallback(10000);
  struct Row {
    const char* value;
    milliseconds expected;
  };
  // Fractions survive the change to milliseconds: "0.25" gives 250. Trailing text as in "5s"
  // spoils the whole value, and "1e9" falls back too.
  const Row rows[] = {{"0.25", milliseconds(250)}, {"3", milliseconds(3000)}, {"0", fallback},  {"-1", fallback},
                      {"ten", fallback},           {"5s", fallback},          {"1e9", fallback}};
  for (const Row& row : rows) {
    ::setenv("KEELHUB_FC_TEST_INTERVAL", row.value, 1);
    EXPECT_EQ(talmofss::fc::interval_setting("KEELHUB_FC_TEST_INTERVAL", fallback), row.expected) << row.value;
  }
  ::unsetenv("KEELHUB_FC_TEST_INTERVAL");
  EXPECT_EQ(talmofss::fc::interval_setting("KEELHUB_FC_TEST_INTERVAL", fallback), fallback);
}

TEST(ScanTree, TargetsPathsAndLogicalUnits) {
  TempDir tmp;
  fctest::FakeSysfs sys(tmp.path());
  // Host 2 is written before host 1, so the order checked below, domain 1 first, is not the order
  // of creation.
  sys.add_port(2, 0, kArray, "Blocked");
  sys.add_port(1, 0, kArray, "Online");
  sys.add_port(1, 1, "0x2100001b32aabbcc", "Online", "FCP Initiator");  // another computer's HBA
  sys.add_port(1, 2, "0x0");                                            // name not known yet
  // The node name is valid here but the directory name has no host number. Were it counted, there
  // would be a second target.
  sys.write(tmp.path() / "class/fc_remote_ports/rport-x:0-3/node_name", "0x500a098112345678\n");
  sys.add_lun(1, 0, 0, kArray, "sdb", 100, 8);
  sys.add_lun(1, 0, 1, kArray, "sdc", 1, 2);
  sys.add_lun(2, 0, 0, kArray, "sdd", 1000, 0);
  // A second block device under one SCSI device counts too; a damaged stat counts nothing.
  sys.write(tmp.path() / "class/scsi_device/1:0:0:1/device/block/sde/stat", fctest::FakeSysfs::stat_line(10, 20));
  // The third field, sectors read, is no number, so sdf must add nothing to host 2's sum.
  sys.write(tmp.path() / "class/scsi_device/2:0:0:0/device/block/sdf/stat", "1 2 three\n");
  // A local disk with no Fibre Channel target is no LUN.
  sys.write(tmp.path() / "class/scsi_device/0:0:0:0/device/block/sda/stat", fctest::FakeSysfs::stat_line(5, 5));

  const auto scan = talmofss::fc::scan_tree(tmp.path().string());
  ASSERT_EQ(scan.targets.size(), 1u);
  const auto& paths = scan.targets.at(kArrayWWN);
  // One path for each host that reaches the array, not one for each LUN or block device.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].domain, 1u);
  EXPECT_TRUE(paths[0].up());
  // A path sums the block devices of its host: 100 from sdb, 1 from sdc and 10 from sde make 111
  // sectors of 512 bytes, 56832 in all.
  EXPECT_EQ(paths[0].bytes_read, (100u + 1u + 10u) * 512u);
  EXPECT_EQ(paths[0].bytes_written, (8u + 2u + 20u) * 512u);
  EXPECT_EQ(paths[1].domain, 2u);
  EXPECT_FALSE(paths[1].up());
  EXPECT_EQ(paths[1].port_state, "Blocked");
  EXPECT_EQ(paths[1].bytes_read, 1000u * 512u);

  // LUN 0 is reached by two hosts and is one LUN.
  const std::set<talmofss::fc::LunKey> luns{{kArrayWWN, 0}, {kArrayWWN, 1}};
  EXPECT_EQ(scan.luns, luns);

  // The statistics keep the order of the paths. "Online" is reported as "Link Established", while
  // "Blocked" passes through unchanged.
  const auto stats = talmofss::fc::path_statistics(paths);
  ASSERT_TRUE(stats.is_array());
  ASSERT_EQ(stats.array_if()->size(), 2u);
  const auto& up = stats.array_if()->at(0);
  EXPECT_EQ(up.get("Port Status")->string_or(), "Link Established");
  EXPECT_EQ(up.get("SCSI Domain Identifier")->int_or(-1), 1);
  EXPECT_EQ(stats.array_if()->at(1).get("Port Status")->string_or(), "Blocked");
}

TEST(ScanTree, MissingTreeIsEmpty) {
  const auto scan = talmofss::fc::scan_tree("/nonexistent/fcmonitor/sys");
  EXPECT_TRUE(scan.targets.empty());
  EXPECT_TRUE(scan.luns.empty());
}

// Records what the port delivers.
struct Recorder {
  std::vector<std::string> events;
  // Only a LUN carries a unit number, so a target's key is its bare class name and LUN 4 reads
  // "IOSCSILogicalUnitNub:4".
  static std::string key_of(const talmofss::fc::ServiceRef& s) {
    auto pc = s->property("Protocol Characteristics");
    std::string key = s->class_name();
    if (auto* lun = pc.get("SCSI Logical Unit Number")) key.append(":").append(std::to_string(lun->int_or(-1)));
    return key;
  }
  // Empties the iterator on each call. The handler keeps a pointer to this recorder, which must
  // therefore outlive every rescan that can call it.
  talmofss::fc::MatchingHandler handler(const std::string& what) {
    return [this, what](talmofss::fc::Iterator& it) {
      while (auto s = it.next()) events.push_back(std::string(what).append(" ").append(key_of(s)));
    };
  }
};

TEST(NotificationPort, DeliversRemovalsArrivalsAndPathChanges) {
  using talmofss::fc::Match;
  TempDir tmp;
  fctest::FakeSysfs sys(tmp.path());
  sys.add_port(1, 0, kArray);
  sys.add_lun(1, 0, 0, kArray, "sdb");

  talmofss::fc::NotificationPort port({tmp.path().string(), std::chrono::milliseconds(10), false, nullptr});
  Recorder rec;
  auto appeared = port.add_matching_notification(Match::FirstMatch, "IOSCSITargetDevice", rec.handler("+"));
  auto gone = port.add_matching_notification(Match::Terminate, "IOSCSITargetDevice", rec.handler("-"));
  auto lun_appeared = port.add_matching_notification(Match::FirstMatch, "IOSCSILogicalUnitNub", rec.handler("+"));
  auto lun_gone = port.add_matching_notification(Match::Terminate, "IOSCSILogicalUnitNub", rec.handler("-"));
  ASSERT_TRUE(appeared && gone && lun_appeared && lun_gone);
  // A class the port does not serve gets no iterator instead of an empty one.
  EXPECT_EQ(port.add_matching_notification(Match::FirstMatch, "IOMedia", rec.handler("?")), nullptr);

  // The first-match iterators hold what is present; terminate ones nothing.
  EXPECT_FALSE(appeared->empty());
  EXPECT_FALSE(lun_appeared->empty());
  EXPECT_TRUE(gone->empty());
  // Kept to the end of the test: the port must go on using this same object, as the interest
  // callback compares it by identity.
  auto target = appeared->next();
  ASSERT_TRUE(target);
  ASSERT_TRUE(lun_appeared->next());

  int messages = 0;
  auto interest =
      port.add_interest_notification(target, [&](const talmofss::fc::ServiceRef& s, std::uint32_t type, void*) {
        EXPECT_EQ(s, target);
        EXPECT_EQ(type, talmofss::fc::kIOMessageServicePropertyChange);
        ++messages;
      });
  ASSERT_TRUE(interest);
  // The class name matches, but this port did not hand the service out, so it takes no interest in
  // it.
  auto stranger = std::make_shared<talmofss::fc::FixedService>("IOSCSITargetDevice", plist::Dictionary{});
  EXPECT_EQ(port.add_interest_notification(stranger, [](auto&, auto, auto) {}), nullptr);

  // What was present at registration is never reported to the handlers; it was only in the
  // iterators.
  port.rescan();  // nothing changed
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(messages, 0);

  // Byte counts alone are no property change; a port state is.
  sys.add_lun(1, 0, 0, kArray, "sdb", 50, 50);
  port.rescan();
  EXPECT_EQ(messages, 0);
  sys.set_port_state(1, 0, "Blocked");
  port.rescan();
  EXPECT_EQ(messages, 1);
  // The object taken before the change shows the new state, so a service is a live view and no
  // snapshot.
  EXPECT_EQ(target->property("Path Statistics").array_if()->at(0).get("Port Status")->string_or(), "Blocked");

  // Arrival and removal fall into one rescan. The new LUN is written first, yet the removal must
  // be delivered first.
  sys.add_lun(1, 0, 4, kArray, "sdc");
  sys.remove_lun(1, 0, 0);
  port.rescan();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"- IOSCSILogicalUnitNub:0", "+ IOSCSILogicalUnitNub:4"}));

  rec.events.clear();
  // Only the remote port goes. The SCSI device of LUN 4 stays in the tree, so no LUN removal comes
  // with the target's.
  sys.remove_port(1, 0);
  port.rescan();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"- IOSCSITargetDevice"}));
  // A gone target reads as having no paths.
  EXPECT_TRUE(target->property("Path Statistics").array_if()->empty());

  // Dropping an iterator ends its notification.
  rec.events.clear();
  // The target does come back with the next rescan, but nobody is registered for its arrival any
  // more. The other three notifications are still in force and must stay silent.
  appeared.reset();
  sys.add_port(1, 0, kArray);
  port.rescan();
  EXPECT_TRUE(rec.events.empty());
}

}  // namespace
