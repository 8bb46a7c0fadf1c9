// "getLocalProperties" of a simulated computer through a real keelhubd and
// keelhubctl: fssim's fsmpm registered with an rpcbind of its own and
// authenticating with the shared secret, its LUNs, its tools and this
// computer's configuration files, in a private network namespace
// (in_private_net.sh: loopback and the interface vorn0 at 10.99.0.1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_sharedsecret.h"
#include "tests/support/daemon_fixture.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

const std::string kBin = FSSIM_BIN_DIR;
// SetUp writes this text to Media.cfg and the test expects it back byte for byte under
// configurationFiles, so an edit here changes both sides together.
const char kMediaCfg[] = "[Global]\nFileLocks Yes\n[Disk LUN1]\n";

// The command's output is discarded and only its exit code comes back. A shell that did not exit
// normally gives -1, which the callers that compare with 0 treat as a failure.
int run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The daemon's root and the simulated SAN are separate directories, and SetUp fills them in
// dependency order: bundle, configuration, secret, SAN, fsmpm and last the daemon. The values
// later expected in the replies, the address and the secret, are kept in members.
class PropertiesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("VORN_PRIVATE_NET");
    // A skip here returns from SetUp and leaves the test body out, but TearDown still runs, so it
    // has to cope with members that were never filled.
    if (address == nullptr || *address == '\0') GTEST_SKIP() << "needs the private network of in_private_net.sh";
    address_ = address;
    const std::string& root = daemon_.root;
    san_ = root + "-san";
    fs::copy(TALMOFSS_BUNDLE_DIR, root + "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle",
             fs::copy_options::recursive);
    fs::create_directories(root + "/var/keelhubd");
    // The temporary stream only creates the file, empty, and closes it before the next statement.
    std::ofstream(root + "/var/keelhubd/enable_vorn_logging");

    const std::string config = root + "/Library/Filesystems/Vorn/config/";
    fs::create_directories(config);
    // The one name server is this computer's own address, which is why hostInterface is later
    // expected to be vorn0.
    std::ofstream(config + "fsnameservers") << address_ << "\n";
    std::ofstream(config + "fsmlist") << "Media\n";
    std::ofstream(config + "Media.cfg") << kMediaCfg;
    ASSERT_TRUE(
        plist::write_file(config + "role.plist", Dictionary{{"role", "CONTROLLER"}, {"failoverPriority", 1}}, 022));
    // The secret is kept so that the test can compare it with the administrator's reply and then
    // search the log for it.
    secret_ = generate_shared_secret("/dev/urandom").value_or("");
    ASSERT_TRUE(write_shared_secret(config + ".auth_secret", secret_));

    ::unsetenv("KZFSROOT");
    ::unsetenv("FSSIM_FSMPM_PORT");
    // Both variables are cleared first so that no process started from here inherits them. The two
    // LUNs come back in the reply as LUN1 and LUN2, with serial numbers ending in 1 and 2.
    ASSERT_EQ(run(kBin + "/fssim san create " + san_ + " --luns 2 --size 2097152 --label LUN"), 0);
    ASSERT_EQ(run(kBin + "/fssim run --root " + root + " --san " + san_ + " --address " + address_), 0);
    // A failed ASSERT above returns before this line, so TearDown stops fsmpm only if its start
    // succeeded.
    fsmpm_started_ = true;

    // A child process gets the environment as it stands when it is started, so the variable is set
    // just around start() and then removed from the test process.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
    daemon_.start({"--idle-interval", "0.2"});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // fsmpm is stopped before its SAN directory is deleted. After a skip san_ is still empty and
  // remove_all finds nothing; the error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    if (fsmpm_started_) run(kBin + "/fssim stop --root " + daemon_.root);
    std::error_code ignored;
    fs::remove_all(san_, ignored);
  }

  // The fatal ASSERT macros need a function returning void, so this one uses EXPECT and hands back
  // a default Value when the reply has no properties.
  Value properties_of(const DaemonFixture::Result& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    auto reply = plist::parse_xml(r.out);
    const Value* props = reply ? reply->get("properties") : nullptr;
    EXPECT_TRUE(props && props->is_dictionary()) << r.out << daemon_.log();
    return props ? *props : Value();
  }

  // Counts occurrences, not lines, and moves on by one character each time, so overlapping matches
  // count too: "aa" is found twice in "aaa".
  int logged(const std::string& text) const {
    int n = 0;
    const std::string log = daemon_.log();
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Being a member, the daemon fixture is built before SetUp and destroyed after TearDown, so its
  // root path can be used in both.
  DaemonFixture daemon_;
  std::string address_, san_, secret_;
  bool fsmpm_started_ = false;
};

TEST_F(PropertiesEndToEnd, LocalPropertiesOfASimulatedComputer) {
  const Value admin = properties_of(daemon_.admin({"keelhub_talmofss", "getLocalProperties"}));
  // Arrays compare in order, so LUN1 must also come before LUN2.
  EXPECT_EQ(*admin.get("visibleDisks"), (Array{Dictionary{{"name", "LUN1"}, {"serialNumber", "FSSIM00000001"}},
                                               Dictionary{{"name", "LUN2"}, {"serialNumber", "FSSIM00000002"}}}))
      << daemon_.log();
  // The interface of the name-server list is the SAN's.
  const Value* san_interface = admin.get("hostInterface");
  ASSERT_TRUE(san_interface);
  EXPECT_EQ(*san_interface->get("ipAddress"), Value(address_));
  EXPECT_EQ(*san_interface->get("name"), Value("vorn0"));
  bool listed = false;
  // The whole record has to appear among hostIPs; an entry with the same address but another field
  // different would not count.
  for (const Value& i : *admin.get("hostIPs")->array_if()) listed = listed || i == *san_interface;
  EXPECT_TRUE(listed) << admin.get("hostIPs")->describe();
  EXPECT_EQ(*admin.get("role"), Value("CONTROLLER"));
  EXPECT_EQ(*admin.get("failoverPriority"), Value(1));
  EXPECT_EQ(*admin.get("fsmpmRunning"), Value(true));
  EXPECT_EQ(*admin.get("serverFileSystemVersion"), Value("1.4.2 Build 427 Branch fssim"));
  EXPECT_EQ(*admin.get("clientFileSystemVersion"), Value("1.4.2 Build 427 Branch fssim"));
  EXPECT_EQ(*admin.get("vornVersion"), Value("Vorn 1.4.2 (Build 427)"));
  EXPECT_EQ(*admin.get("fsnameserversContents"), Value(address_ + "\n"));
  EXPECT_EQ(*admin.get("fsmlistContents"), Value("Media\n"));
  // The path is reported as seen from inside the root, without the temporary directory in front of
  // it.
  EXPECT_EQ(*admin.get("configurationFiles"),
            (Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Media.cfg"}, {"contents", kMediaCfg}}}));
  EXPECT_EQ(*admin.get("sharedSecret"), Value(secret_));
  EXPECT_EQ(*admin.get("unprivilegedReply"), Value(false));

  // A user who is not an administrator reads the same computer, masked.
  const Value guest = properties_of(
      daemon_.ctl({"--user", "guest", "--password", daemon_.guest_password, "keelhub_talmofss", "getLocalProperties"}));
  // Disks, interface and role are the same for both users; masking does not touch them.
  EXPECT_EQ(*guest.get("visibleDisks"), *admin.get("visibleDisks"));
  EXPECT_EQ(*guest.get("hostInterface"), *san_interface);
  EXPECT_EQ(*guest.get("role"), Value("CONTROLLER"));
  // Masked texts stay in the dictionary as empty strings, so a reader finds the same keys with the
  // same types.
  for (const char* key : {"hostName", "parleyName", "systemVersion", "vornVersion", "hardwareDescription",
                          "fsmlistContents", "sharedSecret"})
    EXPECT_EQ(*guest.get(key), Value("")) << key;
  EXPECT_EQ(*guest.get("configurationFiles"), Value(Array{}));
  EXPECT_EQ(*guest.get("unprivilegedReply"), Value(true));

  // Asked again within the minute, each comes from its cache file.
  EXPECT_EQ(properties_of(daemon_.admin({"keelhub_talmofss", "getLocalProperties"})), admin);
  // One hit over three requests means that the first administrator's call and the guest's call
  // were not answered from a cache. The guest's request therefore did not get the administrator's
  // unmasked copy, though it came second.
  EXPECT_EQ(logged("get_local_properties: Cache hit"), 1) << daemon_.log();
  // The secret never reaches the log.
  EXPECT_EQ(logged(secret_), 0);
}

}  // namespace
