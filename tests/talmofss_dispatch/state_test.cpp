// "getState": the service state from the presence of a process named fsmpm,
// and the detailed state with its sources and their empty defaults.
#include <gtest/gtest.h>

#include "keelhub/context.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/value.h"
#include "support.h"
#include "talmofss/keelhub_talmofssdispatcher.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using talmofss::Error;

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test here can mistake another fsmpm
    // for its own.
    if (talmofss_test::foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  }

  // A null variant leaves the key out of the request altogether. Each call gets a new context, and
  // its unlock callback adds to a counter that lasts for the whole test.
  Value get_state(Value variant = nullptr) {
    Dictionary request{{"command", "getState"}};
    if (!variant.is_null()) request.set("variant", variant);
    keelhub::Context context;
    context.user = "alice";
    context.unlock = [this] { ++unlocks_; };
    return talmofss::doProcessInput(request, &context, nullptr);
  }

  // Asks the same function the expected reply depends on, since the addresses differ from machine
  // to machine.
  Value host_ips() {
    Array ips;
    for (const auto& ip : get_host_ips()) ips.emplace_back(ip);
    return ips;
  }

  talmofss_test::Sandbox sandbox_;
  int unlocks_ = 0;
};

TEST_F(State, RunningOnlyWhileFsmpmRuns) {
  EXPECT_EQ(get_state(), (Dictionary{{"state", "STOPPED"}}));
  {
    // The block ends the process but leaves its pid file behind. STOPPED afterwards therefore
    // shows that a stale file does not count as running.
    talmofss_test::FakeFsmpm fsmpm(sandbox_.root());
    EXPECT_TRUE(fsmpm_is_running());
    EXPECT_EQ(get_state(), (Dictionary{{"state", "RUNNING"}}));
  }
  EXPECT_EQ(get_state(), (Dictionary{{"state", "STOPPED"}}));
  // Three requests give three unlocks, so the lock is released once per request whatever the
  // state.
  EXPECT_EQ(unlocks_, 3);
}

TEST_F(State, VariantsThatGiveOnlyTheState) {
  // The text must begin with "withDetails" in exactly that case: a letter in front or a capital W
  // is enough to miss. A number, or an array holding the right word, gives the plain state too.
  for (const Value& variant :
       {Value("details"), Value("xwithDetails"), Value("WithDetails"), Value(1), Value(Array{"withDetails"})}) {
    SCOPED_TRACE(variant.describe());
    EXPECT_EQ(get_state(variant), (Dictionary{{"state", "STOPPED"}}));
  }
}

TEST_F(State, DetailsTakeTheirEmptyDefaultsWithoutSources) {
  const Value expected = Dictionary{
      {"state", "STOPPED"},
      {"logPaths", Dictionary{}},
      {"historyKeys", Dictionary{}},
      {"volumeNamesArray", Array{}},
      {"discoveredIPAddressesArray", Array{}},
      {"hostIPAddressesArray", host_ips()},
      {"VolumeInfo", Array{}},
      {"computerName", ""},
      {"ownersIPAddressesArray", Array{}},
      {"nbVisibleDisks", 0},
      {"readWriteSettingsVersion", 1},
  };
  // SetUp left the handler table empty and no saninfo.plist was written, so every source of the
  // details is absent.
  const Value reply = get_state("withDetails");
  EXPECT_EQ(reply, expected) << reply.describe();
  EXPECT_EQ(reply.dict_if()->keys(), expected.dict_if()->keys());
}

TEST_F(State, DetailsComeFromTheirSources) {
  talmofss::Handlers& h = talmofss::handlers();
  h.get_log_paths = [](Value* r) {
    *r = Dictionary{{"talmoFSSLog@a@CLIENT", "file://localhost/var/log/system.log"}};
    return Error();
  };
  // A failing source counts as none.
  h.get_history_keys = [](Value* r) {
    *r = Dictionary{{"partial", 1}};
    // The handler has already written to its output, yet the reply must show an empty historyKeys:
    // a result that comes with an error is dropped.
    return Error("CANNOT_GET_HISTORY_ERR");
  };
  h.get_list_of_volumes = [] { return Value(Array{Dictionary{{"name", "vol1"}}}); };
  h.get_list_of_computers = [](bool with_disks, bool sharing, Value* lists) {
    EXPECT_FALSE(with_disks);
    EXPECT_FALSE(sharing);
    *lists = Array{Array{"10.0.0.1", "10.0.1.1"}, "not a list", Array{"10.0.0.2"}};
    return Value(Array{"10.0.0.1", "10.0.0.2"});
  };
  // A dictionary where an array belongs is replaced by the empty default, so VolumeInfo comes out
  // as an empty array.
  h.get_volume_summary = [] { return Value(Dictionary{{"not", "an array"}}); };
  // One call feeds two fields: the output value becomes nbVisibleDisks and the returned array the
  // owners' addresses.
  h.get_owner_controllers = [](Value* visible) {
    *visible = 4;
    return Value(Array{"10.0.0.9"});
  };
  sandbox_.write("/Library/Filesystems/Vorn/config/saninfo.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>name</key><string>Blue SAN</string></dict></plist>\n");
  talmofss_test::FakeFsmpm fsmpm(sandbox_.root());

  // Text after "withDetails" does not matter, so this variant still asks for the details.
  const Value reply = get_state("withDetailsPlease");
  EXPECT_EQ(reply, (Dictionary{
                       {"state", "RUNNING"},
                       {"logPaths", Dictionary{{"talmoFSSLog@a@CLIENT", "file://localhost/var/log/system.log"}}},
                       {"historyKeys", Dictionary{}},
                       {"volumeNamesArray", Array{Dictionary{{"name", "vol1"}}}},
                       {"discoveredIPAddressesArray", Array{"10.0.0.1", "10.0.1.1", "10.0.0.2"}},
                       {"hostIPAddressesArray", host_ips()},
                       {"VolumeInfo", Array{}},
                       {"computerName", "Blue SAN"},
                       {"ownersIPAddressesArray", Array{"10.0.0.9"}},
                       {"nbVisibleDisks", 4},
                       {"readWriteSettingsVersion", 1},
                   }))
      << reply.describe();
}

TEST_F(State, DamagedSanInfoGivesEmptyName) {
  // The first text is no property list at all; the second parses, but its name is an integer. Both
  // must give an empty name and not an error.
  for (const char* contents :
       {"not a plist", "<plist version=\"1.0\"><dict><key>name</key><integer>3</integer></dict></plist>"}) {
    sandbox_.write("/Library/Filesystems/Vorn/config/saninfo.plist", contents);
    EXPECT_EQ(*get_state("withDetails").get("computerName"), Value(""));
  }
}

}  // namespace
