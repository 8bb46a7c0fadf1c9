// The volume plug-in end to end on the test bed, as a console would use it
// through keelhubctl: a SAN of two controllers and a client with one volume
// (made with the file system's own tools), its state, and its start and stop
// across both controllers (the order read from the port mappers' logs).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using plist::Dictionary;
using plist::Value;
using test_support::read_text;

namespace {

// The time stamp ("YYYY-MM-DD HH:MM:SS.mmm") of the last line of log that
// contains text, or "".
std::string last_time_of(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string found;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos && line.size() >= 23) found = line.substr(0, 23);
  }
  return found;
}

class VolumeOnTestbed : public testbed::TestbedSuite<VolumeOnTestbed> {
 public:
  static testbed::Options options() { return {.computers = 4, .controllers = 2, .luns = 3}; }

 protected:
  // keelhubctl's reply from the console, or null.
  Value ctl(const std::string& target, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"keelhub_talmovol"};
    all.insert(all.end(), args.begin(), args.end());
    const testbed::Result r = bed().ctl(target, all);
    return test_support::ctl_reply(r.out, r.err, r.status);
  }
  Value request(const std::string& target, const Value& request) {
    const std::string file = bed().dir() + "/request.plist";
    EXPECT_TRUE(plist::write_file(file, request, 022));
    return ctl(target, {"--request", file});
  }
  void run_ok(const std::string& computer, const std::vector<std::string>& argv) {
    testbed::Result r = bed().exec(computer, argv);
    ASSERT_TRUE(r.ok()) << r.err << r.out;
  }
  void write(const testbed::Computer& c, const std::string& absolute, const std::string& text) {
    std::ofstream(c.root + absolute) << text;
  }
  static const Value* at(const Value& v, const char* key) { return v.get(key); }
  // One volume: labels, its configuration on every computer, the FSM list
  // of the controllers, the volume made, the port mappers told.
  void make_volume(const char* config);
};

const char* kConfig =
    "GlobalSuperUser Yes\nFsBlockSize 4K\n\n"
    "[DiskType MetaType]\nSectors 64K\nSectorSize 512\n"
    "[DiskType DataType]\nSectors 64K\nSectorSize 512\n\n"
    "[Disk LUN1]\nStatus Up\nType MetaType\n"
    "[Disk LUN2]\nStatus Up\nType DataType\n"
    "[Disk LUN3]\nStatus Up\nType DataType\n\n"
    "[StripeGroup MetadataAndJournal]\nStatus Up\nExclusive Yes\nMetadata Yes\nJournal Yes\n"
    "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode LUN1 0\n"
    "[StripeGroup Fast]\nStatus Up\nAffinity fast\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode LUN2 0\n"
    "[StripeGroup Archive]\nStatus Up\nAffinity archive\nRead Enabled\nWrite Enabled\nStripeBreadth 64\n"
    "Node LUN3 0\n";

void VolumeOnTestbed::make_volume(const char* config) {
  write(bed().computer("mdc1"), "/labels", "LUN1 /dev/disk2\nLUN2 /dev/disk3\nLUN3 /dev/disk4\n");
  run_ok("mdc1", {"sh", "-c", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f $KEELHUB_ROOT/labels"});
  for (const testbed::Computer& c : bed().computers()) write(c, "/Library/Filesystems/Vorn/config/vol1.cfg", config);
  for (const testbed::Computer& c : bed().controllers()) write(c, "/Library/Filesystems/Vorn/config/fsmlist", "vol1\n");
  run_ok("mdc1", {"sh", "-c", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol1"});
  for (const char* c : {"mdc1", "mdc2"}) run_ok(c, {"sh", "-c", "kill -HUP $(cat $KEELHUB_ROOT/var/run/fsmpm.pid)"});
}

TEST_F(VolumeOnTestbed, StateAcrossTheControllers) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  make_volume(kConfig);
  if (HasFatalFailure()) return;

  // Start: a standby on each controller, one of them active.
  Value reply = ctl("mdc1", {"setState", "name=vol1", "state=START"});
  EXPECT_EQ(reply, (Dictionary{{"state", "RUNNING"}, {"status", 0}, {"name", "vol1"}})) << reply.describe();
  reply = ctl("mdc2", {"getState", "name=vol1", "variant=withDetails"});
  ASSERT_TRUE(at(reply, "hostIPAddress")) << reply.describe();
  const std::string active = at(reply, "hostIPAddress")->string_or();
  EXPECT_TRUE(active == mdc1.address || active == mdc2.address) << reply.describe();
  EXPECT_EQ(*at(reply, "state"), Value("RUNNING"));
  EXPECT_EQ(*at(reply, "setStateVersion"), Value(1));
  const testbed::Computer& primary = active == mdc1.address ? mdc1 : mdc2;
  const testbed::Computer& standby = active == mdc1.address ? mdc2 : mdc1;

  // Stop: the standby first, the active one last.
  reply = ctl("mdc2", {"setState", "name=vol1", "state=STOP"});
  EXPECT_EQ(reply, (Dictionary{{"state", "STOPPED"}, {"status", 0}, {"name", "vol1"}})) << reply.describe();
  const std::string standby_stop = last_time_of(read_text(standby.root + "/var/log/fsmpm.log"), "stop vol1: status 0");
  const std::string primary_stop = last_time_of(read_text(primary.root + "/var/log/fsmpm.log"), "stop vol1: status 0");
  ASSERT_FALSE(standby_stop.empty());
  ASSERT_FALSE(primary_stop.empty());
  EXPECT_LT(standby_stop, primary_stop);

  // And back, with one active FSM.
  reply = ctl("mdc1", {"setState", "name=vol1", "state=START", "variant=withDetails"});
  EXPECT_EQ(*at(reply, "status"), Value(0)) << reply.describe();
  EXPECT_EQ(*at(reply, "state"), Value("RUNNING"));
  EXPECT_FALSE(at(reply, "hostIPAddress")->string_or().empty());

  // Malformed requests, sent past keelhubctl's check of the table, get no
  // answer from the plug-in.
  EXPECT_EQ(ctl("client1", {"setState", "name=vol1", "--no-check"}), (Dictionary{{"error", "UNEXPECTED_COMMAND"}}));
  EXPECT_EQ(ctl("client1", {"getDirectoryAffinities", "--no-check"}), (Dictionary{{"error", "UNEXPECTED_COMMAND"}}));
  // Not mounted on the client: no directories.
  EXPECT_EQ(ctl("client1", {"getDirectoryAffinities", "name=vol1"}),
            (Dictionary{{"status", 100019}, {"name", "vol1"}}));
}

// The SAN plug-in's "getState" with details: on a controller the summary
// of the running volume with the computer name of its host; on a client the
// controllers that own its LUNs, from its name-server list, or from the
// registry's controllers when it has none.
TEST_F(VolumeOnTestbed, SanStateWithDetailsSummarisesTheVolumeAndNamesTheOwners) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const testbed::Computer& client = bed().computer("client1");
  make_volume(kConfig);
  if (HasFatalFailure()) return;
  Value started = ctl("mdc1", {"setState", "name=vol1", "state=START", "variant=withDetails"});
  ASSERT_EQ(*at(started, "status"), Value(0)) << started.describe();
  const std::string active = at(started, "hostIPAddress")->string_or();
  const std::string active_name = active == mdc1.address ? "mdc1" : "mdc2";

  auto san_state = [&](const std::string& target) {
    testbed::Result r = bed().ctl(target, {"keelhub_talmofss", "getState", "variant=withDetails"});
    auto parsed = plist::parse_xml(r.out);
    EXPECT_TRUE(parsed && parsed->is_dictionary()) << r.out << r.err;
    return parsed ? *parsed : Value();
  };
  for (const char* target : {"mdc1", "mdc2"}) {
    SCOPED_TRACE(target);
    Value details;
    // The host's name comes from the registry, which discovery may still be filling.
    testbed::wait_until(
        [&] {
          details = san_state(target);
          const Value* info = at(details, "VolumeInfo");
          const Value* first =
              info && info->array_if() && !info->array_if()->empty() ? &(*info->array_if())[0] : nullptr;
          const Value* name = first ? first->get("HostComputerName") : nullptr;
          return name && !name->string_or().empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500));
    const plist::Array& info = test_support::array_member(details, "VolumeInfo");
    ASSERT_EQ(info.size(), 1u) << details.describe();
    EXPECT_EQ(test_support::string_member(info[0], "VolumeName"), "vol1");
    EXPECT_EQ(test_support::string_member(info[0], "HostIPAddress"), active);
    EXPECT_EQ(test_support::string_member(info[0], "HostComputerName"), active_name);
    // A controller owns its LUNs itself.
    EXPECT_EQ(*at(details, "ownersIPAddressesArray"), Value(plist::Array{})) << details.describe();
    EXPECT_EQ(*at(details, "nbVisibleDisks"), Value(0));
  }

  Value details = san_state(client.name);
  EXPECT_EQ(*at(details, "ownersIPAddressesArray"), Value(plist::Array{mdc1.address, mdc2.address}))
      << details.describe();
  EXPECT_EQ(*at(details, "nbVisibleDisks"), Value(3));
  // Without a name-server list: the controllers its registry knows.
  write(client, "/Library/Filesystems/Vorn/config/fsnameservers", "");
  for (const char* cache : {"vorn_properties_cache.plist", "vorn_unprivileged_properties_cache.plist"})
    std::remove((client.root + "/var/run/" + cache).c_str());
  // (Discovery may still be finding them.)
  std::vector<std::string> listed;
  testbed::wait_until(
      [&] {
        details = san_state(client.name);
        const Value* owners = at(details, "ownersIPAddressesArray");
        listed.clear();
        if (owners && owners->array_if()) {
          for (const Value& a : *owners->array_if()) listed.push_back(a.string_or());
        }
        std::sort(listed.begin(), listed.end());
        return listed.size() >= 2;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500));
  EXPECT_EQ(listed, (std::vector<std::string>{mdc1.address, mdc2.address})) << details.describe();
}

// The mount-on path of vol1 in computer c's mount table, with its options,
// or "" when it is not mounted.
std::string mount_options_of_vol1(const testbed::Testbed& bed, const testbed::Computer& c) {
  testbed::Result table = bed.exec(c.name, {"cat", "/proc/self/mounts"});
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string what, on, type, options;
    f >> what >> on >> type >> options;
    if (on == c.root + "/Volumes/vol1") return options;
  }
  return "";
}

// Clients as a console uses them: one mounts the volume read-write from its
// automount file when keelhubd starts before fsmpm, the other read-only;
// the directories' affinities, names and owners set on the first are what
// the second reads once it has the volume read-write too.
TEST_F(VolumeOnTestbed, ClientsAutomountAndShareTheDirectoriesAffinities) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  const testbed::Computer& writer = bed().computer("client1");
  const testbed::Computer& reader = bed().computer("client2");
  make_volume(kConfig);
  if (HasFatalFailure()) return;
  Value started = ctl("mdc1", {"setState", "name=vol1", "state=START"});
  ASSERT_EQ(*at(started, "status"), Value(0)) << started.describe();

  const std::string automount = "/Library/Filesystems/Vorn/config/automount.plist";
  ASSERT_TRUE(plist::write_file(writer.root + automount,
                                Dictionary{{"vol1", Dictionary{{"AutoMount", "rw"}, {"MountOptions", Dictionary{}}}}},
                                022));
  // Old style: 1 is read-only.
  ASSERT_TRUE(plist::write_file(reader.root + automount, Dictionary{{"vol1", 1}}, 022));
  for (const testbed::Computer* c : {&writer, &reader}) {
    bed().stop(c->name, "fsmpm");
    bed().restart(c->name, "keelhubd");
  }
  // keelhubd came up without fsmpm: its automounter waits for it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(mount_options_of_vol1(bed(), writer), "");
  for (const testbed::Computer* c : {&writer, &reader}) bed().start(c->name, "fsmpm");
  auto mounted = [&](const testbed::Computer& c, const std::string& mode) {
    return testbed::wait_until([&] { return mount_options_of_vol1(bed(), c).rfind(mode, 0) == 0; },
                               std::chrono::seconds(40));
  };
  ASSERT_TRUE(mounted(writer, "rw")) << read_text(bed().dir() + "/client1/log/keelhubd.log");
  ASSERT_TRUE(mounted(reader, "ro")) << read_text(bed().dir() + "/client2/log/keelhubd.log");

  // Read-only: no directories to show.
  EXPECT_EQ(*at(ctl("client2", {"getDirectoryAffinities", "name=vol1"}), "status"), Value(100019));

  // Two directories made in the volume as the file system's users would.
  run_ok("client1", {"sh", "-c", "mkdir $KEELHUB_ROOT/Volumes/vol1/projects $KEELHUB_ROOT/Volumes/vol1/scratch"});
  Value before = ctl("client1", {"getDirectoryAffinities", "name=vol1"});
  ASSERT_EQ(*at(before, "status"), Value(0)) << before.describe();
  const Value& config = test_support::member(before, "affinityConfiguration");
  EXPECT_EQ(test_support::member(config, "affinityMapping"), (Dictionary{{"fast", "Fast"}, {"archive", "Archive"}}));
  plist::Array edited;
  for (const Value& record : test_support::array_member(config, "affinities")) {
    Value r = record;
    const std::string name = test_support::string_member(record, "name");
    if (name == "projects") r.dict_if()->set("name", "projects-2026");
    if (name == "scratch") r.dict_if()->set("NSFileOwnerAccountName", "daemon");
    edited.push_back(std::move(r));
  }
  edited.push_back(Dictionary{{"_id_", "create:media"},
                              {"name", "media"},
                              {"_newid_", "YES"},
                              {"affinity", "archive"},
                              {"NSFileOwnerAccountName", "nobody"},
                              {"NSFileGroupOwnerAccountName", "nogroup"},
                              {"NSFilePosixPermissions", 0750}});
  Value set = request("client1",
                      Dictionary{{"command", "setDirectoryAffinities"},
                                 {"name", "vol1"},
                                 {"affinityConfiguration",
                                  Dictionary{{"rootAffinity", test_support::member(config, "rootAffinity")},
                                             {"affinities", edited},
                                             {"affinityMapping", test_support::member(config, "affinityMapping")}}}});
  EXPECT_EQ(*at(set, "status"), Value(0)) << set.describe();

  // The second client, read-write now, reads exactly that.
  run_ok(
      "client2",
      {"sh", "-c",
       "$KEELHUB_ROOT/usr/sbin/diskutil unmount /Volumes/vol1 && $KEELHUB_ROOT/sbin/mount -t hvfs vol1 /Volumes/vol1"});
  ASSERT_TRUE(mounted(reader, "rw"));
  Value after = ctl("client2", {"getDirectoryAffinities", "name=vol1"});
  ASSERT_EQ(*at(after, "status"), Value(0)) << after.describe();
  std::map<std::string, Value> seen;
  for (const Value& record :
       test_support::array_member(test_support::member(after, "affinityConfiguration"), "affinities"))
    seen[test_support::string_member(record, "name")] = record;
  EXPECT_EQ(seen.size(), 3u) << after.describe();
  EXPECT_FALSE(seen.count("projects"));
  ASSERT_TRUE(seen.count("projects-2026") && seen.count("scratch") && seen.count("media")) << after.describe();
  EXPECT_EQ(test_support::string_member(seen["scratch"], "NSFileOwnerAccountName"), "daemon");
  EXPECT_EQ(test_support::string_member(seen["media"], "affinity"), "archive");
  EXPECT_EQ(test_support::string_member(seen["media"], "NSFileOwnerAccountName"), "nobody");
  EXPECT_EQ(test_support::int_member(seen["media"], "NSFilePosixPermissions"), 0750);
  EXPECT_EQ(test_support::string_member(seen["projects-2026"], "affinity"), "");
}

// The active FSM dies: the standby one takes over and the volume plug-in
// names it as the volume's host. A stop that the new active controller's
// port mapper refuses (fault switch) ends with 100037 after its tries.
TEST_F(VolumeOnTestbed, TheStandbyTakesOverAndARefusedStopFails) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  make_volume(kConfig);
  if (HasFatalFailure()) return;
  Value started = ctl("mdc1", {"setState", "name=vol1", "state=START", "variant=withDetails"});
  ASSERT_EQ(*at(started, "status"), Value(0)) << started.describe();
  const std::string active = at(started, "hostIPAddress")->string_or();
  const testbed::Computer& primary =
      active == bed().computer("mdc1").address ? bed().computer("mdc1") : bed().computer("mdc2");
  const testbed::Computer& standby =
      &primary == &bed().computer("mdc1") ? bed().computer("mdc2") : bed().computer("mdc1");

  // The FSM's pid (in its computer) from its port mapper's log.
  const std::string log = read_text(primary.root + "/var/log/fsmpm.log");
  const std::string marker = "FSM of vol1 started in standby, pid ";
  const std::size_t at_pid = log.rfind(marker);
  ASSERT_NE(at_pid, std::string::npos) << log;
  const std::string pid = std::to_string(std::stoi(log.substr(at_pid + marker.size())));
  run_ok(primary.name, {"kill", "-KILL", pid});

  Value state;
  EXPECT_TRUE(testbed::wait_until(
      [&] {
        state = ctl("client1", {"getState", "name=vol1", "variant=withDetails"});
        const Value* host = at(state, "hostIPAddress");
        return host && host->string_or() == standby.address;
      },
      std::chrono::seconds(40), std::chrono::milliseconds(500)))
      << state.describe();
  EXPECT_EQ(*at(state, "state"), Value("RUNNING"));

  run_ok(standby.name, {"fssim", "fault", "--root", standby.root, "set", "refuse_stop"});
  Value refused = ctl("mdc1", {"setState", "name=vol1", "state=STOP"});
  EXPECT_EQ(*at(refused, "status"), Value(100037)) << refused.describe();
  const std::string standby_log = read_text(standby.root + "/var/log/fsmpm.log");
  int refusals = 0;
  for (std::size_t p = standby_log.find("stop vol1 refused by fault switch"); p != std::string::npos;
       p = standby_log.find("stop vol1 refused by fault switch", p + 1))
    ++refusals;
  EXPECT_GE(refusals, 20);
  run_ok(standby.name, {"fssim", "fault", "--root", standby.root, "clear"});
  EXPECT_EQ(*at(ctl("mdc1", {"setState", "name=vol1", "state=STOP"}), "status"), Value(0));
}

}  // namespace
