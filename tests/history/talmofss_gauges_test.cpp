// The SAN plug-in's /metrics gauges from its figures: volumes' states and
// sizes, the other computers' answers, the registry's size and the
// notifications that wait, and what has no line because it is not known.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "common/talmo_peer_contacts.h"
#include "keelhub/context.h"
#include "platform/clock.h"
#include "talmofss/talmofss_gauges.h"
#include "talmofss/talmofss_notifications.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// family -> the text of each sample: "label=value,...=number".
std::map<std::string, std::vector<std::string>> lines_of(const std::vector<keelhub::gauges::Family>& families) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : families) {
    // Indexing creates the entry even when a family has no samples, so such a family shows up with
    // an empty list instead of being absent.
    std::vector<std::string>& lines = out[f.name];
    for (const auto& s : f.samples) {
      std::string text;
      // A comma follows every label, the last one too, so "volume=run,=1" has one label and a
      // sample without labels reads just "=6".
      for (const auto& [name, value] : s.labels) text += name + "=" + value + ",";
      char number[64];
      // Seventeen significant digits print sizes in full: 2^40 comes out as 1099511627776, where
      // the default precision of %g would give 1.09951e+12 and the comparisons would fail.
      std::snprintf(number, sizeof number, "%.17g", s.value);
      lines.push_back(text + "=" + number);
    }
  }
  return out;
}

// A size passed as nullopt leaves its key out of the dictionary, which is a different input from a
// size of 0.
Value statistics(std::optional<std::uint64_t> total, std::optional<std::uint64_t> free) {
  Dictionary d{{"Host", "mdc1"}};
  if (total) d.set("TotalSize", Value(*total));
  if (free) d.set("RemainingSize", Value(*free));
  return d;
}

// The counts decide which volumes have state lines and the statistics decide which have size
// lines. "elsewhere" has no statistics and "off" has sizes of 0, so both get their three state
// lines but no size line.
TEST(SanGauges, VolumesByStateWithSizesOnlyFromAnFsmThatGaveThem) {
  // As the expected lines show, a first number of 1 makes a volume running and the second number
  // is given out as its standby FSMs. A volume is stopped when both are 0: "standby" with {0, 2}
  // is neither running nor stopped.
  const std::map<std::string, FsmCounts> counts{{"run", {1, 1, 0, "10.0.0.1"}},
                                                {"standby", {0, 2, -1, ""}},
                                                {"off", {0, 0, -1, ""}},
                                                {"elsewhere", {1, 0, 3, "10.0.0.2"}}};
  // Statistics of the volumes active here ("elsewhere" runs on another
  // computer); an FSM that gave a size of 0 gave none.
  const std::map<std::string, Value> stats{
      {"run", statistics(1ULL << 40, 1ULL << 30)}, {"standby", statistics(1000, 10)}, {"off", statistics(0, 0)}};
  talmofss::SanFigures figures;
  figures.volumes = talmofss::volume_figures(counts, stats);
  const auto lines = lines_of(talmofss::san_gauge_families(figures));
  // Expected samples stand in the order of the volume names, which is the order of the map they
  // come from. The comparison is of whole lists, so an extra, missing or reordered line fails the
  // case.
  struct Case {
    const char* family;
    std::vector<std::string> lines;
  } cases[] = {
      {"vorn_volume_running", {"volume=elsewhere,=1", "volume=off,=0", "volume=run,=1", "volume=standby,=0"}},
      {"vorn_volume_stopped", {"volume=elsewhere,=0", "volume=off,=1", "volume=run,=0", "volume=standby,=0"}},
      {"vorn_volume_standby_fsms", {"volume=elsewhere,=0", "volume=off,=0", "volume=run,=1", "volume=standby,=2"}},
      {"vorn_volume_size_bytes", {"volume=run,=1099511627776", "volume=standby,=1000"}},
      {"vorn_volume_free_bytes", {"volume=run,=1073741824", "volume=standby,=10"}},
  };
  for (const Case& c : cases) {
    // The map is const and at() throws for a missing name, so this check has to come first to
    // report which family is absent.
    ASSERT_TRUE(lines.contains(c.family)) << c.family;
    EXPECT_EQ(lines.at(c.family), c.lines) << c.family;
  }
}

// Calls are noted by address but figures are given by registry record, so a record's addresses
// must be brought together. A failed call changes whether a computer is reachable but not the time
// of its last answer.
TEST(SanGauges, OtherComputersByTheirLastCallAndTheRegistrysSize) {
  // The noted contacts are shared by the whole process, so they are emptied first; an address
  // noted by another test would otherwise change the figures.
  talmo::contacts::clear();
  platform::FakeClock clock;
  // note() is given no time of its own. The fake clock has to be installed before the calls are
  // noted, so that their times can be told from the start time.
  platform::ScopedClock installed(&clock);
  auto seconds_now = [&clock] { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); };
  // This is taken before the first advance, so the six calls below fall at start + 1 to start + 6.
  const double start = seconds_now();
  // What the calls left, a second apart: an answer, then silence; silence,
  // then an answer at a second address; an answer only; nothing; an answer
  // of an address no record has.
  for (auto [address, answered] : std::vector<std::pair<const char*, bool>>{{"10.0.0.2", true},
                                                                            {"10.0.0.2", false},
                                                                            {"10.0.0.3", false},
                                                                            {"10.1.0.3", true},
                                                                            {"10.0.0.4", true},
                                                                            {"10.0.0.6", true}}) {
    // The clock moves before each note, which gives every call its own second and makes the
    // expected ages differ.
    clock.advance(std::chrono::seconds(1));
    talmo::contacts::note(address, answered);
  }

  auto record = [](const char* address, std::vector<const char*> more, const char* name) {
    // The list of addresses begins with the main one and goes on with the others, so a call to any
    // of them can be matched to this record.
    Array all{Value(address)};
    for (const char* m : more) all.emplace_back(m);
    Dictionary r{{"ServiceName", std::string("S:47:t:1:") + address},
                 {"IPv4Address", address},
                 {"IPv4Addresses", Value(std::move(all))}};
    // Without a name the record has no "properties" at all, and its lines are expected to carry an
    // empty computer label.
    if (name) r.set("properties", Dictionary{{"computerName", name}});
    return Value(std::move(r));
  };
  const Array registry{record("10.0.0.1", {"127.0.0.1"}, "self"), record("10.0.0.2", {}, "b"),
                       record("10.0.0.3", {"10.1.0.3"}, "c"),     record("10.0.0.4", {}, nullptr),
                       record("10.0.0.5", {}, "never called"),    Value(Dictionary{{"ServiceName", "no address"}})};
  talmofss::SanFigures figures;
  figures.registry_size = registry.size();
  // The session refresh calls c at its second address, and never b.
  figures.computers = talmofss::computer_figures(registry, {"10.0.0.1"}, {"10.1.0.3", "10.0.0.9"});
  ASSERT_EQ(figures.computers.size(), 4U);
  figures.now = start + 106;
  auto lines = lines_of(talmofss::san_gauge_families(figures));
  EXPECT_EQ(lines["vorn_computer_reachable"],
            (std::vector<std::string>{"address=10.0.0.2,computer=b,=0", "address=10.0.0.3,computer=c,=1",
                                      "address=10.0.0.4,computer=,=1"}));
  EXPECT_EQ(lines["vorn_computer_last_answer_age_seconds"],
            (std::vector<std::string>{"address=10.0.0.2,computer=b,=105", "address=10.0.0.3,computer=c,=102",
                                      "address=10.0.0.4,computer=,=101"}));
  EXPECT_EQ(lines["vorn_registry_computers"], std::vector<std::string>{"=6"});
  // Whether an age that grows means silence: only for a computer called
  // every 1800 seconds, called already or not.
  EXPECT_EQ(lines["vorn_computer_polled"],
            (std::vector<std::string>{"address=10.0.0.2,computer=b,=0", "address=10.0.0.3,computer=c,=1",
                                      "address=10.0.0.4,computer=,=0", "address=10.0.0.5,computer=never called,=0"}));

  // A clock set back gives an age of 0, never a negative one.
  figures.now = start - 100;
  lines = lines_of(talmofss::san_gauge_families(figures));
  EXPECT_EQ(lines["vorn_computer_last_answer_age_seconds"],
            (std::vector<std::string>{"address=10.0.0.2,computer=b,=0", "address=10.0.0.3,computer=c,=0",
                                      "address=10.0.0.4,computer=,=0"}));
}

// Waiting messages are counted by the condition at the end of their key. The three conditions have
// a line even at 0, so a missing or malformed lookup gives zeros instead of missing lines.
TEST(SanGauges, NotificationsThatWaitByCondition) {
  struct Case {
    const char* what;
    Value retry;  // the context's "notificationRetryLookup", null for none
    std::vector<std::string> lines;
  } cases[] = {
      {"no context entry",
       Value(),
       {"condition=ExceededSoftQuota,=0", "condition=FibreFailure,=0", "condition=FreeSpaceThreshold,=0"}},
      {"not a dictionary",
       Value("x"),
       {"condition=ExceededSoftQuota,=0", "condition=FibreFailure,=0", "condition=FreeSpaceThreshold,=0"}},
      {"each kind of key",
       Dictionary{{"vol1-FreeSpaceThreshold", Dictionary{}},
                  {"vol2-FreeSpaceThreshold", Dictionary{}},
                  {"vol1-user-ann-ExceededSoftQuota", Dictionary{}},
                  {"FibreFailure", Dictionary{}},
                  {"FreeSpaceThresholdish", Dictionary{}}},
       {"condition=ExceededSoftQuota,=1", "condition=FibreFailure,=1", "condition=FreeSpaceThreshold,=2"}},
  };
  for (const Case& c : cases) {
    Value dict = Dictionary{};
    // A null case leaves the key out altogether, so the first case tests an absent entry and not
    // one that holds null.
    if (!c.retry.is_null()) dict.dict_if()->set("notificationRetryLookup", c.retry);
    keelhub::Context context{};
    // The context holds a pointer to this dictionary, so the dictionary must live until the counts
    // have been taken.
    context.dictionary = &dict;
    talmofss::SanFigures figures;
    figures.failing_notifications = failing_notifications_by_condition(&context);
    auto lines = lines_of(talmofss::san_gauge_families(figures));
    EXPECT_EQ(lines["vorn_notification_failing_messages"], c.lines) << c.what;
  }
  // Without a context the three conditions are still there.
  EXPECT_EQ(failing_notifications_by_condition(nullptr).size(), 3U);
}

}  // namespace
