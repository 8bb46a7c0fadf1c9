// Volume state and its control against a fake file system: every stop,
// standby and activation is recorded in order, the volume's state follows
// the calls, and waits run on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_statuses.h"
#include "platform/clock.h"
#include "support.h"
#include "talmovol/talmovol_settings.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;
using talmovol::Error;
using talmovol::ServiceMode;

namespace {

// Each test drives the real get_service_state and set_service_state, while the control table they
// use is swapped for lambdas over this fixture's fields. A test sets the fields, makes a request,
// then reads calls_ for the order of operations, the reply for the status, and clock_ for the time
// waited.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.enable_tracing();
    saved_ = talmovol::volume_control();
    // The lambdas capture this, so the global table must not outlive the fixture with them in it;
    // TearDown puts the saved table back before the members are destroyed.
    talmovol::volume_control() = talmovol::VolumeControl{
        .open_connection = [this] { return connection_ok_ ? 9 : -1; },
        .close_connection = [this](int) { ++closed_; },
        .state_of_volume = [this](int, const std::string&) { return state_; },
        .volume_named = [this](int, const std::string&) -> std::optional<Value> {
          // A null stats_ stands for a volume that is not found, which is different from one found
          // with empty statistics.
          if (stats_.is_null()) return std::nullopt;
          return Value(Dictionary{{"VolumeStats", stats_}});
        },
        .being_updated =
            [this](const std::string&, Value* progress, Value* error) {
              // The outputs are written only during an update, so the 100 and 0 expected at other
              // times have to come from the code under test.
              if (updating_) {
                *progress = 40;
                *error = 0;
              }
              return updating_;
            },
        .stop_on_ip =
            [this](const std::string& v, const std::string& ip) {
              calls_.push_back("stop " + v + " " + ip);
              // The volume goes down on exactly the stop whose running count equals
              // stops_to_down_. With the default 3 and three listed controllers, the third stop
              // sets state_ to 0; with 0 the count never matches and the volume stays up.
              if (++stops_ == stops_to_down_) state_ = 0;
              return result_for(ip);
            },
        .standby_by_host =
            [this](const std::string& v, const Value& host, const std::string& ip) {
              calls_.push_back("standby " + v + " " + ip + " from " + host.describe());
              return result_for(ip);
            },
        .activate_by_host =
            [this](const std::string& v, const std::string& ip) {
              calls_.push_back("activate " + v + " " + ip);
              return result_for("activate");
            },
        .host_ips = [this] { return own_; },
        .addresses_of_host =
            [](const std::string& host) {
              return host == "mdc2.local" ? std::set<std::string>{"10.0.0.2", "10.1.0.2"} : std::set<std::string>{host};
            },
    };
    // The blank line must be skipped: the tests expect exactly three controllers, in this order,
    // and no call with an empty address between them.
    sandbox_.write("/Library/Filesystems/Vorn/config/fsnameservers", "10.0.0.1\n\n10.0.0.2\n10.0.0.3\n");
  }
  void TearDown() override { talmovol::volume_control() = saved_; }

  // Stops and standbys look up their result by IP address, activation by the fixed key "activate";
  // a missing key means success, 0.
  int result_for(const std::string& what) const {
    auto it = results_.find(what);
    return it == results_.end() ? 0 : it->second;
  }
  // The returned Error converts to true on failure, so this expects the query itself to succeed.
  // Tests that expect an Error call the function directly.
  Value get(const Value* variant = nullptr) {
    Value reply;
    EXPECT_FALSE(talmovol::get_service_state("vol1", &reply, variant));
    return reply;
  }
  // A refused or failed change is still a successful call here: its code is in the reply's
  // "status", not in the Error.
  Value set(ServiceMode mode, const Value* variant = nullptr) {
    Value reply;
    EXPECT_FALSE(talmovol::set_service_state("vol1", mode, &reply, variant));
    return reply;
  }

  talmovol_test::Sandbox sandbox_;
  platform::FakeClock clock_;
  // Declared after clock_ because it holds a pointer to it, and so is destroyed first.
  platform::ScopedClock installed_{&clock_};
  talmovol::VolumeControl saved_;
  bool connection_ok_ = true;
  bool updating_ = false;
  int state_ = 2;
  // Counts over the whole test and is not reset when calls_ is cleared.
  int stops_ = 0;
  int stops_to_down_ = 3;
  int closed_ = 0;
  Value stats_ = Dictionary{{"Host", "mdc2.local"}, {"IPAddress", "10.0.0.2"}};
  std::vector<std::string> own_ = {"10.0.0.9"};
  std::map<std::string, int> results_;
  std::vector<std::string> calls_;
};

// No variant, an unrelated string and a value that is not a string all give the short reply.
TEST_F(Settings, ShortState) {
  const Value summary = "summary";
  const Value number = 1;
  EXPECT_EQ(get(), (Dictionary{{"state", "RUNNING"}}));
  EXPECT_EQ(get(&summary), (Dictionary{{"state", "RUNNING"}}));
  EXPECT_EQ(get(&number), (Dictionary{{"state", "RUNNING"}}));
  state_ = 1;  // standby only
  EXPECT_EQ(get(), (Dictionary{{"state", "STOPPED"}}));
  // The fake now returns -1 as its connection, and both functions must report that as an Error
  // before any control is called.
  connection_ok_ = false;
  Value reply;
  EXPECT_EQ(talmovol::get_service_state("vol1", &reply, nullptr), Error("BROV_CONNECTION_ERR"));
  EXPECT_EQ(talmovol::set_service_state("vol1", ServiceMode::Stop, &reply, nullptr), Error("BROV_CONNECTION_ERR"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Settings, DetailedState) {
  talmovol::handlers().get_log_paths = [](const std::string& v, Value* r) {
    *r = Dictionary{{"fsm", "/Library/Filesystems/Vorn/data/" + v + "/log/cvlog"}};
    return Error();
  };
  // A failing history handler must not fail the whole query; the reply below carries an empty
  // historyKeys instead.
  talmovol::handlers().get_named_history_keys = [](const std::string&, Value*) {
    return Error("CANNOT_GET_HISTORY_ERR");
  };
  // The longer word still selects the details, so the variant is not compared for equality with
  // "withDetails".
  const Value details = "withDetailsPlease";
  state_ = 1;  // a standby FSM names a host: running
  add_computer_to_cached_list(Dictionary{{"ServiceName", "S:47:x:1:"},
                                         {"IPv4Address", "10.0.0.2"},
                                         {"properties", Dictionary{{"computerName", "Second MDC"}}}});
  Value reply = get(&details);
  remove_cached_list_of_computers();
  EXPECT_EQ(reply, (Dictionary{{"state", "RUNNING"},
                               {"updateProgressStatus", 100.0},
                               {"updateErrorStatus", 0.0},
                               {"volumeInfo", Dictionary{{"VolumeStats", stats_}}},
                               {"logPaths", Dictionary{{"fsm", "/Library/Filesystems/Vorn/data/vol1/log/cvlog"}}},
                               {"historyKeys", Dictionary{}},
                               {"hostIPAddress", "10.0.0.2"},
                               {"hostComputerName", "Second MDC"},
                               {"setStateVersion", 1}}));

  // Not registered: the FSM's host name stands in.
  updating_ = true;
  reply = get(&details);
  EXPECT_EQ(*reply.get("hostComputerName"), Value("mdc2.local"));
  EXPECT_EQ(*reply.get("updateProgressStatus"), Value(40));
  // setStateVersion drops from 1 to 0 while an update is running.
  EXPECT_EQ(*reply.get("setStateVersion"), Value(0));
  EXPECT_TRUE(
      sandbox_.logged("get_service_state: Using mdc2.local as host of vol1 because we couldn't find the "
                      "computer name for 10.0.0.2"));

  // Not running anywhere.
  state_ = 0;
  stats_ = Value();
  reply = get(&details);
  EXPECT_EQ(*reply.get("state"), Value("STOPPED"));
  EXPECT_EQ(*reply.get("volumeInfo"), Value(Dictionary{}));
  EXPECT_EQ(*reply.get("hostIPAddress"), Value(""));
  EXPECT_EQ(*reply.get("hostComputerName"), Value(""));
  EXPECT_TRUE(
      sandbox_.logged("get_service_state: Could not find active IP address for vol1, perhaps it is not running"));
}

TEST_F(Settings, StopTakesTheStandbysFirstAndTheActiveLast) {
  const Value reply = set(ServiceMode::Stop);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop vol1 10.0.0.1", "stop vol1 10.0.0.3", "stop vol1 10.0.0.2"}));
  EXPECT_TRUE(sandbox_.logged("set_service_state(vol1): Skipping the stop on host 10.0.0.2, as it is the primary"));
  EXPECT_EQ(reply, (Dictionary{{"state", "STOPPED"}, {"status", 0}}));
  // The third stop already set state_ to 0, so the wait finds the volume down without sleeping.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(0));  // stopped at once

  // An active host outside the list is still stopped, last; the wait gives
  // up after ten seconds without changing the status.
  calls_.clear();
  state_ = 2;
  stops_to_down_ = 0;
  stats_ = Dictionary{{"Host", "10.0.0.7"}};
  results_ = {{"10.0.0.3", 100037}, {"10.0.0.7", 100054}};
  EXPECT_EQ(set(ServiceMode::Stop), (Dictionary{{"state", "RUNNING"}, {"status", 100037}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop vol1 10.0.0.1", "stop vol1 10.0.0.2", "stop vol1 10.0.0.3",
                                              "stop vol1 10.0.0.7"}));
  // slept() is a running total; the first stop added nothing, so all ten seconds belong to this
  // one.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(10));
}

TEST_F(Settings, StartStandsByEverywhereThenActivatesHere) {
  state_ = 0;
  own_ = {"192.168.1.5", "10.0.0.3"};
  EXPECT_EQ(*set(ServiceMode::Start).get("status"), Value(0));
  const std::string host = Value(Array{"192.168.1.5", "10.0.0.3"}).describe();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"standby vol1 10.0.0.1 from " + host, "standby vol1 10.0.0.2 from " + host,
                                      "standby vol1 10.0.0.3 from " + host, "activate vol1 10.0.0.3"}));

  // Not a listed controller: no target for the activation, whose failure is the status.
  calls_.clear();
  own_ = {"10.9.9.9"};
  results_ = {{"activate", 100036}};
  EXPECT_EQ(*set(ServiceMode::Start).get("status"), Value(100036));
  EXPECT_EQ(calls_.back(), "activate vol1 ");
  // Three standbys and the activation: having no target does not cut the sequence short.
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(Settings, RestartStopsCompletelyBeforeStarting) {
  const Value details = "withDetails";
  const Value reply = set(ServiceMode::Restart, &details);
  EXPECT_EQ(calls_.size(), 7u);
  EXPECT_EQ(calls_[2], "stop vol1 10.0.0.2");
  // rfind with position 0 tests for a prefix, leaving out the host description that follows.
  EXPECT_EQ(calls_[3].rfind("standby vol1 10.0.0.1", 0), 0u);
  EXPECT_EQ(calls_[6], "activate vol1 ");
  EXPECT_TRUE(reply.get("volumeInfo") && reply.get("status")) << reply.describe();
}

TEST_F(Settings, NothingChangesWhileTheUpdaterRuns) {
  updating_ = true;
  // The refusal comes back as status 100049 along with the unchanged state.
  EXPECT_EQ(set(ServiceMode::Stop), (Dictionary{{"state", "RUNNING"}, {"status", 100049}}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(
      sandbox_.logged("ERROR: set_service_state(vol1): Unsafe to change state since kzupdatefs is still running"));
}

TEST_F(Settings, RecycleAndAMissingListChangeLittle) {
  EXPECT_EQ(set(ServiceMode::Recycle), (Dictionary{{"state", "RUNNING"}, {"status", 0}}));
  EXPECT_TRUE(calls_.empty());
  std::filesystem::remove(sandbox_.path("/Library/Filesystems/Vorn/config/fsnameservers"));
  // Without the list, the only stop goes to the active host, under the name given in stats_. That
  // one stop must bring the volume down, or the restart would wait for it.
  stops_to_down_ = 1;
  set(ServiceMode::Restart);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop vol1 mdc2.local", "activate vol1 "}));
  // Two requests were made, so at least two connections must have been closed.
  EXPECT_GE(closed_, 2);
}

// A requested name that cannot be a volume's reaches no control: each one
// it would reach refuses it with its failure status, and it is never being
// grown. The queries still answer for it.
TEST_F(Settings, ANameTheCheckRefusesReachesNoControl) {
  // If the fake were asked, it would report progress 40; the 100, 0 and version 1 expected below
  // show that these names never get that far.
  updating_ = true;
  for (const std::string name : {"../vol1", "-rf", ".", "a/b"}) {
    SCOPED_TRACE(name);
    struct Case {
      ServiceMode mode;
      int status;
    } cases[] = {
        {ServiceMode::Stop, kStatusVolumeNotStopped},
        {ServiceMode::Start, kStatusVolumeNotStarted},
        {ServiceMode::Restart, kStatusVolumeNotStopped},
    };
    for (const Case& c : cases) {
      state_ = 2;
      Value reply;
      EXPECT_FALSE(talmovol::set_service_state(name, c.mode, &reply, nullptr));
      EXPECT_EQ(reply.get("status")->int_or(), c.status) << static_cast<int>(c.mode);
    }
    const Value details = "withDetails";
    Value reply;
    EXPECT_FALSE(talmovol::get_service_state(name, &reply, &details));
    EXPECT_EQ(*reply.get("updateProgressStatus"), Value(100.0));
    EXPECT_EQ(*reply.get("updateErrorStatus"), Value(0));
    EXPECT_EQ(*reply.get("setStateVersion"), Value(1));
  }
  // Four names with three modes each make twelve requests, none of which reached the recording
  // fakes.
  EXPECT_TRUE(calls_.empty());
  // Each refusal is logged as the control's own.
  EXPECT_TRUE(
      sandbox_.logged("ERROR: stop_volume_on_specific_ip(../vol1): Refusing a volume name that cannot name a file"));
  EXPECT_TRUE(sandbox_.logged("ERROR: activate_volume_by_host(-rf): Refusing a volume name that cannot name a file"));
  EXPECT_TRUE(sandbox_.logged("ERROR: standby_volume_by_host(a/b): Refusing a volume name that cannot name a file"));
}

}  // namespace
