// What a volume diff costs: remake, update or restart, with the rule that
// decided named in the log.
#include "cfg_test_support.h"

#include "common/ConfigFileDiffAnalysis.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// Feeds hand-built volume diffs to a parser holding the Media.cfg fixture and checks which ones
// call for a remake, an update or a restart. Small helpers nest the diff: a volume holds Globals
// or StripeGroups, a pool may hold Nodes, and each level carries its _id_. A table pairs each diff
// with the expected answers and with text to find in the log, which is cleared between cases. Two
// further tests cover a diff equal to the current configuration and the values that count as a set
// marker.
Dictionary globals(Dictionary changed) { return {{"_id_", "Volume_Media"}, {"Globals", std::move(changed)}}; }
Dictionary groups(Array changed) { return {{"_id_", "Volume_Media"}, {"StripeGroups", std::move(changed)}}; }
// The keys are taken by value, so adding the _id_ changes this function's own copy. A pool given
// no keys is just its _id_.
Dictionary pool(const char* id, Dictionary keys = {}) {
  keys.set("_id_", id);
  return keys;
}
Dictionary lun(const char* id, Dictionary keys = {}) {
  keys.set("_id_", id);
  return keys;
}

// Remake and update are separate answers and both may be true, as for a pool inserted before
// another. The two texts are matched as substrings, so a case may give just part of a log line.
struct DiffCase {
  const char* name;
  Dictionary diff;
  bool remake;
  bool update;
  const char* line;   // the deciding log line, or "" when nothing fires
  const char* error;  // an inconsistency the analysis reports, or ""
};

using CfgDiff = CfgRoot;

// Values are compared with the fixture's: a block size of 4096 and a journal of 16777216 bytes, so
// 32 << 20 is logged as 33554432. Repeating the current block size is reported as an error and
// costs nothing, while repeating the current journal size is reported and still counts as an
// update. A value of the wrong type, such as a block size or stripe breadth given as text, is
// ignored.
TEST_F(CfgDiff, EachChangeCostsWhatItsRuleSays) {
  const Value yes("YES");
  // Order matters among pools: a new pool at the end is a capacity expansion, but an existing pool
  // listed after a new one means a remake. A new LUN in an existing pool is a bandwidth expansion.
  // Rotation indexes are looked up within the named pool, so Node_MediaData2 at index 1 is
  // unchanged under StripeGroup_Video and a reorder under StripeGroup_Audio. A new LUN may bring
  // an index without counting as a reorder.
  const DiffCase cases[] = {
      {"MaxLogs only", globals({{"MaxLogs", 8}}), false, false, "", ""},
      {"no change at all", {{"_id_", "Volume_Media"}}, false, false, "", ""},
      {"block size", globals({{"FsBlockSize", 16384}}), true, false,
       "diffRequiresFSRemake: Requires remake, block size has changed from 4096 to 16384", ""},
      {"block size as before", globals({{"FsBlockSize", 4096}}), false, false, "",
       "diffRequiresFSRemake: block size hasn't changed but it's in the diff?"},
      {"block size as text", globals({{"FsBlockSize", "16K"}}), false, false, "", ""},
      {"journal size", globals({{"JournalSize", 32 << 20}}), false, true,
       "diffRequiresFSUpdate: Requires update, journal size has changed from 16777216 to 33554432", ""},
      {"journal size as before", globals({{"JournalSize", 16 << 20}}), false, true, "Requires update, journal size",
       "diffRequiresFSUpdate: journal size hasn't changed but it's in the diff?"},
      {"pool appended and LUN added to a pool",
       groups({pool("StripeGroup_Video", {{"Nodes", Array{lun("Node_New1", {{"_newid_", yes}})}}}),
               pool("StripeGroup_New", {{"_newid_", yes}, {"Nodes", Array{lun("Node_New2", {{"_newid_", yes}})}}})}),
       false, true, "Requires update for capacity expansion", ""},
      {"LUN added", groups({pool("StripeGroup_Video", {{"Nodes", Array{lun("Node_New1", {{"_newid_", 1}})}}})}), false,
       true, "Requires update for bandwidth expansion", ""},
      {"pool inserted before another",
       groups({pool("StripeGroup_New", {{"_newid_", yes}}), pool("StripeGroup_Audio", {{"Affinity", "x"}})}), true,
       true, "Requires remake, StripeGroup_Audio comes after a new pool, so a new pool must have been inserted", ""},
      {"LUN added and another deleted",
       groups({pool("StripeGroup_Video", {{"Nodes", Array{lun("Node_New1", {{"_newid_", yes}}),
                                                          lun("Node_MediaData2", {{"_obsoleteid_", yes}})}}})}),
       true, false, "Requires remake, LUN Node_MediaData2 is being deleted", ""},
      {"pool deleted", groups({pool("StripeGroup_Audio", {{"_obsoleteid_", true}})}), true, false,
       "Requires remake, StripeGroup_Audio is being deleted", ""},
      {"pool marked new and deleted", groups({pool("StripeGroup_X", {{"_newid_", yes}, {"_obsoleteid_", yes}})}), true,
       true, "Requires remake, StripeGroup_X is being deleted", ""},
      {"pool appended while another is deleted",
       groups({pool("StripeGroup_Audio", {{"_obsoleteid_", yes}}), pool("StripeGroup_New", {{"_newid_", yes}})}), true,
       false, "Requires remake, StripeGroup_Audio is being deleted", ""},
      {"markers in lower case or false are not set",
       groups({pool("StripeGroup_Audio", {{"_obsoleteid_", "yes"}}),
               pool("StripeGroup_Video", {{"_newid_", 0}, {"Nodes", Array{lun("Node_X", {{"_newid_", "Yes"}})}}})}),
       false, false, "", ""},
      {"stripe breadth", groups({pool("StripeGroup_Video", {{"StripeBreadth", 2048}})}), true, false,
       "Requires remake, stripe breadth has changed to 2048", ""},
      {"stripe breadth as text", groups({pool("StripeGroup_Video", {{"StripeBreadth", "2048"}})}), false, false, "",
       ""},
      {"journal moved", groups({pool("StripeGroup_Video", {{"Journal", true}})}), true, false,
       "Requires remake, journaling value has changed in stripe group StripeGroup_Video", ""},
      {"metadata moved", groups({pool("StripeGroup_Video", {{"Metadata", true}})}), true, false,
       "Requires remake, metadata has changed in stripe group StripeGroup_Video", ""},
      {"LUNs reordered",
       groups({pool("StripeGroup_Video", {{"Nodes", Array{lun("Node_MediaData1", {{"NodeRotationIndex", 1}})}}})}),
       true, false,
       "Requires remake, LUN Node_MediaData1's NodeRotationIndex is being changed (in other words, LUNs are being "
       "reordered)",
       ""},
      {"new LUN with its rotation index",
       groups({pool("StripeGroup_Video",
                    {{"Nodes", Array{lun("Node_N", {{"_newid_", yes}, {"NodeRotationIndex", 2}})}}})}),
       false, true, "Requires update for bandwidth expansion", ""},
      {"pool keys and LUN order as they are",
       groups({pool("StripeGroup_Video", {{"StripeBreadth", 1024},
                                          {"Journal", false},
                                          {"Metadata", 0},
                                          {"Nodes", Array{lun("Node_MediaData2", {{"NodeRotationIndex", 1}})}}}),
               pool("StripeGroup_MetadataAndJournal", {{"Journal", true}, {"Metadata", 1}})}),
       false, false, "", ""},
      {"LUN order of another pool's LUN",
       groups({pool("StripeGroup_Audio", {{"Nodes", Array{lun("Node_MediaData2", {{"NodeRotationIndex", 1}})}}})}),
       true, false, "Requires remake, LUN Node_MediaData2's NodeRotationIndex is being changed", ""},
      {"other pool keys", groups({pool("StripeGroup_Video", {{"Affinity", "Film"}, {"Rtios", 10}})}), false, false, "",
       ""},
      {"parts of the wrong type",
       {{"_id_", "Volume_Media"}, {"Globals", "x"}, {"StripeGroups", Dictionary{}}},
       false,
       false,
       "",
       ""},
  };

  bool ok = false;
  // One parser serves all the cases, so the analysis must not alter the configuration it compares
  // against, or later cases would depend on earlier ones.
  TalmoCFGParser current = parsedText("Media", fixture("Media.cfg"), &ok);
  ASSERT_TRUE(ok);
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy this one, or break a case that
    // expects silence.
    std::filesystem::remove(root_ + "/log");
    EXPECT_EQ(current.diffRequiresFSRemake(c.diff), c.remake) << c.name;
    EXPECT_EQ(current.diffRequiresFSUpdate(c.diff), c.update) << c.name;
    EXPECT_FALSE(current.diffRequiresFSRestart(c.diff)) << c.name;
    // Read after all three questions have been asked, because the deciding line may come from the
    // remake or the update analysis.
    const std::string lines = log();
    // An empty text is a check too: no rule may have logged a requirement at all.
    if (*c.line) EXPECT_NE(lines.find(c.line), std::string::npos) << c.name << "\n" << lines;
    else EXPECT_EQ(lines.find(": Requires"), std::string::npos) << c.name << "\n" << lines;
    // The table leaves out the common prefix, which is added here. Cases that name no error
    // require a log without any.
    if (*c.error)
      EXPECT_NE(lines.find(std::string("ERROR: TalmoCFGParser::") + c.error), std::string::npos) << c.name << lines;
    else EXPECT_EQ(lines.find("ERROR"), std::string::npos) << c.name << "\n" << lines;
  }
}

// A console that sends back the whole volume it read changes nothing that
// would make it anew; making it anew would erase it.
TEST_F(CfgDiff, TheWholeVolumeSentBackAsReadIsNoRemake) {
  bool ok = false;
  TalmoCFGParser current = parsedText("Media", fixture("Media.cfg"), &ok);
  ASSERT_TRUE(ok);
  // The configuration is compared with itself. Just the remake answer is checked, because the
  // table above shows that an unchanged journal size in a diff still asks for an update and that
  // unchanged sizes are logged as errors.
  EXPECT_FALSE(current.diffRequiresFSRemake(current.dictionary())) << log();
  EXPECT_EQ(log().find("Requires remake"), std::string::npos) << log();
}

TEST(CfgDiffMarkers, OnlyYESOrATrueNumberSetsAMarker) {
  const struct {
    Value value;
    bool set;
  } cases[] = {{Value("YES"), true}, {Value("yes"), false}, {Value("Yes"), false}, {Value(1), true},
               {Value(0), false},    {Value(true), true},   {Value(2.5), true},    {Value(Array{}), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(diff_marker_set(Dictionary{{"_newid_", c.value}}, kDiffNewMarker), c.set) << c.value.describe();
  }
  // A missing key reads as not set, so diffs need to carry markers just where they apply.
  EXPECT_FALSE(diff_marker_set(Dictionary{}, kDiffObsoleteMarker));
}

}  // namespace
