// set_local_properties on a simulated computer: which files each key
// writes or deletes and with which modes, the FSM list filter, configuration
// files kept inside the configuration directory, the first failure's status,
// and when the computer is re-advertised and its port mapper signalled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_caching.h"
#include "common/talmo_volume_configs.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "platform/unique_fd.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_sharedsecret.h"
#include "tests/computerproperties/simulated_computer.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/volume_names.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Prefix for paths inside the simulated computer, as its read and write take them. The fixture's
// config() gives the path to use with direct file calls instead.
const char kConfig[] = "/Library/Filesystems/Vorn/config/";

// The fixture starts as a controller with a shared secret and two name servers. Tests change it
// through set() and then look at the files, the number of advertisements and the log.
class SetLocalProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<cptest::SimulatedComputer>("--luns 4 --size 2097152 --label LUN");
    // The handler table is shared by the whole process, so the real entry is kept for TearDown and
    // a counter takes its place. This comes before the first assertion that can end SetUp early,
    // because TearDown runs even then.
    saved_register_ = talmofss::handlers().register_with_parley;
    talmofss::handlers().register_with_parley = [this] { ++advertised_; };
    // The later cases are measured against these values: sending the same role or the same
    // interface again must not count as a change.
    ASSERT_TRUE(plist::write_file(
        config("role.plist"),
        Dictionary{
            {"role", "CONTROLLER"}, {"failoverPriority", 0}, {"interfaceName", "eth1"}, {"interfaceIP", "10.0.0.1"}},
        022));
    secret_ = generate_shared_secret("/dev/urandom").value_or("");
    // The port mapper is signalled only when a secret exists, so tests that expect a signal depend
    // on this file.
    ASSERT_TRUE(write_shared_secret(config(".auth_secret"), secret_));
    write("fsnameservers", "10.0.0.1\n10.0.0.2\n");
  }
  // The counting handler captures this fixture, so it must not stay in the table once the fixture
  // is destroyed.
  void TearDown() override { talmofss::handlers().register_with_parley = saved_register_; }

  std::string config(const std::string& name) const { return computer_->config(name); }
  void write(const std::string& name, const std::string& text) const {
    computer_->write(std::string(kConfig) + name, text);
  }
  std::string read(const std::string& name) const { return computer_->read(std::string(kConfig) + name); }
  bool exists(const std::string& name) const { return fs::exists(config(name)); }
  // Gives 0 for a file that cannot be examined, so a missing file fails any check for a real mode.
  mode_t mode(const std::string& name) const {
    struct stat st {};
    return ::stat(config(name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Reads the file afresh on every call; a missing or unreadable one gives a null Value.
  Value role_file() const { return plist::read_file(config("role.plist")).value_or(Value()); }

  // The call with its reply's status; the reply must carry the properties.
  int set(const Value& properties) {
    // The call itself must report no error even when a file could not be written: such a failure
    // is carried only by the status number in the reply. A result of -1 means that the reply held
    // no usable status.
    Value reply;
    EXPECT_EQ(set_local_properties(true, nullptr, properties, &reply), std::nullopt);
    EXPECT_TRUE(reply.get_dict("properties")) << reply.describe();
    const Value* status = reply.get_number("status");
    EXPECT_TRUE(status) << reply.describe();
    return status ? static_cast<int>(status->int_or(-1)) : -1;
  }
  // The log is never emptied during a test, so this is a running total and not the count for the
  // latest call.
  int signalled() const { return computer_->logged("Did sigHUP fsmpm"); }

  std::unique_ptr<cptest::SimulatedComputer> computer_;
  std::function<void()> saved_register_;
  int advertised_ = 0;
  std::string secret_;
};

TEST_F(SetLocalProperties, FailoverPriorityAloneRewritesTheRoleFileAndNothingElse) {
  EXPECT_EQ(set(Dictionary{{"failoverPriority", 1}}), 0);
  const Value role = role_file();
  EXPECT_EQ(role.get("failoverPriority")->int_or(-1), 1);
  // The request named only the priority, so the role and the interface must be carried over from
  // the old file.
  EXPECT_EQ(role.get("role")->string_or(), "CONTROLLER");
  EXPECT_EQ(role.get("interfaceIP")->string_or(), "10.0.0.1");
  EXPECT_EQ(role.get("interfaceName")->string_or(), "eth1");
  EXPECT_EQ(mode("role.plist"), 0640u);
  EXPECT_EQ(advertised_, 0);
  EXPECT_EQ(signalled(), 0);
  // The port mapper's own log is consulted too, so that a signal sent without the usual log line
  // would still be noticed.
  EXPECT_EQ(computer_->fsmpm_log().find("SIGHUP"), std::string::npos);
}

TEST_F(SetLocalProperties, AKeyOfAnotherTypeLeavesItsFileAlone) {
  write("fsmlist", "Media 10.0.0.1 2\n");
  // Each value has a type its key does not accept. Such keys are skipped without a failure status,
  // and the string "2" is not converted to a priority.
  EXPECT_EQ(set(Dictionary{{"role", 7},
                           {"failoverPriority", "2"},
                           {"fsnameserversContents", Array{}},
                           {"fsmlistContents", 5},
                           {"sanInfoDictionary", "x"},
                           {"configurationFiles", Dictionary{}}}),
            0);
  EXPECT_EQ(role_file().get("failoverPriority")->int_or(-1), 0);
  EXPECT_EQ(read("fsnameservers"), "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(read("fsmlist"), "Media 10.0.0.1 2\n");
  EXPECT_EQ(advertised_, 0);
}

TEST_F(SetLocalProperties, RoleAndInterfaceChangesReadvertise) {
  struct Case {
    const char* what;
    Value properties;
    bool readvertise;
  };
  const Case cases[] = {
      {"same role", Dictionary{{"role", "CONTROLLER"}}, false},
      {"same interface", Dictionary{{"hostInterface", Dictionary{{"name", "eth1"}, {"ipAddress", "10.0.0.1"}}}}, false},
      {"new interface address", Dictionary{{"hostInterface", Dictionary{{"name", "eth1"}, {"ipAddress", "10.0.0.5"}}}},
       true},
      {"interface address removed", Dictionary{{"hostInterface", Dictionary{{"name", "eth2"}}}}, true},
      {"new role", Dictionary{{"role", "CLIENT"}}, true},
  };
  for (const Case& c : cases) {
    advertised_ = 0;
    EXPECT_EQ(set(c.properties), 0) << c.what;
    // Only whether the computer was advertised is checked here, not how many times.
    EXPECT_EQ(advertised_ > 0, c.readvertise) << c.what;
  }
  const Value role = role_file();
  EXPECT_EQ(role.get("role")->string_or(), "CLIENT");
  EXPECT_EQ(role.get("interfaceName")->string_or(), "eth2");
  // An interface without an address removes the key from the role file and does not leave an empty
  // string there.
  EXPECT_EQ(role.get("interfaceIP"), nullptr);
}

TEST_F(SetLocalProperties, TheFsmListKeepsOnlyThisComputersLines) {
  // The second address begins with this computer's address and the third ends with it, so both
  // would slip through a plain substring search. The last line has no newline at its end.
  const std::string lines =
      "Media 10.0.0.1 2\n"
      "Media 10.0.0.12 1\n"
      "Media 110.0.0.1 1\n"
      "Other 10.0.0.1 2\n"
      "Other 10.0.0.2 1";
  EXPECT_EQ(set(Dictionary{{"hostInterface", Dictionary{{"name", "eth1"}, {"ipAddress", "10.0.0.1"}}},
                           {"fsmlistContents", lines}}),
            0);
  EXPECT_EQ(read("fsmlist"), "Media 10.0.0.1 2\nOther 10.0.0.1 2\n");
  EXPECT_EQ(mode("fsmlist"), 0644u);
  EXPECT_EQ(signalled(), 1);
  // The port mapper handles the signal in its own time, so its log is polled instead of being read
  // once.
  EXPECT_TRUE(test_support::eventually([&] { return computer_->fsmpm_log().find("SIGHUP") != std::string::npos; }));

  // Without the interface in the request nothing is kept; an interface
  // record without an address matches no line either.
  for (const Value& properties :
       {Value(Dictionary{{"fsmlistContents", lines}}),
        Value(Dictionary{{"hostInterface", Dictionary{{"name", "eth1"}}}, {"fsmlistContents", lines}})}) {
    // The file is filled again before each pass, so an empty result must come from this call and
    // not from the one before.
    write("fsmlist", "Media 10.0.0.1 2\n");
    EXPECT_EQ(set(properties), 0);
    EXPECT_TRUE(exists("fsmlist"));
    EXPECT_EQ(read("fsmlist"), "");
  }
  EXPECT_GE(computer_->logged("fsmlist was empty after filtering"), 2);

  // Empty contents in the request delete the file, whereas a list that becomes empty through
  // filtering leaves an empty file in place.
  EXPECT_EQ(set(Dictionary{{"fsmlistContents", ""}}), 0);
  EXPECT_FALSE(exists("fsmlist"));
}

TEST_F(SetLocalProperties, NameServers) {
  // These are the contents SetUp wrote, so nothing is rewritten, advertised or signalled.
  EXPECT_EQ(set(Dictionary{{"fsnameserversContents", "10.0.0.1\n10.0.0.2\n"}}), 0);
  EXPECT_EQ(computer_->logged("Did not change"), 1);
  EXPECT_EQ(advertised_, 0);
  EXPECT_EQ(signalled(), 0);

  EXPECT_EQ(set(Dictionary{{"fsnameserversContents", "10.0.0.2\n"}}), 0);
  EXPECT_EQ(read("fsnameservers"), "10.0.0.2\n");
  EXPECT_EQ(mode("fsnameservers"), 0644u);
  EXPECT_EQ(advertised_, 1);
  EXPECT_EQ(signalled(), 1);

  EXPECT_EQ(set(Dictionary{{"fsnameserversContents", ""}}), 0);
  EXPECT_FALSE(exists("fsnameservers"));
  EXPECT_EQ(advertised_, 2);
  // Deleting the file advertises once more but sends no signal: the total is still the 1 from the
  // previous change.
  EXPECT_EQ(signalled(), 1);
}

TEST_F(SetLocalProperties, WithoutASharedSecretThePortMapperIsNotSignalled) {
  fs::remove(config(".auth_secret"));
  // The missing secret holds back only the signal; the name servers are still written and the
  // status stays 0.
  EXPECT_EQ(set(Dictionary{{"fsnameserversContents", "10.0.0.9\n"}}), 0);
  EXPECT_EQ(read("fsnameservers"), "10.0.0.9\n");
  EXPECT_EQ(signalled(), 0);
  EXPECT_EQ(computer_->logged("Can't sigHUP fsmpm because no auth_secret"), 1);
}

TEST_F(SetLocalProperties, ConfigurationFilesStayInsideTheConfigurationDirectory) {
  write("Media.cfg", "[Global]\n");
  write("Old.cfg", "[Global]\n");
  write("Same.cfg", "[Global]\nSame\n");
  // Old has a data directory so that deleting its configuration can be seen to remove that too,
  // while the directory of Media must survive.
  fs::create_directories(computer_->path("/Library/Filesystems/Vorn/data/Old/logs"));
  fs::create_directories(computer_->path("/Library/Filesystems/Vorn/data/Media"));
  computer_->write("/etc/victim.cfg", "keep\n");
  // Five of the nine entries are refused: the two directly under /etc, the .auth_secret file, the
  // bare directory and the path that is a number. The other four are reduced to their last
  // component, so the path with the dots becomes victim.cfg and sub/Fresh.cfg becomes Fresh.cfg.
  const Array entries = {
      Dictionary{{"path", "/etc/victim.cfg"}, {"contents", ""}},
      Dictionary{{"path", "/etc/New.cfg"}, {"contents", "[Global]\nNew\n"}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/../../../../etc/victim.cfg"}, {"contents", "owned\n"}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/.auth_secret"}, {"contents", "guessable"}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/"}, {"contents", ""}},
      Dictionary{{"path", 3}, {"contents", ""}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/Old.cfg"}, {"contents", ""}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/Same.cfg"}, {"contents", "[Global]\nSame\n"}},
      Dictionary{{"path", "/Library/Filesystems/Vorn/config/sub/Fresh.cfg"}, {"contents", "[Global]\nFresh\n"}},
  };
  // Refused entries are logged and passed over; they neither change the status nor stop the
  // entries after them.
  EXPECT_EQ(set(Dictionary{{"configurationFiles", entries}}), 0);
  EXPECT_EQ(computer_->logged("Config file that doesn't belong was being passed in"), 5);
  EXPECT_EQ(computer_->read("/etc/victim.cfg"), "keep\n");
  EXPECT_FALSE(fs::exists(computer_->path("/etc/New.cfg")));
  // Only the last component counts: the file lands in the directory.
  EXPECT_EQ(read("victim.cfg"), "owned\n");
  EXPECT_EQ(read(".auth_secret"), secret_);
  // Empty contents mean deletion, which takes the volume's data directory along with its
  // configuration file.
  EXPECT_FALSE(exists("Old.cfg"));
  EXPECT_FALSE(fs::exists(computer_->path("/Library/Filesystems/Vorn/data/Old")));
  EXPECT_TRUE(fs::exists(computer_->path("/Library/Filesystems/Vorn/data/Media")));
  // Media.cfg was not in the request, and files left out of it are not touched.
  EXPECT_EQ(read("Media.cfg"), "[Global]\n");
  EXPECT_EQ(read("Same.cfg"), "[Global]\nSame\n");
  EXPECT_EQ(read("Fresh.cfg"), "[Global]\nFresh\n");
  EXPECT_EQ(mode("Fresh.cfg"), 0644u);
  // Contents equal to those on disk are recognised and logged as identical.
  EXPECT_EQ(computer_->logged("Converting: /Library/Filesystems/Vorn/config/Same.cfg => "
                              "/Library/Filesystems/Vorn/config/Same.cfg (Identical)"),
            1);
  EXPECT_GE(signalled(), 1);
}

TEST_F(SetLocalProperties, SecretAndDictionaryFiles) {
  const Value info = Dictionary{{"name", "Studio SAN"}};
  const Value notifications = Dictionary{{"emailAddresses", Array{"ops@example.com"}}};
  // The secret sent is the one already stored, so only the two dictionary files are new.
  EXPECT_EQ(set(Dictionary{
                {"sharedSecret", secret_}, {"sanInfoDictionary", info}, {"notificationsDictionary", notifications}}),
            0);
  EXPECT_EQ(advertised_, 0) << "an unchanged secret is not rewritten";
  EXPECT_EQ(plist::read_file(config("saninfo.plist")).value_or(Value()), info);
  EXPECT_EQ(plist::read_file(config("notifications.plist")).value_or(Value()), notifications);
  EXPECT_EQ(mode("saninfo.plist"), 0644u);

  // An empty dictionary deletes its file, while the changed secret is written, advertised and
  // signalled.
  EXPECT_EQ(set(Dictionary{{"sharedSecret", "S3cretS3cret"},
                           {"sanInfoDictionary", Dictionary{}},
                           {"notificationsDictionary", Dictionary{}}}),
            0);
  EXPECT_EQ(read(".auth_secret"), "S3cretS3cret");
  EXPECT_EQ(mode(".auth_secret"), 0600u);
  EXPECT_EQ(advertised_, 1);
  EXPECT_EQ(signalled(), 1);
  EXPECT_FALSE(exists("saninfo.plist"));
  EXPECT_FALSE(exists("notifications.plist"));
  // The new secret must not turn up in any log line, including those that report the writing of
  // its file.
  for (const std::string& line : computer_->log_lines()) {
    EXPECT_EQ(line.find("S3cretS3cret"), std::string::npos) << line;
  }
}

TEST_F(SetLocalProperties, TheFirstFailureIsReportedAndTheRestIsStillWritten) {
  // A non-empty directory where a file should be cannot be replaced.
  for (const char* name : {"fsnameservers", "notifications.plist"}) {
    // The plain file has to go first, because a directory cannot be created under the same name.
    // The inner x makes the directory non-empty, so it cannot simply be removed.
    fs::remove(config(name));
    fs::create_directories(config(std::string(name) + "/x"));
  }
  // Two of the three writes fail. The name servers' status is the one reported, and the SAN
  // information between them in the request is still written.
  EXPECT_EQ(set(Dictionary{{"fsnameserversContents", "10.0.0.3\n"},
                           {"sanInfoDictionary", Dictionary{{"name", "SAN"}}},
                           {"notificationsDictionary", Dictionary{{"a", 1}}}}),
            100023);
  EXPECT_TRUE(exists("saninfo.plist"));
  EXPECT_EQ(advertised_, 1);

  // Here the notifications file is the only one in the request, and its blocked deletion brings a
  // status of its own.
  EXPECT_EQ(set(Dictionary{{"notificationsDictionary", Dictionary{}}}), 100045);
}

TEST_F(SetLocalProperties, TheCachesAreEmptiedSoTheReplyShowsTheNewFiles) {
  Value before;
  ASSERT_EQ(get_local_properties(true, nullptr, &before), std::nullopt);
  // If no cache had been written, the rest of the test would prove nothing about emptying it.
  ASSERT_TRUE(fs::exists(computer_->path("/var/run/vorn_properties_cache.plist")));
  Value reply;
  // Called directly and not through set(), because the properties in the reply are what matters
  // here.
  ASSERT_EQ(set_local_properties(true, nullptr,
                                 Dictionary{{"failoverPriority", 1}, {"fsnameserversContents", "10.0.0.7\n"}}, &reply),
            std::nullopt);
  const Value* properties = reply.get("properties");
  ASSERT_TRUE(properties) << reply.describe();
  // The cache file is only moments old, so if it had been kept the reply would still show the two
  // name servers from SetUp.
  EXPECT_EQ(properties->get("fsnameserversContents")->string_or(), "10.0.0.7\n");
  EXPECT_EQ(properties->get("failoverPriority")->int_or(-1), 1);
}

TEST_F(SetLocalProperties, ADemotedControllerStopsItsVolumesBeforeItsRoleFileChanges) {
  const std::vector<std::string> ips = get_host_ips();
  ASSERT_FALSE(ips.empty());
  // Each volume takes two LUNs of its own, which uses up the four the computer was built with.
  write("Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
  write("Lab.cfg", fssim_test::two_group_config("LUN3", "LUN4"));
  // The list has to name both volumes before the port mapper is signalled to read its
  // configuration again.
  write("fsmlist", "Media\nLab\n");
  for (const char* volume : {"Media", "Lab"})
    ASSERT_EQ(initialize_volume_named(test_support::volume_name(volume)), 0) << volume;
  ASSERT_TRUE(sighup_fsmpm());
  // Port 311 answers, so the address counts as reachable for the starts.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(311);
  ::inet_pton(AF_INET, ips.front().c_str(), &sin.sin_addr);
  // The option must be set before bind to have an effect; it lets the port be taken again soon
  // after an earlier run.
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 311 is below 1024, so binding it may need privileges, and another process may already
  // hold it. Either says nothing about the code under test, so the test is skipped and not failed.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(listener.get(), 16) != 0) {
    GTEST_SKIP() << "port 311 of " << ips.front() << " cannot be listened on";
  }
  for (const char* volume : {"Media", "Lab"}) {
    // A start may fail while the port mapper is still bringing the volume up, so it is tried again
    // until it returns 0.
    ASSERT_TRUE(test_support::eventually([&] {
      return standby_volume_on_specific_ip(test_support::volume_name(volume), ips.front()) == 0;
    })) << volume
        << computer_->fsmpm_log();
  }

  EXPECT_EQ(set(Dictionary{{"role", "CLIENT"}}), 0);
  EXPECT_EQ(role_file().get("role")->string_or(), "CLIENT");
  // Both volumes must be running at this point, or fewer than two would be found to stop.
  EXPECT_EQ(computer_->logged("Found 2 volumes to stop"), 1);
  {
    // The states are asked of the port mapper itself, so the result does not rest on the log
    // alone. The inner block ends this connection before the log is examined.
    FsConnection connection = FsConnection::local();
    ASSERT_TRUE(connection);
    for (const char* volume : {"Media", "Lab"}) {
      EXPECT_EQ(state_of_volume(connection.get(), volume), 0) << volume;
    }
  }
  // Both stops come before the role file is written.
  int stops = 0, role_written_after = 0;
  // Walks the log in order and notes, at each line that reports role.plist as created, how many
  // stops came before it. A role file written between the two stops would leave 1 here, and one
  // written before both would leave 0.
  for (const std::string& line : computer_->log_lines()) {
    if (line.find("Stopping volume") != std::string::npos) ++stops;
    if (line.find("Created") != std::string::npos && line.find("role.plist") != std::string::npos) {
      role_written_after = stops;
    }
  }
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(role_written_after, 2);

  // Demoting a client, or keeping the role, stops nothing.
  EXPECT_EQ(set(Dictionary{{"role", "CLIENT"}}), 0);
  // The total stays at the 1 from the real demotion, since the second request found the role
  // already set to CLIENT.
  EXPECT_EQ(computer_->logged("We are demoting the role"), 1);
}

}  // namespace
