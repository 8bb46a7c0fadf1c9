// End to end on the test bed: each computer's keelhubd runs the device
// monitor over the Fibre Channel tree that fssim-fc writes under its root;
// a path taken down and a LUN removed on one computer show in that
// computer's files only.
#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/plist/xml.h"
#include "tests/testbed/testbed.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The computers' monitors rescan every second when the setting reaches
// their keelhubd, else every 10 seconds; give them two.
constexpr auto kRescan = 25s;

class FibreChannelOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 2, .controllers = 1, .luns = 3}; }

  void SetUp() override {
    ::setenv("KEELHUB_FC_RESCAN_INTERVAL", "1", 1);
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    TESTBED_REQUIRE("fsmpm");
  }

  std::string file(const testbed::Computer& c, const char* name) const { return c.root + "/var/run/" + name; }
  plist::Array records(const testbed::Computer& c) const {
    auto v = plist::read_file(file(c, "vorn_recent_fibre_activity.plist"));
    return v && v->array_if() ? *v->array_if() : plist::Array{};
  }
  // fssim-fc SUBCOMMAND --root ROOT ARGS... inside the computer.
  void fssim_fc(const testbed::Computer& c, std::vector<std::string> args) {
    std::vector<std::string> argv{"fssim-fc", args.at(0), "--root", c.root};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    testbed::Result r = bed().exec(c.name, argv);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  // The caches the plug-in made at start-up, or stand-ins: the monitor drops them when LUNs change.
  // Discovery may write them again at once (peers read this computer's
  // properties after it is published again), so a cache counts as dropped
  // when the planted file is gone, whether or not a new one took its place.
  void plant_caches(const testbed::Computer& c) {
    for (const char* name : {"vorn_properties_cache.plist", "vorn_unprivileged_properties_cache.plist"}) {
      if (!fs::exists(file(c, name))) plist::write_file(file(c, name), plist::Dictionary{}, 022);
      planted_[file(c, name)] = inode(file(c, name));
    }
  }
  // The file's identity: inode and change time (an inode number may be reused).
  static std::pair<ino_t, long long> inode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  }
  bool caches_gone(const testbed::Computer& c) const {
    for (const char* name : {"vorn_properties_cache.plist", "vorn_unprivileged_properties_cache.plist"}) {
      const auto planted = planted_.find(file(c, name));
      const auto now = inode(file(c, name));
      if (now.first != 0 && planted != planted_.end() && planted->second == now) return false;
    }
    return true;
  }

  std::map<std::string, std::pair<ino_t, long long>> planted_;
};

TEST_F(FibreChannelOnTheTestbed, FaultSwitchesShowInTheFilesOfTheirComputer) {
  const testbed::Computer& mdc = bed().computer("mdc1");
  const testbed::Computer& client = bed().computer("client1");
  for (const auto* c : {&mdc, &client}) {
    plant_caches(*c);
    fssim_fc(*c, {"write"});
  }
  if (HasFatalFailure()) return;
  // The LUNs' arrival drops the caches: the monitor has the tree.
  for (const auto* c : {&mdc, &client}) {
    ASSERT_TRUE(testbed::wait_until([&] { return caches_gone(*c); }, kRescan)) << c->name;
  }

  fssim_fc(client, {"path", "2", "down"});
  ASSERT_TRUE(testbed::wait_until([&] { return !records(client).empty(); }, kRescan));
  plist::Array log = records(client);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].get("type")->string_or(), "Path");
  EXPECT_EQ(log[0].get("event")->string_or(), "Loss");
  const std::string wwnn = log[0].get("wwnn")->string_or();
  EXPECT_EQ(wwnn.size(), 23u) << wwnn;

  plant_caches(client);
  fssim_fc(client, {"lun", "1", "remove"});
  ASSERT_TRUE(testbed::wait_until([&] { return records(client).size() >= 2; }, kRescan));
  log = records(client);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].get("type")->string_or(), "LUN");
  EXPECT_EQ(log[1].get("wwnn")->string_or(), wwnn);
  ASSERT_TRUE(log[1].get("lun"));
  EXPECT_EQ(log[1].get("lun")->int_or(-1), 1);
  // The record is written first, then the caches go.
  EXPECT_TRUE(testbed::wait_until([&] { return caches_gone(client); }, kRescan));

  // Coming back is no loss; the LUN's return drops the caches once more.
  plant_caches(client);
  fssim_fc(client, {"path", "2", "up"});
  fssim_fc(client, {"lun", "1", "restore"});
  ASSERT_TRUE(testbed::wait_until([&] { return caches_gone(client); }, kRescan));
  EXPECT_EQ(records(client).size(), 2u);

  // The controller's paths never changed.
  EXPECT_TRUE(records(mdc).empty());
}

}  // namespace
