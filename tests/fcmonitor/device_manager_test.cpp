// The Fibre Channel device monitor against trees built by the tests: paths,
// loss records, the statistics file and its timer, the properties caches and
// the recent fibre log. Time is a FakeClock, so the 10-second rescans and
// 60-second ticks pass at once.
#include "talmofss/SCSITargetDeviceManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/talmo_logging.h"
#include "fake_sysfs.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"

namespace plist {
// Checks what the device manager makes of a changing set of Fibre Channel paths. The fixture tests
// build a sysfs tree, start a manager on it, change the tree and then run the loop, because a
// change is noticed only when a rescan comes round; the outcome is read from the manager's sets
// and from files under var/run. The later tests use hand-built registry entries, the log functions
// or the shared manager. PrintTo stands in plist's own namespace so that GoogleTest finds it and
// prints failing values readably.
void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace plist

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;
using talmofss::DeviceManager;
using talmofss::SCSITargetDevice;

namespace {

// One node name in two forms: as sysfs prints it, and as the manager reports it in targets,
// statistics and records, with each byte as two upper-case hex digits.
constexpr char kArray[] = "0x200000a0b8112233";
constexpr char kArrayText[] = "20:00:00:A0:B8:11:22:33";

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_root(root_.string());
    fs::create_directories(root_ / "var/run");
    sys_ = std::make_unique<fctest::FakeSysfs>(root_ / "sys");
  }
  // The manager goes first, while the root still points at the temporary directory and the loop it
  // was given still exists.
  void TearDown() override {
    manager_.reset();
    platform::set_root("");
  }

  // Uevents are off, so a change to the tree is picked up only by a rescan on loop_. The first
  // scan is done by the time this returns, since tests read targets() straight away. The reference
  // holds until manager_ is reset or replaced.
  DeviceManager& start() {
    DeviceManager::Options options;
    options.sysfs_root = sys_->root().string();
    options.uevents = false;
    options.run_loop = &loop_;
    manager_ = std::make_unique<DeviceManager>(options);
    EXPECT_TRUE(manager_->startNotifications());
    return *manager_;
  }

  fs::path run_file(const char* name) const { return root_ / "var/run" / name; }
  // Empty when the file is absent, which the tests use to tell that no tick has written yet.
  std::optional<Value> stats() const { return plist::read_file(run_file("vorn_fibre_stats_cache.plist").string()); }
  // Dereferences without a check: the log reads as an empty array even when its file is missing or
  // damaged, as RecentFibreLog tests.
  static Array records() { return *talmofss::read_recent_fibre_log().array_if(); }
  void touch(const char* name) const { std::ofstream(run_file(name)) << "<plist/>"; }
  static mode_t mode_of(const fs::path& p) {
    // Zeroed, so that a failed stat gives mode 0 and the comparison with 0644 fails instead of
    // reading garbage.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions.
    return st.st_mode & 07777;
  }

  // Two ports of the array, through hosts 1 and 2, each reaching LUNs 0 and 3.
  void two_paths(const std::string& second_state = "Online") {
    // Host 1 carries 100 + 28 = 128 sectors and host 2 carries 6 + 2 = 8, so the two paths cannot
    // be mistaken for each other in the statistics.
    sys_->add_port(1, 0, kArray);
    sys_->add_port(2, 0, kArray, second_state);
    sys_->add_lun(1, 0, 0, kArray, "sdb", 100, 28);
    sys_->add_lun(1, 0, 3, kArray, "sdc", 0, 0);
    sys_->add_lun(2, 0, 0, kArray, "sdd", 6, 2);
    sys_->add_lun(2, 0, 3, kArray, "sde", 0, 0);
  }

  // The order of these members matters, as they are destroyed in reverse: manager_ goes before the
  // tree, the directory and the loop it works on, and scoped_clock_ before the clock it points to.
  // tmp_ must come before root_, which is a reference into it.
  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{&clock_};
  platform::RunLoop loop_;
  fctest::TempDir tmp_;
  const fs::path& root_ = tmp_.path();
  std::unique_ptr<fctest::FakeSysfs> sys_;
  std::unique_ptr<DeviceManager> manager_;
};

TEST_F(DeviceManagerTest, OnlyOnlinePathsAreInTheSetAndTheStatistics) {
  two_paths("Blocked");
  DeviceManager& m = start();
  ASSERT_EQ(m.targets().size(), 1u);
  EXPECT_EQ(m.targets()[0]->nodeWorldWideNameString(), kArrayText);
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1}));
  // LUNs 0 and 3 are each reached through both hosts but count once.
  EXPECT_EQ(m.LUNs().size(), 2u);
  EXPECT_FALSE(stats());  // the first tick comes after 60 seconds
  EXPECT_TRUE(records().empty());

  loop_.run_for(60s);
  ASSERT_TRUE(stats());
  // Reads and writes are added and turned into bytes: (100 + 28) * 512 = 65536 for host 1. The
  // blocked host 2 has no entry at all, not even a zero.
  EXPECT_EQ(*stats(), Value(Dictionary{{kArrayText, Dictionary{{"1", std::uint64_t{128 * 512}}}}}));
  EXPECT_EQ(mode_of(run_file("vorn_fibre_stats_cache.plist")), 0644u);

  // The counters are read at each tick.
  sys_->add_lun(1, 0, 3, kArray, "sdc", 1, 1);
  loop_.run_for(60s);
  // The new stat of sdc adds 1 + 1 sectors to the 128 of sdb. These are running totals, not the
  // difference since the last tick.
  EXPECT_EQ(*stats(), Value(Dictionary{{kArrayText, Dictionary{{"1", std::uint64_t{130 * 512}}}}}));
}

TEST_F(DeviceManagerTest, APathGoingDownIsOneLossAndOneComingUpIsNone) {
  two_paths();
  DeviceManager& m = start();
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1, 2}));

  // Moves the clock without running the loop, so the state changes between two rescans. The next
  // rescan, 10 seconds after the start, falls inside the window of 5 to 15 seconds that the
  // record's time is checked against.
  clock_.advance(5s);
  const double when = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  sys_->set_port_state(2, 0, "Blocked");
  loop_.run_for(10s);
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1}));
  Array log = records();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].get("type")->string_or(), "Path");
  EXPECT_EQ(log[0].get("event")->string_or(), "Loss");
  EXPECT_EQ(log[0].get("wwnn")->string_or(), kArrayText);
  // A path record has no LUN number; its absence, like the type, sets it apart from a LUN record.
  EXPECT_EQ(log[0].get("lun"), nullptr);
  ASSERT_TRUE(log[0].get("time") && log[0].get("time")->date_if());
  EXPECT_GE(log[0].get("time")->date_if()->seconds_since_1970, when);
  EXPECT_LE(log[0].get("time")->date_if()->seconds_since_1970, when + 10);
  EXPECT_EQ(mode_of(run_file("vorn_recent_fibre_activity.plist")), 0644u);

  sys_->set_port_state(2, 0, "Online");
  loop_.run_for(10s);
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(records().size(), 1u);

  // A port that disappears altogether is a loss as well, and records append.
  sys_->remove_port(1, 0);
  loop_.run_for(10s);
  log = records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].get("type")->string_or(), "Path");
}

TEST_F(DeviceManagerTest, ALunGoneFromEveryPathIsOneLossAndDropsThePropertiesCaches) {
  two_paths();
  int published = 0;
  // Counts the calls that publish the properties. It is registered before start() so that the LUNs
  // of the first scan are counted too.
  const talmofss::Registration publisher(&talmofss::Handlers::register_with_parley, [&] { ++published; });
  DeviceManager& m = start();
  // Gives the loop a turn for work already waiting, but far too little time for a rescan.
  loop_.run_for(1ms);
  EXPECT_EQ(published, 1);  // the LUNs found at start are a change too
  // Created only now, because the LUN change at start would drop them as well.
  touch("vorn_properties_cache.plist");
  touch("vorn_unprivileged_properties_cache.plist");

  // Still reached through host 2: the LUN is there.
  sys_->remove_lun(1, 0, 3);
  loop_.run_for(10s);
  EXPECT_EQ(m.LUNs().size(), 2u);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fs::exists(run_file("vorn_properties_cache.plist")));
  // No new call and no dropped cache: what counts is the set of LUNs, not the number of ways to
  // reach them.
  EXPECT_EQ(published, 1);

  // This was the last way to LUN 3, so the LUN itself is now lost. Both paths stay online, which
  // is why the only record is of type LUN.
  sys_->remove_lun(2, 0, 3);
  loop_.run_for(10s);
  EXPECT_EQ(m.LUNs().size(), 1u);
  Array log = records();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].get("type")->string_or(), "LUN");
  EXPECT_EQ(log[0].get("event")->string_or(), "Loss");
  EXPECT_EQ(log[0].get("wwnn")->string_or(), kArrayText);
  ASSERT_TRUE(log[0].get("lun"));
  // The fallback of -1 keeps a value that is not a number from passing for LUN 3.
  EXPECT_EQ(log[0].get("lun")->int_or(-1), 3);
  EXPECT_TRUE(log[0].get("time")->date_if());
  EXPECT_FALSE(fs::exists(run_file("vorn_properties_cache.plist")));
  EXPECT_FALSE(fs::exists(run_file("vorn_unprivileged_properties_cache.plist")));
  EXPECT_EQ(published, 2);

  // Its return is no record, but the caches go again.
  touch("vorn_properties_cache.plist");
  sys_->add_lun(2, 0, 3, kArray, "sde");
  loop_.run_for(10s);
  EXPECT_EQ(m.LUNs().size(), 2u);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_FALSE(fs::exists(run_file("vorn_properties_cache.plist")));
  // One call each for the first scan, the loss and the return.
  EXPECT_EQ(published, 3);
}

TEST_F(DeviceManagerTest, TheTimerStopsAfterTheLastTargetAndStartsWithTheNext) {
  sys_->add_port(1, 0, kArray);
  DeviceManager& m = start();
  EXPECT_TRUE(m.statsTimerActive());
  loop_.run_for(60s);
  EXPECT_EQ(stats()->dict_if()->size(), 1u);

  // Counted from the start, the port goes at 60 s and the rescan at 70 s empties the target set.
  // The timer still runs until its tick at 120 s, which writes an empty dictionary over the old
  // figures and only then stops.
  sys_->remove_port(1, 0);
  loop_.run_for(10s);
  EXPECT_TRUE(m.targets().empty());
  // The path went with its target.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].get("type")->string_or(), "Path");
  EXPECT_TRUE(m.statsTimerActive());
  loop_.run_for(50s);
  EXPECT_EQ(*stats(), Value(Dictionary{}));
  EXPECT_FALSE(m.statsTimerActive());

  // A stopped timer writes nothing more.
  fs::remove(run_file("vorn_fibre_stats_cache.plist"));
  // Long enough for two ticks, had the timer still been running.
  loop_.run_for(120s);
  EXPECT_FALSE(stats());

  sys_->add_port(3, 0, "0x500a0981000000ff");
  loop_.run_for(10s);
  EXPECT_TRUE(m.statsTimerActive());
  loop_.run_for(60s);
  // A path with no block devices is listed with a count of zero, unlike a path that is down, which
  // is left out.
  EXPECT_EQ(*stats(), Value(Dictionary{{"50:0A:09:81:00:00:00:FF", Dictionary{{"3", std::uint64_t{0}}}}}));
}

TEST_F(DeviceManagerTest, ATargetReturningBeforeTheLastTickKeepsOneTimer) {
  sys_->add_port(1, 0, kArray);
  DeviceManager& m = start();
  // The target is gone at the 10 s rescan and back at the 20 s one, while the timer from the start
  // is still waiting for its first tick.
  sys_->remove_port(1, 0);
  loop_.run_for(10s);
  sys_->add_port(1, 0, kArray);
  loop_.run_for(10s);
  ASSERT_EQ(m.targets().size(), 1u);
  // One tick at 60 s, none in between from a second timer.
  loop_.run_for(39s);
  EXPECT_FALSE(stats());
  loop_.run_for(1s);
  EXPECT_EQ(stats()->dict_if()->size(), 1u);
  EXPECT_TRUE(m.statsTimerActive());
}

TEST_F(DeviceManagerTest, LogLinesNameTheTargetAndItsPaths) {
  fs::create_directories(root_ / "var/keelhubd");
  // The flag file and the log sink must be in place before start(), because the LUNs are added by
  // its first scan and not again later in the test.
  std::ofstream(root_ / "var/keelhubd/enable_vorn_logging") << "";
  talmo::logging::reset_for_tests();
  platform::set_log_file((root_ / "log").string());
  two_paths();
  start();
  sys_->set_port_state(1, 0, "Blocked");
  loop_.run_for(10s);
  // Detaches the sink before the file is read, and the reset below keeps this test's logging state
  // from reaching the next one.
  platform::set_log_file("");
  talmo::logging::reset_for_tests();

  std::stringstream text;
  text << std::ifstream(root_ / "log").rdbuf();
  const std::string log = text.str();
  // Each line is searched for by itself, so their order and any text around them are not checked.
  // Blocking host 1 gives the last one.
  for (const char* line :
       {"DeviceManager: Added target 20:00:00:A0:B8:11:22:33", "DeviceManager: Added LUN 20:00:00:A0:B8:11:22:33 (3)",
        "DeviceManager: MessageHandler called for 20:00:00:A0:B8:11:22:33",
        "DeviceManager: Message got for 20:00:00:A0:B8:11:22:33",
        "DeviceManager: Added (1, 2) paths to 20:00:00:A0:B8:11:22:33",
        "DeviceManager: Removed (1) paths from 20:00:00:A0:B8:11:22:33"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(RecentFibreLog, ReadWriteClearAndTake) {
  fctest::TempDir tmp;
  const fs::path& root = tmp.path();
  // There is no fixture here, so the test sets the root and creates var/run itself, and must clear
  // the root at the end.
  platform::set_root(root.string());
  fs::create_directories(root / "var/run");
  const fs::path file = root / "var/run/vorn_recent_fibre_activity.plist";

  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));
  // Cut-off XML first, then a well-formed plist that holds a string: either way the reader must
  // give an empty array, since callers use the result as one.
  std::ofstream(file) << "<plist><array><dict>";
  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));
  std::ofstream(file, std::ios::trunc) << plist::to_xml(Value("a string")).value();
  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));

  const Value records = Array{Dictionary{{"type", "LUN"}, {"event", "Loss"}, {"wwnn", kArrayText}, {"lun", 7}}};
  talmofss::write_recent_fibre_log(records);
  EXPECT_EQ(talmofss::read_recent_fibre_log(), records);
  talmofss::clear_recent_fibre_log();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));
  talmofss::clear_recent_fibre_log();  // nothing to clear

  talmofss::write_recent_fibre_log(records);
  // Taking returns the records and removes the file in one call, where a plain read leaves it in
  // place.
  EXPECT_EQ(talmofss::take_recent_fibre_log(), records);
  EXPECT_FALSE(fs::exists(file));

  platform::set_root("");
}

// While nothing takes the log (mail down) it keeps the newest records up to
// its limit; records given back go before the newer ones and the limit holds.
TEST(RecentFibreLog, KeepsTheNewestWithinItsLimit) {
  fctest::TempDir tmp;
  const fs::path& root = tmp.path();
  platform::set_root(root.string());
  fs::create_directories(root / "var/run");
  talmo::logging::reset_for_tests();
  platform::set_log_file((root / "log").string());
  auto numbered = [](std::size_t from, std::size_t count) {
    Array a;
    for (std::size_t i = 0; i < count; ++i) a.push_back(Dictionary{{"type", "LUN"}, {"lun", from + i}});
    return a;
  };
  auto lun_at = [](const Value& log, std::size_t i) { return (*log.array_if())[i].get("lun")->as_uint64(); };
  const std::size_t limit = talmofss::kRecentFibreLogLimit;

  talmofss::write_recent_fibre_log(numbered(0, limit));
  DeviceManager manager(DeviceManager::Options{});
  for (int i = 0; i < 3; ++i) manager.logLossOfPathsFromWWNN(kArrayText);
  Value log = talmofss::read_recent_fibre_log();
  ASSERT_EQ(log.array_if()->size(), limit);
  EXPECT_EQ(lun_at(log, 0), 3u) << "the three oldest dropped";
  EXPECT_EQ(*log.array_if()->back().get_string("wwnn"), kArrayText);

  EXPECT_EQ(talmofss::take_recent_fibre_log(), log);
  talmofss::write_recent_fibre_log(numbered(5000, limit - 2));
  talmofss::return_recent_fibre_records(Value(numbered(0, 10)));
  log = talmofss::read_recent_fibre_log();
  ASSERT_EQ(log.array_if()->size(), limit);
  EXPECT_EQ(lun_at(log, 0), 8u) << "given back before the newer ones, the oldest dropped";
  EXPECT_EQ(lun_at(log, 2), 5000u);
  EXPECT_EQ(lun_at(log, limit - 1), 5000u + limit - 3);

  platform::set_log_file("");
  talmo::logging::reset_for_tests();
  std::stringstream text;
  text << std::ifstream(root / "log").rdbuf();
  const std::string lines = text.str();
  const std::string full = "the oldest are dropped until they are reported";
  EXPECT_NE(lines.find(full), std::string::npos) << lines;
  std::size_t episodes = 0;
  for (std::size_t at = lines.find(full); at != std::string::npos; at = lines.find(full, at + 1)) ++episodes;
  EXPECT_EQ(episodes, 2u) << "the first drop of each filling is logged, not every drop\n" << lines;
  EXPECT_NE(lines.find("recent fibre log: 3 older records were dropped"), std::string::npos) << lines;
  platform::set_root("");
}

// --- odd registry values --------------------------------------------------------

std::shared_ptr<talmofss::fc::FixedService> target_entry(Value wwn, Array paths) {
  // The node name sits one level down, under the protocol characteristics, while the path list is
  // a property of the entry itself.
  Dictionary props{{"Protocol Characteristics", Dictionary{{"Node World Wide Name", std::move(wwn)}}}};
  props.set("Path Statistics", std::move(paths));
  return std::make_shared<talmofss::fc::FixedService>("IOSCSITargetDevice", std::move(props));
}

Data bytes(std::initializer_list<std::uint8_t> b) { return Data{std::vector<std::uint8_t>(b)}; }

TEST(WorldWideName, TextFormAndLength) {
  struct Row {
    Value value;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {bytes({0x20, 0x00, 0x00, 0xA0, 0xB8, 0x11, 0x22, 0x33}), "20:00:00:A0:B8:11:22:33"},
      {bytes({0x50, 0x0a, 0x09}), "50:0A:09:00:00:00:00:00"},               // padded
      {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "01:02:03:04:05:06:07:08"},  // first 8
      {Value("20:00:00:A0:B8:11:22:33"), std::nullopt},                     // not data
  };
  for (const Row& row : rows) {
    auto entry = target_entry(row.value, {});
    EXPECT_EQ(SCSITargetDevice::nodeWorldWideNameStringForService(*entry), row.text) << row.value.describe();
    // A device exists exactly when its name can be read, so an entry without a usable name yields
    // null and not a nameless device.
    EXPECT_EQ(SCSITargetDevice::initWithService(entry) != nullptr, row.text.has_value());
  }
  EXPECT_EQ(SCSITargetDevice::wwnStringFromData(bytes({0x20, 0, 0, 0xA0, 0xB8, 0x11, 0x22, 0x33})),
            "20:00:00:A0:B8:11:22:33");
  auto no_properties = std::make_shared<talmofss::fc::FixedService>("IOSCSITargetDevice", Dictionary{});
  EXPECT_EQ(SCSITargetDevice::initWithService(no_properties), nullptr);
}

TEST(PathStatistics, UnexpectedValuesAreSkippedOrCountNothing) {
  const Array paths{
      Dictionary{{"Port Status", "Link Established"},
                 {"SCSI Domain Identifier", 1},
                 {"Bytes Received", 10},
                 {"Bytes Transmitted", 5}},
      Dictionary{{"SCSI Domain Identifier", 2}, {"Bytes Received", 7}},  // no status: up
      Dictionary{{"Port Status", 3},
                 {"SCSI Domain Identifier", 3},
                 {"Bytes Received", "x"},
                 {"Bytes Transmitted", 4}},  // status not a text: up
      Dictionary{{"Port Status", "Link Down"}, {"SCSI Domain Identifier", 4}, {"Bytes Received", 9}},
      Dictionary{{"Port Status", "Link Established"}, {"Bytes Received", 1}},  // no identifier: 0
      Dictionary{{"SCSI Domain Identifier", "5"}, {"Bytes Received", 2}},      // identifier not a number: 0
      Value("not a path"),
      Dictionary{{"SCSI Domain Identifier", 1}, {"Bytes Received", std::uint64_t{1} << 40}},  // replaces 1
  };
  // Entries with the same identifier replace each other and are not added up. For 1, the first
  // entry gives 10 + 5 = 15 and the last one leaves 2^40. The two entries without a usable
  // identifier share the key 0, where 2 replaces 1. For 3, the text "x" counts as 0, leaving 4.
  // The path that is down has no key.
  auto entry = target_entry(bytes({0x20, 0, 0, 0xA0, 0xB8, 0x11, 0x22, 0x33}), paths);
  auto device = SCSITargetDevice::initWithService(entry);
  ASSERT_TRUE(device);
  EXPECT_EQ(
      device->totalBytes(),
      (Dictionary{
          {"1", std::uint64_t{1} << 40}, {"2", std::uint64_t{7}}, {"3", std::uint64_t{4}}, {"0", std::uint64_t{2}}}));

  // The same rules give the path set; entries without a numeric identifier are not paths.
  fctest::TempDir tmp;
  const fs::path& root = tmp.path();
  platform::set_root(root.string());
  fs::create_directories(root / "var/run");
  platform::RunLoop loop;
  DeviceManager::Options options;
  options.sysfs_root = (root / "sys").string();
  options.run_loop = &loop;
  // Never started: the targets and messages are handed in directly, and nothing is created under
  // the sysfs root.
  DeviceManager manager(options);
  manager.setTargets({device});
  manager.messageNotification(entry, 0x12345678, nullptr);  // other messages change nothing
  // setTargets alone does not fill the path set; that waits for a property change message.
  EXPECT_TRUE(device->SCSIDomainIDs().empty());
  manager.messageNotification(entry, talmofss::fc::kIOMessageServicePropertyChange, nullptr);
  EXPECT_EQ(device->SCSIDomainIDs(), (std::set<std::int64_t>{1, 2, 3}));
  // Going from no paths to three is a gain, and only losses are recorded.
  EXPECT_TRUE(talmofss::read_recent_fibre_log().array_if()->empty());

  // Not a known target: nothing happens.
  auto other = target_entry(bytes({1, 1, 1, 1, 1, 1, 1, 1}), {});
  manager.messageNotification(other, talmofss::fc::kIOMessageServicePropertyChange, nullptr);
  EXPECT_TRUE(talmofss::read_recent_fibre_log().array_if()->empty());

  // Two paths lost at once are one record.
  auto fewer =
      target_entry(bytes({0x20, 0, 0, 0xA0, 0xB8, 0x11, 0x22, 0x33}), Array{Dictionary{{"SCSI Domain Identifier", 2}}});
  // A different service object with the same node name still updates the device, so targets are
  // matched by name. The set goes from 1, 2, 3 to 2, losing 1 and 3 together.
  manager.messageNotification(fewer, talmofss::fc::kIOMessageServicePropertyChange, nullptr);
  EXPECT_EQ(device->SCSIDomainIDs(), (std::set<std::int64_t>{2}));
  EXPECT_EQ(talmofss::read_recent_fibre_log().array_if()->size(), 1u);

  platform::set_root("");
}

TEST(DeviceMonitorStart, TheFirstIdleCallsSlotStartsTheSharedManager) {
  fctest::TempDir tmp;
  const fs::path& root = tmp.path();
  platform::set_root(root.string());
  fctest::FakeSysfs sys(root / "sys");  // the default sysfs root lies under the system root
  sys.add_port(1, 0, kArray);
  ::unsetenv("KEELHUB_SYSFS");
  platform::RunLoop loop;
  // Must be set before the slot is called, as the shared manager is given no loop of its own here.
  platform::set_main_run_loop(&loop);

  const auto& start = talmofss::handlers().start_device_monitor;
  ASSERT_TRUE(start);
  start();
  start();  // once is enough
  EXPECT_EQ(DeviceManager::defaultManager().targets().size(), 1u);
  // The shared manager outlives this test, so it has to stop before the local loop and the
  // temporary tree go away.
  DeviceManager::defaultManager().stopNotifications();

  platform::set_main_run_loop(nullptr);
  platform::set_root("");
}

}  // namespace
