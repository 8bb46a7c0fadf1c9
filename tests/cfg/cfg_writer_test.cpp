// Writing the configuration dictionary as file text: line builders, the
// journal and affinity rules, bad dictionaries, and the round trip.
#include "cfg_test_support.h"

#include <sys/stat.h>

namespace {

// Builds volume dictionaries by hand, turns them into file text with TalmoCFGParser and compares
// the text, the written file or the result of parsing it again. node, group and volume nest into a
// dictionary with the six parts parserWithDict asks for, so a test supplies just the keys it is
// about. A fault met while building text sets the parser's error flag, and writeConfiguration then
// sends the text to a separate file instead of the volume's own. The round trip at the end runs
// the real fixtures through parser and writer together.
plist::Dictionary node(const std::string& lun, std::int64_t index) {
  return {{"_id_", "Node_" + lun}, {"NodeDiskDevice", lun}, {"NodeRotationIndex", index}};
}

// keys is taken by value, so the caller's dictionary is not changed. The three entries set here
// replace any the caller put in under the same names, and the group gets a single node with index
// 0.
plist::Dictionary group(const std::string& name, plist::Dictionary keys, const std::string& lun) {
  keys.set("StripeGroup", name);
  keys.set("Nodes", plist::Array{node(lun, 0)});
  keys.set("_id_", "StripeGroup_" + name);
  return keys;
}

// Supplies one disk type T and one disk D0 to go with the caller's globals and groups. If one of
// the six parts were left out, parserWithDict would give an empty parser and the tests would
// compare nothing useful.
plist::Dictionary volume(plist::Dictionary globals, plist::Array groups) {
  return {
      {"_id_", "Volume_Vol"},
      {"Name", "Vol"},
      {"Globals", std::move(globals)},
      {"DiskTypes", plist::Array{plist::Dictionary{
                        {"DiskType", "T"}, {"Sectors", 2048}, {"SectorSize", 512}, {"_id_", "DiskType_T"}}}},
      {"Disks", plist::Array{plist::Dictionary{{"Disk", "D0"}, {"Status", true}, {"Type", "T"}, {"_id_", "Disk_D0"}}}},
      {"StripeGroups", std::move(groups)}};
}

// The lines of text from the first that begins with from, up to (not
// including) the first empty line or tag after it.
std::string sectionOf(const std::string& text, const std::string& from) {
  std::size_t start = text.find(from);
  if (start == std::string::npos) return "";
  std::size_t end = text.find("\n\n", start);
  // Starts one further on so the search looks past the section's own tag. If either search finds
  // nothing it gives npos, the largest value, and the smaller of the two is still the right end.
  std::size_t tag = text.find("\n[", start + 1);
  // The extra 1 keeps the line break of the last line, so a search for "Journal No\n" also works
  // when that line ends the section.
  return text.substr(start, std::min(end, tag) - start + 1);
}

using CfgWrite = CfgRoot;

// A unit is used only if it divides the number exactly. 1536 is one and a half K and stays in
// digits, and 1025K is not a whole number of M. Zero divides by every unit, so it gets the
// largest, T.
TEST(CfgWriteHelpers, SizesAreWrittenInTheLargestExactUnit) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0T"},
               {1, "1"},
               {512, "512"},
               {1023, "1023"},
               {1024, "1K"},
               {1536, "1536"},
               {1025ull << 10, "1025K"},
               {1048576, "1M"},
               {3ull << 30, "3G"},
               {1ull << 40, "1T"},
               {5ull << 41, "10T"},
               {~0ull, "18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(TalmoCFGParser::convertNumberToByteForm(c.n), c.text) << c.n;
}

// With tab stops every 8 columns, three, two or one tabs bring the value to column 24 for names of
// up to 23 characters. A longer name, such as the one with 27, still gets one tab to keep the
// value apart.
TEST(CfgWriteHelpers, LineBuildersSeparateByTabsOrASpace) {
  const plist::Dictionary d{{"Quotas", true},     {"InodeCacheSize", 8192}, {"DataMigrationThreadPoolSize", 4},
                            {"FileLocks", false}, {"JournalSize", 1048576}, {"Debug", "00ff"}};
  TalmoCFGParser p;
  p.setPrintsTabs(true);
  EXPECT_EQ(p.boolLineForKey("Quotas", &d, "Yes", "No"), "Quotas\t\t\tYes\n");  // up to 7 characters
  EXPECT_EQ(p.boolLineForKey("FileLocks", &d, "Yes", "No"), "FileLocks\t\tNo\n");
  // The same number is written in two ways: this call keeps the digits 8192, while lineForKey
  // shortens them to 8K.
  EXPECT_EQ(p.uncompressedLineForKey("InodeCacheSize", &d), "InodeCacheSize\t\t8192\n");  // 8 to 15
  EXPECT_EQ(p.lineForKey("InodeCacheSize", &d), "InodeCacheSize\t\t8K\n");
  EXPECT_EQ(p.lineForKey("DataMigrationThreadPoolSize", &d), "DataMigrationThreadPoolSize\t4\n");  // 16 or more
  EXPECT_EQ(p.lineForKey("Debug", &d), "Debug\t\t\t00ff\n");
  p.setPrintsTabs(false);
  EXPECT_EQ(p.lineForKey("JournalSize", &d), "JournalSize 1M\n");
  EXPECT_EQ(p.boolLineForKey("Quotas", &d, "Up", "Down"), "Quotas Up\n");
  EXPECT_EQ(p.tagForKey("Debug", &d), "\n[Debug 00ff]\n");
  // A missing key is normal for a line, which is left out with no error. For a tag it is an error,
  // as a section cannot do without its name.
  EXPECT_EQ(p.lineForKey("Absent", &d), std::nullopt);
  EXPECT_FALSE(p.errorFlag());

  EXPECT_EQ(p.lineForKey("Quotas", nullptr), "ERROR");
  EXPECT_TRUE(p.errorFlag());
  // A fresh parser, because the flag of p is already set and could not show that tagForKey sets
  // it.
  TalmoCFGParser q;
  EXPECT_EQ(q.tagForKey("Absent", &d), "ERROR");
  EXPECT_TRUE(q.errorFlag());
}

// Fixes details the smaller tests leave open. Globals are separated by tabs and section lines by a
// space. MaxLogs and StripeBreadth keep their digits, while JournalSize and Sectors are shortened,
// so 1048576 appears both in full and as 1M. The global lines follow the writer's order, not the
// order given here, and a group with no Journal key still gets the line "Journal No".
TEST_F(CfgWrite, TheWholeTextOfASmallVolume) {
  TalmoCFGParser p = TalmoCFGParser::parserWithDict(
      volume({{"Quotas", true}, {"MaxLogs", 1048576}, {"JournalSize", 1048576}, {"Debug", "0"}},
             plist::Array{group("G",
                                {{"Status", true},
                                 {"Exclusive", false},
                                 {"Read", true},
                                 {"Write", false},
                                 {"StripeBreadth", 2048},
                                 {"Affinity", "A"}},
                                "D0")}));
  const std::string stars(76, '*');
  const std::string banner = "\n\n# " + stars + "\n# %s\n# " + stars + "\n";
  auto withTitle = [&](const std::string& title) {
    // Copies the banner, since replace changes the string it is called on and the next title needs
    // the marker again.
    std::string b = banner;
    return b.replace(b.find("%s"), 2, title);
  };
  const std::string expected =
      withTitle("A global section for defining file system-wide parameters.") +
      "Quotas\t\t\tYes\nDebug\t\t\t0\nJournalSize\t\t1M\nMaxLogs\t\t\t1048576\n" +
      withTitle("A disktype section for defining disk hardware parameters.") +
      "\n[DiskType T]\nSectors 2K\nSectorSize 512\n" +
      withTitle("A disk section for defining disks in the hardware configuration.") +
      "\n[Disk D0]\nStatus Up\nType T\n" + withTitle("A stripe section for defining stripe groups.") +
      "\n[StripeGroup G]\nStatus Up\nExclusive No\nJournal No\nAffinity A\nRead Enabled\nWrite Disabled\n"
      "StripeBreadth 2048\nNode D0 0\n";
  EXPECT_EQ(p.configFileRepresentation(), expected);
}

// At most one group may carry the journal in the text. Second asks for it as well but comes after
// First, so it is written with No.
TEST_F(CfgWrite, OnlyTheFirstJournalGroupIsWrittenWithJournal) {
  TalmoCFGParser p = TalmoCFGParser::parserWithDict(
      volume({}, plist::Array{group("NoKey", {}, "D0"), group("Off", {{"Journal", false}}, "D0"),
                              group("First", {{"Journal", true}}, "D0"), group("Second", {{"Journal", true}}, "D0")}));
  auto text = p.configFileRepresentation();
  ASSERT_TRUE(text);
  // The search is limited to one section, because another group's line would otherwise satisfy it.
  EXPECT_NE(sectionOf(*text, "[StripeGroup NoKey]").find("Journal No\n"), std::string::npos);
  EXPECT_NE(sectionOf(*text, "[StripeGroup Off]").find("Journal No\n"), std::string::npos);
  EXPECT_NE(sectionOf(*text, "[StripeGroup First]").find("Journal Yes\n"), std::string::npos);
  EXPECT_NE(sectionOf(*text, "[StripeGroup Second]").find("Journal No\n"), std::string::npos);
}

// The affinity is dropped only when Exclusive is true and Metadata or Journal is true as well. The
// last row has both of these but no Exclusive key, which counts as not exclusive, so its affinity
// stays.
TEST_F(CfgWrite, AnExclusiveMetadataOrJournalGroupGetsNoAffinity) {
  const struct {
    plist::Dictionary keys;
    bool affinity;
  } cases[] = {
      {{{"Exclusive", true}, {"Metadata", true}}, false},
      {{{"Exclusive", true}, {"Journal", true}}, false},
      {{{"Exclusive", true}, {"Metadata", false}, {"Journal", false}}, true},
      {{{"Exclusive", false}, {"Metadata", true}}, true},
      {{{"Metadata", true}, {"Journal", true}}, true},
  };
  for (const auto& c : cases) {
    plist::Dictionary keys = c.keys;
    keys.set("Affinity", "Edit");
    auto text =
        TalmoCFGParser::parserWithDict(volume({}, plist::Array{group("G", keys, "D0")})).configFileRepresentation();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("Affinity Edit\n") != std::string::npos, c.affinity) << plist::Value(c.keys).describe();
  }
}

TEST_F(CfgWrite, WritingReplacesTheVolumesFileReadableByAll) {
  TalmoCFGParser p = TalmoCFGParser::parserWithDict(volume({{"MaxLogs", 3}}, plist::Array{group("G", {}, "D0")}));
  // Puts other text in place first, so the comparison below proves that the file was replaced and
  // not added to.
  writeConfig("Vol", "old contents");
  ASSERT_TRUE(p.writeConfiguration()) << log();
  EXPECT_EQ(readFile(configPath("Vol")), *p.configFileRepresentation());
  struct stat st;
  ASSERT_EQ(::stat(configPath("Vol").c_str(), &st), 0);
  // The mask leaves the permission bits alone. 0644 lets the owner write and everybody read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = TalmoCFGParser::parserForFile(std::string("Vol"));
  ASSERT_TRUE(again && again->parse());
  EXPECT_EQ(again->dictionary().find("Globals")->get("MaxLogs")->int_or(0), 3);
}

// Whatever the fault, the good file must stay as it was. The faulty text goes to badconfig.cfg,
// with the word ERROR in the place where a part could not be built.
TEST_F(CfgWrite, ABadDictionaryGoesToBadconfigAndNeverToTheVolumesFile) {
  const plist::Array badItems[] = {
      plist::Array{plist::Value("not a dictionary")},
      plist::Array{plist::Dictionary{{"Status", true}}},  // no StripeGroup name for the tag
      plist::Array{group("G", {}, "D0")},
  };
  for (std::size_t i = 0; i < std::size(badItems); ++i) {
    plist::Dictionary d = volume({}, badItems[i]);
    // The third entry of the table is sound as it stands. Its node is swapped here for one without
    // NodeDiskDevice, so the fault lies one level deeper than in the other two.
    if (i == 2) {
      // A node without its LUN label.
      plist::Dictionary g = group("G", {}, "D0");
      g.set("Nodes", plist::Array{plist::Dictionary{{"_id_", "Node_x"}, {"NodeRotationIndex", 0}}});
      d.set("StripeGroups", plist::Array{g});
    }
    writeConfig("Vol", "the good file");
    // Removes the file left by the previous turn, which would otherwise satisfy the check for
    // ERROR below.
    std::filesystem::remove(root_ + "/tmp/badconfig.cfg");
    TalmoCFGParser p = TalmoCFGParser::parserWithDict(d);
    EXPECT_EQ(p.configFileRepresentation(), std::nullopt) << i;
    EXPECT_TRUE(p.errorFlag()) << i;
    EXPECT_FALSE(p.writeConfiguration()) << i;
    EXPECT_EQ(readFile(configPath("Vol")), "the good file") << i;
    EXPECT_NE(readFile(root_ + "/tmp/badconfig.cfg").find("ERROR"), std::string::npos) << i;
  }
  // The message names the path without the root, while the file itself is under the temporary
  // root, where the loop reads it.
  EXPECT_NE(log().find("ERROR: writeConfiguration: Attempting to create bad config.  Wrote to /tmp/badconfig.cfg"),
            std::string::npos);
  EXPECT_NE(log().find("ERROR: tagForKey: StripeGroup inDict: "), std::string::npos);
}

// Joins the temporary root with a parameter, the name of a fixture file, so the same round trip
// runs once for each file listed below.
class CfgRoundTrip : public CfgRoot, public ::testing::WithParamInterface<const char*> {};

TEST_P(CfgRoundTrip, ParseWriteParseGivesAnEqualDictionary) {
  // The stem of "Media.cfg" is "Media", the name under which parsedText stores the copy and
  // parserForFile finds it again.
  const std::string volume = std::filesystem::path(GetParam()).stem();
  bool ok = false;
  TalmoCFGParser first = parsedText(volume, fixture(GetParam()), &ok);
  ASSERT_TRUE(ok) << log();
  // Overwrites the copied fixture, so the second parser reads what the writer produced. Comments
  // and layout of the original are gone by then, and the dictionaries must be equal without them.
  ASSERT_TRUE(first.writeConfiguration()) << log();
  auto second = TalmoCFGParser::parserForFile(volume);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->parse()) << readFile(configPath(volume));
  EXPECT_EQ(second->dictionary(), first.dictionary()) << plist::Value(first.dictionary()).describe() << "\n---\n"
                                                      << plist::Value(second->dictionary()).describe();
  // Through a dictionary again (as the merge of a change does): same text.
  EXPECT_EQ(TalmoCFGParser::parserWithDict(second->dictionary()).configFileRepresentation(),
            first.configFileRepresentation());
}

// The stem serves as the test's name because GoogleTest does not accept the dot of "Media.cfg"
// there. A file added to this list must exist in the fixture directory.
INSTANTIATE_TEST_SUITE_P(Fixtures, CfgRoundTrip, ::testing::Values("Media.cfg", "Lab.cfg", "Archive.cfg"),
                         [](const auto& info) { return std::filesystem::path(info.param).stem().string(); });

}  // namespace
