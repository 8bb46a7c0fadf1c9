// The scanning cursor: keys, numbers with size letters, words, booleans,
// sections, node lines, and comment removal.
#include "cfg_test_support.h"

#include <optional>
#include <string>
#include <vector>

#include "common/TalmoCFGParser.h"
#include "platform/plist/value.h"

namespace {

// The factors behind the size letters: 4k is 4 * 1024 = 4096, and 32M is 32 * 1048576 = 33554432.
constexpr std::uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

// One lookup of a key in a text. An empty expected value means that the lookup must give no number
// at all, which is different from giving 0.
struct NumberCase {
  const char* text;
  const char* key;
  std::optional<std::uint64_t> expected;
  bool scaled;  // computed from a size letter: an unsigned value
};

// A size letter counts only when it touches the digits, in either case and with an optional B
// after it. A bad number, such as a negative one or one with two size letters, ends the search
// with no result, while a key with no number behind it lets the search go on to the next
// occurrence.
TEST(CfgScanner, NumberForKeyReadsSizeLettersRightAfterTheDigits) {
  // The limit for T follows from 64 bits: 16777215 is 2^24 - 1, and times 2^40 it gives 2^64 -
  // 2^40, which fits. 16777216T would be exactly 2^64 and wrap to 0.
  const NumberCase cases[] = {
      {"JournalSize 32M", "JournalSize", 32 * MiB, true},
      {"JournalSize 32MB", "JournalSize", 32 * MiB, true},  // the letter run ends at B
      {"JournalSize 32mb", "JournalSize", 32 * MiB, true},
      {"JournalSize 32MK", "JournalSize", std::nullopt, false},
      {"JournalSize 32 M", "JournalSize", 32, false},  // not next to the digits
      {"FsBlockSize 4k", "FsBlockSize", 4 * KiB, true},
      {"BufferCacheSize 3G", "BufferCacheSize", 3 * GiB, true},
      {"MaxLogSize 2T", "MaxLogSize", 2 * TiB, true},
      {"MaxLogSize 16777215T", "MaxLogSize", 16777215 * TiB, true},  // the largest that fits
      {"MaxLogSize 16777216T", "MaxLogSize", std::nullopt, false},   // would wrap
      {"MaxLogs 99999999999999999999", "MaxLogs", std::nullopt, false},
      {"MaxLogs 9223372036854775807", "MaxLogs", 9223372036854775807ull, false},
      {"MaxLogs -4", "MaxLogs", std::nullopt, false},
      {"MaxLogs +4", "MaxLogs", 4, false},
      {"MaxLogs\r\r  \t8", "MaxLogs", 8, false},  // blanks and line breaks before the number
      {"MaxLogs8", "MaxLogs", 8, false},          // a number right after the key
      {"MaxLogs", "MaxLogs", std::nullopt, false},
      {"", "MaxLogs", std::nullopt, false},
      {"xMaxLogs 3\rMaxLogs 5", "MaxLogs", 5, false},             // not at a word start
      {"MaxLogs none\rMaxLogs 6", "MaxLogs", 6, false},           // no number there: next occurrence
      {"MaxLogs -1\rMaxLogs 6", "MaxLogs", std::nullopt, false},  // negative ends the search
      {"MaxLogs 4KK\rMaxLogs 6", "MaxLogs", std::nullopt, false},
      // A key that is a prefix of another counts only where a blank or number follows.
      {"RtiosReserve 2\rRtios 7", "Rtios", 7, false},
      {"RtiosReserve 2", "Rtios", std::nullopt, false},
      {"Rtios 7\rRtiosReserve 2", "RtiosReserve", 2, false},
      {"JournalSize 16M\rJournal 1", "Journal", 1, false},
      {"SectorSize 512\rSectors 99", "Sectors", 99, false},
  };
  for (const auto& c : cases) {
    CFGScanner scanner(c.text);
    auto n = scanner.numberForKey(c.key);
    // Both sides must agree on whether there is a number before the value is read below.
    ASSERT_EQ(n.has_value(), c.expected.has_value()) << c.text;
    if (!n) continue;
    EXPECT_EQ(n->as_uint64(), c.expected) << c.text;
    // A plain number stays signed. A scaled one has to be unsigned, since 16777215T lies above the
    // signed 64-bit range.
    EXPECT_EQ(n->is_unsigned(), c.scaled) << c.text;
  }
}

// One word lookup. The case rule is part of the row because cursors over a whole file match case
// and cursors over a section do not.
struct WordCase {
  const char* text;
  const char* key;
  bool caseSensitive;
  std::optional<std::string> expected;
};

// Words are stricter than numbers about what follows the key: "MaxLogs8" gives a number, but a
// word needs a blank directly after the key. The word stops at the first character that cannot
// belong to it, so "x.y-z_1!rest" gives "x.y-z_1". An empty word ends the search, so "Affinity ]"
// hides the good line after it.
TEST(CfgScanner, StringForKeyTakesTheWordAfterTheKeyAndABlank) {
  const WordCase cases[] = {
      {"Debug 0x10", "Debug", true, "0x10"},
      {"Affinity\tx.y-z_1!rest", "Affinity", true, "x.y-z_1"},
      {"Affinity \r\rVideo", "Affinity", true, "Video"},    // line breaks after the blank are skipped
      {"Affinity\rVideo", "Affinity", true, std::nullopt},  // no blank after the key
      {"Affinity: Video", "Affinity", true, std::nullopt},
      {"Affinity ]", "Affinity", true, std::nullopt},  // an empty word is no value
      {"Affinity ]\rAffinity Video", "Affinity", true, std::nullopt},
      {"AffinityX A\rAffinity B", "Affinity", true, "B"},
      {"JournalSize 16M", "Journal", true, std::nullopt},
      {"JournalSize 16M\r Journal Yes", "Journal", true, "Yes"},
      {"NotDebug 1\rDebug 2", "Debug", true, "2"},
      {"debug 2", "Debug", true, std::nullopt},  // the whole-file cursor matches case
      {"debug 2", "Debug", false, "2"},          // a section cursor does not
      {"StripeGroup MetadataAndJournal]\rMetadata Yes\rJournal No", "Metadata", false, "Yes"},
      {"StripeGroup MetadataAndJournal]\rMetadata Yes\rJournal No", "Journal", false, "No"},
      {"StripeGroup MetadataAndJournal]\rMetadata Yes\rJournal No", "StripeGroup", false, "MetadataAndJournal"},
  };
  for (const auto& c : cases) {
    CFGScanner scanner(c.text, c.caseSensitive);
    EXPECT_EQ(scanner.stringForKey(c.key), c.expected) << c.text;
  }
}

// The whole word has to match, so "Yess" is not taken for "Yes", and "1" and "true" are not
// boolean words here. For such words nothing is stored, which lets a caller tell an unreadable
// value from false.
TEST(CfgScanner, BooleanWordsIgnoreCaseAndOthersStoreNothing) {
  const struct {
    const char* word;
    std::optional<bool> expected;
  } cases[] = {{"Yes", true},          {"YES", true},         {"enabled", true}, {"Up", true},
               {"no", false},          {"Disabled", false},   {"DOWN", false},   {"1", std::nullopt},
               {"true", std::nullopt}, {"Yess", std::nullopt}};
  for (const auto& c : cases) {
    const std::string text = std::string("Status ") + c.word;
    CFGScanner scanner(text, false);
    plist::Dictionary d;
    // The return value says whether something was stored, so it and the dictionary must agree.
    EXPECT_EQ(scanner.readBoolNamed("Status", d), c.expected.has_value()) << c.word;
    if (c.expected)
      EXPECT_EQ(d.find("Status") ? *d.find("Status") : plist::Value(), plist::Value(*c.expected)) << c.word;
    else EXPECT_TRUE(d.empty()) << c.word;
  }
}

// Indexing may change how a key is found but never the answer. The text holds the awkward cases on
// purpose: keys inside longer words, keys without a blank after them, repeated keys and a value
// that is no boolean.
TEST(CfgScanner, TheIndexGivesTheSameAnswersAsTheSearch) {
  const std::string text =
      "xDebug 1\rDebug\r2\rDebug 3\rMaxLogsX 1\r MaxLogs 9\rJournalSize 1MB\rQuotas Yes\rQuotas No\r"
      "InodeCacheSizeInodeCacheSize 5\rInodeCacheSize 7K\rBrls maybe";
  // The last key does not occur in the text, so the two ways are also compared on a miss.
  const std::vector<std::string> keys{"Debug", "MaxLogs", "JournalSize", "Quotas", "InodeCacheSize", "Brls", "Absent"};
  CFGScanner plain(text);
  CFGScanner indexed(text);
  indexed.indexKeys(keys);
  for (const auto& key : keys) {
    EXPECT_EQ(plain.stringForKey(key), indexed.stringForKey(key)) << key;
    EXPECT_EQ(plain.numberForKey(key), indexed.numberForKey(key)) << key;
  }
  // The first Debug is part of xDebug and the second is followed directly by a line break, so the
  // third is the first that counts for a word lookup.
  EXPECT_EQ(indexed.stringForKey("Debug"), "3");
  // In the doubled key the first half has no blank after it and the second half does not start a
  // word. The next line counts, and 7K is 7 * 1024 = 7168.
  EXPECT_EQ(indexed.numberForKey("InodeCacheSize"), plist::Value(7 * KiB));
}

// Word lookups with and without an index, with either case rule: keys of
// more than eight bytes, near the end of the text, of one byte, with a blank
// (never indexed), and bytes that only look like letters when folded.
TEST(CfgScanner, IndexedAndSearchedLookupsGiveTheWordAfterTheKey) {
  using namespace std::string_literals;
  // Several rows guard the folding of case. Setting bit 0x20 turns "A" into "a", but it also turns
  // "[" (0x5B) into "{" (0x7B), "@" into a backquote and 0xC1 into 0xE1. Only letters may be
  // treated as equal this way.
  const struct {
    // A std::string and not a character pointer, because one text contains a zero byte and would
    // otherwise end there.
    std::string text;
    bool caseSensitive;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"JOURNALSIZE 5", false, "JournalSize", "5"},
      {"journalsize 5", false, "JOURNALSIZE", "5"},
      {"journalsize 5\rJournalSize 6", true, "JournalSize", "6"},
      {"{isk 1\r[isk 2", false, "[isk", "2"},  // "{" is "[" + 0x20 but no letter
      {"`b 1\r@b 2", false, "@b", "2"},
      {"\xC1"
       "b 1\rab 2",
       false, "ab", "2"},  // 0xC1 is "A" with the high bit
      {"\xC1"
       "b 1\rab 2",
       false,
       "\xE1"
       "b",
       std::nullopt},
      {"zZ 1", false, "ZZ", "1"},
      {"unixdirectorycreationmodeonwindows 0755", false, "UnixDirectoryCreationModeOnWindows", "0755"},
      {"UnixDirectoryCreatioXModeOnWindows 1\rUnixDirectoryCreationModeOnWindows 2", true,
       "UnixDirectoryCreationModeOnWindows", "2"},
      {"UnixDirectoryCreationModeOnWindowsX 1\rUnixDirectoryCreationModeOnWindows 2", false,
       "UnixDirectoryCreationModeOnWindows", "2"},
      {"x Rtm", true, "Rtm", std::nullopt},
      {"x Rtm y", true, "Rtm", "y"},
      {"a b\rb c", true, "b", "c"},
      {"a B\rb c", false, "b", "c"},
      {"Disk A", true, "Disk ", std::nullopt},  // a blank must follow the key itself
      {"Disk  A", true, "Disk ", "A"},
      {"Debug\0 1\rDebug 2"s, true, "Debug", "2"},
      {"InodeExpandMinX 1\rInodeExpandMin 2", true, "InodeExpandMin", "2"},
      {"aaaaaaa Quotas 1", true, "Quotas", "1"},  // word starts on either side of an eight-byte step
      {"aaaaaaaa Quotas 1", true, "Quotas", "1"},
      {"aaaaaa\tQuotas 1", true, "Quotas", "1"},
      {"aaaaaaaaaaaaaaa Quotas 1", true, "Quotas", "1"},
      {"aaaaaa  Quotas 1", true, "Quotas", "1"},  // runs of blanks, within and across a step
      {"aaaaaaa \t\r Quotas 1", true, "Quotas", "1"},
      {"xQuotas 1 aQuotas 2\nQuotas 3", true, "Quotas", "3"},
      {"Quotas", true, "Quotas", std::nullopt},
      {"", true, "Quotas", std::nullopt},
  };
  // The keys of all rows go into every index. It therefore has to cope with duplicates, with keys
  // that differ only in case, and with keys that end in one another, such as "b" and "ab".
  std::vector<std::string> keys;
  for (const auto& c : cases) keys.emplace_back(c.key);
  for (const auto& c : cases) {
    CFGScanner plain(c.text, c.caseSensitive);
    CFGScanner indexed(c.text, c.caseSensitive);
    indexed.indexKeys(keys);
    EXPECT_EQ(plain.stringForKey(c.key), c.expected) << c.text << " / " << c.key;
    EXPECT_EQ(indexed.stringForKey(c.key), c.expected) << c.text << " / " << c.key;
    // No row states an expected number. It is enough that both ways agree, including on there
    // being none.
    EXPECT_EQ(plain.numberForKey(c.key), indexed.numberForKey(c.key)) << c.text << " / " << c.key;
  }
}

// The tag has to match as a whole word, so a search for "Disk" passes over the DiskType section.
TEST(CfgScanner, SectionsRunFromTheTagToTheNextBracket) {
  const std::string text = "Debug 1\r[Disk A]\rStatus Up\r[DiskType T]\rSectors 1\r[Disk B]\rType T\r";
  CFGScanner file(text);
  std::vector<std::string> sections;
  // Each call goes on from where the last one stopped, so the loop ends after the last matching
  // section.
  while (auto s = file.nextScannerForTag("Disk")) {
    EXPECT_FALSE(s->caseSensitive());
    sections.emplace_back(s->text());
  }
  // A section's text starts at the tag, without the opening bracket, and runs up to the next one.
  // The closing bracket of the header is part of it.
  EXPECT_EQ(sections, (std::vector<std::string>{"Disk A]\rStatus Up\r", "Disk B]\rType T\r"}));
  EXPECT_FALSE(file.nextScannerForTag("Disk"));
  // The search for Disk has already moved past the DiskType section, so the cursor has to go back
  // before that one can be found.
  file.setPosition(0);
  auto type = file.nextScannerForTag("DiskType");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->text(), "DiskType T]\rSectors 1\r");
  EXPECT_FALSE(CFGScanner("no sections").nextScannerForTag("Disk"));
}

// Reading stops at the first bad line and does not skip it: with indexes 0, -1 and 2 only the
// first node is kept. Between the label and its index line breaks are allowed, so "b-2" followed
// by two of them and a 7 is a good node.
TEST(CfgScanner, NodeLinesNeedALabelAndANonNegativeIndex) {
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::int64_t>> nodes;
  } cases[] = {
      {"StripeGroup G]\rNode A 0\rNode B 1\r", {{"A", 0}, {"B", 1}}},
      {"StripeGroup G]\rnode a.1 3\r  NODE  b-2\r\r7\r", {{"a.1", 3}, {"b-2", 7}}},
      {"StripeGroup G]\rNode A 0\rNode B -1\rNode C 2\r", {{"A", 0}}},  // reading stops at the first bad line
      {"StripeGroup G]\rNode A\rNode C 2\r", {}},
      {"StripeGroup G]\rNode  5\r", {}},
      {"StripeGroup G]\rStatus Up\r", {}},
  };
  for (const auto& c : cases) {
    CFGScanner section(c.text, false);
    plist::Array nodes;
    // Each call adds one node and returns whether it did, so the loop needs no body.
    while (section.readNodeIntoArrayNew(nodes)) {
    }
    ASSERT_EQ(nodes.size(), c.nodes.size()) << c.text;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The identifier is the label with "Node_" in front, so label "a.1" gives "Node_a.1".
      EXPECT_EQ(nodes[i], plist::Value(plist::Dictionary{{"_id_", "Node_" + c.nodes[i].first},
                                                         {"NodeDiskDevice", c.nodes[i].first},
                                                         {"NodeRotationIndex", c.nodes[i].second}}))
          << c.text;
    }
  }
}

// Each line break character becomes one CR of its own, so CR LF gives two and the later scanning
// has a single kind of line break to deal with. A comment goes from "#" up to the line break,
// which stays, so the lines before and after it are not joined.
TEST(CfgScanner, CommentsEndAtTheLineBreakAndLineBreaksBecomeCR) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Quotas Yes # on\nDebug 1", "Quotas Yes \rDebug 1"},
      {"a\r\nb", "a\r\rb"},
      {"# only a comment", ""},
      {"[Disk Cvfs#Disk0]\nStatus Up", "[Disk Cvfs\rStatus Up"},
      {"##\n#\n", "\r\r"},
      {"a#b\rc#d\ne", "a\rc\re"},  // a comment ends at either line break
      {"#a#b\nc", "\rc"},          // "#" inside a comment
      {"x\r\ny#z", "x\r\ry"},      // a comment to the end
      {"one\ntwo\nthree", "one\rtwo\rthree"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringWithoutComments(c.text), c.expected) << c.text;
}

}  // namespace

namespace {

using CfgScannerTrace = CfgRoot;

// Uses the CfgRoot fixture for its log, since the passed-over matches can be seen only there and
// not in the results.
TEST_F(CfgScannerTrace, PassedOverOccurrencesAreTraced) {
  CFGScanner section("StripeGroup MetadataAndJournal]\rMetadata Yes\rJournal No\r", false);
  // The group name contains "Journal" right after the "d" of "And". That place does not start a
  // word, so it is passed over and the character before it is traced.
  EXPECT_EQ(section.stringForKey("Journal"), "No");
  // In the group name "Metadata" does start a word but "A" follows it, so the second try finds the
  // real key. It stands before Journal in the text, so a lookup must not depend on where the last
  // one ended.
  EXPECT_EQ(section.stringForKey("Metadata"), "Yes");
  const std::string lines = log();
  EXPECT_NE(lines.find("Scanned past Journal, it had 'd' before it.  Trying again."), std::string::npos) << lines;
  EXPECT_NE(lines.find("stringForKey: Trying again for key Metadata [try 2]"), std::string::npos) << lines;
}

}  // namespace
