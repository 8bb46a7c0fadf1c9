// Both plug-ins loaded by a real keelhubd and asked through keelhubctl over
// HTTPS, as a console would: the volume plug-in's administrator rule with
// the volume's name in the error, malformed requests answered
// "UNEXPECTED_COMMAND" by the host, the SAN plug-in beside it, untouched,
// and the automount pass the host starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "support.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/members.h"

namespace fs = std::filesystem;
using plist::Dictionary;
using plist::Value;

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (talmovol_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
    for (const char* bundle : {"keelhub_talmofss.bundle", "keelhub_talmovol.bundle"}) {
      fs::copy(std::string(BUNDLE_DIR) + "/" + bundle, daemon_.root + "/usr/share/keelhubd/bundles/" + bundle,
               fs::copy_options::recursive);
    }
    fs::create_directories(daemon_.root + "/var/keelhubd");
    std::ofstream(daemon_.root + "/var/keelhubd/enable_vorn_logging");
    // With fsmpm running the first idle calls do not wait for it.
    fsmpm_ = std::make_unique<talmovol_test::FakeFsmpm>(daemon_.root);
    // No logind for the SAN plug-in's sleep policy, whatever this machine has.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + daemon_.root + "/no-bus").c_str(), 1);
    daemon_.start({"--idle-interval", "0.1"});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The reply keelhubctl printed, or null when there was none.
  static Value reply_of(const DaemonFixture::Result& r) { return test_support::ctl_reply(r.out, r.err, r.status); }

  Value admin(const std::vector<std::string>& args) { return reply_of(daemon_.admin(args)); }
  Value guest(std::vector<std::string> args) {
    args.insert(args.begin(), {"--user", "guest", "--password", daemon_.guest_password});
    return reply_of(daemon_.ctl(args));
  }

  Value admin_request(const Value& request) {
    const std::string file = daemon_.root + "/request.plist";
    EXPECT_TRUE(plist::write_file(file, request, 022));
    // Refused by the plug-in, not by keelhubctl's check of its table.
    return admin({"--no-check", "keelhub_talmovol", "--request", file});
  }

  // Outlives the daemon, so no idle call of its last moments waits for it.
  std::unique_ptr<talmovol_test::FakeFsmpm> fsmpm_;
  DaemonFixture daemon_;
  const Value kUnexpected = Dictionary{{"error", "UNEXPECTED_COMMAND"}};
};

TEST_F(EndToEnd, RightsAndMalformedRequests) {
  EXPECT_EQ(guest({"keelhub_talmovol", "getState", "name=vol1"}),
            (Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}, {"name", "vol1"}}));
  // Incomplete requests are sent past keelhubctl's check of the table: the
  // plug-in's own answer is what is tested.
  EXPECT_EQ(guest({"--no-check", "keelhub_talmovol", "setDirectoryAffinities", "name=vol2"}),
            (Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}, {"name", "vol2"}}));

  EXPECT_EQ(admin({"--no-check", "keelhub_talmovol", "getState"}), kUnexpected);
  EXPECT_EQ(admin({"--no-check", "keelhub_talmovol", "getState", "name=7"}), kUnexpected);
  EXPECT_EQ(admin({"keelhub_talmovol", "noSuchCommand", "name=vol1"}), kUnexpected);
  EXPECT_EQ(admin({"--no-check", "keelhub_talmovol", "tailFile", "name=vol1", "path=/x", "offset=abc", "amount=1"}),
            kUnexpected);
  EXPECT_EQ(admin_request(Dictionary{{"name", "vol1"}}), kUnexpected);
  EXPECT_EQ(admin_request(Dictionary{{"command", "getHistory"}, {"name", "vol1"}}), kUnexpected);

  // A volume that is not mounted here has no directories to show.
  EXPECT_EQ(admin({"keelhub_talmovol", "getDirectoryAffinities", "name=vol1"}),
            (Dictionary{{"status", 100019}, {"name", "vol1"}}));

  // The SAN plug-in answers beside it.
  EXPECT_TRUE(admin({"keelhub_talmofss", "getState"}).get("state")) << daemon_.log();
}

// The host starts one automount pass when it loads the plug-in; the first
// idle call finds fsmpm at once.
TEST_F(EndToEnd, TheHostStartsAnAutomountPassAndIdleCalls) {
  const auto logged = [this](const char* text) { return daemon_.log().find(text) != std::string::npos; };
  EXPECT_TRUE(test_support::eventually([&] { return logged("Done waiting for fsmpm to start"); }));
  EXPECT_TRUE(logged("threadedAutomount: Starting automount")) << daemon_.log();
  EXPECT_TRUE(logged("threadedAutomount: No automounts, bailing")) << daemon_.log();
  EXPECT_FALSE(logged("secs for fsmpm to start")) << daemon_.log();
}

}  // namespace
