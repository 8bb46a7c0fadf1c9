// Volume queries and control against a scripted port mapper: the list walk
// (active entry wins, whole-name matches, lists longer than 100 entries), the states
// on hosts and addresses, and the retries of stop and activation on the
// fake clock, counted in the messages that reached the port mapper.
#include <map>

#include <filesystem>

#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "tests/support/volume_names.h"
#include "tests/tqadmin/tqadmin_fixture.h"

using namespace tqtest;
using plist::Array;
using plist::Value;

namespace {

// The bit that marks a listed entry as active. The handler sets it on top of a constant 1, so an
// active entry goes out as 0x8001 and a standby one as 0x0001.
constexpr std::uint16_t kActive = 0x8000;

// One row of the scripted list. The strings are held as plain pointers, so they must outlive the
// listing; the tests pass string literals.
struct Entry {
  const char* name;
  const char* address;
  bool active;
};

// Fixture whose port mapper answers from listing_. The message type is read at byte 24 and, for a
// list request, the index at byte 30. Tests set the listing and the activation switches, call the
// function under test, then look at its result, the logged messages and the time slept on the fake
// clock.
class ScriptedPortMapper : public TQAdminTest {
 protected:
  void SetUp() override {
    TQAdminTest::SetUp();
    platform::set_clock(&clock_);
    // The handler looks at listing_ anew for each request, so a test can swap the list between two
    // queries on one open connection.
    port_mapper([this](const Bytes& m) {
      const std::uint16_t type = rd16(m, 24);
      std::lock_guard g(mutex_);
      if (type == 3) {
        const std::uint16_t index = rd16(m, 30);
        // An index past the last entry gets a nonzero status, which is how a walk learns that the
        // list has ended. With an empty listing this is already the answer for index 0.
        if (index >= listing_.size()) return list_reply(1, 0, 0, "0.0.0.0", 0, "");
        const Entry& e = listing_[index];
        // Port and process ID follow from the index: entry 0 has port 4000 and process 100, entry
        // 1 has 4001 and 101. Tests rely on this to tell which entry an answer came from.
        return list_reply(0, 4000 + index, static_cast<std::uint16_t>((e.active ? kActive : 0) | 1), e.address,
                          100 + index, e.name);
      }
      if (type == 10) {
        ++activations_;
        // The counter goes up before the comparison, so with refused_activations_ at 1 the first
        // request is refused (1 <= 1) and the second accepted (2 > 1). A refusal leaves the
        // listing as it was.
        if (activations_ <= refused_activations_) return pm(10, 1);
        // An accepted activation turns the whole listing active, whatever name or address the
        // request carried.
        if (activation_makes_active_)
          for (Entry& e : listing_) e.active = true;
        return pm(10, 0);
      }
      // Other types, such as start (4) and stop (5), get plain success and leave the listing
      // alone. A started volume therefore never appears in it and a stopped one never leaves it.
      return pm(type, 0);
    });
  }
  void TearDown() override {
    // The global clock pointer refers to a member of this fixture, so it has to be taken back
    // before the fixture is destroyed.
    platform::set_clock(nullptr);
    TQAdminTest::TearDown();
  }

  void listing(std::vector<Entry> entries) {
    std::lock_guard g(mutex_);
    listing_ = std::move(entries);
  }
  // Counts over the whole log since the test began; it is not reset between steps. Messages under
  // 26 bytes are passed over because the type fills bytes 24 and 25.
  int count(std::uint16_t type) {
    int n = 0;
    for (const Bytes& m : pm_->received()) n += m.size() >= 26 && rd16(m, 24) == type;
    return n;
  }
  // Indexes asked for by list messages, in order.
  std::vector<int> listed_indexes() {
    std::vector<int> out;
    for (const Bytes& m : pm_->received())
      if (m.size() >= 32 && rd16(m, 24) == 3) out.push_back(rd16(m, 30));
    return out;
  }

  platform::FakeClock clock_;
  std::mutex mutex_;
  std::vector<Entry> listing_;
  int activations_ = 0;
  // How many activations, counted from the first, are answered with status 1.
  int refused_activations_ = 0;
  // When false, activations are still answered with success but the entries stay standby.
  bool activation_makes_active_ = true;
};

TEST_F(ScriptedPortMapper, IndexOfVolumePrefersTheActiveEntryAndMatchesWholeNames) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string name;
    int index;
  } cases[] = {
      {"active after standby",
       {{"Media", "10.0.0.1", false}, {"Other", "10.0.0.1", true}, {"Media", "10.0.0.2", true}},
       "Media",
       2},
      {"first of two standby",
       {{"Other", "10.0.0.1", false},
        {"Media", "10.0.0.1", false},
        {"X", "10.0.0.1", false},
        {"Media", "10.0.0.2", false}},
       "Media",
       1},
      {"not listed", {{"Other", "10.0.0.1", true}}, "Media", kNoSuchVolumeIndex},
      {"prefix is not the name",
       {{"MediaX", "10.0.0.1", true}, {"Med", "10.0.0.1", true}},
       "Media",
       kNoSuchVolumeIndex},
      {"no name", {{"", "10.0.0.1", true}}, "", kNoSuchVolumeIndex},
  };
  const int ns = connect_ns();
  for (const Case& c : cases) {
    listing(c.entries);
    EXPECT_EQ(index_of_fsmvol_named(ns, c.name), c.index) << c.what;
  }
}

TEST_F(ScriptedPortMapper, StateOfVolumeIsTheHighestAndStopsAtTheActiveEntry) {
  const int ns = connect_ns();
  listing({{"Media", "10.0.0.1", false}, {"Media", "10.0.0.2", false}});
  EXPECT_EQ(state_of_volume(ns, "Media"), STATE_INACTIVE);
  EXPECT_EQ(state_of_volume(ns, "Other"), STATE_DOWN);
  EXPECT_EQ(state_of_volume(ns, ""), STATE_DOWN);
  // A standby volume is neither stopped nor enabled: being listed rules out the first, not being
  // active the second.
  EXPECT_FALSE(is_volume_stopped(ns, "Media"));
  EXPECT_FALSE(is_volume_enabled(ns, "Media"));

  listing({{"Media", "10.0.0.1", false}, {"Media", "10.0.0.2", true}, {"Media", "10.0.0.3", false}});
  // The log still holds the earlier walks, so the new requests are cut out by position. They are 0
  // and 1; entry 2 is not asked for once the active entry is found.
  const std::size_t before = listed_indexes().size();
  EXPECT_EQ(state_of_volume(ns, "Media"), STATE_ACTIVE);
  const std::vector<int> asked = listed_indexes();
  EXPECT_EQ(std::vector<int>(asked.begin() + before, asked.end()), (std::vector<int>{0, 1}));
  EXPECT_TRUE(is_volume_enabled(ns, "Media"));
}

TEST_F(ScriptedPortMapper, TheWalkGoesOnPastOneHundredEntriesToTheEndOfTheList) {
  const int ns = connect_ns();
  std::vector<Entry> many(150, Entry{"Other", "10.0.0.1", false});
  // The standby match at 120 must not end the walk, since the active one at 140 is still to come.
  many[120] = Entry{"Media", "10.0.0.1", false};
  many[140] = Entry{"Media", "10.0.0.2", true};
  listing(many);
  EXPECT_EQ(index_of_fsmvol_named(ns, "Media"), 140);
  EXPECT_EQ(index_of_fsmvol_named(ns, "Absent"), kNoSuchVolumeIndex);
  const std::vector<int> asked = listed_indexes();
  // The first walk stops at the active entry, the second at the list's end.
  ASSERT_EQ(asked.size(), 141u + 151u);
  EXPECT_EQ(asked[140], 140);
  // The last entry is 149; the request for 150 is the one answered with the end of the list.
  EXPECT_EQ(asked.back(), 150);
}

TEST_F(ScriptedPortMapper, StatesOnAddressesAndHosts) {
  const int ns = connect_ns();
  listing({{"Media", "10.0.0.1", false}, {"Media", "10.0.0.2", true}, {"Other", "10.0.0.3", true}});
  EXPECT_EQ(state_of_volume_on_ip(ns, "Media", "10.0.0.1"), STATE_INACTIVE);
  EXPECT_EQ(state_of_volume_on_ip(ns, "Media", "10.0.0.2"), STATE_ACTIVE);
  EXPECT_EQ(state_of_volume_on_ip(ns, "Media", "10.0.0.3"), STATE_DOWN);
  EXPECT_EQ(state_of_volume_on_host(ns, "Media", Value("10.0.0.2")), STATE_ACTIVE);
  EXPECT_EQ(state_of_volume_on_host(ns, "Media", Value(Array{Value("10.0.0.9"), Value("10.0.0.1")})), STATE_INACTIVE);
  EXPECT_EQ(state_of_volume_on_host(ns, "Media", Value(7)), STATE_DOWN);
  EXPECT_EQ(ip_of_active_volume_on_host(ns, "Media", Value(Array{Value("10.0.0.3"), Value("10.0.0.2")})),
            std::optional<std::string>("10.0.0.2"));
  EXPECT_EQ(ip_of_active_volume_on_host(ns, "Media", Value("10.0.0.3")), std::nullopt);

  // An FSM listed under 127.0.0.1 is this computer's: asked under one of
  // its interface addresses, the entry answers for it.
  const std::vector<std::string> own = get_host_ips();
  // Skipping returns from the test here, after the checks above have run; the ones below need an
  // interface address.
  if (own.empty()) GTEST_SKIP() << "this computer has no interface address";
  listing({{"Media", "127.0.0.1", true}});
  EXPECT_EQ(state_of_volume_on_host(ns, "Media", Value(own.front())), STATE_ACTIVE);
  EXPECT_EQ(state_of_volume_on_host(ns, "Media", Value("10.200.0.1")), STATE_DOWN);
  EXPECT_EQ(pid_of_local_volume_named(ns, "Media"), 100);
  listing({{"Media", "10.200.0.1", true}});
  // An active entry at another computer's address gives -1 and not its listed process ID.
  EXPECT_EQ(pid_of_local_volume_named(ns, "Media"), -1);
}

TEST_F(ScriptedPortMapper, VolumesOnAddresses) {
  const int ns = connect_ns();
  listing({{"Media", "10.0.0.1", false}, {"Media", "10.0.0.2", true}, {"Other", "10.0.0.3", true}});
  // No addresses means no volumes, not all of them.
  EXPECT_EQ(get_fsmvol_names_on_ips(ns, {}), Array{});
  EXPECT_EQ(get_fsmvol_names_on_ips(ns, {"10.0.0.2", "10.0.0.1"}),
            (Array{Value(plist::Dictionary{{"name", "Media"}, {"ip", "10.0.0.1"}}),
                   Value(plist::Dictionary{{"name", "Media"}, {"ip", "10.0.0.2"}})}));
}

TEST_F(ScriptedPortMapper, ListedEntryWithoutReachableFsmHasVolumeStatsOnly) {
  const int ns = connect_ns();
  listing({{"Media", "10.0.0.7", true}});
  // Locate (type 12) answers status 0 from the table's default: the FSM at
  // 0.0.0.0:0 refuses the connection.
  const std::optional<Value> volume = get_fsmvol_at_index(ns, 0);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->dict_if());
  EXPECT_EQ(volume->dict_if()->keys(), std::vector<std::string>{"VolumeStats"});
  const Value& stats = *volume->get("VolumeStats");
  EXPECT_EQ(stats.get("IPAddress")->string_or(), "10.0.0.7");
  EXPECT_EQ(stats.get("Name")->string_or(), "Media");
  EXPECT_EQ(stats.get("State")->int_or(), STATE_ACTIVE);
  EXPECT_EQ(stats.get("Port")->int_or(), 4000);
  EXPECT_EQ(stats.get("ProcessID")->int_or(), 100);
  // The size is absent rather than zero when the FSM cannot be reached.
  EXPECT_EQ(stats.get("TotalSize"), nullptr);
  EXPECT_FALSE(get_fsmvol_at_index(ns, 1));
  EXPECT_FALSE(get_fsmvol_named(ns, "Other"));
}

TEST_F(ScriptedPortMapper, StartingAVolumeThatRunsSendsNoStart) {
  listing({{"Media", "127.0.0.1", false}});
  // A standby entry already counts as running, so the call succeeds without a start message.
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), "127.0.0.1"), 0);
  EXPECT_EQ(count(4), 0);
  // Other is never added to the listing, so the 0 returned here does not depend on the volume
  // showing up after the start.
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Other"), "127.0.0.1"), 0);
  EXPECT_EQ(count(4), 1);
}

TEST_F(ScriptedPortMapper, StoppingADownVolumeSendsNoStop) {
  listing({{"Other", "127.0.0.1", true}});
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), "127.0.0.1"), 0);
  EXPECT_EQ(count(5), 0);
}

TEST_F(ScriptedPortMapper, AStopThatNeverTakesGivesUpAfterTwentyTries) {
  // The port mapper answers every stop with success, but the FSM stays listed.
  listing({{"Media", "127.0.0.1", false}});
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), "127.0.0.1"), kStatusVolumeNotStopped);
  EXPECT_EQ(count(5), kVolumeControlTries);
  // The waits of one second fall between the tries, so 20 stops make 19 seconds.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(kVolumeControlTries - 1));
}

TEST_F(ScriptedPortMapper, AnActivationRefusedLocallyGoesThroughTheOtherLocalAddresses) {
  listing({{"Media", "127.0.0.1", false}});
  refused_activations_ = 1;
  EXPECT_EQ(activate_volume_by_host(test_support::volume_name("Media"), "127.0.0.1"), 0);
  // The refused one, then the shotgun through 127.0.0.1 and "localhost"
  // (the interface addresses have no port mapper here).
  EXPECT_GE(count(10), 2);
  // The accepted request makes the entry active at once, so no wait is needed.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(0));
}

TEST_F(ScriptedPortMapper, AnActivationThatIsNeverSeenFailsAfterTwentyChecks) {
  listing({{"Media", "127.0.0.1", false}});
  activation_makes_active_ = false;
  EXPECT_EQ(activate_volume_by_host(test_support::volume_name("Media"), "127.0.0.1"), kStatusVolumeNotStarted);
  // The activation, then one again after each of the 20 checks.
  EXPECT_EQ(count(10), 1 + kVolumeControlTries);
  // Unlike the stop, there is a wait for each check: 20 seconds, with 21 activations sent.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(kVolumeControlTries));
}

}  // namespace

namespace {

// Adds configuration files for Archive and Media, which decide the volumes the summary reports.
class Summary : public ScriptedPortMapper {
 protected:
  void SetUp() override {
    ScriptedPortMapper::SetUp();
    const std::string config = root_ + "/Library/Filesystems/Vorn/config/";
    std::filesystem::create_directories(config);
    for (const char* v : {"Archive", "Media"})
      std::filesystem::copy_file(std::string(CFG_FIXTURES_DIR) + "/" + v + ".cfg", config + v + ".cfg");
  }
  void TearDown() override {
    // The cached list of computers is not part of the fixture, so it is cleared to keep entries
    // from reaching a later test.
    remove_cached_list_of_computers();
    ScriptedPortMapper::TearDown();
  }
};

TEST_F(Summary, ActiveEntriesWinUnlistedVolumesGetZerosAndNamesComeFromTheRegistry) {
  // Other is active but has no configuration file, so it is left out; Archive has a file but no
  // entry, so it gets the zeros.
  listing({{"Media", "10.0.0.1", false}, {"Other", "10.0.0.3", true}, {"Media", "10.0.0.2", true}});
  add_computer_to_cached_list(Value(
      plist::Dictionary{{"ServiceName", "S:47:x:1:"},
                        {"IPv4Address", "10.0.0.2"},
                        {"properties", Value(plist::Dictionary{{"computerName", "Two"}, {"role", "CONTROLLER"}})}}));
  const std::optional<Array> summary = get_volume_summary();
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 2u);
  EXPECT_EQ((*summary)[0], (Value(plist::Dictionary{{"VolumeName", "Archive"},
                                                    {"Host", ""},
                                                    {"Uptime", 0},
                                                    {"TotalSize", 0},
                                                    {"RemainingSize", 0},
                                                    {"MountedClients", 0},
                                                    {"HostIPAddress", ""},
                                                    {"HostComputerName", ""}})));
  const Value& media = (*summary)[1];
  EXPECT_EQ(media.get("VolumeName")->string_or(), "Media");
  EXPECT_EQ(media.get("HostIPAddress")->string_or(), "10.0.0.2");
  EXPECT_EQ(media.get("HostComputerName")->string_or(), "Two");

  // Without a registered computer the host's name stands in.
  remove_cached_list_of_computers();
  const std::optional<Array> again = get_volume_summary();
  ASSERT_TRUE(again);
  const Value& m = (*again)[1];
  // Two empty strings would also be equal, so the host is checked to be non-empty before the
  // comparison.
  EXPECT_FALSE(m.get("Host")->string_or().empty());
  EXPECT_EQ(m.get("HostComputerName")->string_or(), m.get("Host")->string_or());
}

}  // namespace
