// fssim-fc against the device monitor: the tree it writes for a simulated
// computer from its SAN's LUNs, and its fault switches seen through the
// files of that computer.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "fssim/fc_tree.h"
#include "fssim/san.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/SCSITargetDeviceManager.h"

// Runs the real fssim-fc program as a child process and checks the Fibre Channel tree it writes,
// first by scanning the tree directly, then through a device monitor running inside the test. The
// fixture builds one SAN of three LUNs and two computer roots; the monitor reads the first root,
// so the second serves to compare and to show that faults stay local. A test writes the tree
// first, starts the monitor, throws a switch, lets the run loop pass some time and then reads the
// files under the root. A last test calls the tree library without any process.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plist::Value;

namespace {

// Returns the program's exit status, or -1 when it could not be started or did not exit normally,
// so a crash is not mistaken for one of the exit codes the tests expect.
int fssim_fc(std::vector<std::string> args) {
  args.insert(args.begin(), FSSIM_FC);
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, FSSIM_FC, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FssimFcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<fssim::Lun> luns;
    for (std::uint32_t i = 0; i < 3; ++i) {
      fssim::Lun l;
      l.serial = "FSSIM0000000" + std::to_string(i + 1);
      l.inquiry = "FSSIM   VirtualLUN000" + std::to_string(i + 1) + " 1.0";
      l.device = "/dev/disk" + std::to_string(i + 1);
      // LUN numbers start at 0 while serials and device names start at 1: LUN 1 is /dev/disk2. The
      // lun and io subcommands below take the LUN number.
      l.lun_id = i;
      l.max_sectors = 1 << 20;
      luns.push_back(l);
    }
    std::string reason;
    ASSERT_TRUE(fssim::San::create(san_.string(), luns, &reason)) << reason;
    for (const fs::path& root : {one_, two_}) fs::create_directories(root / "var/run");
  }
  // The root is process-wide state, so it is cleared for the next test, after the monitor that was
  // created under it is gone.
  void TearDown() override {
    manager_.reset();
    platform::set_root("");
  }

  // The monitor of computer one, reading the tree under its root.
  talmofss::DeviceManager& monitor() {
    // The root is set before the manager exists, and records() later reads the log through the
    // same setting. Call this once the tree is written, as the tests expect targets right after it
    // returns.
    platform::set_root(one_.string());
    talmofss::DeviceManager::Options options;
    options.sysfs_root = (one_ / "sys").string();
    // Without uevents the monitor is left to find changes while the run loop runs, which is why
    // each switch is followed by run_for.
    options.uevents = false;
    options.run_loop = &loop_;
    manager_ = std::make_unique<talmofss::DeviceManager>(options);
    EXPECT_TRUE(manager_->startNotifications());
    return *manager_;
  }
  int on_one(std::vector<std::string> args) {
    // The root goes in after the subcommand, so args must not be empty: {"path", "2", "down"}
    // becomes path --root ONE 2 down.
    args.insert(args.begin() + 1, {"--root", one_.string()});
    return fssim_fc(std::move(args));
  }
  static plist::Array records() { return *talmofss::read_recent_fibre_log().array_if(); }

  // Order matters here: the paths are built from tmp_, the scoped clock points at clock_, and
  // manager_ comes last so that it is destroyed before the loop it was given.
  fctest::TempDir tmp_;
  const fs::path san_ = tmp_.path() / "san";
  const fs::path one_ = tmp_.path() / "one";
  const fs::path two_ = tmp_.path() / "two";
  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{&clock_};
  platform::RunLoop loop_;
  std::unique_ptr<talmofss::DeviceManager> manager_;
};

TEST_F(FssimFcTest, EveryComputerSeesTheArrayThroughTwoPaths) {
  ASSERT_EQ(on_one({"write", "--san", san_.string()}), 0);
  // The host numbers differ from computer one's on purpose: they must show up as the SCSI domains
  // 5 and 6 below, yet leave the node name and the LUNs the same.
  ASSERT_EQ(fssim_fc({"write", "--root", two_.string(), "--san", san_.string(), "--hosts", "5,6"}), 0);
  const auto a = talmofss::fc::scan_tree((one_ / "sys").string());
  const auto b = talmofss::fc::scan_tree((two_ / "sys").string());
  ASSERT_EQ(a.targets.size(), 1u);
  EXPECT_EQ(a.luns.size(), 3u);
  // One array, one node name on every computer of the SAN.
  EXPECT_EQ(a.targets.begin()->first, b.targets.begin()->first);
  EXPECT_EQ(a.luns, b.luns);
  const auto& paths = b.targets.begin()->second;
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].domain, 5u);
  EXPECT_EQ(paths[1].domain, 6u);
  EXPECT_TRUE(paths[0].up() && paths[1].up());

  // Exit status 2 stands for arguments that make no sense for this tree; a well-formed request for
  // an absent LUN gives 1, as the end of the next test shows.
  EXPECT_EQ(on_one({"path", "3", "down"}), 2);  // not one of its hosts
  EXPECT_EQ(on_one({"lun", "x", "remove"}), 2);
  EXPECT_NE(fssim_fc({"path", "--root", (tmp_.path() / "three").string(), "1", "down"}), 0);  // no tree yet
}

TEST_F(FssimFcTest, FaultSwitchesReachTheMonitorOfThatComputer) {
  ASSERT_EQ(on_one({"write", "--san", san_.string()}), 0);
  ASSERT_EQ(fssim_fc({"write", "--root", two_.string(), "--san", san_.string()}), 0);
  auto& m = monitor();
  ASSERT_EQ(m.targets().size(), 1u);
  const std::string wwnn = m.targets()[0]->nodeWorldWideNameString();
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(m.LUNs().size(), 3u);

  // Writing again changes nothing the monitor would notice.
  ASSERT_EQ(on_one({"write"}), 0);
  loop_.run_for(10s);
  EXPECT_TRUE(records().empty());

  ASSERT_EQ(on_one({"path", "2", "down"}), 0);
  loop_.run_for(10s);
  plist::Array log = records();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].get("type")->string_or(), "Path");
  EXPECT_EQ(log[0].get("wwnn")->string_or(), wwnn);
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1}));
  // The other computer's files know nothing of it.
  EXPECT_FALSE(fs::exists(two_ / "var/run/vorn_recent_fibre_activity.plist"));

  // Placeholder caches, so that their absence after the LUN's removal proves the monitor deleted
  // them.
  std::ofstream(one_ / "var/run/vorn_properties_cache.plist") << "<plist/>";
  std::ofstream(one_ / "var/run/vorn_unprivileged_properties_cache.plist") << "<plist/>";
  ASSERT_EQ(on_one({"lun", "1", "remove"}), 0);
  loop_.run_for(10s);
  log = records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].get("type")->string_or(), "LUN");
  EXPECT_EQ(log[1].get("lun")->int_or(-1), 1);
  EXPECT_FALSE(fs::exists(one_ / "var/run/vorn_properties_cache.plist"));
  EXPECT_FALSE(fs::exists(one_ / "var/run/vorn_unprivileged_properties_cache.plist"));

  // Recovery adds no record: the log still has the two losses, while the path and the LUN are back
  // in the monitor's view.
  ASSERT_EQ(on_one({"path", "2", "up"}), 0);
  ASSERT_EQ(on_one({"lun", "1", "restore"}), 0);
  loop_.run_for(10s);
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(m.targets()[0]->SCSIDomainIDs(), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(m.LUNs().size(), 3u);

  // A lost path takes its devices along; the LUNs stay through the other.
  ASSERT_EQ(on_one({"path", "1", "lost"}), 0);
  loop_.run_for(10s);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(m.LUNs().size(), 3u);

  // Traffic shows in the statistics of the path it took.
  ASSERT_EQ(on_one({"reset"}), 0);
  // 8 blocks read and 2 written make 10 blocks of 512 bytes, so host 2 shows 5120 below and host 1
  // stays at 0.
  ASSERT_EQ(on_one({"io", "0", "--host", "2", "--read", "8", "--write", "2"}), 0);
  loop_.run_for(60s);
  auto stats = plist::read_file((one_ / "var/run/vorn_fibre_stats_cache.plist").string());
  ASSERT_TRUE(stats);
  EXPECT_EQ(
      *stats,
      Value(plist::Dictionary{{wwnn, plist::Dictionary{{"1", std::uint64_t{0}}, {"2", std::uint64_t{10 * 512}}}}}));
  EXPECT_EQ(on_one({"io", "9", "--host", "2", "--read", "8"}), 1);  // no such LUN
}

TEST(FcTree, NamesDependOnTheSanOnly) {
  fssim::Lun a, b;
  a.serial = "A";
  b.serial = "B";
  b.lun_id = 1;
  // The order of the LUNs must not change the name, but the set of LUNs and the target's index
  // must.
  EXPECT_EQ(fssim::fc::target_node_name({a, b}, 0), fssim::fc::target_node_name({b, a}, 0));
  EXPECT_NE(fssim::fc::target_node_name({a, b}, 0), fssim::fc::target_node_name({a}, 0));
  EXPECT_NE(fssim::fc::target_node_name({a, b}, 0), fssim::fc::target_node_name({a, b}, 1));
  EXPECT_TRUE(talmofss::fc::parse_wwn(fssim::fc::target_node_name({a, b}, 0)));

  // A repeated LUN number goes to a second target.
  b.lun_id = 0;
  fssim::fc::TreeSpec layout;
  layout.luns = {a, b};
  int devices = 0, ports = 0;
  for (const auto& e : fssim::fc::tree_entries(layout)) {
    devices += e.dir.starts_with("class/scsi_device/");
    ports += e.dir.starts_with("class/fc_remote_ports/");
  }
  // Both LUNs now have number 0, so they need two targets; each is reached through two hosts,
  // giving 2 x 2 = 4 ports and, with one LUN per target, 4 devices.
  EXPECT_EQ(devices, 4);
  EXPECT_EQ(ports, 4);
}

}  // namespace
