// The FSM's answers to requests built by hand from the request tables.
#include "fssim/fsm_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fssim/faults.h"
#include "fssim/san.h"
#include "tests/fssim/fssim_test_util.h"

namespace {

using fssim_test::be16;
using fssim_test::be32;
using fssim_test::be64;
using fssim_test::Bytes;
using fssim_test::cstr;

// Feeds hand-built request messages to an in-process FSM server and checks the replies byte by
// byte, with no socket involved. The fixture writes a volume named Media with two stripe groups to
// a temporary SAN; ask() frames a request and hands it to the server, which is created on first
// use. In the replies byte 11 is zero on success, and quota replies carry their own error number
// at offset 56. Several tests change the SAN's files between requests and expect the next reply to
// follow.
constexpr std::uint32_t kAddress = 0x0A000005;

class FsmServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    // The SAN has no LUNs; the stripe groups below merely name some, which is enough for the
    // replies tested here.
    ASSERT_TRUE(fssim::San::create(tmp_.path() + "/san", {}, nullptr));
    fssim::VolumeMeta v;
    v.name = "Media";
    v.block_size = 4096;
    v.created_us = 1700000000000001ull;
    v.quotas = true;
    v.global_super_user = true;
    fssim::StripeGroupMeta meta;
    meta.name = "MetadataAndJournal";
    meta.metadata = meta.journal = meta.exclusive = true;
    meta.nodes = {"LUN1"};
    meta.total_blocks = 1000;
    fssim::StripeGroupMeta data;
    data.name = "Data";
    data.affinity = "fast";
    data.multipath = "Sticky";
    data.breadth = 64;
    data.nodes = {"LUN2", "LUN3"};
    // With the 1000 blocks of the metadata group this makes the 10000 total blocks that the volume
    // status must report.
    data.total_blocks = 9000;
    v.groups = {meta, data};
    // A copy for tests that alter one setting and write the volume again.
    volume_ = v;
    ASSERT_TRUE(san().write_volume(v));
  }

  fssim::San san() const { return fssim::San(tmp_.path() + "/san"); }

  // config_path counts only on the call that creates the server; later calls, including those
  // through ask(), get the same server back. A test with a configuration must therefore call this
  // before its first request.
  fssim::FsmServer& server(const std::string& config_path = {}) {
    if (!server_) {
      fssim::FsmServer::Options o;
      o.san_dir = tmp_.path() + "/san";
      o.volume = "Media";
      o.root = root_;
      o.address = kAddress;
      o.config_path = config_path;
      // Pretends the FSM became active 42 seconds ago, which the client list reports as the age of
      // its first connection.
      o.active_since = [] { return fssim::now_seconds() - 42; };
      server_ = std::make_unique<fssim::FsmServer>(o);
    }
    return *server_;
  }

  // The payload starts right after the 24-byte header and must fit in length - 24 bytes, since the
  // copy does not check. The default class 2 is the one the server accepts. faults_ is passed with
  // each request, so a test can switch faults between two calls.
  Bytes ask(std::uint8_t code, std::size_t length, const Bytes& payload = {}, std::uint8_t cls = 2) {
    Bytes req = fssim_test::framed(cls, code, length);
    for (std::size_t i = 0; i < payload.size(); ++i) req[24 + i] = payload[i];
    req[16] = 0x77;  // message number, low byte first
    return server().handle(req, faults_);
  }

  Bytes index_payload(std::uint32_t i) {
    Bytes p(8, 0);
    be32(p, 0, i);
    return p;
  }

  // Ops 0 and 1 get a user's or group's quota, 2 and 3 set one, and 4 and 5 step to the entry
  // after the given name. In the whole message the op is at 24, the grace limit at 28, the hard
  // and soft limits at 32 and 40 and the name at 48. The 280 bytes leave 256 for the name, so a
  // name of up to 255 characters stays zero-terminated.
  Bytes quota(std::uint32_t op, const std::string& name, std::uint64_t hard = 0, std::uint64_t soft = 0,
              std::uint32_t limit = 0) {
    Bytes p(280, 0);
    be32(p, 0, op);
    be32(p, 4, limit);
    be64(p, 8, hard);
    be64(p, 16, soft);
    std::copy(name.begin(), name.end(), p.begin() + 24);
    return ask(13, 304, p);
  }

  fssim_test::TempDir tmp_;
  std::string root_;
  fssim::VolumeMeta volume_;
  fssim::Faults faults_;
  std::unique_ptr<fssim::FsmServer> server_;
};

TEST_F(FsmServerTest, AdministrativeConnectionIsAHeaderOnlyReply) {
  Bytes r = ask(7, 24);
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(be32(r, 0), 0xC0C1C2C3u);
  // The top byte 0xC4 marks the word and the low 24 bits give the whole length: 0x18 is 24, a
  // header with nothing after it.
  EXPECT_EQ(be32(r, 4), 0xC4000018u);
  EXPECT_EQ(r[8], 2);
  EXPECT_EQ(r[9], 7);
  EXPECT_EQ(r[11], 0);
  EXPECT_EQ(r[16], 0x77);
}

TEST_F(FsmServerTest, VolumeStatusReportsTheVolume) {
  Bytes r = ask(2, 24);
  ASSERT_EQ(r.size(), 96u);
  EXPECT_EQ(r[11], 0);
  std::uint16_t flags = be16(r, 24);
  EXPECT_TRUE(flags & 1);           // global super-user
  EXPECT_FALSE(flags & 4);          // Windows security
  EXPECT_TRUE(flags & (1u << 7));   // quotas
  EXPECT_TRUE(flags & (1u << 12));  // code 18 served
  EXPECT_EQ(be16(r, 26), 1);        // the volume-level connection
  EXPECT_EQ(be16(r, 28), 2);
  EXPECT_EQ(be16(r, 30), 3);
  EXPECT_EQ(be32(r, 32), 4096u);
  EXPECT_EQ(be64(r, 56), 1700000000000001ull);
  EXPECT_EQ(be64(r, 80), 10000u);
  std::uint64_t free_before = be64(r, 88);
  EXPECT_LT(free_before, 10000u);
  EXPECT_GT(free_before, 9900u);

  // 1 MiB is 256 blocks of 4096 bytes. The upper bound leaves four blocks for what the file system
  // may count besides the data.
  std::ofstream(san().data_dir("Media") + "/big", std::ios::binary) << std::string(1 << 20, 'x');
  std::uint64_t free_after = be64(ask(2, 24), 88);
  EXPECT_GE(free_before - free_after, 256u);
  EXPECT_LE(free_before - free_after, 260u);

  // The server already exists here, so the reply of 5000 shows that the volume's settings are read
  // again for a request.
  volume_.free_override = 5000;
  ASSERT_TRUE(san().write_volume(volume_));
  EXPECT_EQ(be64(ask(2, 24), 88), 5000u);
}

TEST_F(FsmServerTest, StripeGroupWideForm) {
  Bytes r = ask(18, 32, index_payload(1));
  ASSERT_EQ(r.size(), 368u);
  EXPECT_EQ(r[11], 0);
  EXPECT_EQ(be32(r, 24), 1u);  // enabled, not metadata, journal or exclusive
  EXPECT_EQ(be64(r, 32), 9000u);
  EXPECT_LE(be64(r, 48), 9000u);
  EXPECT_EQ(be32(r, 80), 2u);
  EXPECT_EQ(be16(r, 92), 2);  // sticky
  EXPECT_EQ(be32(r, 96), 64u);
  EXPECT_EQ(cstr(r, 112), "Data");
  Bytes meta = ask(18, 32, index_payload(0));
  // Group 0 adds the bits for metadata, journal and exclusive to the enabled bit: 1 + 4 + 8 + 1024
  // = 1037.
  EXPECT_EQ(be32(meta, 24), 1u | 4u | 8u | 1024u);
  // Valid indexes are 0 and 1, so 2 is the first one past the end.
  Bytes out_of_range = ask(18, 32, index_payload(2));
  EXPECT_NE(out_of_range[11], 0);
}

TEST_F(FsmServerTest, WithoutCode18TheNarrowFormServes) {
  faults_ = fssim::Faults::parse("no_sg18\n");
  EXPECT_FALSE(be16(ask(2, 24), 24) & (1u << 12));
  EXPECT_NE(ask(18, 32, index_payload(1))[11], 0);
  // The narrow reply is 8 bytes shorter than the wide one. The total stays at 32, but the later
  // fields move up by 8: the node count from 80 to 72, the name from 112 to 104.
  Bytes r = ask(3, 32, index_payload(1));
  ASSERT_EQ(r.size(), 360u);
  EXPECT_EQ(be64(r, 32), 9000u);
  EXPECT_EQ(be32(r, 72), 2u);
  EXPECT_EQ(be16(r, 84), 2);
  EXPECT_EQ(be32(r, 88), 64u);
  EXPECT_EQ(cstr(r, 104), "Data");
}

TEST_F(FsmServerTest, TheConfigurationReadAtStartOverridesAttributes) {
  // This text has quotas off and, after the replacement, the Static method, while the stored
  // volume says quotas on and Sticky. Each reply thus shows which source won.
  std::string cfg = fssim_test::two_group_config("LUN1", "LUN2", false);
  std::string path = tmp_.path() + "/Media.cfg";
  fssim_test::write_file(path, cfg.replace(cfg.find("Sticky"), 6, "Static"));
  server(path);
  EXPECT_EQ(be16(ask(18, 32, index_payload(1)), 92), 1);  // static
  EXPECT_FALSE(be16(ask(2, 24), 24) & (1u << 7));         // quotas off there
}

TEST_F(FsmServerTest, ClientListHasTheVolumeConnectionThenLiveMountsThenEnds) {
  std::string alive_id = "cAlive", dead_id = "cDead";
  fssim::FileLock alive;
  // Holding its lock is what makes cAlive count as a live computer. Nobody holds the lock of
  // cDead.
  ASSERT_TRUE(fssim::FileLock::try_acquire(san().computer_lock_path(alive_id), &alive));
  std::int64_t now = fssim::now_seconds();
  // The dead mount comes first in the list, so index 1 has to skip it to reach the live one.
  ASSERT_TRUE(san().write_mounts("Media", {{dead_id, 0x0A000063, "/r/Volumes/Media", false, now - 5},
                                           {alive_id, 0x0A000008, "/q/Volumes/Media", true, now - 30}}));
  Bytes first = ask(10, 32, index_payload(0));
  ASSERT_EQ(first.size(), 64u);
  EXPECT_NE(be32(first, 28) & 3, 0u);
  EXPECT_EQ(be32(first, 32), 2u);
  // Ages are compared with "at least" because the clock may tick between setting the start time
  // and the reply.
  EXPECT_GE(static_cast<std::int32_t>(be32(first, 44)), 42);
  EXPECT_EQ(be32(first, 56), kAddress);
  Bytes second = ask(10, 32, index_payload(1));
  EXPECT_EQ(be32(second, 32), 3u);
  EXPECT_EQ(be32(second, 56), 0x0A000008u);
  EXPECT_GE(static_cast<std::int32_t>(be32(second, 44)), 30);
  Bytes end = ask(10, 32, index_payload(2));
  ASSERT_EQ(end.size(), 24u);
  EXPECT_NE(end[11], 0);
  EXPECT_EQ(be16(end, 14), ENOENT);
  // The connection count agrees with the list: the volume's own connection plus the one live
  // mount.
  EXPECT_EQ(be16(ask(2, 24), 26), 2);
}

TEST_F(FsmServerTest, QuotaSetGetNextAndRemove) {
  Bytes set = quota(2, "root", 10, 5, 7);
  ASSERT_EQ(set.size(), 304u);
  EXPECT_EQ(be32(set, 24), 1u);
  EXPECT_EQ(be32(set, 28), 7u);
  EXPECT_EQ(be64(set, 32), 10u);
  EXPECT_EQ(be64(set, 40), 5u);
  EXPECT_EQ(be32(set, 56), 0u);
  EXPECT_EQ(cstr(set, 64), "root");
  quota(2, "daemon", 20, 10, 1);
  quota(3, "wheel", 30, 15, 2);

  Bytes got = quota(0, "root");
  EXPECT_EQ(be32(got, 24), 1u);
  EXPECT_EQ(be64(got, 32), 10u);
  // 22 is EINVAL, the answer for a name without a quota entry.
  EXPECT_EQ(be32(quota(0, "nobody-like-this"), 56), 22u);
  EXPECT_EQ(be32(quota(1, "root"), 56), 22u);  // groups are apart

  // An empty name starts the walk. Entries come in name order, not in the order they were set:
  // root was set first, yet daemon leads.
  Bytes first = quota(4, "");
  EXPECT_EQ(cstr(first, 64), "daemon");
  Bytes second = quota(4, "daemon");
  EXPECT_EQ(cstr(second, 64), "root");
  // Nothing follows root among the users, so the walk ends with 2, ENOENT. The group wheel does
  // not appear in it.
  EXPECT_EQ(be32(quota(4, "root"), 56), 2u);
  EXPECT_EQ(cstr(quota(5, ""), 64), "wheel");

  // Setting all three values to zero deletes the entry, so the next get finds none.
  quota(2, "root", 0, 0, 0);
  EXPECT_EQ(be32(quota(0, "root"), 56), 22u);
}

TEST_F(FsmServerTest, QuotaUsageAndGraceTime) {
  std::ofstream(san().data_dir("Media") + "/owned", std::ios::binary) << std::string(64 * 1024, 'q');
  Bytes r = quota(2, "root", 100, 1, 7);
  // The file belongs to whoever runs the test, so its 64 KiB count towards root's usage only when
  // that is root.
  if (::getuid() == 0) {
    EXPECT_GE(be64(r, 48), 16u);                           // 64 KiB of 4 KiB blocks
    EXPECT_EQ(static_cast<std::int32_t>(be32(r, 60)), 7);  // grace just began
  }
  fssim::Quotas q;
  san().read_quotas("Media", &q);
  ASSERT_EQ(q.users.size(), 1u);
  // The usage is forced to 50, above the soft limit of 1, and the grace period is set to have
  // begun 10 minutes ago. With a limit of 7 minutes the remaining time is 7 - 10 = -3, so an
  // expired grace period is reported as a negative number.
  q.users[0].used_override = 50;
  q.users[0].grace_start = fssim::now_seconds() - 10 * 60;
  ASSERT_TRUE(san().write_quotas("Media", q));
  Bytes late = quota(0, "root");
  EXPECT_EQ(be64(late, 48), 50u);
  EXPECT_EQ(static_cast<std::int32_t>(be32(late, 60)), -3);
  q.users[0].used_override = 0;
  ASSERT_TRUE(san().write_quotas("Media", q));
  EXPECT_EQ(static_cast<std::int32_t>(be32(quota(0, "root"), 60)), 7);  // back under the soft limit
}

TEST_F(FsmServerTest, QuotasOffAndMalformedRequests) {
  volume_.quotas = false;
  ASSERT_TRUE(san().write_volume(volume_));
  EXPECT_EQ(be32(quota(0, "root"), 56), static_cast<std::uint32_t>(EOPNOTSUPP));
  // An unknown op is refused as invalid even with quotas off, so the request's form is judged
  // before the volume's setting.
  EXPECT_EQ(be32(quota(9, "root"), 56), static_cast<std::uint32_t>(EINVAL));
  // The name field is filled to its last byte with no zero in it; only the op is then overwritten
  // with a valid one.
  Bytes unterminated(280, 'n');
  be32(unterminated, 0, 0);
  EXPECT_EQ(be32(ask(13, 304, unterminated), 56), static_cast<std::uint32_t>(EINVAL));
  // These fail at the header level, in byte 11: a quota request without its payload, an unknown
  // code and a class other than 2.
  EXPECT_NE(ask(13, 24)[11], 0);
  EXPECT_NE(ask(99, 24)[11], 0);
  EXPECT_NE(ask(2, 24, {}, 1)[11], 0);
}

}  // namespace
