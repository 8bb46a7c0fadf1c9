// keelhubctl's own reckoning in process: the health rule of "status", sizes,
// durations and states in words, and the config file's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/keelhubctl/ctl_defaults.h"
#include "host/keelhubctl/ctl_human.h"
#include "host/keelhubctl/ctl_status.h"

namespace {

using namespace keelhubctl;

plist::Value computer(const std::string& name, const std::string& role, bool reachable, bool fsmpm,
                      std::vector<std::string> volumes = {}) {
  plist::Array listed;
  for (auto& v : volumes) listed.emplace_back(v);
  plist::Dictionary d{{"address", "10.0.0." + name.substr(name.size() - 1)}, {"reachable", reachable}};
  if (reachable) {
    d.set("name", name);
    d.set("role", role);
    d.set("fsmpm", fsmpm);
    d.set("volumes", std::move(listed));
  } else {
    d.set("problem", "cannot reach keelhubd");
  }
  return plist::Value(std::move(d));
}

// An empty state is still stored under its key; the rule words it as "in an unknown state" instead
// of printing nothing after "is".
plist::Value volume(const std::string& name, const std::string& state) {
  return plist::Dictionary{{"name", name}, {"state", state}};
}

// The problem lists are compared whole and in order, so a surplus line fails a case just as a
// missing one does.
TEST(KeelhubctlStatusRule, WellOnlyWhenEveryComputerAnswersAndEveryVolumeRunsWithItsStandbys) {
  struct Case {
    std::string name;
    plist::Array computers, volumes;
    std::vector<std::string> problems;
  };
  // In "all well" client1 has fsmpm false and still causes no problem. The last two cases differ
  // just in the volume mdc2 lists: vol1 makes it a missing standby of vol1, vol2 leaves it out of
  // the reckoning.
  const std::vector<Case> cases = {
      {"all well",
       {computer("mdc1", "CONTROLLER", true, true, {"vol1"}), computer("mdc2", "CONTROLLER", true, true, {"vol1"}),
        computer("client1", "CLIENT", true, false)},
       {volume("vol1", "RUNNING")},
       {}},
      {"a computer that does not answer",
       {computer("mdc1", "CONTROLLER", true, true, {"vol1"}), computer("client2", "CLIENT", false, false)},
       {volume("vol1", "RUNNING")},
       {"computer 10.0.0.2 does not answer: cannot reach keelhubd"}},
      {"a stopped volume",
       {computer("mdc1", "CONTROLLER", true, true, {"vol1"})},
       {volume("vol1", "STOPPED")},
       {"volume vol1 is STOPPED"}},
      {"a volume whose state is unknown",
       {computer("mdc1", "CONTROLLER", true, true)},
       {volume("vol2", "")},
       {"volume vol2 is in an unknown state"}},
      {"a listing controller without fsmpm",
       {computer("mdc1", "CONTROLLER", true, true, {"vol1"}), computer("mdc2", "CONTROLLER", true, false, {"vol1"})},
       {volume("vol1", "RUNNING")},
       {"volume vol1 runs without its standby on mdc2"}},
      {"a controller that does not list the volume is no standby of it",
       {computer("mdc1", "CONTROLLER", true, true, {"vol1"}), computer("mdc2", "CONTROLLER", true, false, {"vol2"})},
       {volume("vol1", "RUNNING")},
       {}},
  };
  for (const auto& c : cases) {
    // These two keys are the shape status_problems reads; the volume states stand beside the
    // computers, not inside them.
    const plist::Value screen = plist::Dictionary{{"computers", c.computers}, {"volumeStates", c.volumes}};
    EXPECT_EQ(status_problems(screen), c.problems) << c.name;
  }
}

TEST(KeelhubctlHuman, SizesDurationsAndStatesInWords) {
  struct Case {
    plist::Dictionary reply;
    std::string expected;
  };
  // 1610612736 is 1.5 times 2^30, hence 1.5 GiB. 3725 seconds are 3600 + 120 + 5, and the odd 5
  // seconds are dropped. State 7 has no word and status is not a worded key, so both stay plain
  // numbers.
  const std::vector<Case> cases = {
      {{{"TotalSize", std::uint64_t{1610612736}}}, "TotalSize: 1.5 GiB\n"},
      {{{"RemainingSize", std::int64_t{0}}}, "RemainingSize: 0 bytes\n"},
      {{{"ramBytes", std::uint64_t{8} << 30}}, "ramBytes: 8 GiB\n"},
      {{{"Uptime", std::int64_t{3725}}}, "Uptime: 1 h 2 min\n"},
      {{{"State", std::int64_t{1}}}, "State: standby\n"},
      {{{"State", std::int64_t{2}}}, "State: active\n"},
      {{{"State", std::int64_t{7}}}, "State: 7\n"},
      {{{"showVolume", std::int64_t{2}}}, "showVolume: mounted read-write\n"},
      {{{"cpuHz", std::uint64_t{2400000000}}}, "cpuHz: 2.40 GHz\n"},
      {{{"status", std::int64_t{100021}}}, "status: 100021\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(plist::Value(c.reply), false), c.expected);
  // A list of dictionaries becomes a table: the keys form the heading, and two spaces separate the
  // columns.
  EXPECT_EQ(
      human(plist::Value(plist::Array{plist::Dictionary{{"name", "vol1"}, {"TotalSize", std::int64_t{2048}}}}), false),
      "name  TotalSize\nvol1  2 KiB\n");
}

TEST(KeelhubctlDefaults, ConfigFileLines) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> settings;
    std::string bad;
  };
  // The value of port ends before its trailing comment, blanks trimmed. A line without "=" is
  // reported by number, yet the user line after it is still read. A password is no setting of this
  // file and is refused like any unknown key.
  const std::vector<Case> cases = {
      {"host = mdc1\nuser=admin\n# a comment\n\nport = 311 # trailing\n",
       {{"host", "mdc1"}, {"user", "admin"}, {"port", "311"}},
       ""},
      {"http = yes\n", {{"http", "yes"}}, ""},
      {"host mdc1\nuser = ops\n", {{"user", "ops"}}, "line 1: expected host, user, port or http = VALUE"},
      {"password = secret\n", {}, "line 1: expected host, user, port or http = VALUE"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a message from one case cannot show up in the next; it must
    // stay empty when the text has no bad line.
    std::string bad;
    EXPECT_EQ(parse_config(c.text, &bad), c.settings) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
  }
}

}  // namespace
