// The judging parts of "writeSettings": which computers took a write and
// why the others did not, which label requests change a label, which files
// a write replaces on a computer, and the settings version.
#include <gtest/gtest.h>

#include "common/talmo_statuses.h"
#include "talmofss/talmofss_write_plan.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Builds one computer as the tests send it. Each pair in extra is set by its key on the finished
// dictionary, so passing "properties" replaces the whole default properties value and does not
// merge into it: the case with hostIPs therefore has no role.
Value computer(const std::string& address, Dictionary extra = {}) {
  Dictionary d{{"ipAddress", Value(address)}, {"properties", Dictionary{{"role", "CONTROLLER"}}}};
  for (auto& [k, v] : extra) d.set(k, v);
  return Value(std::move(d));
}

// Every computer that did not answer "status" 0 fails the write, with the
// reason it gave or why it was not reached.
TEST(WriteResults, EveryComputerThatDidNotTakeTheWriteFailsItWithItsReason) {
  // The short-form result below is judged twice, once with and once without these credentials.
  // They alone turn the reason from "not contacted: no credentials" into "no reply". The password
  // also gives the check at the end of the loop something to find.
  const Value with_password = computer("10.0.0.2", {{"userName", "admin"}, {"password", "pw"}});
  struct Case {
    const char* what;
    Value sent;
    std::optional<Value> result;  // none: the fan-out has no result for it
    // What the whole write returns: the status this computer reported, or kStatusPropertiesNotSent
    // when its result holds no "status" or there is no result.
    int status;
    const char* reason;  // "" for a computer that took it
  } cases[] = {
      {"answered 0", computer("10.0.0.2"), Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"status", 0}}), 0, ""},
      {"answered by another of its addresses",
       computer("10.0.0.2", {{"properties", Dictionary{{"hostIPs", Array{Dictionary{{"ipAddress", "10.1.0.2"}}}}}}}),
       Value(Dictionary{{"ipAddress", "10.1.0.2"}, {"status", 0}}), 0, ""},
      {"a failed step", computer("10.0.0.2"), Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"status", 100044}}), 100044,
       "status 100044"},
      {"cut off", computer("10.0.0.2"),
       Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"sessionStatus", "UNREACHABLE_HOST"}}), kStatusPropertiesNotSent,
       "UNREACHABLE_HOST"},
      {"refused the request", computer("10.0.0.2"),
       Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"error", "NOT_ENOUGH_PRIVS_ERR"}}), kStatusPropertiesNotSent,
       "NOT_ENOUGH_PRIVS_ERR"},
      {"short form without credentials", computer("10.0.0.2"),
       Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"type", "Tarn"}}), kStatusPropertiesNotSent,
       "not contacted: no credentials"},
      {"short form with credentials", with_password, Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"type", "Tarn"}}),
       kStatusPropertiesNotSent, "no reply"},
      {"no result at all", computer("10.0.0.2"), std::nullopt, kStatusPropertiesNotSent,
       "not contacted: not a computer of this SAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Beside a computer that took it, and a result for a computer not sent.
    const Array sent{computer("10.0.0.1"), c.sent};
    Array results{Value(Dictionary{{"ipAddress", "10.0.0.1"}, {"status", 0}}),
                  Value(Dictionary{{"ipAddress", "10.0.0.9"}, {"status", 100046}})};
    if (c.result) results.push_back(*c.result);
    Array write_results;
    EXPECT_EQ(talmofss::judge_write_results(sent, &results, &write_results), c.status);
    // An ASSERT because the lines after it index both entries. There is one entry for each sent
    // computer, in the order sent, even for one without a result.
    ASSERT_EQ(write_results.size(), 2u);
    EXPECT_EQ(write_results[0].get("reason"), nullptr);
    EXPECT_EQ(write_results[1].string_at("ipAddress"), "10.0.0.2");
    EXPECT_EQ(write_results[1].string_at("reason"), c.reason);
    // A sent entry may hold credentials, and the judged list must not repeat them. Only the case
    // built from with_password can fail here.
    EXPECT_EQ(write_results[1].get("password"), nullptr);
  }
  Array write_results;
  // Null results stand for a fan-out that gave nothing at all. This has its own reason, unlike an
  // existing array that merely lacks one computer, which is the last case above.
  EXPECT_EQ(talmofss::judge_write_results(Array{computer("10.0.0.1")}, nullptr, &write_results),
            kStatusPropertiesNotSent);
  EXPECT_EQ(write_results[0].string_at("reason"), "not contacted: the properties could not be sent");
}

// The first failure's status wins over a later computer's.
TEST(WriteResults, TheFirstComputersStatusWins) {
  const Array sent{computer("10.0.0.1"), computer("10.0.0.2"), computer("10.0.0.3")};
  const Array results{Value(Dictionary{{"ipAddress", "10.0.0.1"}, {"sessionStatus", "UNREACHABLE_HOST"}}),
                      Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"status", 100023}}),
                      Value(Dictionary{{"ipAddress", "10.0.0.3"}, {"status", 100044}})};
  // The list of judged computers is optional; with nullptr only the returned status is wanted.
  EXPECT_EQ(talmofss::judge_write_results(sent, &results, nullptr), 100023);
}

// What "readSettings" lists of the disks, sent back, labels nothing; a
// change of label, a removal or a truncation is applied.
TEST(LabelRequests, OnlyRequestsThatChangeALabelAreApplied) {
  // The state that requests are compared with, found by "_id_": disk2 carries LUN1 and disk3 has
  // no label. The truncation case names the same label but asks for 1048576, half of the size
  // listed here.
  const Value disks = Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}, {"size", 2097152}},
                            Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", ""}, {"size", 2097152}}};
  struct Case {
    const char* what;
    Value request;
    // True means that the request is passed on, not that it will succeed. The filter drops only
    // requests that would change nothing, so an unknown disk and an empty label for a labeled disk
    // stay in, to be dealt with by a later step.
    bool applied;
  } cases[] = {
      {"an unlabeled disk sent back", disks.array_if()->at(1), false},
      {"a labeled disk sent back", disks.array_if()->at(0), false},
      {"an empty label without size", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", ""}}, false},
      {"a new label", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "LUN2"}}, true},
      {"another label", Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUNX"}}, true},
      {"a removal", Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", ""}, {"oldName", "LUN1"}}, true},
      {"the same label truncated", Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}, {"size", 1048576}}, true},
      {"an empty label of a labeled disk (refused later)", Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", ""}}, true},
      {"an unknown disk", Dictionary{{"_id_", "Disk_/dev/disk9"}, {"name", ""}}, true},
  };
  for (const Case& c : cases) {
    // One request goes in at a time, so the size of the result, 1 or 0, tells whether it was kept.
    const Array kept = talmofss::label_requests_to_apply(Array{c.request}, disks);
    EXPECT_EQ(kept.size(), c.applied ? 1u : 0u) << c.what;
  }
}

// Empty contents ask for a deletion, which counts only if the computer has the file: Old.cfg is
// reported, Gone.cfg is not. A file the computer has but the request leaves out is not reported
// either, as with Old.cfg when only Media.cfg is sent.
TEST(WritePlanFiles, TheFilesAWriteReplacesOnAComputer) {
  const Value current = Dictionary{
      {"role", "CONTROLLER"},
      {"failoverPriority", 0},
      {"hostInterface", Dictionary{{"name", "eth0"}, {"ipAddress", "10.0.0.1"}}},
      {"fsnameserversContents", "10.0.0.1\n"},
      {"fsmlistContents", "Media 10.0.0.1 2\n"},
      {"configurationFiles",
       Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Media.cfg"}, {"contents", "media"}},
             Dictionary{{"path", "/Library/Filesystems/Vorn/config/Old.cfg"}, {"contents", "old"}}}},
      {"sanInfoDictionary", Dictionary{{"name", "SAN"}}},
      {"notificationsDictionary", Dictionary{}},
      {"sharedSecret", "s1"},
  };
  // Replaces whole top-level values, so a configurationFiles given here is the complete list sent.
  // The changes go into sent because current is the baseline of every case.
  auto with = [&](Dictionary changes) {
    Value sent = current;
    for (auto& [k, v] : changes) sent.dict_if()->set(k, v);
    return sent;
  };
  // The Media.cfg entry unchanged, sent along with a deletion and a new file to show that only the
  // differing ones are reported.
  const Value files_as_they_are = current.get("configurationFiles")->array_if()->at(0);
  struct Case {
    const char* what;
    Value sent;
    // Bare file names in the order expected; the vectors are compared element by element, so
    // Old.cfg must come before New.cfg.
    std::vector<std::string> files;
  } cases[] = {
      {"all as it is", current, {}},
      {"a volume file changed",
       with({{"configurationFiles",
              Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Media.cfg"}, {"contents", "media2"}}}}}),
       {"Media.cfg"}},
      {"a volume deleted, another new",
       with({{"configurationFiles",
              Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Old.cfg"}, {"contents", ""}},
                    Dictionary{{"path", "/Library/Filesystems/Vorn/config/New.cfg"}, {"contents", "new"}},
                    files_as_they_are}}}),
       {"Old.cfg", "New.cfg"}},
      {"a deletion of a file that is not there",
       with({{"configurationFiles",
              Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Gone.cfg"}, {"contents", ""}}}}}),
       {}},
      {"lines of other controllers only", with({{"fsmlistContents", "Media 10.0.0.1 2\nMedia 10.0.0.2 1\n"}}), {}},
      {"a new line of its own", with({{"fsmlistContents", "Media 10.0.0.1 2\nLab 10.0.0.1 2\n"}}), {"fsmlist"}},
      {"another priority", with({{"failoverPriority", 1}}), {"role.plist"}},
      {"another name server", with({{"fsnameserversContents", "10.0.0.2\n"}}), {"fsnameservers"}},
      {"SAN description", with({{"sanInfoDictionary", Dictionary{{"name", "Other"}}}}), {"saninfo.plist"}},
      {"an empty notifications dictionary over none", with({{"notificationsDictionary", Dictionary{}}}), {}},
      {"a secret", with({{"sharedSecret", "s2"}}), {".auth_secret"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(talmofss::files_that_change(c.sent, current), c.files) << c.what;
  }
}

// Equal settings have one version whatever their order or what else the
// read holds; a change of anything a write changes gives another.
TEST(SettingsVersion, ChangesWithWhatAWriteChangesOnly) {
  const Value base = Dictionary{
      {"SANInfo", Dictionary{{"name", "SAN"}, {"description", "d"}}},
      {"Notifications", Dictionary{}},
      {"Volumes", Array{Dictionary{{"_id_", "Volume_Media"}, {"Name", "Media"}}}},
      {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}, {"pathState", 1}}}},
      {"Computers", Array{Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", Dictionary{{"role", "CONTROLLER"}}}},
                          Dictionary{{"ipAddress", "10.0.0.2"}, {"properties", Dictionary{{"role", "CLIENT"}}}}}},
      {"hostIPAddressesArray", Array{"10.0.0.1"}},
  };
  const std::string version = talmofss::settings_version(base);
  EXPECT_EQ(version.size(), 64u);
  // Replaces one top-level value of the base settings and returns the version of the result, so
  // each expectation below tests a single key.
  auto changed = [&](const char* key, Value v) {
    Value c = base;
    c.dict_if()->set(key, std::move(v));
    return talmofss::settings_version(c);
  };
  // The same settings.
  EXPECT_EQ(changed("SANInfo", Dictionary{{"description", "d"}, {"name", "SAN"}}), version);
  // The computers in reverse order, one of them with an added uptime: neither the order nor a
  // reading that a write does not set may count.
  EXPECT_EQ(changed("Computers",
                    Array{Dictionary{{"ipAddress", "10.0.0.2"},
                                     {"properties", Dictionary{{"role", "CLIENT"}, {"uptime", 5}}}},
                          Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", Dictionary{{"role", "CONTROLLER"}}}}}),
            version);
  // Only pathState differs, 2 instead of 1. It is an observed state of the disk and not a setting.
  EXPECT_EQ(changed("Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}, {"pathState", 2}}}),
            version);
  // A whole top-level key can be left out of the version, too.
  EXPECT_EQ(changed("hostIPAddressesArray", Array{"10.0.0.1", "10.0.0.5"}), version);
  // Other settings.
  EXPECT_NE(changed("SANInfo", Dictionary{{"name", "SAN2"}, {"description", "d"}}), version);
  EXPECT_NE(changed("Volumes", Array{}), version);
  // pathState is absent here as well, but the case above shows that its value does not count; the
  // label LUN2 makes the difference.
  EXPECT_NE(changed("Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN2"}}}), version);
  EXPECT_NE(changed("Computers",
                    Array{Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", Dictionary{{"role", "CLIENT"}}}},
                          Dictionary{{"ipAddress", "10.0.0.2"}, {"properties", Dictionary{{"role", "CLIENT"}}}}}),
            version);
  // An empty list under a key still differs from having no such key.
  EXPECT_NE(changed("Notifications", Dictionary{{"Addresses", Array{}}}), version);
}

}  // namespace
