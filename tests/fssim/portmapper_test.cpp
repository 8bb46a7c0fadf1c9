// The port mapper's answers, spoken to over a socket pair by a client
// written from the protocol tables; the FSM processes are a recording fake.
#include "fssim/portmapper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fssim/faults.h"
#include "fssim/san.h"
#include "tests/fssim/fssim_test_util.h"

namespace {

using fssim_test::be16;
using fssim_test::be32;
using fssim_test::be64;
using fssim_test::Bytes;
using fssim_test::cstr;

constexpr std::uint32_t kOurAddress = 0x0A000005;  // 10.0.0.5

// Keeps the set of volumes that count as running in `up`, which tests also fill and read directly.
// It writes no FSM records to the SAN, so a start that succeeds here adds nothing to the list
// replies; add_fsm is what does that.
class FakeControl : public fssim::FsmControl {
 public:
  bool running(const std::string& v) override { return up.count(v) > 0; }
  bool start(const std::string& v, std::uint16_t priority) override {
    // Volume and priority go into one string, so a single comparison checks both: Media at
    // priority 2 becomes "Media/2".
    started.push_back(v + "/" + std::to_string(priority));
    up.insert(v);
    return true;
  }
  // erase returns how many elements it removed, 0 or 1 for a set, so stopping a volume that is not
  // up returns false.
  bool stop(const std::string& v) override { return up.erase(v) > 0; }
  bool activate(const std::string& v) override {
    // Recorded before the check, so `activated` also holds attempts on volumes that are not up.
    activated.push_back(v);
    return up.count(v) > 0;
  }
  std::set<std::string> up;
  std::vector<std::string> started, activated;
};

// Prepares a SAN directory and a configuration on disk, builds the mapper on first use and serves
// one connection at a time on a thread. client_ and server_ hold a single pair: before a second
// connect() a test must close the client, set it to -1 and join the server.
class PortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    san_dir_ = tmp_.path() + "/san";
    config_ = root_ + "/Library/Filesystems/Vorn/config";
    // The LUN at index 1 stays without a label, so the disk list has two entries from three LUNs.
    // Device numbers start at 2, which makes the LUN labeled LUN3 /dev/disk4.
    std::vector<fssim::Lun> luns(3);
    for (std::size_t i = 0; i < luns.size(); ++i) {
      luns[i].serial = "SER" + std::to_string(i);
      luns[i].inquiry = "INQ" + std::to_string(i);
      luns[i].device = "/dev/disk" + std::to_string(i + 2);
      luns[i].lun_id = static_cast<std::uint32_t>(i);
      luns[i].max_sectors = 1000000;
    }
    luns[0].label = "LUN1";
    luns[0].label_sectors = 1000000;
    luns[2].label = "LUN3";
    // Half of max_sectors, so a reply that gives 500000 must have taken its size from the label
    // and not from the device.
    luns[2].label_sectors = 500000;
    std::string why;
    ASSERT_TRUE(fssim::San::create(san_dir_, luns, &why)) << why;
    // Both volumes are listed but only Media gets a .cfg file, which leaves Bare as the case of a
    // listed volume without a configuration.
    fssim_test::write_file(config_ + "/fsmlist", "Media 10.0.0.5 2\nBare 10.0.0.5 1\n");
    fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN3"));
    // A start needs this record on the SAN as well as the .cfg file. StartStatuses shows the
    // difference with Ghost, which has a .cfg but no record and gets status 1.
    fssim::VolumeMeta v;
    v.name = "Media";
    v.groups.push_back(fssim::StripeGroupMeta{});
    v.groups.back().name = "G";
    ASSERT_TRUE(san().write_volume(v, &why)) << why;
  }

  // The close has to come first: it ends the stream that serve() reads on the other end, and the
  // join waits for serve() to return. Without the join, destroying a joinable std::thread would
  // terminate the program.
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (server_.joinable()) server_.join();
  }

  fssim::San san() const { return fssim::San(san_dir_); }

  // Built on first use, so a test can still change the files under config_ before the mapper
  // exists. Later calls return the same object.
  fssim::PortMapper& mapper() {
    if (!mapper_) {
      fssim::PortMapper::Options o;
      o.san_dir = san_dir_;
      o.root = root_;
      o.config_dir = config_;
      o.address = kOurAddress;
      mapper_ = std::make_unique<fssim::PortMapper>(o, control_);
    }
    return *mapper_;
  }

  // Connects a client socket to a port mapper serving the other end.
  int connect() {
    // Builds the mapper on the test's thread before the server thread starts, because the lambda
    // below uses mapper_ directly and must not find it null.
    mapper();
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    // A reply that never comes ends the read after five seconds instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The descriptor is captured by value because fds is gone once connect() returns. The thread
    // owns this end and closes it after serve(), which the client sees as the end of the stream.
    server_ = std::thread([this, fd = fds[1]] {
      mapper_->serve(fd);
      ::close(fd);
    });
    return client_;
  }

  // For requests answered with a fixed 1024 bytes. The first call opens the connection and later
  // ones reuse it, so a completed authentication carries over to the next request.
  Bytes exchange(const Bytes& request) {
    if (client_ < 0) connect();
    EXPECT_TRUE(fssim_test::send_all(client_, request));
    return fssim_test::recv_exact(client_, 1024);
  }

  // For the disk requests, whose replies differ in size: 24 bytes for a refusal, 1992 for the
  // single entry form. The length stands in the low 24 bits at offset 4 of the reply.
  Bytes framed_exchange(const Bytes& request) {
    if (client_ < 0) connect();
    EXPECT_TRUE(fssim_test::send_all(client_, request));
    return fssim_test::recv_framed(client_);
  }

  // Replaces the whole fault file, so a new switch also ends the one before. It takes effect on a
  // connection that is already open, without a reload.
  void set_fault(const std::string& line) { fssim_test::write_file(fssim::Faults::path_for_root(root_), line + "\n"); }

  // Registers a live FSM record; the returned lock keeps it alive.
  fssim::FileLock add_fsm(const std::string& volume, std::uint32_t address, std::uint16_t port, bool active,
                          std::uint16_t priority) {
    fssim::FsmRecord r;
    // The id names the record and its lock, so two records of one volume need different ports.
    r.id = "f" + std::to_string(port);
    r.volume = volume;
    r.computer = "c1";
    r.address = address;
    r.port = port;
    // Derived from the port so that a test can predict it: port 5001 gives pid 6001.
    r.pid = 1000u + port;
    r.priority = priority;
    r.active = active;
    // The directory must exist before the lock file can be created in it. The lock is taken before
    // the record is written, so a reader does not find the record with its lock free, which would
    // count as a dead FSM.
    fssim::make_dirs(san().fsm_dir(volume));
    fssim::FileLock alive;
    EXPECT_TRUE(fssim::FileLock::try_acquire(san().fsm_lock_path(volume, r.id), &alive));
    EXPECT_TRUE(san().write_fsm(r));
    return alive;
  }

  Bytes disk_request(std::uint16_t type, std::uint16_t index, bool rescan, std::uint32_t max) {
    Bytes r = fssim_test::framed(0, 0, 1024);
    be16(r, 24, type);
    be16(r, 26, 8152);
    // The top bit asks for a rescan and the low 15 bits are the index of the first entry wanted:
    // index 0 with a rescan is sent as 0x8000.
    be16(r, 30, static_cast<std::uint16_t>(index | (rescan ? 0x8000 : 0)));
    be32(r, 36, max);
    return r;
  }

  // Declared first and so destroyed last, after the mapper that works in its directories.
  fssim_test::TempDir tmp_;
  std::string root_, san_dir_, config_;
  FakeControl control_;
  std::unique_ptr<fssim::PortMapper> mapper_;
  // -1 means that no connection is open; the exchange helpers then connect by themselves and
  // TearDown has nothing to close.
  int client_ = -1;
  std::thread server_;
};

// No secret file exists, so the type 19 request gets status 2. No FSM record exists either, so
// entry 0 already brings the nonzero status that marks the end of the list.
TEST_F(PortMapperTest, WithoutSecretAuthenticationIsNotNeededAndAnEmptyListEndsAtOnce) {
  Bytes auth = exchange(fssim_test::pm_message(19));
  EXPECT_EQ(be16(auth, 24), 19);
  EXPECT_EQ(be16(auth, 28), 2);
  Bytes list = exchange(fssim_test::pm_message(3, "", 0, 0));
  EXPECT_EQ(be16(list, 24), 3);
  EXPECT_NE(be16(list, 28), 0);
}

TEST_F(PortMapperTest, WithSecretTheChallengeExchangeOpensTheConnection) {
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";
  // Written before connect() builds the mapper, so the secret is in place whenever the mapper
  // reads it.
  fssim_test::write_file(config_ + "/.auth_secret", secret);
  connect();
  EXPECT_TRUE(fssim_test::client_authenticate(client_, secret));
  Bytes list = exchange(fssim_test::pm_message(3));
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_NE(be16(list, 28), 0);
}

TEST_F(PortMapperTest, WithSecretAWrongSignatureOrAnUnauthenticatedRequestClosesTheConnection) {
  fssim_test::write_file(config_ + "/.auth_secret", "TheRightSecret");
  connect();
  EXPECT_FALSE(fssim_test::client_authenticate(client_, "TheWrongSecret"));
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1).empty());
  ::close(client_);
  client_ = -1;
  // Assigning to a std::thread that is still joinable terminates the program, so the first server
  // must be joined before connect() starts another.
  server_.join();
  connect();
  fssim_test::send_all(client_, fssim_test::pm_message(3));
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1024).empty());
}

// The secret is in place, so status 1 is the refusal and cannot be mixed up with status 2, the
// answer when no secret is set.
TEST_F(PortMapperTest, AuthenticationFaultSwitches) {
  fssim_test::write_file(config_ + "/.auth_secret", "SecretText1");
  set_fault("auth_refuse");
  Bytes reply = exchange(fssim_test::pm_message(19));
  EXPECT_EQ(be16(reply, 28), 1);
  set_fault("auth_bad_signature");
  EXPECT_FALSE(fssim_test::client_authenticate(client_, "SecretText1"));
}

TEST_F(PortMapperTest, ListGivesEachFsmWithActiveBitPriorityAddressPortAndPid) {
  // The locks need names: as temporaries they would be released at the end of the statement and
  // the records would drop out of the list.
  auto a = add_fsm("Media", 0x0A000006, 5001, false, 2);
  auto b = add_fsm("Media", 0x0A000007, 5002, true, 1);
  // The fourth argument is the list index. The test asks for 0 and 1 and then for 2, one past the
  // end, where the status becomes nonzero.
  Bytes first = exchange(fssim_test::pm_message(3, "", 0, 0));
  EXPECT_EQ(be16(first, 28), 0);
  EXPECT_EQ(be16(first, 26), 5001);
  EXPECT_EQ(be16(first, 30), 2);
  EXPECT_EQ(be32(first, 32), 0x0A000006u);
  EXPECT_EQ(be32(first, 36), 6001u);
  EXPECT_EQ(cstr(first, 40), "Media");
  Bytes second = exchange(fssim_test::pm_message(3, "", 0, 1));
  // The top bit says active and the rest is the priority, so priority 1 reads 0x8001 here, while
  // the standby above reads plain 2.
  EXPECT_EQ(be16(second, 30), 0x8001);
  EXPECT_EQ(be16(second, 26), 5002);
  Bytes past = exchange(fssim_test::pm_message(3, "", 0, 2));
  EXPECT_NE(be16(past, 28), 0);
}

// The inner block releases the lock before the request is sent. The record was written and not
// removed by the test, so it is the free lock that keeps the FSM out of the list.
TEST_F(PortMapperTest, AKilledFsmDropsOutOfTheList) {
  { auto gone = add_fsm("Media", 0x0A000006, 5001, true, 2); }
  Bytes list = exchange(fssim_test::pm_message(3, "", 0, 0));
  EXPECT_NE(be16(list, 28), 0);
}

TEST_F(PortMapperTest, LocateFindsTheActiveFsmOrReportsStandby) {
  Bytes none = exchange(fssim_test::pm_message(12, "Media"));
  EXPECT_NE(be16(none, 28), 0);
  // 5 means that FSMs exist but none is active, so a volume without any FSM must be told apart
  // from it.
  EXPECT_NE(be16(none, 28), 5);
  auto standby = add_fsm("Media", 0x0A000006, 5001, false, 2);
  for (std::uint16_t type : {12, 2}) {
    EXPECT_EQ(be16(exchange(fssim_test::pm_message(type, "Media")), 28), 5) << type;
  }
  // The standby is still registered, so the mapper has to pick the record by its active flag and
  // not take the first one.
  auto active = add_fsm("Media", 0x0A000009, 5003, true, 1);
  Bytes found = exchange(fssim_test::pm_message(12, "Media"));
  EXPECT_EQ(be16(found, 28), 0);
  EXPECT_EQ(be16(found, 26), 5003);
  EXPECT_EQ(be32(found, 32), 0x0A000009u);
}

TEST_F(PortMapperTest, StartStatuses) {
  control_.up.insert("Running");
  // Replaced before the first exchange builds the mapper. The Ghost row has no address, yet Ghost
  // gets status 1 and not the 3 of an unlisted volume, so such a row counts as listed.
  fssim_test::write_file(config_ + "/fsmlist", "Media 10.0.0.5 2\nBare 10.0.0.5 1\nRunning 10.0.0.5 1\nGhost 1\n");
  fssim_test::write_file(config_ + "/Running.cfg", "x");
  fssim_test::write_file(config_ + "/Ghost.cfg", "x");
  fssim::VolumeMeta running;
  running.name = "Running";
  running.groups.push_back(fssim::StripeGroupMeta{});
  ASSERT_TRUE(san().write_volume(running));
  // Start statuses: 0 started, 1 configured but without a volume record, 2 already running, 3 not
  // listed or without a configuration file, 4 meant for another address.
  struct Row {
    const char* name;
    std::uint32_t address;
    std::uint16_t status;
  } rows[] = {
      {"Media", 0x0A000063, 4},                                 // another computer's address
      {"Unlisted", kOurAddress, 3}, {"Bare", kOurAddress, 3},   // in fsmlist, no configuration file
      {"../x", kOurAddress, 3},     {"Ghost", kOurAddress, 1},  // configured, never made
      {"Running", kOurAddress, 2},  {"Media", 0x7F000001, 0},
  };
  for (const auto& r : rows) {
    Bytes reply = exchange(fssim_test::pm_message(4, r.name, r.address));
    EXPECT_EQ(be16(reply, 24), 4);
    EXPECT_EQ(be16(reply, 28), r.status) << r.name;
  }
  // Just the last row gets as far as start(), and its priority 2 comes from the fsmlist row, not
  // from the request.
  EXPECT_EQ(control_.started, std::vector<std::string>{"Media/2"});
}

TEST_F(PortMapperTest, StopAndActivateStatuses) {
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(5, "Media", kOurAddress, 0, 5001)), 28), 1);
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(10, "Media")), 28), 1);
  control_.up.insert("Media");
  // The address is checked even though the volume is running, and the refused stop leaves it
  // running, as the activation that follows shows.
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(5, "Media", 0x0A000063, 0, 5001)), 28), 4);
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(10, "Media")), 28), 0);
  EXPECT_EQ(control_.activated.back(), "Media");
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(5, "Media", kOurAddress, 0, 5001)), 28), 0);
  EXPECT_FALSE(control_.running("Media"));
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(99)), 28), 22);
}

TEST_F(PortMapperTest, ReloadPicksUpANewFsmList) {
  fssim_test::write_file(config_ + "/fsmlist", "");
  mapper();
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(4, "Media", kOurAddress)), 28), 3);
  fssim_test::write_file(config_ + "/fsmlist", "Media 10.0.0.5 7\n");
  // Called on the test's thread while the server thread is still inside serve(), since the same
  // connection stays open across both start requests.
  mapper().reload_config();
  EXPECT_EQ(be16(exchange(fssim_test::pm_message(4, "Media", kOurAddress)), 28), 0);
  EXPECT_EQ(control_.started.back(), "Media/7");
}

TEST_F(PortMapperTest, DiskListEntriesFollowTheTable) {
  Bytes reply = framed_exchange(disk_request(23, 0, false, 10));
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(be32(reply, 0), 0xC0C1C2C3u);
  EXPECT_EQ(be32(reply, 4) & 0xFFFFFF, reply.size());
  EXPECT_EQ(reply[11], 0);
  EXPECT_EQ(be16(reply, 24), 23);
  EXPECT_EQ(be16(reply, 28), 0);
  ASSERT_EQ(be16(reply, 26), 2);  // the two labeled LUNs
  EXPECT_EQ(be32(reply, 32), mapper().disk_generation());
  // Entries start after a 40-byte header. An entry has 40 fixed bytes, beginning with its own
  // total length, then the label, serial and device as zero-terminated strings.
  std::size_t off = 40;
  const char* labels[] = {"LUN1", "LUN3"};
  const char* devices[] = {"/dev/disk2", "/dev/disk4"};
  std::uint64_t sizes[] = {1000000, 500000};
  for (int i = 0; i < 2; ++i) {
    std::uint32_t length = be32(reply, off);
    ASSERT_GE(length, 40u);
    EXPECT_EQ(be64(reply, off + 16), sizes[i]);
    EXPECT_EQ(be32(reply, off + 36), 512u);
    std::size_t p = off + 40;
    EXPECT_EQ(cstr(reply, p), labels[i]);
    // The extra 1 steps over the terminating zero: "LUN1" moves p on by 5.
    p += cstr(reply, p).size() + 1;
    p += cstr(reply, p).size() + 1;  // serial
    EXPECT_EQ(cstr(reply, p), devices[i]);
    off += length;
  }
  // The entry lengths must add up to the end of the reply exactly, with no gap or leftover bytes.
  EXPECT_EQ(off, reply.size());

  // The index counts labeled LUNs, so 2 is already past the end although the SAN has three LUNs.
  Bytes past = framed_exchange(disk_request(23, 2, false, 1));
  EXPECT_NE(be16(past, 28), 0);
  EXPECT_EQ(be16(past, 26), 0);
}

TEST_F(PortMapperTest, LabelChangesShowAfterARescanWithANewGeneration) {
  mapper();
  std::uint32_t before = be32(framed_exchange(disk_request(23, 0, false, 1)), 32);
  std::vector<fssim::Lun> luns;
  ASSERT_TRUE(san().read_luns(&luns));
  luns[1].label = "LUN2";
  luns[1].label_sectors = 1000000;
  ASSERT_TRUE(san().write_luns(luns));
  // Writing the LUN table does not reach the mapper by itself: without the rescan bit it still
  // answers from its last scan, with the old count and generation.
  Bytes stale = framed_exchange(disk_request(23, 0, false, 10));
  EXPECT_EQ(be16(stale, 26), 2);
  EXPECT_EQ(be32(stale, 32), before);
  Bytes fresh = framed_exchange(disk_request(23, 0, true, 10));
  EXPECT_EQ(be16(fresh, 26), 3);
  EXPECT_NE(be32(fresh, 32), before);
}

TEST_F(PortMapperTest, RefusedType23AndTheSingleEntryForm) {
  set_fault("refuse_type23");
  Bytes refused = framed_exchange(disk_request(23, 0, false, 1));
  ASSERT_EQ(refused.size(), 24u);
  EXPECT_EQ(refused[11], 255);
  EXPECT_EQ(be16(refused, 14), 1);
  // The fault still refuses type 23, but type 21 is answered. Index 1 is the second labeled LUN,
  // which is the third on the SAN, hence SER2 and a LUN id of 2.
  Bytes single = framed_exchange(disk_request(21, 1, false, 0));
  ASSERT_EQ(single.size(), 1992u);
  EXPECT_EQ(be16(single, 28), 0);
  EXPECT_EQ(cstr(single, 1048), "LUN3");
  EXPECT_EQ(cstr(single, 1400), "SER2");
  EXPECT_EQ(cstr(single, 1464), "/dev/disk4");
  EXPECT_EQ(be64(single, 1032), 500000u);
  EXPECT_EQ(single[1981], 2);
  EXPECT_EQ(be32(single, 1984), 512u);
  EXPECT_NE(be16(framed_exchange(disk_request(21, 2, false, 0)), 28), 0);
}

TEST_F(PortMapperTest, HiddenLunsGiveAnEmptyDiskList) {
  set_fault("hide_luns");
  // The labels are still on the SAN, so the empty answer comes from the switch. It looks like a
  // read past the end of the list: count 0 and a nonzero status.
  Bytes reply = framed_exchange(disk_request(23, 0, false, 10));
  EXPECT_EQ(be16(reply, 26), 0);
  EXPECT_NE(be16(reply, 28), 0);
}

TEST_F(PortMapperTest, ReplyFaultSwitchesCutPadOrDelayTheReply) {
  connect();
  set_fault("pm_short_reply 100 types=3");
  fssim_test::send_all(client_, fssim_test::pm_message(19));
  EXPECT_EQ(fssim_test::recv_exact(client_, 1024).size(), 1024u);  // type 19 is not affected
  fssim_test::send_all(client_, fssim_test::pm_message(3));
  EXPECT_EQ(fssim_test::recv_exact(client_, 100).size(), 100u);
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1).empty());
  ::close(client_);
  client_ = -1;
  server_.join();

  set_fault("pm_drop_mid_reply");
  connect();
  fssim_test::send_all(client_, fssim_test::pm_message(3));
  // Half of the 1024-byte reply arrives, and the next read finds the stream closed.
  EXPECT_EQ(fssim_test::recv_exact(client_, 512).size(), 512u);
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1).empty());
  ::close(client_);
  client_ = -1;
  server_.join();

  set_fault("pm_oversized_reply 1100");
  connect();
  fssim_test::send_all(client_, fssim_test::pm_message(3));
  // All 1100 bytes must be read: the connection stays open, and the 76 bytes beyond 1024 would
  // otherwise be taken for the start of the next reply.
  EXPECT_EQ(fssim_test::recv_exact(client_, 1100).size(), 1100u);
  Bytes big = framed_exchange(disk_request(23, 0, false, 1));
  EXPECT_EQ(big.size(), 1100u);

  set_fault("pm_delay_ms 400");
  // The 100 ms limit is well below the 400 ms delay, so the first read gives up before the reply
  // is sent. The second read sends no new request and picks up that same late reply.
  timeval quick{0, 100 * 1000};
  ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
  fssim_test::send_all(client_, fssim_test::pm_message(3));
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1024).empty());  // nothing yet
  timeval patient{5, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  EXPECT_EQ(fssim_test::recv_exact(client_, 1024).size(), 1024u);
}

TEST_F(PortMapperTest, OverlongFramedRequestClosesTheConnection) {
  connect();
  Bytes r = fssim_test::framed(0, 0, 24);
  // The low 24 bits announce 100000 bytes but only 24 are sent, so the mapper must close on the
  // announced length and not wait for the rest.
  be32(r, 4, 0xC4000000u | 100000);
  fssim_test::send_all(client_, r);
  EXPECT_TRUE(fssim_test::recv_exact(client_, 1).empty());
}

}  // namespace
