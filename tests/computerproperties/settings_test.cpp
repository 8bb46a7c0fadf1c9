// readSettings and writeSettings on one simulated controller: the early
// refusal of configurations that cannot be applied (nothing changed), one
// write that labels the LUNs, makes a volume and stores every file, and
// what the read afterwards shows and hides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/TalmoCFGParser.h"
#include "common/VolumeManager.h"
#include "common/talmo_common.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_settings.h"
#include "tests/computerproperties/simulated_computer.h"
#include "tests/fssim/fssim_test_util.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

const char kConfig[] = "/Library/Filesystems/Vorn/config/";

// A new volume's whole configuration dictionary, from a file text.
Dictionary new_volume(const cptest::SimulatedComputer& computer, const std::string& name, const std::string& text) {
  computer.write(std::string(kConfig) + name + ".cfg", text);
  std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(name + ".cfg");
  EXPECT_TRUE(parser && parser->parse());
  Dictionary dict = parser ? parser->dictionary() : Dictionary{};
  fs::remove(computer.config(name + ".cfg"));
  dict.set("_newid_", Value("YES"));
  return dict;
}

TEST(SettingsCheck, ConfigurationsThatCannotBeAppliedAreRefusedWithTheirStatus) {
  const Value yes("YES");
  const Value good_group = Dictionary{{"_id_", "StripeGroup_Data"},
                                      {"_newid_", yes},
                                      {"Nodes", Array{Dictionary{{"_id_", "Node_LUN3"}, {"NodeDiskDevice", "LUN3"}}}}};
  struct Case {
    const char* what;
    Value configuration;
    int status;
  } cases[] = {
      {"empty", Dictionary{}, 0},
      {"grown by a stripe group with a disk",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"StripeGroups", Array{good_group}}}}}}, 0},
      {"only MaxLogs",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Media"}, {"Globals", Dictionary{{"MaxLogs", 4}}}}}}}, 0},
      {"deleted", Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"_obsoleteid_", yes}}}}}, 0},
      {"SANInfo a string", Dictionary{{"SANInfo", "x"}}, 100044},
      {"Notifications an array", Dictionary{{"Notifications", Array{}}}, 100042},
      {"Disks a dictionary", Dictionary{{"Disks", Dictionary{}}}, 100021},
      {"label request without _id_", Dictionary{{"Disks", Array{Dictionary{{"name", "LUN1"}}}}}, 100021},
      {"label a number", Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", 5}}}}}, 100021},
      {"Volumes a dictionary", Dictionary{{"Volumes", Dictionary{}}}, 100004},
      {"volume without _id_", Dictionary{{"Volumes", Array{Dictionary{{"Globals", Dictionary{}}}}}}, 100004},
      {"volume name leaving the directory",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_../x"}, {"_obsoleteid_", yes}}}}}, 100004},
      {"volume named twice",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{}}},
                                    Dictionary{{"_id_", "Media"}, {"_obsoleteid_", yes}}}}},
       100004},
      {"new volume without stripe groups",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_New"}, {"_newid_", yes}, {"Name", "New"}}}}}, 100004},
      {"new stripe group without disks",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_Media"},
                                               {"StripeGroups", Array{Dictionary{{"_id_", "StripeGroup_Empty"},
                                                                                 {"_newid_", yes},
                                                                                 {"Nodes", Array{}}}}}}}}},
       100004},
      {"Computers a string", Dictionary{{"Computers", "10.0.0.1"}}, 100009},
      {"computer without ipAddress", Dictionary{{"Computers", Array{Dictionary{{"properties", Dictionary{}}}}}},
       100009},
      {"role in lower case",
       Dictionary{{"Computers",
                   Array{Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", Dictionary{{"role", "controller"}}}}}}},
       100009},
      {"failover priority a string",
       Dictionary{{"Computers", Array{Dictionary{{"ipAddress", "10.0.0.1"},
                                                 {"properties", Dictionary{{"failoverPriority", "1"}}}}}}},
       100009},
      {"interface an address",
       Dictionary{{"Computers", Array{Dictionary{{"ipAddress", "10.0.0.1"},
                                                 {"properties", Dictionary{{"hostInterface", "10.0.0.1"}}}}}}},
       100009},
      {"a whole computer",
       Dictionary{
           {"Computers",
            Array{Dictionary{{"ipAddress", "10.0.0.1"},
                             {"properties", Dictionary{{"role", "CLIENT"},
                                                       {"failoverPriority", 0},
                                                       {"hostInterface",
                                                        Dictionary{{"name", "eth0"}, {"ipAddress", "10.0.0.1"}}}}}}}}},
       0},
      {"computer properties an array",
       Dictionary{{"Computers", Array{Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", Array{}}}}}}, 100009},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(talmofss::check_settings_configuration(c.configuration, &why), c.status) << c.what;
    EXPECT_EQ(why.empty(), c.status == 0) << c.what << ": " << why;
  }
}

TEST(SettingsCheck, ReadComputersCarryNoSecretNoFilesNoFsmList) {
  const Value record = Dictionary{{"ipAddress", "10.0.0.1"},
                                  {"properties", Dictionary{{"role", "CONTROLLER"},
                                                            {"sharedSecret", "s"},
                                                            {"configurationFiles", Array{}},
                                                            {"fsmlistContents", "Media 10.0.0.1 2\n"},
                                                            {"fsnameserversContents", "10.0.0.1\n"}}}};
  const Value read = talmofss::computer_record_for_reading(record);
  EXPECT_EQ(
      read,
      (Value(Dictionary{{"ipAddress", "10.0.0.1"},
                        {"properties", Dictionary{{"role", "CONTROLLER"}, {"fsnameserversContents", "10.0.0.1\n"}}}})));
  const Value bare = Dictionary{{"ipAddress", "10.0.0.2"}, {"sessionStatus", "UNREACHABLE_HOST"}};
  EXPECT_EQ(talmofss::computer_record_for_reading(bare), bare);
  const Value with_password = Dictionary{{"ipAddress", "10.0.0.2"}, {"userName", "admin"}, {"password", "pw"}};
  EXPECT_EQ(talmofss::computer_record_for_reading(with_password),
            (Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"userName", "admin"}})));
  EXPECT_EQ(ips_from_host_dicts(Value(Array{Dictionary{{"ipAddress", "10.0.0.1"}}, Dictionary{{"name", "eth1"}},
                                            Dictionary{{"ipAddress", "10.0.0.2"}}})),
            (Array{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ips_from_host_dicts(Value("x")), Array{});
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<cptest::SimulatedComputer>("--luns 3 --size 2097152");
    saved_register_ = talmofss::handlers().register_with_parley;
    talmofss::handlers().register_with_parley = [] {};
    const std::vector<std::string> ips = get_host_ips();
    ASSERT_FALSE(ips.empty());
    address_ = ips.front();
    // This computer as discovery registers it: the fan-out reaches the
    // registered computers.
    add_computer_to_cached_list(
        Dictionary{{"ServiceName", "self"},
                   {"IPv4Address", address_},
                   {"IPv4Addresses", Array{address_}},
                   {"properties", Dictionary{{"role", "CONTROLLER"}, {"visibleDisks", Array{}}}}});
  }
  void TearDown() override {
    remove_cached_list_of_computers();
    talmofss::handlers().register_with_parley = saved_register_;
  }

  // This computer as the console sends it: a controller on its first
  // address.
  Value self(Dictionary extra = {}) const {
    Dictionary properties{{"role", "CONTROLLER"},
                          {"failoverPriority", 0},
                          {"hostInterface", Dictionary{{"name", "eth0"}, {"ipAddress", address_}}}};
    for (auto& [k, v] : extra) properties.set(k, v);
    return Dictionary{{"ipAddress", address_}, {"properties", properties}};
  }

  Value write(const Value& configuration) {
    Value reply;
    EXPECT_EQ(write_settings(Dictionary{{"configuration", configuration}}, &reply), std::nullopt);
    return reply;
  }
  static int status_of(const Value& reply, const char* key) {
    const Value* v = reply.get_number(key);
    EXPECT_TRUE(v) << key << " in " << reply.describe();
    return v ? static_cast<int>(v->int_or(-1)) : -1;
  }

  std::unique_ptr<cptest::SimulatedComputer> computer_;
  std::function<void()> saved_register_;
  std::string address_;
};

TEST_F(Settings, ARefusedConfigurationChangesNothing) {
  const Value media = new_volume(*computer_, "Media", fssim_test::two_group_config("LUN1", "LUN2"));
  const Value reply = write(Dictionary{
      {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}}}},
      {"SANInfo", Dictionary{{"name", "Studio"}}},
      {"Volumes", Array{media, media}},
      {"Computers", Array{self()}},
  });
  EXPECT_EQ(status_of(reply, "writeStatus"), 100004);
  EXPECT_TRUE(reply.get_dict("configuration")) << reply.describe();
  EXPECT_FALSE(fs::exists(computer_->config("Media.cfg")));
  EXPECT_FALSE(fs::exists(computer_->config("saninfo.plist")));
  EXPECT_FALSE(fs::exists(computer_->config("role.plist")));
  EXPECT_FALSE(fs::exists(computer_->config("kzlabels")));
  EXPECT_EQ(computer_->logged("Refusing the configuration, volume Media is named twice"), 1);
}

TEST_F(Settings, OneWriteLabelsMakesAndStoresEverythingAndTheReadHidesSecrets) {
  const Value media = new_volume(*computer_, "Media", fssim_test::two_group_config("LUN1", "LUN2"));
  const Value reply = write(Dictionary{
      {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}},
                      Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUN2"}}}},
      {"SANInfo", Dictionary{{"name", "Studio SAN"}}},
      {"Notifications", Dictionary{{"emailAddresses", Array{"ops@example.com"}}}},
      {"Volumes", Array{media}},
      {"Computers", Array{self()}},
  });
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  const Array* results = reply.get_array("writeResults");
  ASSERT_TRUE(results && results->size() == 1) << reply.describe();
  EXPECT_EQ((*results)[0].get_number("status")->int_or(-1), 0);
  EXPECT_EQ((*results)[0].get("properties"), nullptr);

  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsmlist"), "Media " + address_ + " 2\n");
  EXPECT_NE(computer_->read(std::string(kConfig) + "Media.cfg").find("[StripeGroup Data]"), std::string::npos);
  const std::string secret = computer_->read(std::string(kConfig) + ".auth_secret");
  EXPECT_EQ(secret.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(computer_->config(".auth_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Value role = plist::read_file(computer_->config("role.plist")).value_or(Value());
  EXPECT_EQ(role.get("role")->string_or(), "CONTROLLER");
  EXPECT_EQ(role.get("interfaceIP")->string_or(), address_);
  EXPECT_EQ(plist::read_file(computer_->config("saninfo.plist")).value_or(Value()),
            Value(Dictionary{{"name", "Studio SAN"}}));
  EXPECT_EQ(computer_->logged("initialize_volume_named: Running kzmkfs on volume Media."), 1);
  EXPECT_EQ(computer_->logged("kzmkfs had an error"), 0);

  const Value* configuration = reply.get("configuration");
  ASSERT_TRUE(configuration) << reply.describe();
  EXPECT_EQ(status_of(reply, "readStatus"), 0);
  const Array* volumes = configuration->get_array("Volumes");
  ASSERT_TRUE(volumes && volumes->size() == 1) << configuration->describe();
  EXPECT_EQ((*volumes)[0].get("Name")->string_or(), "Media");
  const Array* computers = configuration->get_array("Computers");
  ASSERT_TRUE(computers && computers->size() == 1) << configuration->describe();
  const Value* properties = (*computers)[0].get("properties");
  ASSERT_TRUE(properties && properties->is_dictionary());
  for (const char* hidden : {"sharedSecret", "configurationFiles", "fsmlistContents"}) {
    EXPECT_EQ(properties->get(hidden), nullptr) << hidden;
  }
  EXPECT_EQ(configuration->describe().find(secret), std::string::npos);
  for (const std::string& line : computer_->log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // The same read through "readSettings".
  Value read;
  ASSERT_EQ(read_settings(Dictionary{{"computers", Array{self()}}}, &read), std::nullopt);
  EXPECT_EQ(status_of(read, "readStatus"), 0);
  EXPECT_EQ(read.get("writeStatus"), nullptr);
  EXPECT_EQ(read.describe().find(secret), std::string::npos);
  const Value* labels = read.get("configuration") ? read.get("configuration")->get("Disks") : nullptr;
  ASSERT_TRUE(labels && labels->is_array());
  int labeled = 0;
  for (const Value& disk : *labels->array_if()) {
    const std::string name = disk.get("name") ? disk.get("name")->string_or() : "";
    if (name == "LUN1" || name == "LUN2") ++labeled;
  }
  EXPECT_EQ(labeled, 2) << labels->describe();

  // Deleting the volume removes its file and data directory.
  fs::create_directories(computer_->path("/Library/Filesystems/Vorn/data/Media"));
  const Value gone = write(Dictionary{
      {"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"_obsoleteid_", "YES"}}}},
      {"Computers", Array{self()}},
  });
  EXPECT_EQ(status_of(gone, "writeStatus"), 0) << gone.describe();
  EXPECT_FALSE(fs::exists(computer_->config("Media.cfg")));
  EXPECT_FALSE(fs::exists(computer_->path("/Library/Filesystems/Vorn/data/Media")));
  EXPECT_EQ(computer_->read(std::string(kConfig) + ".auth_secret"), secret) << "the secret is kept";
}

TEST_F(Settings, WithoutAConfigurationNothingChanges) {
  Value reply;
  ASSERT_EQ(write_settings(Dictionary{}, &reply), std::nullopt);
  EXPECT_EQ(status_of(reply, "writeStatus"), 0);
  EXPECT_TRUE(reply.get_dict("configuration")) << reply.describe();
  EXPECT_EQ(reply.get("writeResults"), nullptr);
  EXPECT_FALSE(fs::exists(computer_->config(".auth_secret")));
  EXPECT_FALSE(fs::exists(computer_->config("role.plist")));
}

TEST_F(Settings, AControllerThatSeesNoLunGetsNoFiles) {
  const Value reply = write(Dictionary{
      {"SANInfo", Dictionary{{"name", "Studio"}}},
      {"Computers", Array{self(Dictionary{{"visibleDisks", Array{}}})}},
  });
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  EXPECT_TRUE(fs::exists(computer_->config("role.plist")));
  EXPECT_FALSE(fs::exists(computer_->config(".auth_secret")));
  EXPECT_FALSE(fs::exists(computer_->config("saninfo.plist")));
  EXPECT_FALSE(fs::exists(computer_->config("fsnameservers")));
}

// Labels that would write other lines into the label file, or an old name
// the labeling tool would read as an option, refuse the write's labels with
// their status and a log line before any label is written, the usable
// request beside them included.
TEST_F(Settings, UnusableLabelsAreRefusedBeforeAnyLabelIsWritten) {
  struct Case {
    const char* what;
    Value request;
    int status;
  } cases[] = {
      {"blank", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "two words"}}, 100021},
      {"line break", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "A\nB /dev/rdisk4"}}, 100021},
      {"leading dash", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "-u"}}, 100021},
      {"old name an option", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", ""}, {"oldName", "-x"}}, 100022},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value reply = write(Dictionary{
        {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}}, c.request}},
        {"Computers", Array{self()}},
    });
    EXPECT_EQ(status_of(reply, "writeStatus"), c.status) << reply.describe();
    EXPECT_EQ(computer_->read(std::string(kConfig) + "kzlabels"), "");
    EXPECT_EQ(computer_->logged("ERROR: update_kzlabels: Refusing"), ++refusals);
  }
}

TEST_F(Settings, FailedLabelsOrAGrowingVolumeStopEveryVolumeChangeButNotTheComputers) {
  write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}},
                                   Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUN2"}}}},
                   {"Volumes", Array{new_volume(*computer_, "Media", fssim_test::two_group_config("LUN1", "LUN2"))}},
                   {"Computers", Array{self()}}});
  const std::string media = computer_->read(std::string(kConfig) + "Media.cfg");
  ASSERT_FALSE(media.empty());
  const Value more_logs = Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 9}}}};

  // The labeling tool refuses to relabel a LUN the volume uses: no volume
  // change, the rest still sent.
  fs::remove(computer_->config("fsnameservers"));
  Value reply = write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUNX"}}}},
                                 {"Volumes", Array{more_logs}},
                                 {"Computers", Array{self()}}});
  EXPECT_EQ(status_of(reply, "writeStatus"), 100021) << reply.describe();
  EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media);
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");

  // A volume being grown: 100048, labels and computers still written.
  VolumeManager::defaultManager().setVolume("Media", true);
  fs::remove(computer_->config("fsnameservers"));
  reply = write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk4"}, {"name", "LUN9"}}}},
                           {"Volumes", Array{more_logs}},
                           {"Computers", Array{self()}}});
  VolumeManager::defaultManager().setVolume("Media", false);
  EXPECT_EQ(status_of(reply, "writeStatus"), 100048) << reply.describe();
  EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media);
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");
  EXPECT_NE(computer_->read(std::string(kConfig) + "kzlabels").find("LUN9"), std::string::npos);

  // And then the change goes through.
  reply = write(Dictionary{{"Volumes", Array{more_logs}}, {"Computers", Array{self()}}});
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  EXPECT_NE(computer_->read(std::string(kConfig) + "Media.cfg").find("MaxLogs"), std::string::npos);
}

}  // namespace
