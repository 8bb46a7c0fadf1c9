// LUN records: the label filters, paging with "moreRecords", unlabeled LUNs
// and the LUNs that volume configurations use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "talmofss/talmofss_luns.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// An empty label also sets "unlabeled", so disk("", 41) is the unlabeled LUN of these tests. The
// id goes into both "_id_", as a string, and the device name: disk("data3", 3) has "_id_" "3" and
// "blkDevName" "/dev/sd3".
Value disk(const std::string& label, int id) {
  return Dictionary{{"name", label},
                    {"_id_", std::to_string(id)},
                    {"blkDevName", "/dev/sd" + std::to_string(id)},
                    {"sectorSize", 512},
                    {"unlabeled", label.empty()}};
}

// The reply must hold "recordsArray", since the pointer is followed unchecked. A record without a
// name yields "?", which keeps the result as long as the array and keeps a missing name apart from
// the empty label of an unlabeled LUN.
std::vector<std::string> names_of(const Value& reply) {
  std::vector<std::string> out;
  for (const Value& r : *reply.get_array("recordsArray"))
    out.push_back(r.get_string("name") ? *r.get_string("name") : "?");
  return out;
}

TEST(LunFilters, IgnoreCaseAndMatchNothingWithoutTextOrName) {
  // "LUN1LUN1" ending with "lun1" is the case a search from the front gets wrong: the first hit is
  // at offset 0, yet the name also ends with the text. "LUN11" and "LUN10" differ only in whether
  // the final character is the one asked for.
  struct Case {
    bool (*filter)(const Value&, const std::string&);
    const char* label;
    const char* text;
    bool match;
  } cases[] = {
      {talmofss::nameIsFilter, "LUN1", "lun1", true},         {talmofss::nameIsFilter, "LUN1", "LUN", false},
      {talmofss::nameStartsWithFilter, "LUN10", "lu", true},  {talmofss::nameStartsWithFilter, "xLUN", "lun", false},
      {talmofss::nameEndsWithFilter, "LUN1", "1", true},      {talmofss::nameEndsWithFilter, "LUN11", "1", true},
      {talmofss::nameEndsWithFilter, "LUN10", "1", false},    {talmofss::nameEndsWithFilter, "LUN1LUN1", "lun1", true},
      {talmofss::nameContainsFilter, "fastLUN", "stl", true}, {talmofss::nameContainsFilter, "LUN1", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter(disk(c.label, 1), c.text), c.match) << c.label << " / " << c.text;
  // The record has an "_id_" but no "name", so there is nothing to compare and the answer must be
  // false.
  EXPECT_FALSE(talmofss::nameContainsFilter(Value(Dictionary{{"_id_", "1"}}), "x"));
}

TEST(LunRecords, PagesOfSixteenOfFortyWithAFilter) {
  // Odd numbers are named "data", even ones "meta", so 40 LUNs give 20 matches for either prefix,
  // data1, data3 and so on up to data39.
  Array disks;
  for (int i = 1; i <= 40; ++i)
    disks.push_back(disk(i % 2 ? "data" + std::to_string(i) : "meta" + std::to_string(i), i));
  disks.push_back(disk("", 41));
  const Value all(disks);

  // 41 records against a page of 16 leave 25 over, hence "moreRecords".
  Value reply = talmofss::lun_records_reply(Dictionary{{"maxRecords", 16}}, all, 0, Array{});
  EXPECT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{16}));
  EXPECT_EQ(*reply.get("moreRecords"), Value(true));
  // A request without a pattern still gets the key back, as an empty string.
  EXPECT_EQ(*reply.get("patternKey"), Value(""));
  EXPECT_EQ(*reply.get("status"), Value(0));

  // Every request starts from the first record; the filter skips unlabeled LUNs.
  const Dictionary filtered{{"maxRecords", 16}, {"patternKey", "nameStartsWith"}, {"patternText", "DATA"}};
  // "data3" is passed twice because two volumes can use one label; the repeat must not disturb the
  // mark. Among the matches data1, data3, data5 it sits at index 1.
  reply = talmofss::lun_records_reply(filtered, all, 0, Array{Value("data3"), Value("data3")});
  ASSERT_EQ(names_of(reply).size(), 16u);
  EXPECT_EQ(names_of(reply).front(), "data1");
  EXPECT_EQ(*reply.get("moreRecords"), Value(true));
  EXPECT_EQ(*reply.get_array("recordsArray")->at(1).get("isUsed"), Value(true));
  // An unused LUN has no "isUsed" key at all, rather than one set to false.
  EXPECT_EQ(reply.get_array("recordsArray")->at(0).get("isUsed"), nullptr);
  // The text comes back in the case it was sent, although matching ignores case.
  EXPECT_EQ(*reply.get("patternText"), Value("DATA"));

  // The limit now equals the 20 matches exactly. "moreRecords" must be false here even though the
  // "meta" LUNs and the unlabeled one remain in the input, so it speaks of matching records and
  // not of input left unread.
  Dictionary bigger = filtered;
  bigger.set("maxRecords", 20);
  reply = talmofss::lun_records_reply(bigger, all, 0, Array{});
  EXPECT_EQ(names_of(reply).size(), 20u);
  EXPECT_EQ(*reply.get("moreRecords"), Value(false));

  // Without a filter the unlabeled LUN comes too; absent maxRecords gives none.
  reply = talmofss::lun_records_reply(Dictionary{{"maxRecords", 100}}, all, 0, std::nullopt);
  EXPECT_EQ(names_of(reply).back(), "");
  EXPECT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{41}));
  // "meta2" matches one LUN, but with no "maxRecords" the page is empty and that match is reported
  // as more. The status given by the caller is passed through unchanged.
  reply =
      talmofss::lun_records_reply(Dictionary{{"patternKey", "nameIs"}, {"patternText", "meta2"}}, all, 100005, Array{});
  EXPECT_TRUE(names_of(reply).empty());
  EXPECT_EQ(*reply.get("moreRecords"), Value(true));
  EXPECT_EQ(*reply.get("status"), Value(100005));
  // An unknown key is no filter at all.
  reply = talmofss::lun_records_reply(Dictionary{{"maxRecords", 50}, {"patternKey", "nameIsNot"}, {"patternText", "x"}},
                                      all, 0, Array{});
  EXPECT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{41}));
}

TEST(LunRecords, UsedLabelsFromEveryVolumeOrNoneWhenOneDoesNotParse) {
  TempRoot root;
  const std::string dir = root / "Library/Filesystems/Vorn/config";
  // The streams below create files but not directories, so the configuration directory has to
  // exist first.
  std::filesystem::create_directories(dir);
  auto volume = [&](const char* name, const char* lun) {
    // The label appears both as a disk section and as a node of the stripe group. The stream is a
    // temporary, so the file is closed, and its text written out, when the statement ends and
    // before the names are read.
    std::ofstream(dir + "/" + name + ".cfg")
        << "GlobalSuperUser Yes\nFsBlockSize 4K\n\n[DiskType DataType]\nSectors 1M\nSectorSize 512\n\n[Disk " << lun
        << "]\nStatus Up\nType DataType\n\n[StripeGroup data]\nStatus Up\nRead Enabled\nWrite Enabled\n"
           "StripeBreadth 16\nNode "
        << lun << " 0\n";
  };
  volume("vol1", "LUN1");
  volume("vol2", "LUN7");
  auto used = talmofss::get_all_used_lun_names();
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, (Array{Value("LUN1"), Value("LUN7")}));
  // The section header has no closing bracket. vol1 and vol2 still parse, yet the whole result is
  // empty, so a caller cannot mistake a partial list of used labels for the full one.
  std::ofstream(dir + "/broken.cfg") << "[StripeGroup\n";
  EXPECT_FALSE(talmofss::get_all_used_lun_names());
}

}  // namespace
