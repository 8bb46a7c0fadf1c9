// Both plug-ins loaded by a real keelhubd and asked through keelhubctl over
// HTTPS, as a console would: the volume plug-in's administrator rule with
// the volume's name in the error, malformed requests answered
// "UNEXPECTED_COMMAND" by the host, the SAN plug-in beside it, untouched,
// and the automount pass the host starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "support.h"
#include "tests/support/eventually.h"
#include "tests/support/plugin_end_to_end.h"

using plist::Dictionary;
using plist::Value;

namespace {

class EndToEnd : public test_support::PluginEndToEnd {
 protected:
  EndToEnd()
      : PluginEndToEnd("keelhub_talmovol",
                       {BUNDLE_DIR "/keelhub_talmofss.bundle", BUNDLE_DIR "/keelhub_talmovol.bundle"}) {}

  void SetUp() override {
    PluginEndToEnd::SetUp();
    if (IsSkipped()) return;
    // With fsmpm running the first idle calls do not wait for it.
    fsmpm_ = std::make_unique<test_support::FakeFsmpm>(daemon_.root, test_support::FsmpmPidFile::none);
    start_daemon();
  }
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
