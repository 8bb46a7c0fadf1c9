// The tolerant volume configuration reader.
#include "fssim/volcfg.h"

#include <gtest/gtest.h>

#include "tests/fssim/fssim_test_util.h"

namespace {

TEST(VolumeConfig, ReadsTheWrittenForm) {
  // The same helper text goes to kzmkfs in the tools tests, so a mismatch between the writer and
  // this reader shows up here first.
  auto cfg = fssim::parse_volume_config(fssim_test::two_group_config("LUN1", "LUN2"));
  EXPECT_TRUE(cfg.problems.empty());
  EXPECT_EQ(cfg.block_size, 4096u);
  EXPECT_TRUE(cfg.quotas);
  EXPECT_TRUE(cfg.global_super_user);
  ASSERT_EQ(cfg.disk_types.size(), 2u);
  EXPECT_EQ(cfg.disk_types[0].sectors, 512u * 1024);
  EXPECT_EQ(cfg.disk_types[1].sectors, 1024u * 1024);
  ASSERT_EQ(cfg.disks.size(), 2u);
  EXPECT_EQ(cfg.disks[1].label, "LUN2");
  EXPECT_EQ(cfg.disks[1].type, "DataType");
  ASSERT_EQ(cfg.stripe_groups.size(), 2u);
  const auto& meta = cfg.stripe_groups[0];
  EXPECT_TRUE(meta.exclusive && meta.metadata && meta.journal);
  EXPECT_EQ(meta.breadth, 16u);
  ASSERT_EQ(meta.nodes.size(), 1u);
  EXPECT_EQ(meta.nodes[0].disk, "LUN1");
  const auto& data = cfg.stripe_groups[1];
  EXPECT_FALSE(data.exclusive || data.metadata || data.journal);
  EXPECT_EQ(data.affinity, "fast");
  EXPECT_EQ(data.multipath, "Sticky");
}

TEST(VolumeConfig, SizesAndSwitches) {
  struct Row {
    const char* word;
    // An empty optional marks a word that must be refused. Units are powers of 1024, so 32M is 32
    // * 1048576 = 33554432; two units in a row are an error, and so is a number too large for 64
    // bits.
    std::optional<std::uint64_t> size;
  } sizes[] = {{"32M", 33554432},   {"32MB", 33554432}, {"32MK", std::nullopt},
               {"32", 32},          {"4k", 4096},       {"1T", 1ull << 40},
               {"M", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& r : sizes) EXPECT_EQ(fssim::parse_size(r.word), r.size) << r.word;
  EXPECT_EQ(fssim::parse_switch("ENABLED"), true);
  EXPECT_EQ(fssim::parse_switch("down"), false);
  // An unknown word must stay distinct from false, so that the reader can report it and not
  // silently switch something off.
  EXPECT_EQ(fssim::parse_switch("maybe"), std::nullopt);
}

TEST(VolumeConfig, CommentsAndCarriageReturnsAndUnknownKeys) {
  // Unknown keys and sections are skipped without a problem being reported. The node under the
  // Mystery section must not reach a stripe group, which is why exactly one node is expected
  // below.
  auto cfg = fssim::parse_volume_config(
      "Quotas Yes # on\r\nSomethingElse 12\r\n[DiskType T]\r\nSectors 2K\r\n[Disk L#1]\r\nType T\r\n"
      "[Mystery X]\r\nNode Q 0\r\n[StripeGroup G]\r\nNode L 3 # trailing\r\n");
  EXPECT_TRUE(cfg.problems.empty());
  EXPECT_TRUE(cfg.quotas);
  ASSERT_EQ(cfg.disks.size(), 1u);
  EXPECT_EQ(cfg.disks[0].label, "L");  // a '#' ends the label
  ASSERT_EQ(cfg.stripe_groups.size(), 1u);
  ASSERT_EQ(cfg.stripe_groups[0].nodes.size(), 1u);
  EXPECT_EQ(cfg.stripe_groups[0].nodes[0].rotation, 3);
}

TEST(VolumeConfig, MalformedPartsAreReported) {
  const char* bad[] = {
      "FsBlockSize lots\n",
      "[StripeGroup G]\nNode\n",
      "[StripeGroup G]\nNode ../etc 0\n",
      "[Disk A B]\n",
      "[Disk ../x]\n",
      "[StripeGroup G]\nExclusive perhaps\n",
      "[DiskType T]\nSectors many\n",
  };
  // The reader does not stop at bad input; it returns a configuration with its problems listed, so
  // callers have to check that list.
  for (const char* text : bad) EXPECT_FALSE(fssim::parse_volume_config(text).problems.empty()) << text;
}

TEST(VolumeConfig, NamesAreSafeForPaths) {
  // Names end up in file names such as Media.cfg, so dots are fine inside a name while the two
  // directory entries and slashes are refused.
  for (const char* ok : {"Media", "a.b-c_d", "X1"}) EXPECT_TRUE(fssim::valid_name(ok)) << ok;
  for (const char* no : {"", ".", "..", "a/b", "a b", "Volume\n"}) EXPECT_FALSE(fssim::valid_name(no)) << no;
  EXPECT_FALSE(fssim::valid_name(std::string(256, 'a')));
}

}  // namespace
