/*
 * Checks how a disk request becomes one line of the label file, with the device path turned into
 * its raw form, and that listing disks refuses a negative connection.
 */
#include <gtest/gtest.h>

#include "common/talmo_brov_disks.h"

using plist::Dictionary;
using plist::Value;

// Only "disk" followed by a number gains the "r"; the directory in /dev/disk/by-id has no number
// and stays.
TEST(LabelFile, RawDevicePathPrefixesDiskComponentsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/dev/disk4", "/dev/rdisk4"}, {"/dev/disk4s2", "/dev/rdisk4s2"},
      {"/dev/sdb", "/dev/sdb"},      {"/dev/mapper/disk1", "/dev/mapper/rdisk1"},
      {"disk2", "rdisk2"},           {"/dev/disk/by-id/x", "/dev/disk/by-id/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(talmo::raw_device_path(c.in), c.out) << c.in;
}

TEST(LabelFile, LineCasesFollowPermissionSizeAndCap) {
  const std::int64_t cap = 4294965247;
  // Without permission, a size at or above the cap writes the cap and ignores truncSectorCount.
  // Otherwise a positive count is written, and zero, negative or absent leaves the number out.
  struct Case {
    bool allow;
    std::int64_t size;
    std::optional<std::int64_t> trunc;
    int which;
    std::string line;
  } cases[] = {
      {true, 100, 50, 5, "L /dev/rdisk1 50\n"},
      {true, 100, std::nullopt, 1, "L /dev/rdisk1\n"},
      {true, cap + 10, 0, 1, "L /dev/rdisk1\n"},
      {false, cap, 50, 2, "L /dev/rdisk1 4294965247\n"},
      {false, cap + 1, std::nullopt, 2, "L /dev/rdisk1 4294965247\n"},
      {false, cap - 1, 50, 3, "L /dev/rdisk1 50\n"},
      {false, cap - 1, std::nullopt, 4, "L /dev/rdisk1\n"},
      {false, 10, -5, 4, "L /dev/rdisk1\n"},
  };
  for (const auto& c : cases) {
    Dictionary d{{"name", Value("L")},
                 {"blkDevName", Value("/dev/disk1")},
                 {"size", Value(c.size)},
                 {"allowLargeLUN", Value(c.allow)}};
    // The key is left out for nullopt, so an absent count is tried as well as zero.
    if (c.trunc) d.set("truncSectorCount", Value(*c.trunc));
    int which = 0;
    EXPECT_EQ(talmo::label_file_line(Value(d), &which), c.line) << c.which;
    EXPECT_EQ(which, c.which);
  }
}

TEST(LabelFile, AllDisksNeedsAConnection) {
  Value disks("untouched");
  // The refusal comes before the output is touched.
  EXPECT_EQ(get_all_disks(-1, &disks), 100005);
  EXPECT_EQ(disks, Value("untouched"));
}
