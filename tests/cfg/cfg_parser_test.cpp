// Parsing volume files into the configuration dictionary, the file names and
// paths, and building parsers from dictionaries.
#include "cfg_test_support.h"
#include "tests/support/volume_names.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace {

// One disk type and two disks, enough for a parse to succeed once a stripe group with a node
// follows. Tests append their groups to it and name D0 and D1 in the node lines.
constexpr const char* kTypesAndDisks =
    "[DiskType T]\nSectors 1000\nSectorSize 512\n"
    "[Disk D0]\nStatus Up\nType T\n"
    "[Disk D1]\nStatus Up\nType T\n";

using CfgParse = CfgRoot;

TEST_F(CfgParse, ARealisticFileGivesTheWholeDictionary) {
  bool ok = false;
  TalmoCFGParser p = parsedText("Media", fixture("Media.cfg"), &ok);
  ASSERT_TRUE(ok) << log();
  const plist::Value d(p.dictionary());
  EXPECT_EQ(member(d, "_id_"), plist::Value("Volume_Media"));
  EXPECT_EQ(member(d, "Name"), plist::Value("Media"));

  const plist::Value& g = member(d, "Globals");
  EXPECT_EQ(member(g, "Quotas"), plist::Value(true));
  EXPECT_EQ(member(g, "FileLocks"), plist::Value(false));
  EXPECT_EQ(member(g, "FsBlockSize"), plist::Value(4096));
  // The size letter multiplies: 32 shifted left by 20 is 33554432 bytes.
  EXPECT_EQ(member(g, "BufferCacheSize"), plist::Value(32ull << 20));  // "32MB", a comment after it
  EXPECT_EQ(member(g, "MaxLogs"), plist::Value(4));
  // Debug is kept as text, since a number would lose the leading zeros.
  EXPECT_EQ(member(g, "Debug"), plist::Value("00000000"));
  EXPECT_EQ(member(g, "AllocationStrategy"), plist::Value("Round"));
  // The count catches a global that is added or lost without being named in the checks above.
  EXPECT_EQ(g.dict_if()->size(), 14u);

  EXPECT_EQ(
      element(member(d, "DiskTypes"), 1),
      plist::Value(plist::Dictionary{
          {"DiskType", "DataDisk"}, {"Sectors", 3907029168}, {"SectorSize", 512}, {"_id_", "DiskType_DataDisk"}}));
  // A fatal check, because the next one reads index 3.
  ASSERT_EQ(member(d, "Disks").array_if()->size(), 4u);
  EXPECT_EQ(element(member(d, "Disks"), 3),
            plist::Value(plist::Dictionary{
                {"Disk", "MediaData3"}, {"Status", false}, {"Type", "DataDisk"}, {"_id_", "Disk_MediaData3"}}));

  // A group whose name holds keys of its own section still reads right.
  const plist::Value& meta = element(member(d, "StripeGroups"), 0);
  EXPECT_EQ(member(meta, "StripeGroup"), plist::Value("MetadataAndJournal"));
  EXPECT_EQ(member(meta, "_id_"), plist::Value("StripeGroup_MetadataAndJournal"));
  EXPECT_EQ(member(meta, "Metadata"), plist::Value(true));
  EXPECT_EQ(member(meta, "Journal"), plist::Value(true));
  EXPECT_EQ(member(meta, "Exclusive"), plist::Value(true));
  // A key that the section lacks is left out of the dictionary, not stored with an empty value.
  EXPECT_EQ(meta.get("Affinity"), nullptr);

  const plist::Value& video = element(member(d, "StripeGroups"), 1);
  EXPECT_EQ(member(video, "Affinity"), plist::Value("Video"));
  EXPECT_EQ(member(video, "Rtios"), plist::Value(200));
  // Rtios is a prefix of RtiosReserve. Checking both shows that neither key picks up the other's
  // number.
  EXPECT_EQ(member(video, "RtiosReserve"), plist::Value(50));
  EXPECT_EQ(member(video, "Write"), plist::Value(true));
  EXPECT_EQ(member(video, "Nodes").array_if()->size(), 2u);
  EXPECT_EQ(member(element(member(d, "StripeGroups"), 2), "Write"), plist::Value(false));

  // The LUN names are the disk names in the order of the Disks array, where MediaData3 also stands
  // at index 3.
  EXPECT_EQ(plist::Value(p.lunNames()),
            plist::Value(plist::Array{"MediaMeta", "MediaData1", "MediaData2", "MediaData3"}));
}

// One volume text with the expected result and the number of entries that survive in each array.
// The result and the counts are independent: a disk with status Maybe is dropped and the parse
// still succeeds with two disks, while a group without nodes is kept and the parse fails.
struct PartialCase {
  const char* name;
  std::string text;
  bool ok;
  std::size_t diskTypes, disks, groups;
  const char* error;  // an error line the parse must log, or ""
};

// A failed parse still fills the dictionary with what it could read, so a caller has to look at
// the result of the parse and cannot take a filled dictionary as a sign of success.
TEST_F(CfgParse, MissingOrBadPartsFailButKeepWhatWasRead) {
  // The node names D0 even in the texts that define no such disk. The "no disks" row still counts
  // one group, so a group is kept without its disks being there.
  const std::string group = "[StripeGroup G]\nStatus Up\nNode D0 0\n";
  const PartialCase cases[] = {
      {"only globals", "Quotas Yes\nMaxLogs 4\n", false, 0, 0, 0, "parse: No disk types for volume Vol"},
      {"no disks", "[DiskType T]\nSectors 1\nSectorSize 512\n" + group, false, 1, 0, 1,
       "parse: No disks for volume Vol"},
      {"no groups", kTypesAndDisks, false, 1, 2, 0, "parse: No stripe groups in volume Vol"},
      {"group without nodes", std::string(kTypesAndDisks) + "[StripeGroup Empty]\nStatus Up\n" + group, false, 1, 2, 2,
       "parse: No disks in storage pool Empty volume Vol"},
      // A type without a sector size is dropped quietly; without sectors it fails the parse.
      {"type without sector size", std::string(kTypesAndDisks) + "[DiskType U]\nSectors 5\n" + group, true, 1, 2, 1,
       ""},
      {"type without sectors", std::string(kTypesAndDisks) + "[DiskType U]\nSectorSize 512\n" + group, false, 1, 2, 1,
       ""},
      {"disk without a type", std::string(kTypesAndDisks) + "[Disk D2]\nStatus Up\n" + group, true, 1, 2, 1, ""},
      {"disk with a bad status", std::string(kTypesAndDisks) + "[Disk D2]\nStatus Maybe\nType T\n" + group, true, 1, 2,
       1, ""},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so that a helper which never sets it fails
    // the check.
    bool ok = !c.ok;
    TalmoCFGParser p = parsedText("Vol", c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    const plist::Value d(p.dictionary());
    EXPECT_EQ(member(d, "DiskTypes").array_if()->size(), c.diskTypes) << c.name;
    EXPECT_EQ(member(d, "Disks").array_if()->size(), c.disks) << c.name;
    EXPECT_EQ(member(d, "StripeGroups").array_if()->size(), c.groups) << c.name;
    // An empty error means that the row does not look at the log, not that nothing was logged.
    if (*c.error) {
      EXPECT_NE(log().find(std::string("ERROR: ") + c.error), std::string::npos) << c.name << log();
    }
  }
}

// "Node" is a key word: only at a line start or after a blank, and with a
// blank after it. Names and values that hold the word are not node lines.
TEST_F(CfgParse, NodeLinesNeedTheKeyWordNotTheText) {
  // The nodes are given as label and rotation index, in the order of their lines. A stray match
  // inside a group name or an affinity would show up as an extra or wrong entry.
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::pair<std::string, std::int64_t>> nodes;
  } cases[] = {
      {"group named NodeGroup", "[StripeGroup NodeGroup]\nStatus Up\nNode D0 0\nNode D1 1\n", {{"D0", 0}, {"D1", 1}}},
      {"group named DataNodes", "[StripeGroup DataNodes]\nStatus Up\nNode D1 0\n", {{"D1", 0}}},
      {"group named Node", "[StripeGroup Node]\nStatus Up\nNode D0 3\n", {{"D0", 3}}},
      {"affinity NodeLocal", "[StripeGroup G]\nAffinity NodeLocal\nNode D0 0\n", {{"D0", 0}}},
      {"lower case and a tab", "[StripeGroup G]\nStatus Up\n  node\tD0 0\nNode D1 1\n", {{"D0", 0}, {"D1", 1}}},
      {"tab before the key word", "[StripeGroup G]\n\tNode D1 2\n", {{"D1", 2}}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    TalmoCFGParser p = parsedText("Vol", std::string(kTypesAndDisks) + c.group, &ok);
    EXPECT_TRUE(ok) << c.name << "\n" << log();
    const plist::Value d(p.dictionary());
    const plist::Value& nodes = member(element(member(d, "StripeGroups"), 0), "Nodes");
    ASSERT_TRUE(nodes.array_if()) << c.name;
    // Stops before the loop below would index past the end of a shorter array.
    ASSERT_EQ(nodes.array_if()->size(), c.nodes.size()) << c.name << ": " << nodes.describe();
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(member(element(nodes, i), "NodeDiskDevice"), plist::Value(c.nodes[i].first)) << c.name;
      EXPECT_EQ(member(element(nodes, i), "NodeRotationIndex"), plist::Value(c.nodes[i].second)) << c.name;
    }
  }
}

// What the writer makes of such names parses back to the same groups.
TEST_F(CfgParse, TheWritersOwnTextWithNodeInNamesParsesBack) {
  bool ok = false;
  TalmoCFGParser first = parsedText("Vol",
                                    std::string(kTypesAndDisks) +
                                        "[StripeGroup NodeGroup]\nStatus Up\nAffinity NodeLocal\nNode D0 0\n"
                                        "[StripeGroup DataNodes]\nStatus Up\nNode D1 0\n",
                                    &ok);
  ASSERT_TRUE(ok) << log();
  // Replaces the volume's file with text made from the dictionary, which is what the second parser
  // then reads.
  ASSERT_TRUE(first.writeConfiguration()) << log();
  // A parser for a file starts out empty, so everything the second one holds comes from the
  // written text.
  auto second = TalmoCFGParser::parserForFile("Vol");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->parse()) << readFile(configPath("Vol")) << log();
  const plist::Value before(first.dictionary()), after(second->dictionary());
  // Compares group by group and by index, so the writer has to keep the order of the groups too.
  for (std::size_t i = 0; i < 2; ++i) {
    const plist::Value& was = element(member(before, "StripeGroups"), i);
    const plist::Value& is = element(member(after, "StripeGroups"), i);
    EXPECT_EQ(member(is, "StripeGroup"), member(was, "StripeGroup")) << readFile(configPath("Vol"));
    EXPECT_EQ(member(is, "Nodes"), member(was, "Nodes")) << readFile(configPath("Vol"));
    // Equality alone would also hold if both parses took the same stray node from a name. The
    // count of one rules that out.
    EXPECT_EQ(member(is, "Nodes").array_if()->size(), 1u);
  }
  EXPECT_EQ(member(member(after, "StripeGroups").array_if()->front(), "Affinity"), plist::Value("NodeLocal"));
}

TEST_F(CfgParse, GlobalKeysCountAtTheirFirstOccurrenceAnywhere) {
  // MaxLogs appears only inside a section, Debug first after the sections' start.
  const std::string text = std::string(kTypesAndDisks) +
                           "[StripeGroup G]\nStatus Up\nMaxLogs 7\nNode D0 0\nDebug 5\n"
                           "[StripeGroup H]\nStatus Up\nMaxLogs 8\nNode D1 0\n";
  // The file starts with one true global, then come the sections. MaxLogs stands in group G with 7
  // and in group H with 8, so a result of 7 shows both that the search goes into sections and that
  // the first occurrence wins.
  TalmoCFGParser p = parsedText("Vol", "Quotas Yes\n" + text);
  const plist::Value d(p.dictionary());
  const plist::Value& g = member(d, "Globals");
  EXPECT_EQ(member(g, "MaxLogs"), plist::Value(7));
  EXPECT_EQ(member(g, "Debug"), plist::Value("5"));
}

// In "[Disk Cvfs#Disk0]" the comment takes the closing bracket with it. The label then has to end
// at the line break, or the name would run on into the Status line.
TEST_F(CfgParse, ACommentInALabelEndsTheLabel) {
  bool ok = false;
  TalmoCFGParser p = parsedText("Vol",
                                "Quotas Yes # on\n[DiskType T]\nSectors 1000\nSectorSize 512\n"
                                "[Disk Cvfs#Disk0]\nStatus Up\nType T\n[StripeGroup G]\nNode Cvfs 0 # the only LUN\n",
                                &ok);
  EXPECT_TRUE(ok) << log();
  const plist::Value d(p.dictionary());
  EXPECT_EQ(member(member(d, "Globals"), "Quotas"), plist::Value(true));
  // The disk is called Cvfs, the same label that the node line of the group uses.
  EXPECT_EQ(member(element(member(d, "Disks"), 0), "Disk"), plist::Value("Cvfs"));
}

// A parse with nothing to read fails and leaves the earlier result alone, so a parser that is used
// again keeps its last good dictionary.
TEST_F(CfgParse, NoFileOrEmptyTextLeavesTheDictionaryAsItWas) {
  TalmoCFGParser p = parsedText("Media", fixture("Media.cfg"));
  const plist::Dictionary before = p.dictionary();
  // If the first parse had produced nothing, the comparisons below would pass without proving
  // anything.
  ASSERT_FALSE(before.empty());
  // Text that is only a comment is empty once comments are removed, so both texts have to end the
  // same way.
  for (const char* text : {"", "# nothing but a comment"}) {
    writeConfig("Media", text);
    EXPECT_FALSE(p.parse());
    EXPECT_EQ(p.dictionary(), before);
  }
  std::filesystem::remove(configPath("Media"));
  EXPECT_FALSE(p.parse());
  EXPECT_EQ(p.dictionary(), before);
}

// The "Volume_" prefix and the ".cfg" extension are each taken off when present. All four
// spellings come down to Media, from which the identifier and the path are built again.
TEST_F(CfgParse, FileNamesWithAndWithoutPrefixNameTheSameVolume) {
  writeConfig("Media", fixture("Media.cfg"));
  for (const char* name : {"Volume_Media.cfg", "Media", "Media.cfg", "Volume_Media"}) {
    auto p = TalmoCFGParser::parserForFile(std::string(name));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->volumeName(), "Media") << name;
    EXPECT_EQ(p->volumeID(), "Volume_Media") << name;
    EXPECT_EQ(p->pathToConfigFile(), configPath("Media")) << name;
    EXPECT_TRUE(p->dictionary().empty()) << "a new parser has not parsed yet";
  }
}

// A volume name may hold dots: only ".cfg" is an extension, so Media.v2
// never names Media's file.
TEST_F(CfgParse, ADottedVolumeNameNamesItsOwnFile) {
  // Media and Media.v2 both have files, so cutting the name at its dot would open the wrong file
  // without any error.
  writeConfig("Media", fixture("Media.cfg"));
  writeConfig("Media.v2", fixture("Archive.cfg"));
  writeConfig("Volume_Lab", fixture("Lab.cfg"));
  const struct {
    const char* given;
    // The two factories treat a name differently. For parserForFile "Volume_Media.v2" means the
    // volume Media.v2, while parserForVolumeNamed takes "Volume_Lab" as it stands.
    bool whole_name;  // parserForVolumeNamed rather than parserForFile
    const char* volume;
  } cases[] = {
      {"Media.v2", false, "Media.v2"}, {"Media.v2.cfg", false, "Media.v2"}, {"Volume_Media.v2", false, "Media.v2"},
      {"Media", false, "Media"},       {"Media.v2", true, "Media.v2"},      {"Volume_Lab", true, "Volume_Lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto p = c.whole_name ? TalmoCFGParser::parserForVolumeNamed(test_support::volume_name(c.given))
                          : TalmoCFGParser::parserForFile(std::string(c.given));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->volumeName(), c.volume);
    EXPECT_EQ(p->pathToConfigFile(), configPath(c.volume));
  }
  // No file has this name. Falling back to the part before the dot would find Media's file.
  EXPECT_FALSE(TalmoCFGParser::parserForVolumeNamed(test_support::volume_name("Media.v3")));
  // Media has a file and Volume_Media has none, so a parser here would mean that the prefix had
  // been stripped.
  EXPECT_FALSE(TalmoCFGParser::parserForVolumeNamed(test_support::volume_name("Volume_Media")))
      << "the whole name, no prefix taken off";
}

TEST_F(CfgParse, ParsersExistOnlyForAFileInTheConfigurationDirectory) {
  // A directory with a fitting name: that something exists at the path must not be enough.
  std::filesystem::create_directories(configDir() + "/Dir.cfg");
  std::filesystem::create_directories(root_ + "/etc");
  // Puts a file where the name with parent steps leads, so that the refusal below comes from the
  // check of the name and not from a missing file.
  writeConfig("../../../../etc/passwd", "x");
  // The name is optional because no name at all and an empty name are separate cases with separate
  // messages. Rows with an empty error check only that no parser is made.
  const struct {
    std::optional<std::string> name;
    const char* error;
  } cases[] = {
      {std::nullopt, "parserForFile: fileName is nil"},
      {"Absent", ""},
      {"Dir", ""},
      {"", "pathToConfigFile: Volume name is zero length"},
      {"Volume_", "pathToConfigFile: Volume name is zero length"},
      {"../../../../etc/passwd", "pathToConfigFile: Volume name ../../../../etc/passwd is not a file name"},
  };
  for (const auto& c : cases) {
    // "Volume_" has nothing left once its prefix is off, so it ends in the same error as the empty
    // name.
    EXPECT_FALSE(TalmoCFGParser::parserForFile(c.name)) << c.name.value_or("(none)");
    if (*c.error) {
      EXPECT_NE(log().find(c.error), std::string::npos) << c.error;
    }
  }
  // The message for the "Dir" row, looked for once after the loop.
  EXPECT_NE(log().find("configFileExists: Config file path is a directory!"), std::string::npos);
  // A default-constructed parser has no volume name, which is reported differently from a name of
  // zero length.
  EXPECT_FALSE(TalmoCFGParser().pathToConfigFile());
  EXPECT_NE(log().find("pathToConfigFile: Volume name is nil"), std::string::npos);
}

TEST_F(CfgParse, DeleteRemovesOnlyAnExistingFile) {
  writeConfig("Media", fixture("Media.cfg"));
  auto p = TalmoCFGParser::parserForFile(std::string("Media"));
  ASSERT_TRUE(p);
  // Deleting needs only the volume name, so it works on a parser that has never parsed.
  EXPECT_TRUE(p->deleteConfiguration());
  EXPECT_FALSE(std::filesystem::exists(configPath("Media")));
  EXPECT_FALSE(p->configFileExists());
  // With the file gone, a second delete reports failure. The parser object itself can still be
  // asked.
  EXPECT_FALSE(p->deleteConfiguration());
}

TEST_F(CfgParse, ADictionaryWithoutAPartGivesAnEmptyParser) {
  // All six parts are present with the right types, which is enough even though the arrays are
  // empty. The identifier deliberately disagrees with the name.
  const plist::Dictionary whole{
      {"_id_", "Volume_Other"},      {"Name", "Media"},         {"Globals", plist::Dictionary{{"MaxLogs", 4}}},
      {"DiskTypes", plist::Array{}}, {"Disks", plist::Array{}}, {"StripeGroups", plist::Array{}}};
  TalmoCFGParser p = TalmoCFGParser::parserWithDict(whole);
  EXPECT_EQ(p.volumeName(), "Media");
  // The identifier handed in is checked, not kept.
  EXPECT_EQ(p.dictionary().find("_id_") ? *p.dictionary().find("_id_") : plist::Value(), plist::Value("Volume_Media"));
  // Exactly the six parts, with no others added while building.
  EXPECT_EQ(p.dictionary().size(), 6u);

  // Takes out each part in turn, then gives the same part a wrong type in a fresh copy. Either way
  // nothing is taken over, not even the name, so a caller can tell a refused dictionary by its
  // empty result.
  for (const char* key : {"Name", "_id_", "Globals", "DiskTypes", "Disks", "StripeGroups"}) {
    plist::Dictionary missing = whole;
    missing.erase(key);
    TalmoCFGParser q = TalmoCFGParser::parserWithDict(missing);
    EXPECT_TRUE(q.dictionary().empty()) << key;
    EXPECT_FALSE(q.volumeName()) << key;
    plist::Dictionary wrongType = whole;
    // The number 7 is wrong for all six: two are strings, one is a dictionary and three are
    // arrays.
    wrongType.set(key, plist::Value(7));
    EXPECT_TRUE(TalmoCFGParser::parserWithDict(wrongType).dictionary().empty()) << key;
  }
}

}  // namespace
