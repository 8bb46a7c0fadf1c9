// readSettings and writeSettings on one simulated controller: the early
// refusal of configurations that cannot be applied (nothing changed), one
// write that labels the LUNs, makes a volume and stores every file, and
// what the read afterwards shows and hides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/TalmoCFGParser.h"
#include "common/VolumeManager.h"
#include "common/talmo_common.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_settings.h"
#include "tests/computerproperties/simulated_computer.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/volume_names.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The trailing slash is needed because tests append a bare file name to this path for read() and
// write(). Calls to config() take just the file name and give a path that the fs functions can
// use.
const char kConfig[] = "/Library/Filesystems/Vorn/config/";

// A new volume's whole configuration dictionary, from a file text.
Dictionary new_volume(const cptest::SimulatedComputer& computer, const std::string& name, const std::string& text) {
  // The parser takes a file name, so the text has to pass through a file in the configuration
  // directory. It is removed again before returning: a volume sent as new while its file exists is
  // refused with 100002.
  computer.write(std::string(kConfig) + name + ".cfg", text);
  std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForFile(name + ".cfg");
  // A function that returns a value cannot use ASSERT, so a parser that was not made is recorded
  // as a failure here and the code goes on with an empty dictionary.
  EXPECT_TRUE(parser && parser->parse());
  Dictionary dict = parser ? parser->dictionary() : Dictionary{};
  fs::remove(computer.config(name + ".cfg"));
  // This mark makes the write create the volume. Without it the same dictionary would be taken as
  // a change to a volume that is already there.
  dict.set("_newid_", Value("YES"));
  return dict;
}

TEST(SettingsCheck, ConfigurationsThatCannotBeAppliedAreRefusedWithTheirStatus) {
  const Value yes("YES");
  // A new stripe group passes the check when its Nodes name a disk. The case "new stripe group
  // without disks" differs in having an empty Nodes array and is refused with 100004.
  const Value good_group = Dictionary{{"_id_", "StripeGroup_Data"},
                                      {"_newid_", yes},
                                      {"Nodes", Array{Dictionary{{"_id_", "Node_LUN3"}, {"NodeDiskDevice", "LUN3"}}}}};
  // A status of 0 means accepted. The refusals follow the section at fault: 100044 for SANInfo,
  // 100042 for Notifications, 100021 for Disks, 100004 for Volumes and 100009 for Computers. A
  // volume id counts with or without its "Volume_" prefix, which is why "Volume_Media" and "Media"
  // in one request name the same volume twice.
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
  // The check is called directly, with no simulated computer set up, so each verdict here rests on
  // the configuration alone.
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(talmofss::check_settings_configuration(c.configuration, &why), c.status) << c.what;
    // The reason and the status must agree: text for a refusal, none for an accepted
    // configuration. The string is new in each round, so a reason from the previous case cannot
    // satisfy this.
    EXPECT_EQ(why.empty(), c.status == 0) << c.what << ": " << why;
  }
}

TEST(SettingsCheck, ReadComputersCarryNoSecretNoFilesNoFsmList) {
  // The record mixes keys that must go with keys that must stay. fsnameserversContents is kept
  // although it is file content just like fsmlistContents, so dropping keys by their ending would
  // fail the comparison.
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
  // A record without properties comes back equal to what went in, so the filter must not add an
  // empty properties dictionary. The next record shows that a password is removed at the top level
  // too, while the user name stays.
  const Value bare = Dictionary{{"ipAddress", "10.0.0.2"}, {"sessionStatus", "UNREACHABLE_HOST"}};
  EXPECT_EQ(talmofss::computer_record_for_reading(bare), bare);
  const Value with_password = Dictionary{{"ipAddress", "10.0.0.2"}, {"userName", "admin"}, {"password", "pw"}};
  EXPECT_EQ(talmofss::computer_record_for_reading(with_password),
            (Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"userName", "admin"}})));
  // The entry that has a name but no ipAddress is skipped, and the two addresses keep their order.
  // A value that is not an array gives an empty array instead of an error.
  EXPECT_EQ(ips_from_host_dicts(Value(Array{Dictionary{{"ipAddress", "10.0.0.1"}}, Dictionary{{"name", "eth1"}},
                                            Dictionary{{"ipAddress", "10.0.0.2"}}})),
            (Array{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ips_from_host_dicts(Value("x")), Array{});
}

// Fixture for a single controller that is registered and, in most tests, also the computer the
// write is sent to. Each test gets a new simulated computer, while the handler and the cached
// computer list live outside the fixture and have to be put back by TearDown.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests address the three LUNs as /dev/disk2, /dev/disk3 and /dev/disk4. They start
    // without labels, so a test that needs LUN1 or LUN2 sends the label requests itself.
    computer_ = std::make_unique<cptest::SimulatedComputer>("--luns 3 --size 2097152");
    // The handler table is shared by the whole process. The original function is kept before the
    // empty one replaces it, so that no test registers anything and later tests find the table as
    // it was.
    saved_register_ = talmofss::handlers().register_with_parley;
    talmofss::handlers().register_with_parley = [] {};
    const std::vector<std::string> ips = get_host_ips();
    // A fatal failure here leaves SetUp before front() is called on an empty vector. The test body
    // is then skipped, but TearDown still runs, and the handler it restores has already been
    // saved.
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
    // The list is not owned by the fixture, so an entry left in it would still be there for the
    // next test, next to the one that test's own SetUp adds.
    remove_cached_list_of_computers();
    talmofss::handlers().register_with_parley = saved_register_;
  }

  // This computer as the console sends it: a controller on its first
  // address.
  Value self(Dictionary extra = {}) const {
    // The defaults describe a controller that passes the configuration check. Callers use extra to
    // add properties, for example an empty visibleDisks array for a controller that sees no LUN.
    Dictionary properties{{"role", "CONTROLLER"},
                          {"failoverPriority", 0},
                          {"hostInterface", Dictionary{{"name", "eth0"}, {"ipAddress", address_}}}};
    for (auto& [k, v] : extra) properties.set(k, v);
    return Dictionary{{"ipAddress", address_}, {"properties", properties}};
  }

  // Two results are kept apart here. The return value tells whether the request could be answered
  // at all, while a refused configuration is reported as writeStatus inside the reply. A refused
  // write therefore passes this expectation, and the caller has to check the status.
  Value write(const Value& configuration) {
    Value reply;
    EXPECT_EQ(write_settings(Dictionary{{"configuration", configuration}}, &reply), std::nullopt);
    return reply;
  }
  // A missing key is recorded as a failure and gives -1, which no test expects as a status, so the
  // caller's own comparison fails as well instead of taking a missing status for 0.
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
  // The label, the SANInfo and the computer would be accepted on their own; the volume sent twice
  // is what refuses the write. Any file found afterwards would therefore mean that some part was
  // applied before the whole configuration had been checked.
  const Value reply = write(Dictionary{
      {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}}}},
      {"SANInfo", Dictionary{{"name", "Studio"}}},
      {"Volumes", Array{media, media}},
      {"Computers", Array{self()}},
  });
  EXPECT_EQ(status_of(reply, "writeStatus"), 100004);
  // A refused write still answers with the current configuration, so the caller can see what is in
  // force without another request.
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
  // There is one result for each computer the write was sent to, here one. The result must not
  // carry properties, because that is where a computer's record holds the shared secret and the
  // files.
  const Array* results = reply.get_array("writeResults");
  ASSERT_TRUE(results && results->size() == 1) << reply.describe();
  EXPECT_EQ((*results)[0].get_number("status")->int_or(-1), 0);
  EXPECT_EQ((*results)[0].get("properties"), nullptr);

  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsmlist"), "Media " + address_ + " 2\n");
  EXPECT_NE(computer_->read(std::string(kConfig) + "Media.cfg").find("[StripeGroup Data]"), std::string::npos);
  const std::string secret = computer_->read(std::string(kConfig) + ".auth_secret");
  // The count covers the whole file, so the secret has no line end. That matters further down,
  // where this exact text is searched for in replies and log lines; a stray line end would make
  // those searches miss it.
  EXPECT_EQ(secret.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(computer_->config(".auth_secret").c_str(), &st), 0);
  // The mask removes the file type bits that stat reports in the same field. What remains, 0600,
  // lets the owner read and write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that cannot be read becomes an empty value. The role and the address come from what
  // self() sends: hostInterface's ipAddress is stored here under interfaceIP.
  const Value role = plist::read_file(computer_->config("role.plist")).value_or(Value());
  EXPECT_EQ(role.get("role")->string_or(), "CONTROLLER");
  EXPECT_EQ(role.get("interfaceIP")->string_or(), address_);
  EXPECT_EQ(plist::read_file(computer_->config("saninfo.plist")).value_or(Value()),
            Value(Dictionary{{"name", "Studio SAN"}}));
  // Making a volume destroys its data, so the count has to be exactly one: a second run during the
  // same write would show here as 2.
  EXPECT_EQ(computer_->logged("initialize_volume_named: Running kzmkfs on volume Media."), 1);
  EXPECT_EQ(computer_->logged("kzmkfs had an error"), 0);

  // The reply to a write also holds a read made after it, with its own readStatus. The new volume
  // must already appear in it, and the computer's record must have passed through the filter for
  // reading.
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
  // The three keys above are checked by name. This searches the text of the whole configuration,
  // so the secret is found under whatever key it might appear, and the next line does the same for
  // the log.
  EXPECT_EQ(configuration->describe().find(secret), std::string::npos);
  for (const std::string& line : computer_->log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // The same read through "readSettings".
  Value read;
  // A read takes its computers under "computers" in lower case at the top level, while a write has
  // them under "Computers" inside the configuration. The reply has a readStatus and must have no
  // writeStatus.
  ASSERT_EQ(read_settings(Dictionary{{"computers", Array{self()}}}, &read), std::nullopt);
  EXPECT_EQ(status_of(read, "readStatus"), 0);
  EXPECT_EQ(read.get("writeStatus"), nullptr);
  EXPECT_EQ(read.describe().find(secret), std::string::npos);
  const Value* labels = read.get("configuration") ? read.get("configuration")->get("Disks") : nullptr;
  ASSERT_TRUE(labels && labels->is_array());
  // The list can also hold the third LUN, which has no label here, so the two expected names are
  // counted instead of comparing the length. A disk without a name counts as an empty one.
  int labeled = 0;
  for (const Value& disk : *labels->array_if()) {
    const std::string name = disk.get("name") ? disk.get("name")->string_or() : "";
    if (name == "LUN1" || name == "LUN2") ++labeled;
  }
  EXPECT_EQ(labeled, 2) << labels->describe();

  // Deleting the volume removes its file and data directory.
  fs::create_directories(computer_->path("/Library/Filesystems/Vorn/data/Media"));
  // A deletion needs just the id and the _obsoleteid_ mark. The computer is sent along because the
  // files are changed on the computers the request names.
  const Value gone = write(Dictionary{
      {"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"_obsoleteid_", "YES"}}}},
      {"Computers", Array{self()}},
  });
  EXPECT_EQ(status_of(gone, "writeStatus"), 0) << gone.describe();
  EXPECT_FALSE(fs::exists(computer_->config("Media.cfg")));
  EXPECT_FALSE(fs::exists(computer_->path("/Library/Filesystems/Vorn/data/Media")));
  // Later writes must reuse the stored secret. A write that made a new one would pass the other
  // checks here and be noticed by this comparison alone.
  EXPECT_EQ(computer_->read(std::string(kConfig) + ".auth_secret"), secret) << "the secret is kept";
}

TEST_F(Settings, WithoutAConfigurationNothingChanges) {
  Value reply;
  // A request without a configuration counts as a success with nothing to do. It has no
  // writeResults because nothing was sent to a computer, yet it still answers with the current
  // configuration.
  ASSERT_EQ(write_settings(Dictionary{}, &reply), std::nullopt);
  EXPECT_EQ(status_of(reply, "writeStatus"), 0);
  EXPECT_TRUE(reply.get_dict("configuration")) << reply.describe();
  EXPECT_EQ(reply.get("writeResults"), nullptr);
  EXPECT_FALSE(fs::exists(computer_->config(".auth_secret")));
  EXPECT_FALSE(fs::exists(computer_->config("role.plist")));
}

TEST_F(Settings, AControllerThatSeesNoLunGetsNoFiles) {
  // The empty visibleDisks in the sent record decides the outcome. The simulated computer still
  // has its three LUNs, and the record registered in SetUp has an empty list in the other tests
  // too, where the files are written.
  const Value reply = write(Dictionary{
      {"SANInfo", Dictionary{{"name", "Studio"}}},
      {"Computers", Array{self(Dictionary{{"visibleDisks", Array{}}})}},
  });
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  // The role is stored even so, which shows that the write did reach this computer and that the
  // files missing below were held back on purpose.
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
  // The first three cases fail on the new name and give 100021. The last has an empty name, so its
  // oldName is the text that gets refused, with 100022.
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
  // The log is never cleared between cases, so the expected count is a running total: 1 after
  // "blank" and 4 after the last case. A case that logged nothing, or logged twice, would break
  // the count from there on.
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
  // MaxLogs can be changed by storing a new file, without making or growing the volume. If
  // Media.cfg stays the same after sending this, the change was stopped and not merely postponed
  // to a tool.
  const Value more_logs = Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 9}}}};

  // The labeling tool refuses to relabel a LUN the volume uses: no volume
  // change, the rest still sent.
  fs::remove(computer_->config("fsnameservers"));
  Value reply = write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUNX"}}}},
                                 {"Volumes", Array{more_logs}},
                                 {"Computers", Array{self()}}});
  EXPECT_EQ(status_of(reply, "writeStatus"), 100021) << reply.describe();
  EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media);
  // The first write had already stored this file, so it is removed before the request. Finding it
  // again proves that this write reached the computer although the labels had failed.
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");

  // A volume being grown: 100048, labels and computers still written.
  VolumeManager::defaultManager().setVolume(test_support::volume_name("Media"), true);
  fs::remove(computer_->config("fsnameservers"));
  reply = write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk4"}, {"name", "LUN9"}}}},
                           {"Volumes", Array{more_logs}},
                           {"Computers", Array{self()}}});
  VolumeManager::defaultManager().setVolume(test_support::volume_name("Media"), false);
  EXPECT_EQ(status_of(reply, "writeStatus"), 100048) << reply.describe();
  EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media);
  EXPECT_EQ(computer_->read(std::string(kConfig) + "fsnameservers"), address_ + "\n");
  // This label goes to /dev/disk4, which the volume does not use, so the labeling succeeds. The
  // request before it failed because it tried to relabel /dev/disk3, which holds the volume's
  // LUN2.
  EXPECT_NE(computer_->read(std::string(kConfig) + "kzlabels").find("LUN9"), std::string::npos);

  // And then the change goes through.
  reply = write(Dictionary{{"Volumes", Array{more_logs}}, {"Computers", Array{self()}}});
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  EXPECT_NE(computer_->read(std::string(kConfig) + "Media.cfg").find("MaxLogs"), std::string::npos);
}

// A SAN with the volume Media made on LUN1 and LUN2 (LUN3 labeled and
// free), and a file in Media's data.
class SettingsWithAVolume : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    // Two of the three LUNs get labels here. The third stays unlabeled: the round trip test relies
    // on that, and the dry run test labels it LUN3 itself before it grows the volume.
    const Value reply = write(Dictionary{
        {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}},
                        Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUN2"}}}},
        {"Volumes", Array{new_volume(*computer_, "Media", fssim_test::two_group_config("LUN1", "LUN2"))}},
        {"Computers", Array{self()}},
    });
    ASSERT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
    media_ = computer_->read(std::string(kConfig) + "Media.cfg");
    ASSERT_FALSE(media_.empty());
    // The file lies in the simulated volume's own data, which a remake wipes. Its survival is thus
    // a direct sign that the volume was not made again, independent of the log.
    data_file_ = computer_->san() + "/volumes/Media/data/keep.txt";
    std::ofstream(data_file_) << "kept";
    ASSERT_TRUE(fs::exists(data_file_));
  }
  // The dictionary is parsed from the stored file, so it carries the volume's stripe groups and
  // disks. A copy of it can be sent as a new volume without being refused for lacking them.
  Dictionary media_dictionary() const {
    std::optional<TalmoCFGParser> parser = TalmoCFGParser::parserForVolumeNamed(test_support::volume_name("Media"));
    EXPECT_TRUE(parser && parser->parse());
    return parser ? parser->dictionary() : Dictionary{};
  }
  // Both counters include everything logged since the simulated computer started, so makes() is
  // already 1 after SetUp. Tests take the number before a write and compare afterwards.
  int makes() const { return computer_->logged("initialize_volume_named: Running kzmkfs on volume Media."); }
  int growths() const { return computer_->logged("Spawning off thread to update volume"); }
  void wait_for_growth() const {
    // A growth goes on in its own thread after the write has answered. The wait gives up after 400
    // rounds of 25 ms, about 10 seconds, and does so without reporting a failure.
    for (int i = 0; i < 400 && is_volume_being_updated(test_support::volume_name("Media"), nullptr, nullptr); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The pointer leads into the reply, which must outlive its use. It is null when the reply has no
  // plan, when the plan lists no volumes, or when none of them has this name.
  static const Value* volume_plan(const Value& reply, const std::string& name) {
    const Value* plan = reply.get("plan");
    const Array* volumes = plan ? plan->get_array("volumes") : nullptr;
    if (!volumes) return nullptr;
    for (const Value& v : *volumes) {
      if (v.string_at("name") == name) return &v;
    }
    return nullptr;
  }

  std::string media_;
  std::string data_file_;
};

// A change of FsBlockSize cannot be applied to a volume in place, so this small difference is
// planned as a remake, where a change of MaxLogs in the same dictionary is a mere update.
const Value kRemake = Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}};
// A stripe group on LUN3 appended: a growth.
const Value kGrowth = Dictionary{
    {"_id_", "Volume_Media"},
    {"Disks",
     Array{Dictionary{
         {"_id_", "Disk_LUN3"}, {"_newid_", "YES"}, {"Disk", "LUN3"}, {"Status", true}, {"Type", "DataType"}}}},
    {"StripeGroups",
     Array{Dictionary{
         {"_id_", "StripeGroup_More"},
         {"_newid_", "YES"},
         {"StripeGroup", "More"},
         {"Status", true},
         {"Exclusive", false},
         {"Read", true},
         {"Write", true},
         {"StripeBreadth", 64},
         {"Nodes", Array{Dictionary{{"_id_", "Node_LUN3"}, {"NodeDiskDevice", "LUN3"}, {"NodeRotationIndex", 0}}}}}}}};

// A remake or a growth whose new file would not be stored on this
// computer, which runs the tools, is refused: the volume's file and data
// stay as they were and the write fails.
TEST_F(SettingsWithAVolume, AVolumeIsMadeOrGrownOnlyFromItsNewFileStoredHere) {
  const Value other = Dictionary{{"ipAddress", "10.255.0.1"},
                                 {"properties", Dictionary{{"role", "CONTROLLER"}, {"failoverPriority", 0}}}};
  // With nullopt the "Computers" key is left out of the request altogether, which is a different
  // case from sending a list that does not include this computer.
  struct Case {
    const char* what;
    Value diff;
    std::optional<Value> computers;
  } cases[] = {
      {"a remake without computers", kRemake, std::nullopt},
      {"a growth without computers", kGrowth, std::nullopt},
      {"a remake while this computer sees no LUN", kRemake, Value(Array{self(Dictionary{{"visibleDisks", Array{}}})})},
      {"a remake sent to another computer only", kRemake, Value(Array{other})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int made = makes(), grown = growths();
    Dictionary configuration{{"Volumes", Array{c.diff}}};
    if (c.computers) configuration.set("Computers", *c.computers);
    const Value reply = write(configuration);
    EXPECT_EQ(status_of(reply, "writeStatus"), 100009) << reply.describe();
    // The refusal is also reported on the volume in the plan, with a reason, so a caller can tell
    // which volume caused the overall status.
    const Value* plan = volume_plan(reply, "Media");
    ASSERT_TRUE(plan) << reply.describe();
    EXPECT_EQ(plan->get_number("status")->int_or(0), 100009);
    EXPECT_FALSE(plan->string_at("reason").empty());
    // The old file and the data must both survive. A remake that ran before the check of where the
    // file goes would lose the data even though the write reports a failure.
    EXPECT_EQ(makes(), made);
    EXPECT_EQ(growths(), grown);
    EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media_);
    EXPECT_TRUE(fs::exists(data_file_));
  }
}

// "SANInfo" or "Notifications" left out of a write is written nowhere,
// also when this computer's own file is missing or unreadable.
TEST_F(Settings, ValuesTheRequestDoesNotCarryAreWrittenNowhere) {
  struct Case {
    const char* what;
    const char* file;
    const char* contents;  // nullptr: no file
    Dictionary configuration;
  } cases[] = {
      {"an unreadable SAN description", "saninfo.plist", "not a property list", {}},
      {"unreadable notification settings", "notifications.plist", "<plist><array/>", {}},
      {"notification settings beside a missing SAN description",
       "notifications.plist",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Addresses</key><array/></dict></plist>",
       {}},
      {"an unreadable SAN description, notifications sent", "saninfo.plist", "garbage",
       Dictionary{{"Notifications", Dictionary{{"Addresses", Array{}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one simulated computer, so both files are cleared first. Otherwise a file
    // left by an earlier case could be mistaken for one this write created.
    fs::remove(computer_->config("saninfo.plist"));
    fs::remove(computer_->config("notifications.plist"));
    computer_->write(std::string(kConfig) + c.file, c.contents);
    Dictionary configuration = c.configuration;
    // The computer has to be in the request. Without it no file would be sent here, and the
    // comparison below would hold without proving anything.
    configuration.set("Computers", Array{self()});
    const Value reply = write(configuration);
    EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
    EXPECT_EQ(computer_->read(std::string(kConfig) + c.file), c.contents);
    // The SAN description was neither there nor sent in these cases, so it must not appear, not
    // even as an empty default.
    if (std::string(c.file) == "notifications.plist") {
      EXPECT_FALSE(fs::exists(computer_->config("saninfo.plist")));
    }
  }
}

// A "new" volume that names one that exists is refused before anything
// changes: nothing made, no file and no other setting written.
TEST_F(SettingsWithAVolume, ANewVolumeThatNamesAnExistingOneIsRefusedBeforeAnyChange) {
  // Starting from Media's complete dictionary leaves the name as the sole reason for a refusal. A
  // new volume without stripe groups would be turned away with 100004 and never reach the
  // comparison with existing volumes.
  auto fresh = [&](const std::string& id, const std::string& name) {
    Dictionary d = media_dictionary();
    d.set("_id_", id);
    d.set("Name", name);
    d.set("_newid_", "YES");
    return Value(d);
  };
  // Both the id and the Name are compared with the existing volumes, and one match is enough. The
  // third case has the id without its "Volume_" prefix, which still refers to Media.
  const struct {
    const char* what;
    Value diff;
  } cases[] = {
      {"named Media", fresh("Volume_Media", "Media")},
      {"_id_ Fresh, Name Media", fresh("Volume_Fresh", "Media")},
      {"_id_ Media, Name Fresh", fresh("Media", "Fresh")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int made = makes();
    const Value reply = write(Dictionary{
        {"SANInfo", Dictionary{{"name", "Studio"}}}, {"Volumes", Array{c.diff}}, {"Computers", Array{self()}}});
    EXPECT_EQ(status_of(reply, "writeStatus"), 100002) << reply.describe();
    EXPECT_EQ(makes(), made);
    EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media_);
    EXPECT_FALSE(fs::exists(computer_->config("Fresh.cfg")));
    EXPECT_FALSE(fs::exists(computer_->config("saninfo.plist")));
    EXPECT_TRUE(fs::exists(data_file_));
  }
}

// Sending back what readSettings answered changes nothing: no label, no
// remake, no growth, status 0 (an unlabeled LUN's empty label included).
TEST_F(SettingsWithAVolume, AReadSentBackChangesNothing) {
  // Recording starts after SetUp has labeled its LUNs, so the list holds just the calls made by
  // the read and the write below.
  computer_->record_label_tool_calls();
  Value read;
  ASSERT_EQ(read_settings(Dictionary{{"computers", Array{self()}}}, &read), std::nullopt);
  ASSERT_EQ(status_of(read, "readStatus"), 0) << read.describe();
  const Value* configuration = read.get("configuration");
  ASSERT_TRUE(configuration);
  bool unlabeled = false;
  for (const Value& disk : *configuration->get_array("Disks")) unlabeled |= disk.string_at("name").empty();
  ASSERT_TRUE(unlabeled) << "a LUN without a label is part of the round trip";
  const int made = makes(), grown = growths();
  const Value reply = write(*configuration);
  EXPECT_EQ(status_of(reply, "writeStatus"), 0) << reply.describe();
  EXPECT_EQ(makes(), made);
  EXPECT_EQ(growths(), grown);
  for (const std::string& call : computer_->tool_calls()) EXPECT_EQ(call, "-x") << "only listings, no labeling";
  EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), media_);
  EXPECT_TRUE(fs::exists(data_file_));
  EXPECT_EQ(volume_plan(reply, "Media")->string_at("action"), "none");
  // The version depends on what the settings are, not on how many writes have run: a write that
  // changes nothing answers the version that was read before it.
  EXPECT_EQ(reply.string_at("settingsVersion"), read.string_at("settingsVersion"));
}

// A write made against an older version of the settings is refused before
// anything changes; of two writes against the same version at once,
// exactly one is applied.
TEST_F(SettingsWithAVolume, WritesAreSerialisedAndJudgedByTheSettingsVersion) {
  Value read;
  ASSERT_EQ(read_settings(Dictionary{{"computers", Array{self()}}}, &read), std::nullopt);
  const std::string version = read.string_at("settingsVersion");
  ASSERT_EQ(version.size(), 64u);
  // The version is passed as a Value so that a case can send one of the wrong type. The number 5
  // must be refused like an outdated string; ignoring it would let the write through unchecked.
  auto request = [&](const std::string& name, const Value& version_sent) {
    return Value(Dictionary{
        {"configuration", Dictionary{{"SANInfo", Dictionary{{"name", Value(name)}}}, {"Computers", Array{self()}}}},
        {"ifSettingsVersion", version_sent}});
  };
  for (const Value& stale : {Value("0123"), Value(5)}) {
    Value reply;
    ASSERT_EQ(write_settings(request("Stale", stale), &reply), std::nullopt);
    EXPECT_EQ(status_of(reply, "writeStatus"), 100055) << reply.describe();
    EXPECT_FALSE(fs::exists(computer_->config("saninfo.plist")));
  }
  // Each thread fills its own reply, and neither is looked at before both threads are joined, so
  // the test itself needs no lock.
  Value first, second;
  std::thread a([&] { write_settings(request("First", Value(version)), &first); });
  std::thread b([&] { write_settings(request("Second", Value(version)), &second); });
  a.join();
  b.join();
  const int s1 = status_of(first, "writeStatus"), s2 = status_of(second, "writeStatus");
  // Either thread may win, so the smaller and the larger status are compared. Two applied writes
  // would make the larger one 0, and two refused writes would make the smaller one 100055.
  EXPECT_EQ(std::min(s1, s2), 0);
  EXPECT_EQ(std::max(s1, s2), 100055);
  const Value stored = plist::read_file(computer_->config("saninfo.plist")).value_or(Value());
  EXPECT_EQ(stored.string_at("name"), s1 == 0 ? "First" : "Second");
  // The version the winner answers lets the next write through.
  const Value& winner = s1 == 0 ? first : second;
  Value next;
  // The winner's reply must carry the version after its own change. If it answered the version it
  // was sent, this third write would be refused with 100055.
  ASSERT_EQ(write_settings(request("Third", Value(winner.string_at("settingsVersion"))), &next), std::nullopt);
  EXPECT_EQ(status_of(next, "writeStatus"), 0) << next.describe();
}

// A dry run changes nothing and answers the plan that the write then
// carries out: an update, a growth, a remake and a deletion.
TEST_F(SettingsWithAVolume, ADryRunChangesNothingAndPlansWhatTheWriteDoes) {
  // The growth below puts a stripe group on LUN3, which SetUp leaves without a label, so
  // /dev/disk4 gets that label first.
  ASSERT_EQ(status_of(write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk4"}, {"name", "LUN3"}}}},
                                       {"Computers", Array{self()}}}),
                      "writeStatus"),
            0);
  // The cases run in this order on the same volume, each starting from the file the one before it
  // left, so the deletion has to be last. It alone also changes fsmlist, which has a line for
  // Media.
  struct Case {
    const char* what;
    Value diff;
    const char* action;
    std::vector<std::string> files;  // that change on this computer
  } cases[] = {
      {"update",
       Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 9}}}},
       "update",
       {"Media.cfg"}},
      {"growth", kGrowth, "grow", {"Media.cfg"}},
      {"remake", kRemake, "remake", {"Media.cfg"}},
      {"delete", Dictionary{{"_id_", "Volume_Media"}, {"_obsoleteid_", "YES"}}, "delete", {"Media.cfg", "fsmlist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // After the growth case its thread may still be at work, and the remake would then be refused
    // with 100048. The data file is written again in each round because the remake removes it
    // before the deletion case starts.
    wait_for_growth();
    std::ofstream(data_file_) << "kept";
    const std::string before = computer_->read(std::string(kConfig) + "Media.cfg");
    const std::string fsmlist = computer_->read(std::string(kConfig) + "fsmlist");
    const int made = makes(), grown = growths();
    const Dictionary configuration{{"Volumes", Array{c.diff}}, {"Computers", Array{self()}}};
    Value dry;
    ASSERT_EQ(write_settings(Dictionary{{"configuration", configuration}, {"dryRun", true}}, &dry), std::nullopt);
    EXPECT_EQ(computer_->read(std::string(kConfig) + "Media.cfg"), before);
    EXPECT_EQ(computer_->read(std::string(kConfig) + "fsmlist"), fsmlist);
    EXPECT_TRUE(fs::exists(data_file_));
    EXPECT_EQ(makes(), made);
    EXPECT_EQ(growths(), grown);
    EXPECT_EQ(dry.get("writeResults"), nullptr);
    const Value* planned = volume_plan(dry, "Media");
    ASSERT_TRUE(planned) << dry.describe();
    EXPECT_EQ(planned->string_at("action"), c.action);
    const Array* computers = dry.get("plan")->get_array("computers");
    ASSERT_TRUE(computers && computers->size() == 1) << dry.describe();
    Array files;
    for (const std::string& f : c.files) files.emplace_back(f);
    // The arrays are compared as a whole, so the order counts too: the deletion must list
    // Media.cfg before fsmlist.
    EXPECT_EQ(*(*computers)[0].get("files"), Value(files));

    const Value done = write(configuration);
    // The dry run has to predict the status of the real write, so the two are compared with each
    // other and not with 0. The volume plans must be equal as well.
    EXPECT_EQ(status_of(done, "writeStatus"), status_of(dry, "writeStatus")) << done.describe();
    EXPECT_EQ(*done.get("plan")->get("volumes"), *dry.get("plan")->get("volumes"));
    const std::string action = c.action;
    EXPECT_EQ(makes() - made, action == "remake" ? 1 : 0);
    EXPECT_EQ(growths() - grown, action == "grow" ? 1 : 0);
    // The deletion takes away the volume's configuration file but leaves the data on the simulated
    // LUNs, so the remake is the one case after which this file is gone.
    EXPECT_EQ(fs::exists(data_file_), action != "remake");
    EXPECT_EQ(fs::exists(computer_->config("Media.cfg")), action != "delete");
    // The stored file must already differ when the write returns, also for the growth, whose
    // remaining work runs on a thread. After the deletion, reading the missing file gives a text
    // that differs from the old one.
    EXPECT_NE(computer_->read(std::string(kConfig) + "Media.cfg"), before);
  }
}

}  // namespace
