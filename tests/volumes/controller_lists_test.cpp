// The name-server and FSM lists from computer records, the chosen interface
// of a computer, and the removal of a volume's data directory.
#include <unistd.h>

#include "keelhub/history.h"
#include "talmofss/talmo_configuration.h"
#include "tests/cfg/cfg_test_support.h"
#include "tests/support/volume_names.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The flag is a Value because records carry it as text ("YES", "NO") or as a number.
Value interface(const char* address, Value primary) {
  return Value(Dictionary{{"ipAddress", address}, {"isPrimaryIPv4Interface", std::move(primary)}});
}

// A computer record reached through `reached`.
Value computer(const char* reached, const char* role, Dictionary more = {}) {
  Dictionary properties{{"role", role}};
  for (auto& [k, v] : more) properties.set(k, v);
  return Value(Dictionary{{"ipAddress", reached}, {"properties", Value(std::move(properties))}});
}

Value file_entry(const std::string& path, const char* contents) {
  return Value(Dictionary{{"contents", contents}, {"path", Value(path)}});
}

const Array kDisks{Value(Dictionary{{"serialNumber", "S1"}})};

TEST(ControllerLists, ChosenInterface) {
  struct Case {
    const char* what;
    Value record;
    std::string address;
  } cases[] = {
      {"interface picker",
       computer("10.0.0.1", "CONTROLLER", {{"hostInterface", Dictionary{{"ipAddress", "10.1.0.1"}}}}), "10.1.0.1"},
      {"first primary (\"YES\")",
       computer(
           "10.0.0.1", "CONTROLLER",
           {{"hostIPs", Array{interface("10.2.0.1", "NO"), interface("10.2.0.2", "YES"), interface("10.2.0.3", 1)}}}),
       "10.2.0.2"},
      {"first primary (a number)",
       computer("10.0.0.1", "CONTROLLER", {{"hostIPs", Array{interface("10.2.0.1", 0), interface("10.2.0.3", 1)}}}),
       "10.2.0.3"},
      {"no primary: the address reached",
       computer("10.0.0.1", "CONTROLLER", {{"hostIPs", Array{interface("10.2.0.1", "no")}}}), "10.0.0.1"},
      {"no properties", Value(Dictionary{{"ipAddress", "10.0.0.5"}}), "10.0.0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_interface_for_computer(c.record), c.address) << c.what;
}

class FsmList : public CfgRoot {
 protected:
  // Only Media and Archive exist at the start. A test that needs Lab writes it itself, which lets
  // it see the list change.
  void SetUp() override {
    CfgRoot::SetUp();
    writeConfig("Media", fixture("Media.cfg"));
    writeConfig("Archive", fixture("Archive.cfg"));
  }
};

TEST_F(FsmList, LinesPerControllerAndVolume) {
  const Array computers{
      computer("10.0.0.1", "CONTROLLER",
               {{"failoverPriority", 0},
                {"visibleDisks", kDisks},
                {"hostInterface", Dictionary{{"ipAddress", "10.1.0.1"}}}}),
      computer("10.0.0.2", "CONTROLLER", {{"failoverPriority", 1}, {"visibleDisks", kDisks}}),
      computer("10.0.0.3", "CLIENT", {{"visibleDisks", kDisks}}),
      computer("10.0.0.4", "CONTROLLER", {{"visibleDisks", Array{}}}),
      computer("10.0.0.5", "CONTROLLER", {}),  // no visibleDisks: not known to see none
  };
  EXPECT_EQ(generate_fsnameservers(computers), "10.1.0.1\n10.0.0.2\n10.0.0.4\n10.0.0.5\n");

  // New (not yet here) and changed volumes first, in entry order; Archive is
  // being deleted; the other existing volumes follow.
  writeConfig("Lab", fixture("Lab.cfg"));
  // The volume name comes from the path, and empty contents mark a deletion. Fresh has no file
  // yet, so it can enter the list only through its entry.
  const Array entries{file_entry(configPath("Fresh"), "text"), file_entry(configPath("Archive"), ""),
                      file_entry(configPath("Media"), "text")};
  EXPECT_EQ(generate_fsmlist(computers, entries),
            "Fresh 10.1.0.1 2\nMedia 10.1.0.1 2\nLab 10.1.0.1 2\n"
            "Fresh 10.0.0.2 1\nMedia 10.0.0.2 1\nLab 10.0.0.2 1\n"
            "Fresh 10.0.0.5 2\nMedia 10.0.0.5 2\nLab 10.0.0.5 2\n");
  EXPECT_EQ(generate_fsmlist(Array{}, entries), "");
  // No entries: every existing volume, from the non-diffed records.
  EXPECT_EQ(generate_fsmlist(Array{computers[1]}, Array{}), "Archive 10.0.0.2 1\nLab 10.0.0.2 1\nMedia 10.0.0.2 1\n");
}

TEST(ControllerLists, AddressesOfProperties) {
  // The entry without an address is skipped rather than returned as an empty string. Order is
  // kept, and the primary flag plays no part.
  EXPECT_EQ(ips_for_computer_properties(Value(Dictionary{
                {"hostIPs", Array{interface("10.0.0.1", "YES"), Value(Dictionary{}), interface("10.0.0.2", "NO")}}})),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // A value that is not a dictionary gives an empty list.
  EXPECT_TRUE(ips_for_computer_properties(Value("x")).empty());
}

TEST_F(FsmList, DataDirectoryRemovalStaysInsideTheDataDirectory) {
  const std::string data = root_ + "/Library/Filesystems/Vorn/data";
  std::filesystem::create_directories(data + "/Media/sub");
  std::ofstream(data + "/Media/sub/f") << "x";
  // Outside the data directory, reachable through a link and a bad name.
  const std::string outside = root_ + "/precious";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  std::filesystem::create_directory_symlink(outside, data + "/Linked");
  std::ofstream(data + "/plainfile") << "x";

  delete_data_directory_for_volume(test_support::volume_name("Media"));
  EXPECT_FALSE(std::filesystem::exists(data + "/Media"));
  delete_data_directory_for_volume(test_support::volume_name("Linked"));
  EXPECT_TRUE(std::filesystem::is_symlink(data + "/Linked"));
  delete_data_directory_for_volume(test_support::volume_name("plainfile"));
  EXPECT_TRUE(std::filesystem::exists(data + "/plainfile"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(data));
}

// A deleted volume's history goes with its data directory; another
// volume's stays.
TEST_F(FsmList, ADeletedVolumesHistoryGoesWithIt) {
  const std::string data = root_ + "/Library/Filesystems/Vorn/data";
  std::filesystem::create_directories(data + "/Media");
  for (const char* store : {"history_Media", "history_Other"}) {
    ASSERT_EQ(do_update_named_history_data(store, plist::Array{plist::Value(3)}, nullptr), std::nullopt);
  }
  delete_data_directory_for_volume(test_support::volume_name("Media"));
  auto samples_of = [](const char* store) {
    plist::Value samples;
    EXPECT_EQ(do_get_named_history_data(store, "v1", plist::Value(0), &samples, nullptr), std::nullopt);
    return samples.array_if() ? samples.array_if()->size() : 99;
  };
  EXPECT_EQ(samples_of("history_Media"), 0u);
  EXPECT_EQ(samples_of("history_Other"), 1u);
  keelhub::history::close_store();
}

}  // namespace
