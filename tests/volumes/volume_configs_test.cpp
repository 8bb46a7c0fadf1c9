// The merge of volume diffs into complete configuration files, the making of
// a volume through kzmkfs, the listing of local volumes with their growth
// status, and VolumeManager's growths with a stand-in updater.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/VolumeManager.h"
#include "common/talmo_common.h"
#include "common/talmo_volume_configs.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/plist/xml.h"
#include "tests/cfg/cfg_test_support.h"
#include "tests/support/volume_names.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

const Value yes("YES");

class VolumeFiles : public CfgRoot {
 protected:
  // The base set-up comes first because the files and directories below go under its root. The bin
  // directory is where tool() puts its scripts, and var/run takes the status files of growths.
  void SetUp() override {
    CfgRoot::SetUp();
    for (const char* v : {"Media", "Archive", "Lab"}) writeConfig(v, fixture(std::string(v) + ".cfg"));
    std::filesystem::create_directories(root_ + "/var/run");
    std::filesystem::create_directories(root_ + "/Library/Filesystems/Vorn/bin");
  }

  // The written form of the volume's current file.
  std::string current(const std::string& volume) {
    // Parses the file and writes it out again. The merge returns volumes in this form, so
    // comparing with the raw fixture text could fail on layout alone.
    auto parser = TalmoCFGParser::parserForFile(volume);
    EXPECT_TRUE(parser && parser->parse()) << volume;
    return parser ? parser->configFileRepresentation().value_or("") : "";
  }
  // The entry for path, or null.
  static const Value* entry_for(const Array& entries, const std::string& path) {
    // The result points into `entries`, so the array must outlive it.
    for (const Value& e : entries)
      if (e.get("path")->string_or() == path) return &e;
    return nullptr;
  }
  // Returns a copy, since the parser that owns the dictionary ends with this call. Text without a
  // Globals section gives an empty dictionary.
  static Dictionary globals_of(const std::string& text) {
    TalmoCFGParser parser;
    parser.parseText(text);
    const Value* g = parser.dictionary().find("Globals");
    return g && g->dict_if() ? *g->dict_if() : Dictionary{};
  }

  // A tool script under the root's tool directory.
  void tool(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/Library/Filesystems/Vorn/bin/" + name;
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it can be run. A new file is not executable by itself, hence the chmod that follows.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  struct Merge {
    int status = -1;
    Array entries;
    std::vector<VolumeName> make, grow, restart;
  };
  Merge merge(const Value& diffs) {
    Merge m;
    m.status = merge_and_read_volume_contents(&diffs, &m.entries, &m.make, &m.grow, &m.restart);
    return m;
  }
};

using Names = std::vector<VolumeName>;
Names names(std::initializer_list<const char*> texts) {
  Names out;
  for (const char* text : texts) out.push_back(test_support::volume_name(text));
  return out;
}

TEST_F(VolumeFiles, AChangeOnlyInMaxLogsIsARestartAndTheOthersAreReread) {
  const std::string archive = current("Archive"), lab = current("Lab");
  Merge m = merge(Value(Array{Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 8}}}})}));
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.restart, names({"Media"}));
  EXPECT_TRUE(m.make.empty());
  EXPECT_TRUE(m.grow.empty());
  ASSERT_EQ(m.entries.size(), 3u);
  const Value* media = entry_for(m.entries, configPath("Media"));
  ASSERT_TRUE(media);
  EXPECT_EQ(globals_of(media->get("contents")->string_or()).find("MaxLogs")->int_or(), 8);
  EXPECT_EQ(entry_for(m.entries, configPath("Archive"))->get("contents")->string_or(), archive);
  EXPECT_EQ(entry_for(m.entries, configPath("Lab"))->get("contents")->string_or(), lab);
}

TEST_F(VolumeFiles, DeletedNewAndGrownVolumes) {
  Dictionary fresh = TalmoCFGParser::parserForFile("Media").value().dictionary();
  ASSERT_TRUE(TalmoCFGParser::parserForFile("Media")->parse());
  auto parser = TalmoCFGParser::parserForFile("Media");
  parser->parse();
  fresh = parser->dictionary();
  fresh.set("Name", "Fresh");
  fresh.set("_id_", "Fresh");  // without the "Volume_" prefix
  fresh.set("_newid_", yes);
  const Array diffs{
      Value(Dictionary{{"_id_", "Volume_Gone"}, {"_obsoleteid_", yes}}),
      Value(Dictionary{{"_id_", "Volume_Archive"}, {"_obsoleteid_", yes}}),
      Value(fresh),
  };
  Merge m = merge(Value(diffs));
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.make, names({"Fresh"}));
  ASSERT_EQ(m.entries.size(), 5u);
  EXPECT_EQ(m.entries[0], (Value(Dictionary{{"contents", ""}, {"path", ""}})));
  EXPECT_EQ(m.entries[1], (Value(Dictionary{{"contents", ""}, {"path", Value(configPath("Archive"))}})));
  EXPECT_EQ(m.entries[2].get("path")->string_or(), configPath("Fresh"));
  EXPECT_FALSE(m.entries[2].get("contents")->string_or().empty());
  // Media and Lab are read again; Archive is not.
  EXPECT_TRUE(entry_for(m.entries, configPath("Media")));
  EXPECT_TRUE(entry_for(m.entries, configPath("Lab")));
}

TEST_F(VolumeFiles, TheFirstFailureStopsTheWalkButEveryVolumeIsStillWritten) {
  const std::string archive = current("Archive");
  const Array diffs{
      Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 8}}}}),
      Value(Dictionary{{"_id_", "Volume_Missing"}, {"Globals", Dictionary{{"MaxLogs", 2}}}}),
      Value(Dictionary{{"_id_", "Volume_Archive"}, {"Globals", Dictionary{{"MaxLogs", 9}}}}),
  };
  Merge m = merge(Value(diffs));
  EXPECT_EQ(m.status, kStatusConfigFileNotParsed);
  EXPECT_EQ(m.restart, names({"Media"}));
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(
      globals_of(entry_for(m.entries, configPath("Media"))->get("contents")->string_or()).find("MaxLogs")->int_or(), 8);
  EXPECT_EQ(entry_for(m.entries, configPath("Archive"))->get("contents")->string_or(), archive);
  EXPECT_TRUE(entry_for(m.entries, configPath("Lab")));
}

// Each case runs as a merge of its own. A diff without an _id_ is passed over and counts as
// success, while the other two fail with different codes.
TEST_F(VolumeFiles, BadDiffs) {
  struct Case {
    const char* what;
    Value diff;
    int status;
  } cases[] = {
      {"name that leaves the directory", Value(Dictionary{{"_id_", "Volume_../x"}, {"_obsoleteid_", yes}}),
       kStatusConfigFileNotParsed},
      {"new volume without its parts", Value(Dictionary{{"_id_", "Volume_N"}, {"Name", "N"}, {"_newid_", yes}}),
       kStatusConfigFileNotWritten},
      {"no _id_ is skipped", Value(Dictionary{{"Globals", Dictionary{}}}), 0},
  };
  for (const Case& c : cases) {
    Merge m = merge(Value(Array{c.diff}));
    EXPECT_EQ(m.status, c.status) << c.what;
    // Even a failed merge returns the three existing volumes.
    EXPECT_EQ(m.entries.size(), 3u) << c.what;
  }
  Merge none;
  // Null diffs are allowed and mean no changes: all volumes are just read.
  none.status = merge_and_read_volume_contents(nullptr, &none.entries, &none.make, &none.grow, &none.restart);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.entries.size(), 3u);
}

// A file of the configuration folder whose name no request could give (a
// leading "-") is read again and sent as it is, and nothing more: no diff
// can name it, so it is never made, grown or restarted.
TEST_F(VolumeFiles, AListedFileWhoseNameTheCheckRefusesIsStillSentAsItIs) {
  writeConfig("-Odd", fixture("Lab.cfg"));
  const std::string odd = current("-Odd.cfg");
  ASSERT_FALSE(odd.empty());
  const Value diff(Dictionary{{"_id_", "Volume_-Odd"}, {"Globals", Dictionary{{"MaxLogs", 8}}}});
  Merge refused = merge(Value(Array{diff}));
  EXPECT_EQ(refused.status, kStatusConfigFileNotParsed);
  Merge m = merge(Value(Array{}));
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.entries.size(), 4u);
  const Value* entry = entry_for(m.entries, configPath("-Odd"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get("contents")->string_or(), odd);
  EXPECT_TRUE(m.make.empty() && m.grow.empty() && m.restart.empty());
  const Value nothing(Array{});
  VolumeMerge plan = merge_volume_diffs(&nothing);
  ASSERT_TRUE(plan.plan("-Odd"));
  EXPECT_EQ(plan.plan("-Odd")->action, "none");
}

// A volume whose name holds a dot is changed and deleted through its own
// file, never through the file of the name before the dot.
TEST_F(VolumeFiles, ADottedVolumeNameChangesOnlyItsOwnFile) {
  writeConfig("Media.v2", fixture("Archive.cfg"));
  const std::string media = current("Media");
  const struct {
    const char* what;
    Value diff;
    const char* dotted_contents;  // "" deleted, else a text the entry holds
  } cases[] = {
      {"deleted", Value(Dictionary{{"_id_", "Volume_Media.v2"}, {"_obsoleteid_", yes}}), ""},
      {"changed", Value(Dictionary{{"_id_", "Media.v2"}, {"Globals", Dictionary{{"MaxLogs", 7}}}}), "MaxLogs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Merge m = merge(Value(Array{c.diff}));
    EXPECT_EQ(m.status, 0);
    const Value* dotted = entry_for(m.entries, configPath("Media.v2"));
    ASSERT_TRUE(dotted);
    const std::string contents = dotted->get("contents")->string_or();
    if (*c.dotted_contents) {
      EXPECT_NE(contents.find(c.dotted_contents), std::string::npos) << contents;
    } else {
      EXPECT_EQ(contents, "");
    }
    const Value* plain = entry_for(m.entries, configPath("Media"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get("contents")->string_or(), media) << "Media is written as it is";
  }
}

// What a diff repeats of the current configuration costs nothing: sending
// back the listing of readSettings neither remakes nor grows.
TEST_F(VolumeFiles, WhatADiffRepeatsIsNoChange) {
  auto parser = TalmoCFGParser::parserForFile("Media");
  ASSERT_TRUE(parser && parser->parse());
  Dictionary listed = parser->dictionary();
  listed.set("UpdateErrorStatus", 0);
  const Value audio = *parser->dictionary().find("StripeGroups")->array_if()->back().get("Nodes");
  const struct {
    const char* what;
    Value diff;
    const char* action;
    const char* reason;  // part of the plan's reason
  } cases[] = {
      {"the whole listing sent back", Value(listed), "none", ""},
      {"the same journal size",
       Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"JournalSize", 16777216}}}}), "none", ""},
      {"the same block size written unsigned",
       Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"FsBlockSize", std::uint64_t{4096}}}}}),
       "none", ""},
      {"the same nodes of a group",
       Value(Dictionary{{"_id_", "Volume_Media"},
                        {"StripeGroups", Array{Dictionary{{"_id_", "StripeGroup_Audio"}, {"Nodes", audio}}}}}),
       "none", ""},
      {"another journal size",
       Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"JournalSize", 33554432}}}}), "grow",
       "journal size has changed"},
      {"another block size",
       Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}}), "remake",
       "block size has changed"},
      {"another MaxLogs", Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"MaxLogs", 11}}}}),
       "update", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value diffs(Array{c.diff});
    VolumeMerge m = merge_volume_diffs(&diffs);
    EXPECT_EQ(m.status, 0);
    const VolumePlan* plan = m.plan("Media");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->action, c.action);
    EXPECT_NE(plan->reason.find(c.reason), std::string::npos) << plan->reason;
    EXPECT_EQ(std::string(c.action) == "remake", m.toMake == names({"Media"}));
    EXPECT_EQ(std::string(c.action) == "grow", m.toGrow == names({"Media"}));
    if (std::string(c.action) == "none") {
      EXPECT_EQ(entry_for(m.entries, configPath("Media"))->get("contents")->string_or(), current("Media"));
    }
  }
}

// A new volume is refused, and nothing of it made, when its name is taken
// (by a file or a data directory) or its _id_ and Name disagree.
TEST_F(VolumeFiles, ANewVolumeNeverTakesThePlaceOfAnother) {
  auto parser = TalmoCFGParser::parserForFile("Media");
  ASSERT_TRUE(parser && parser->parse());
  auto fresh = [&](const std::string& id, const std::string& name) {
    Dictionary d = parser->dictionary();
    d.set("_id_", id);
    d.set("Name", name);
    d.set("_newid_", yes);
    return Value(d);
  };
  std::filesystem::create_directories(root_ + "/Library/Filesystems/Vorn/data/Kept");
  const struct {
    const char* what;
    Value diff;
    int status;
  } cases[] = {
      {"named like an existing volume", fresh("Volume_Media", "Media"), kStatusConfigFileNotWritten},
      {"named like an existing data directory", fresh("Volume_Kept", "Kept"), kStatusConfigFileNotWritten},
      {"_id_ and Name disagree", fresh("Volume_Fresh", "Lab"), kStatusConfigFileNotWritten},
      {"a new name", fresh("Volume_Fresh", "Fresh"), 0},
  };
  const std::string media = current("Media"), lab = current("Lab");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Merge m = merge(Value(Array{c.diff}));
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.make.empty(), c.status != 0);
    EXPECT_EQ(entry_for(m.entries, configPath("Media"))->get("contents")->string_or(), media);
    EXPECT_EQ(entry_for(m.entries, configPath("Lab"))->get("contents")->string_or(), lab);
    EXPECT_EQ(entry_for(m.entries, configPath("Kept")), nullptr);
  }
}

// A refused change of a volume to make or grow leaves its file as it is:
// a changed volume's entry is its current file again, a new volume has none.
TEST_F(VolumeFiles, ARefusedChangeKeepsTheCurrentFile) {
  auto parser = TalmoCFGParser::parserForFile("Media");
  ASSERT_TRUE(parser && parser->parse());
  Dictionary fresh = parser->dictionary();
  fresh.set("_id_", "Volume_Fresh");
  fresh.set("Name", "Fresh");
  fresh.set("_newid_", yes);
  std::string raw;
  ASSERT_TRUE(platform::read_whole_file(configPath("Media"), &raw));
  const Value diffs(
      Array{Value(Dictionary{{"_id_", "Volume_Media"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}}), Value(fresh)});
  VolumeMerge m = merge_volume_diffs(&diffs);
  ASSERT_EQ(m.toMake, names({"Media", "Fresh"}));
  m.refuse(test_support::volume_name("Media"), kStatusPropertiesNotSent, "not delivered");
  m.refuse(test_support::volume_name("Fresh"), kStatusPropertiesNotSent, "not delivered");
  EXPECT_TRUE(m.toMake.empty());
  EXPECT_EQ(m.status, kStatusPropertiesNotSent);
  EXPECT_EQ(entry_for(m.entries, configPath("Media"))->get("contents")->string_or(), raw);
  EXPECT_EQ(entry_for(m.entries, configPath("Fresh")), nullptr);
  EXPECT_EQ(m.plan("Media")->status, kStatusPropertiesNotSent);
  EXPECT_EQ(m.plan("Fresh")->reason, "not delivered");
}

TEST_F(VolumeFiles, MakingAVolumeJudgesStatusAndOutputWords) {
  struct Case {
    const char* what;
    std::string script;
    int status;
  } cases[] = {
      {"clean", "echo made $2\nexit 0\n", 0},
      {"ERROR in capitals, exit 0", "echo 'ERROR: no disks'\nexit 0\n", kStatusVolumeNotInitialized},
      {"fatal", "echo 'kzmkfs: Fatal: x'\n", kStatusVolumeNotInitialized},
      {"critical", "echo 'CrItIcAl'\n", kStatusVolumeNotInitialized},
      {"exit 1, quiet", "exit 1\n", kStatusVolumeNotInitialized},
  };
  for (const Case& c : cases) {
    tool("kzmkfs", "echo \"$@\" >> " + root_ + "/kzmkfs.args\n" + c.script);
    EXPECT_EQ(initialize_volume_named(test_support::volume_name("Media")), c.status) << c.what;
  }
  EXPECT_EQ(readFile(root_ + "/kzmkfs.args"), "-F Media\n-F Media\n-F Media\n-F Media\n-F Media\n");
}

// --- growth ----------------------------------------------------------------------------------

class Growth : public VolumeFiles {
 protected:
  void SetUp() override {
    VolumeFiles::SetUp();
    VolumeManager::setPropertiesSender([this](const Array& computers) {
      std::lock_guard g(mutex_);
      sent_.push_back(computers);
    });
    // The stand-in updater: progress into its status file, then waits for
    // "go" and exits with the number in "exit".
    tool("kzupdatefs", "echo \"$@\" > " + root_ + "/updater.args\n" +
                           "echo '<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>updateProgressionStatus</key><integer>40</integer></dict></plist>' > " +
                           root_ + "/var/run/kzupdatefs_status_$3.plist\n" + "echo out; echo err >&2\n" +
                           "while [ ! -e " + root_ + "/go ]; do sleep 0.01; done\n" + "exit $(cat " + root_ +
                           "/exit)\n");
    std::ofstream(VolumeManager::backupFilePath(test_support::volume_name("Media"))) << "# previous\n";
  }
  void TearDown() override {
    VolumeManager::setPropertiesSender(nullptr);
    remove_cached_list_of_computers();
    VolumeFiles::TearDown();
  }
  void register_computer(const std::string& address, const std::string& role) {
    add_computer_to_cached_list(Value(Dictionary{
        {"ServiceName", Value((role == "CONTROLLER" ? "S:47:s" : "C:47:s") + address + ":1:")},
        {"IPv4Address", Value(address)},
        {"properties", Value(Dictionary{{"role", Value(role)},
                                        {"visibleDisks", Array{Value(Dictionary{{"serialNumber", "S1"}})}}})}}));
  }
  bool wait_done(const std::string& volume) {
    for (int i = 0; i < 1000; ++i) {
      if (!VolumeManager::defaultManager().isVolumeBeingUpdated(test_support::volume_name(volume))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<Array> sent() {
    std::lock_guard g(mutex_);
    return sent_;
  }
  std::mutex mutex_;
  std::vector<Array> sent_;
};

TEST_F(Growth, OutcomesProgressAndTheRestoreOntoControllers) {
  // The registry's computers that share a LUN with this one.
  const std::vector<std::string> own = get_host_ips();
  if (own.empty()) GTEST_SKIP() << "this computer has no interface address";
  register_computer(own.front(), "CLIENT");
  register_computer("10.0.0.1", "CONTROLLER");
  register_computer("10.0.0.2", "CLIENT");
  register_computer("10.0.0.3", "CONTROLLER");
  struct Case {
    int exit;
    int outcome;
    bool restored;
  } cases[] = {{0, 0, false}, {1, 0, false}, {2, 2, true}, {3, 3, true}, {9, 9, true}};
  for (const Case& c : cases) {
    std::filesystem::remove(root_ + "/go");
    std::ofstream(root_ + "/exit") << c.exit << "\n";
    const std::size_t before = sent().size();
    ASSERT_EQ(update_volume_named(test_support::volume_name("Media")), 0);
    Value progress, error;
    // Running: the updater's progress; a second growth is refused.
    for (int i = 0; i < 500 && !progress.as_double().value_or(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(is_volume_being_updated(test_support::volume_name("Media"), &progress, &error));
      if (progress.as_double() == 50.0) progress = Value();
    }
    EXPECT_EQ(progress.as_double(), 40.0);
    EXPECT_EQ(update_volume_named(test_support::volume_name("Media")), kStatusVolumeBeingGrown);
    std::ofstream(root_ + "/go").put('\n');
    ASSERT_TRUE(wait_done("Media"));

    EXPECT_FALSE(is_volume_being_updated(test_support::volume_name("Media"), &progress, &error));
    EXPECT_EQ(progress.as_double(), 100.0) << c.exit;
    EXPECT_EQ(error.int_or(-100), c.outcome) << c.exit;
    EXPECT_EQ(readFile(VolumeManager::logFilePath(test_support::volume_name("Media"))), "out\n");
    EXPECT_EQ(readFile(VolumeManager::errorFilePath(test_support::volume_name("Media"))), "err\n");
    EXPECT_EQ(sent().size(), before + (c.restored ? 1 : 0)) << c.exit;
  }
  EXPECT_EQ(readFile(root_ + "/updater.args"), "-S -F Media\n");
  // The restore sent the backup to the two controllers, and left it.
  const Array expected_properties{Value(
      Dictionary{{"configurationFiles", Array{Value(Dictionary{{"path", "/Library/Filesystems/Vorn/config/Media.cfg"},
                                                               {"contents", "# previous\n"}})}}})};
  const std::vector<Array> all = sent();
  ASSERT_FALSE(all.empty());
  const Array& last = all.back();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].get("ipAddress")->string_or(), "10.0.0.1");
  EXPECT_EQ(last[1].get("ipAddress")->string_or(), "10.0.0.3");
  EXPECT_EQ(*last[0].get("properties"), expected_properties[0]);
  EXPECT_TRUE(std::filesystem::exists(VolumeManager::backupFilePath(test_support::volume_name("Media"))));
}

TEST_F(Growth, AFailedUpdaterWithoutStatusFileStillRecordsItsOutcome) {
  tool("kzupdatefs", "exit 2\n");
  ASSERT_EQ(update_volume_named(test_support::volume_name("Media")), 0);
  ASSERT_TRUE(wait_done("Media"));
  Value progress, error;
  EXPECT_FALSE(is_volume_being_updated(test_support::volume_name("Media"), &progress, &error));
  EXPECT_EQ(error.int_or(), 2);
}

TEST_F(Growth, StatusWithoutOutcomeAfterARestartReadsAsFailedAndDefaultsAndNames) {
  // The updater's file from a run the process did not see end.
  ASSERT_TRUE(plist::write_file(VolumeManager::statusFilePath(test_support::volume_name("Lab")),
                                Value(Dictionary{{"updateProgressionStatus", 30}}), 022));
  Value progress, error;
  EXPECT_FALSE(is_volume_being_updated(test_support::volume_name("Lab"), &progress, &error));
  EXPECT_EQ(progress.as_double(), 100.0);
  EXPECT_EQ(error.int_or(), kGrowthInterrupted);
  Array volumes;
  parse_config_files(&volumes);
  bool seen = false;
  for (const Value& v : volumes) {
    if (v.get("Name")->string_or() != "Lab") continue;
    seen = true;
    EXPECT_EQ(v.get("UpdateErrorStatus")->int_or(), kGrowthInterrupted);
    EXPECT_EQ(v.get("updateProgressionStatus"), nullptr);
  }
  EXPECT_TRUE(seen);

  // Being grown without a number in the status file: 50 percent.
  VolumeManager::defaultManager().setVolume(test_support::volume_name("Lab"), true);
  ASSERT_TRUE(plist::write_file(VolumeManager::statusFilePath(test_support::volume_name("Lab")),
                                Value(Dictionary{{"other", 1}}), 022));
  EXPECT_TRUE(is_volume_being_updated(test_support::volume_name("Lab"), &progress, &error));
  EXPECT_EQ(progress.as_double(), 50.0);
  EXPECT_EQ(error.int_or(), 0);
  parse_config_files(&volumes);
  for (const Value& v : volumes)
    if (v.get("Name")->string_or() == "Lab") {
      EXPECT_EQ(v.get("updateProgressionStatus")->as_double(), 50.0);
    }
  VolumeManager::defaultManager().setVolume(test_support::volume_name("Lab"), false);

  delete_volume_update_status_file(test_support::volume_name("Lab"));
  EXPECT_FALSE(std::filesystem::exists(VolumeManager::statusFilePath(test_support::volume_name("Lab"))));
}

}  // namespace
