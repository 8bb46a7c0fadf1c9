// The volume view's computers: the local properties for an administrator and
// for anyone else, mounting and unmounting from "showVolume" with the
// automount stanza that records it, and the uptimes that the FSM's client
// list adds to the fan-out's results. Mount programs are stand-ins that edit
// a mount table file of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/plist/xml.h"
#include "support.h"
#include "talmovol/talmovol_computerproperties.h"
#include "talmovol/talmovol_mounting.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

class VolumeComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.enable_tracing();
    table_ = sandbox_.path("/mounts");
    sandbox_.write("/mounts", "proc /proc proc rw,nosuid 0 0\n");
    talmovol::set_mount_table_path(table_);
    fs::create_directories(sandbox_.path("/Volumes"));
    fs::create_directories(sandbox_.path("/Library/Filesystems/Vorn/config"));
    // Adds the mount point's line to the table (read-only with -r); the
    // disk tool drops it.
    sandbox_.write_script("/sbin/mount",
                          "for a; do point=$a; done\n"
                          "o=rw; [ \"$1\" = -r ] && o=ro\n"
                          "echo \"hvfs $point hvfs $o 0 0\" >> " +
                              table_ + "\n");
    sandbox_.write_script("/usr/sbin/diskutil", "grep -v \" $2 \" " + table_ + " > " + table_ + ".new; mv " + table_ +
                                                    ".new " + table_ + "\n");
    saved_ = talmovol::file_system_queries();
    talmovol::file_system_queries() = talmovol::FileSystemQueries{
        .open_connection = [] { return 5; },
        .close_connection = [](int) {},
        .volume_named = [](int, const std::string& name) -> std::optional<Value> {
          if (name != "vol1") return std::nullopt;
          return Value(Dictionary{{"VolumeStats", Dictionary{{"Name", name}}}});
        },
        .volume_at_index = [](int, int) -> std::optional<Value> { return std::nullopt; },
        .fss_enabled = [] { return true; },
    };
    saved_clients_ = talmovol::client_queries();
  }
  void TearDown() override {
    talmovol::file_system_queries() = saved_;
    talmovol::client_queries() = saved_clients_;
    talmovol::set_mount_table_path("");
  }

  std::string automount_path() const { return sandbox_.path("/Library/Filesystems/Vorn/config/automount.plist"); }
  std::optional<Value> automount() const { return plist::read_file(automount_path()); }
  Value properties(bool admin) {
    Value reply;
    const Value remote("10.0.0.7");
    EXPECT_FALSE(talmovol::get_local_properties(admin, &remote, "vol1", &reply));
    EXPECT_EQ(*reply.get_string("name"), "vol1");
    return reply.get_dict("properties") ? Value(*reply.get_dict("properties")) : Value();
  }
  Value show(const Value& value) {
    Value reply;
    EXPECT_FALSE(talmovol::set_local_properties(true, nullptr, "vol1", Dictionary{{"showVolume", value}}, &reply));
    return reply;
  }

  talmovol_test::Sandbox sandbox_;
  std::string table_;
  talmovol::FileSystemQueries saved_;
  talmovol::ClientQueries saved_clients_;
};

TEST_F(VolumeComputers, AnyoneButAnAdministratorSeesNothingOfTheComputer) {
  sandbox_.write("/mounts", "hvfs " + sandbox_.path("/Volumes/vol1") + " hvfs ro 0 0\n");
  EXPECT_EQ(properties(false), (Dictionary{{"computerName", ""},
                                           {"parleyName", ""},
                                           {"hostName", ""},
                                           {"hostIPs", Array{}},
                                           {"showVolume", 0},
                                           {"unprivilegedReply", true}}));
  const Value admin = properties(true);
  EXPECT_EQ(admin.get("showVolume")->int_or(-1), 1);
  EXPECT_EQ(admin.get("unprivilegedReply")->truth(), false);
  EXPECT_FALSE(admin.get_string("hostName")->empty());
  EXPECT_TRUE(admin.get_string("parleyName")->ends_with(".local"));
  EXPECT_TRUE(admin.get_array("hostIPs"));
}

TEST_F(VolumeComputers, ShowVolumeMountsUnmountsAndRecordsTheChoice) {
  // A mount read-only on a volume without a stanza writes a new-style one.
  Value reply = show(1);
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(reply.get_dict("properties")->find("showVolume")->int_or(-1), 1);
  EXPECT_EQ(automount(), Value(Dictionary{{"vol1", Dictionary{{"AutoMount", "ro"}, {"MountOptions", Dictionary{}}}}}));

  // Unmounting keeps the stanza's other keys.
  ASSERT_TRUE(plist::write_file(
      automount_path(),
      Dictionary{{"vol1", Dictionary{{"AutoMount", "ro"}, {"MountOptions", Dictionary{{"sync", "yes"}}}}}, {"o", 1}},
      022));
  reply = show(0);
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(reply.get_dict("properties")->find("showVolume")->int_or(-1), 0);
  EXPECT_EQ(automount(),
            Value(Dictionary{{"vol1", Dictionary{{"AutoMount", "no"}, {"MountOptions", Dictionary{{"sync", "yes"}}}}},
                             {"o", 1}}));

  // Another unmount of the unmounted volume succeeds and says "no" again.
  EXPECT_EQ(show(0).get("status")->int_or(-1), 0);

  // 3 asks for a mount that may not happen: it fails and the file stays.
  const std::optional<Value> before = automount();
  EXPECT_EQ(show(3).get("status")->int_or(-1), kStatusMountFailed);
  EXPECT_EQ(automount(), before);

  // Read-write from an old-style stanza.
  ASSERT_TRUE(plist::write_file(automount_path(), Dictionary{{"vol1", 1}}, 022));
  EXPECT_EQ(show(2).get("status")->int_or(-1), 0);
  EXPECT_EQ(automount(), Value(Dictionary{{"vol1", Dictionary{{"AutoMount", "rw"}, {"MountOptions", Dictionary{}}}}}));
  EXPECT_EQ(properties(true).get("showVolume")->int_or(-1), 2);

  // Without a number nothing is done.
  Value untouched;
  EXPECT_FALSE(talmovol::set_local_properties(true, nullptr, "vol1", Dictionary{{"showVolume", "0"}}, &untouched));
  EXPECT_EQ(untouched.get("status")->int_or(-1), 0);
  EXPECT_EQ(untouched.get_dict("properties")->find("showVolume")->int_or(-1), 2);
}

TEST_F(VolumeComputers, UnwritableAutomountFileAfterAMount) {
  fs::create_directories(automount_path());  // a directory where the file goes
  EXPECT_EQ(show(2).get("status")->int_or(-1), kStatusAutomountFileNotWritten);
}

TEST_F(VolumeComputers, MountedClientsGetTheirUptime) {
  bool connection = true;
  std::optional<Array> clients = Array{
      Dictionary{{"Type", "VOLUME"}, {"Uptime", 99}},
      Dictionary{{"Type", "MOUNT"}, {"IPAddress", "10.1.0.3"}, {"Uptime", 1234}},
      Dictionary{{"Type", "MOUNT"}, {"IPAddress", "10.0.0.9"}, {"Uptime", 5}},
  };
  talmovol::client_queries() = talmovol::ClientQueries{
      .open_connection = [&] { return connection ? 3 : -1; },
      .close_connection = [](int) {},
      .clients_of_volume = [&](int, const std::string&) { return clients; },
  };
  // The second computer is multi-homed: the FSM knows it by its other address.
  const std::vector<std::vector<std::string>> pool = {{"10.0.0.2"}, {"10.0.0.3", "10.1.0.3"}, {"10.0.0.4"}};
  const Array fanned = {Dictionary{{"ipAddress", "10.0.0.2"}}, Dictionary{{"ipAddress", "10.0.0.3"}},
                        Dictionary{{"ipAddress", "10.0.0.4"}}};
  Array results = fanned;
  talmovol::add_uptimes("vol1", false, pool, results);
  EXPECT_EQ(results,
            (Array{Dictionary{{"ipAddress", "10.0.0.2"}}, Dictionary{{"ipAddress", "10.0.0.3"}, {"Uptime", 1234}},
                   Dictionary{{"ipAddress", "10.0.0.4"}}}));

  // Without a connection or a client list the results stay as they came.
  for (bool no_connection : {true, false}) {
    connection = !no_connection;
    if (!no_connection) clients.reset();
    results = fanned;
    talmovol::add_uptimes("vol1", true, pool, results);
    EXPECT_EQ(results, fanned);
  }
  EXPECT_TRUE(sandbox_.logged("ERROR: set_computers_properties(vol1): open_fs_connection failed (not fatal)"));
  EXPECT_TRUE(sandbox_.logged("ERROR: set_computers_properties(vol1): No client list for volume"));
}

}  // namespace
