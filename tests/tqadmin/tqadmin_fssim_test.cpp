// The admin client library against the simulated file system: a real fsmpm
// registered with rpcbind, its FSM processes and its fault switches, in a
// private network namespace (in_private_net.sh) on loopback and one veth
// address.
#include <cstdio>
#include <set>

#include "common/talmo_brov_interface.h"
#include "talmofss/talmofss_sharedsecret.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/media_san.h"
#include "tests/tqadmin/tqadmin_fixture.h"

using tqtest::eventually;

namespace {

std::string dotted(std::uint32_t address) {
  char text[TQADMIN_HOST_SIZE];
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

// Unlike TQAdminTest, this fixture installs no fake port lookup, so a connection depends on the
// port mapper that SetUp starts. The tests share one text_ and one log sink and drive faults
// through a file under root_.
class Fssim : public test_support::MediaSanTest {
 protected:
  void SetUp() override {
    make_media(tmp_.path() + "/root");
    // A skip or fatal failure inside make_media only leaves make_media, so it has to be checked
    // here before anything is started. GoogleTest still runs TearDown in that case, which
    // therefore has to cope with a port mapper that was never started.
    if (IsSkipped() || HasFatalFailure()) return;
    // Installed before TQAdmin_Init so that lines logged during initialisation are captured too.
    // The captured lines are not cleared here, so they add up over the tests of one process.
    tqadmin::set_log_sink(tqtest::capture_line);
    start_fsmpm();
    TQAdmin_Init();
  }

  void TearDown() override {
    // The library goes down first and the sink is removed later, so lines logged on the way down
    // are still captured. The environment variables are cleared here as well because a test that
    // stops at an ASSERT skips its own clean-up.
    TQAdmin_Teardown();
    stop_fsmpm();
    tqadmin::set_log_sink(nullptr);
    platform::set_root("");
    ::unsetenv("KZFSROOT");
    ::unsetenv("TIMEDWAIT_VALUE");
  }

  void fault(const std::string& line) { fssim_test::write_file(root_ + "/var/fssim/faults", line + "\n"); }

  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. A negative handle is therefore still returned to the test.
  int open_ns() {
    int handle = open_fs_connection();
    EXPECT_GE(handle, 0);
    return handle;
  }

  // Media started and active; an FSM connection to it.
  int active_media(int ns) {
    // start_active_media fills the record that TQAdmin_FSMConnect then uses. Failures are only
    // recorded, so callers check the result with ASSERT_GE before they use the handle.
    TQAdminFSMListRecord record{};
    EXPECT_TRUE(start_active_media(ns, &record));
    int fsm = TQAdmin_FSMConnect(ns, &record, text_);
    EXPECT_GE(fsm, 0) << text_;
    return fsm;
  }

  // Overwritten from call to call, so a text has to be checked before the next library call that
  // is given it.
  char text_[TQADMIN_ERROR_TEXT_SIZE] = {};
};

TEST_F(Fssim, AuthenticatesWithTheSharedSecretAndWithoutOne) {
  int ns = open_ns();
  TQAdminFSMListRecord record;
  // No FSM has been started yet, so index 0 is already past the end of the list.
  EXPECT_EQ(TQAdmin_NSListFsm(ns, 0, &record, text_), TQADMIN_EOF);
  close_fs_connection(ns);

  auto secret = generate_shared_secret();
  ASSERT_TRUE(secret);
  ASSERT_TRUE(write_shared_secret(config_ + "/.auth_secret", *secret));
  // The port mapper re-reads its configuration; the library is set up again
  // and now authenticates.
  ASSERT_TRUE(sighup_fsmpm());
  EXPECT_EQ(AuthenticateConnection, 1);

  // A client without the secret is turned away once the port mapper has it.
  std::string other = tmp_.path() + "/other";
  std::filesystem::create_directories(other + "/config");
  ::setenv("KZFSROOT", other.c_str(), 1);
  // The changed KZFSROOT takes effect through a new TQAdmin_Init: the directory holds no secret
  // yet, so AuthenticateConnection drops from 1 to 0.
  TQAdmin_Init();
  EXPECT_EQ(AuthenticateConnection, 0);
  // Polled because the refusal need not be there at the first try. It may show at the connect or
  // only at the first list, so both count. The list is skipped for a negative handle, and each
  // open handle is closed before the next try.
  EXPECT_TRUE(eventually([&] {
    int h = TQAdmin_NSConnect("127.0.0.1", text_);
    bool refused = h < 0 || TQAdmin_NSListFsm(h, 0, &record, text_) == -1;
    if (h >= 0) TQAdmin_NSDisconnect(h);
    return refused;
  }));

  // A client with another secret fails the challenge.
  ASSERT_TRUE(write_shared_secret(other + "/config/.auth_secret", *generate_shared_secret()));
  TQAdmin_Init();
  EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text_), -3);
  EXPECT_STREQ(text_, "Authentication Failed");

  // With the right secret the connection is used as before.
  ::unsetenv("KZFSROOT");
  TQAdmin_Init();
  ns = open_ns();
  EXPECT_EQ(TQAdmin_NSListFsm(ns, 0, &record, text_), TQADMIN_EOF) << text_;
  close_fs_connection(ns);

  struct Case {
    const char* fault;
    const char* line;  // the library's last log line; nullptr: any
  } cases[] = {{"auth_refuse", nullptr}, {"auth_bad_signature", "client_authenticate: SERVER AUTH FAILED"}};
  // Both faults give the same result and the same text, so only the log line can show that the bad
  // signature was what ended the connection.
  for (const Case& c : cases) {
    fault(c.fault);
    EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text_), -3) << c.fault;
    EXPECT_STREQ(text_, "Authentication Failed") << c.fault;
    if (c.line != nullptr) {
      // Held only to the end of this block: capture_line takes the same non-recursive mutex, so
      // holding it into the next TQAdmin_NSConnect would deadlock as soon as a line is logged.
      std::lock_guard g(tqtest::g_lines_mutex);
      ASSERT_FALSE(tqtest::g_library_lines.empty());
      EXPECT_EQ(tqtest::g_library_lines.back(), c.line);
    }
  }
}

TEST_F(Fssim, StartListActivateLocateAndStop) {
  int ns = open_ns();
  EXPECT_EQ(TQAdmin_FSMStart(ns, "Media", address_.c_str(), text_), 0);
  EXPECT_STREQ(text_, "Success");
  TQAdminFSMListRecord record;
  ASSERT_EQ(TQAdmin_NSListFsm(ns, 0, &record, text_), 0) << text_;
  EXPECT_STREQ(record.name, "Media");
  EXPECT_EQ(record.state, STATE_INACTIVE);
  EXPECT_EQ(record.priority, 2);
  EXPECT_EQ(dotted(record.address), address_);
  EXPECT_GT(record.pid, 0);
  EXPECT_GT(record.port, 0);
  // Indexes count from 0, so with one FSM running index 1 is the end of the list.
  EXPECT_EQ(TQAdmin_NSListFsm(ns, 1, &record, text_), TQADMIN_EOF);

  EXPECT_EQ(TQAdmin_FSMStart(ns, "Media", address_.c_str(), text_), TQADMIN_EEXIST);
  EXPECT_STREQ(text_, "FSM already exists");
  EXPECT_EQ(TQAdmin_FSMStart(ns, "Other", address_.c_str(), text_), TQADMIN_ENOCONFIG);
  EXPECT_STREQ(text_, "FSM not configured");

  // A standby FSM cannot be connected to.
  TQAdmin_NSListFsm(ns, 0, &record, text_);
  EXPECT_EQ(TQAdmin_FSMConnect(ns, &record, text_), -1);
  EXPECT_EQ(std::string(text_), "File System Manager \"Media\" on " + address_ + " is on standby.\n");

  EXPECT_EQ(TQAdmin_FSMActivate(ns, "Media", address_.c_str(), text_), 0);
  EXPECT_STREQ(text_, "FSM Activated");
  // Activation is reported before the state is sure to have changed, hence the polling. Each try
  // also refreshes record, so the connect below gets the active entry and not the standby one.
  EXPECT_TRUE(
      eventually([&] { return TQAdmin_NSListFsm(ns, 0, &record, text_) == 0 && record.state == STATE_ACTIVE; }));
  int fsm = TQAdmin_FSMConnect(ns, &record, text_);
  ASSERT_GE(fsm, 0) << text_;
  TQAdminConnection slot;
  TQAdmin_GetConnection(fsm, &slot);
  EXPECT_STREQ(slot.host, address_.c_str());  // no name for the address: its dotted form
  EXPECT_EQ(TQAdmin_FSMDisconnect(fsm), 0);

  EXPECT_EQ(TQAdmin_FSMStopByHost(ns, "Media", address_.c_str(), text_), 0);
  EXPECT_STREQ(text_, "Success");
  // The stop is polled for too: only once the FSM has left the list does a second stop find
  // nothing and return TQADMIN_ENOENT.
  EXPECT_TRUE(eventually([&] { return TQAdmin_NSListFsm(ns, 0, &record, text_) == TQADMIN_EOF; }));
  EXPECT_EQ(TQAdmin_FSMStopByHost(ns, "Media", address_.c_str(), text_), TQADMIN_ENOENT);
  EXPECT_STREQ(text_, "FSM not found");
  close_fs_connection(ns);
}

TEST_F(Fssim, VolumeStatusStripeGroupsAndClients) {
  int ns = open_ns();
  int fsm = active_media(ns);
  ASSERT_GE(fsm, 0);
  TQAdminFSMStatus st;
  ASSERT_EQ(TQAdmin_FSMStat(fsm, &st), 0);
  EXPECT_EQ(st.blockSize, 4096u);
  EXPECT_EQ(st.stripeGroups, 2);
  EXPECT_EQ(st.globalSuperUserEnabled, 1);
  EXPECT_EQ(st.quotasEnabled, 1);
  EXPECT_GT(st.totalBlocks, 0u);
  EXPECT_LE(st.freeBlocks, st.totalBlocks);

  // The same two groups are read twice over one connection, first in the normal form and then with
  // the fault set, so the names and block counts must agree.
  TQAdminStripeGroup wide[2], narrow[2];
  for (int i = 0; i < 2; ++i) ASSERT_EQ(TQAdmin_StripeGroupStat(fsm, i, &wide[i]), 0);
  EXPECT_STREQ(wide[0].name, "MetadataAndJournal");
  EXPECT_EQ(wide[0].metadata, 1);
  EXPECT_EQ(wide[0].journal, 1);
  EXPECT_EQ(wide[0].exclusive, 1);
  EXPECT_EQ(wide[0].multipathMethod, TQADMIN_MULTIPATH_ROTATE);
  EXPECT_EQ(wide[0].stripeBreadth, 16u);
  EXPECT_STREQ(wide[1].name, "Data");
  EXPECT_EQ(wide[1].metadata, 0);
  EXPECT_EQ(wide[1].multipathMethod, TQADMIN_MULTIPATH_STICKY);
  EXPECT_EQ(wide[1].stripeBreadth, 64u);
  EXPECT_EQ(wide[1].indexPlusOne, 2);

  // An FSM without the 64-bit form is asked with code 3.
  fault("no_sg18");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(TQAdmin_StripeGroupStat(fsm, i, &narrow[i]), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(narrow[i].name, wide[i].name);
    EXPECT_EQ(narrow[i].totalBlocks, wide[i].totalBlocks);
    EXPECT_EQ(narrow[i].freeBlocks, wide[i].freeBlocks);
    EXPECT_EQ(narrow[i].thirdCount, 0u);
  }

  std::vector<TQAdminClient> clients;
  // The result is the number of clients or an error, and must be at least 1 before clients[0] may
  // be read.
  ASSERT_GE(TQAdmin_GetClientList(fsm, &clients), 1);
  EXPECT_EQ(clients[0].type, TQADMIN_CLIENT_VOLUME);
  EXPECT_EQ(dotted(clients[0].address), address_);
  EXPECT_GE(clients[0].uptime, 0);
  close_fs_connection(ns);
}

TEST_F(Fssim, QuotaGetSetAndNext) {
  int ns = open_ns();
  int fsm = active_media(ns);
  ASSERT_GE(fsm, 0);
  TQAdminQuota q{};
  EXPECT_EQ(TQAdmin_ListUserQuotas(fsm, &q), TQADMIN_EOF);

  // Set in reverse alphabetical order, so that the walk below shows that records come back by name
  // and not in the order they were made.
  for (const char* user : {"bob", "alice"}) {
    TQAdminQuota set{};
    set.hardLimit = 10000;
    set.softLimit = 5000;
    set.timeLimit = 7;
    ASSERT_EQ(TQAdmin_SetUserQuota(fsm, user, &set), 0) << user;
    // Limits come back in the caller's record rounded down to whole 4096-byte blocks: 10000 holds
    // two, giving 8192, and 5000 holds one, giving 4096. The group limits below are exact
    // multiples and stay as they are.
    EXPECT_EQ(set.hardLimit, 8192u);
    EXPECT_EQ(set.softLimit, 4096u);
    EXPECT_EQ(set.timeLimit, 7u);
    EXPECT_STREQ(set.name, user);
  }
  TQAdminQuota group{};
  group.hardLimit = 1 << 20;
  group.softLimit = 1 << 19;
  group.timeLimit = 3;
  ASSERT_EQ(TQAdmin_SetGroupQuota(fsm, "staff", &group), 0);

  TQAdminQuota got{};
  ASSERT_EQ(TQAdmin_GetUserQuota(fsm, "alice", &got), 0);
  EXPECT_EQ(got.hardLimit, 8192u);
  EXPECT_EQ(got.type, TQADMIN_QUOTA_USER);
  EXPECT_EQ(TQAdmin_GetUserQuota(fsm, "nobody-here", &got), TQADMIN_ENOENT);

  std::vector<std::string> users;
  // The record is both result and cursor: zeroed it starts the walk, and each call goes on from
  // what the last one left in it. It must not be cleared between calls.
  TQAdminQuota walk{};
  int result;
  while ((result = TQAdmin_ListUserQuotas(fsm, &walk)) == 0) users.emplace_back(walk.name);
  // The loop ends on any non-zero result, so this tells a finished walk from a failed one.
  EXPECT_EQ(result, TQADMIN_EOF);
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  TQAdminQuota gwalk{};
  ASSERT_EQ(TQAdmin_ListGroupQuotas(fsm, &gwalk), 0);
  EXPECT_STREQ(gwalk.name, "staff");
  EXPECT_EQ(gwalk.type, TQADMIN_QUOTA_GROUP);
  EXPECT_EQ(gwalk.hardLimit, 1u << 20);
  EXPECT_EQ(TQAdmin_ListGroupQuotas(fsm, &gwalk), TQADMIN_EOF);
  close_fs_connection(ns);
}

TEST_F(Fssim, DiskListWithFallbackAndGenerationChange) {
  int ns = open_ns();
  TQAdminDiskRecord disks[8];
  int count = 0;
  std::uint32_t generation = 0;
  ASSERT_EQ(TQAdmin_NSGetDisks(ns, 0, 8, disks, &count, &generation, text_), 0) << text_;
  ASSERT_EQ(count, 3);
  std::set<std::string> labels;
  for (int i = 0; i < count; ++i) labels.insert(disks[i].labelName);
  EXPECT_EQ(labels, (std::set<std::string>{"LUN1", "LUN2", "LUN3"}));
  EXPECT_EQ(disks[0].sectorSize, 512u);
  EXPECT_EQ(TQAdmin_NSGetDisk(ns, 3, disks, text_), TQADMIN_EOF);

  // The disks change: a later index with the old generation says so.
  ASSERT_EQ(run(bin_ + "/fssim san add-lun " + san_ + " --size 2097152"), 0);
  fssim_test::write_file(tmp_.path() + "/labels", "LUN4 /dev/rdisk5\n");
  ASSERT_EQ(run(bin_ + "/fssim tool --root " + root_ + " --san " + san_ + " kzlabel -f " + tmp_.path() + "/labels"), 0);
  ASSERT_TRUE(sigusr1_fsmpm());
  // The generation is passed in and overwritten on return. A copy is used and reset on each try,
  // so every request carries the old generation and the new one can be compared with it
  // afterwards.
  std::uint32_t held = generation;
  EXPECT_TRUE(eventually([&] {
    held = generation;
    return TQAdmin_NSGetDisks(ns, 1, 8, disks, &count, &held, text_) == TQADMIN_CHANGED;
  }));
  EXPECT_NE(held, generation);
  EXPECT_EQ(TQAdmin_NSRefreshDisks(ns), 0);

  // A port mapper without type 23 answers type 21 with one disk.
  fault("refuse_type23");
  // Starts non-zero so that the 0 expected below proves the fallback wrote it.
  generation = 5;
  ASSERT_EQ(TQAdmin_NSGetDisks(ns, 0, 8, disks, &count, &generation, text_), 0) << text_;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(generation, 0u);
  EXPECT_FALSE(std::string(disks[0].deviceName).empty());
  close_fs_connection(ns);
}

// Faulty replies give errors, never a crash, a hang or a write past a buffer
// (this program runs under AddressSanitizer in the debug build).
TEST_F(Fssim, ShortOversizedAndDelayedReplies) {
  int ns = open_ns();
  ASSERT_GE(active_media(ns), 0);
  close_fs_connection(ns);
  // The FSM stays up while the library is closed, so each case can initialise afresh and connect
  // to the same active volume.
  TQAdmin_Teardown();

  enum Call { kList, kDisks, kStatus };
  struct Case {
    const char* fault;
    const char* timeout;  // TIMEDWAIT_VALUE, nullptr: unset
    Call call;
    // An oversized reply is not an error in itself: the FSM status call accepts 4000 bytes and
    // rejects 5000.
    bool succeeds;
  } cases[] = {
      {"pm_short_reply 100 types=3", nullptr, kList, false},
      {"pm_drop_mid_reply types=3", nullptr, kList, false},
      {"pm_delay_ms 300 types=3", nullptr, kList, true},
      {"pm_delay_ms 6000 types=3", "1", kList, false},  // plain messages wait four reply time-outs at most
      {"pm_oversized_reply 9000 types=23", nullptr, kDisks, false},
      {"pm_short_reply 100 types=23", nullptr, kDisks, false},
      {"pm_delay_ms 3000 types=23", "1", kDisks, false},
      {"fsm_short_reply 30 types=2", nullptr, kStatus, false},
      {"fsm_drop_mid_reply types=2", nullptr, kStatus, false},
      {"fsm_oversized_reply 5000 types=2", nullptr, kStatus, false},
      {"fsm_oversized_reply 4000 types=2", nullptr, kStatus, true},
      {"fsm_delay_ms 3000 types=2", "1", kStatus, false},
      {"fsm_delay_ms 300 types=2", nullptr, kStatus, true},
  };
  for (const Case& c : cases) {
    TQAdmin_Init();
    // Unset explicitly when a case names no time-out, or the "1" of an earlier case would carry
    // over.
    if (c.timeout != nullptr) {
      ::setenv("TIMEDWAIT_VALUE", c.timeout, 1);
    } else {
      ::unsetenv("TIMEDWAIT_VALUE");
    }
    ns = open_ns();
    TQAdminFSMListRecord record{};
    ASSERT_EQ(TQAdmin_NSListFsm(ns, 0, &record, text_), 0);
    int fsm = TQAdmin_FSMConnect(ns, &record, text_);
    ASSERT_GE(fsm, 0) << text_;
    // Set only once both connections are open, because a fault on type 3 would also hit the list
    // call above.
    fault(c.fault);
    int result = -1;
    if (c.call == kList) {
      result = TQAdmin_NSListFsm(ns, 0, &record, text_);
    } else if (c.call == kDisks) {
      TQAdminDiskRecord disks[4];
      int count = 0;
      result = TQAdmin_NSGetDisks(ns, 0, 4, disks, &count, nullptr, text_);
    } else {
      TQAdminFSMStatus st;
      result = TQAdmin_FSMStat(fsm, &st);
    }
    EXPECT_EQ(result == 0, c.succeeds) << c.fault << ": " << result << " " << text_;
    // Ended before the next round, whose own list call has to succeed.
    fault("");
    TQAdmin_Teardown();
  }
}

TEST_F(Fssim, FailureTextsOfTheConnection) {
  TQAdmin_Init();
  EXPECT_EQ(TQAdmin_NSConnect("no-such-host.invalid", text_), -3);
  // Only the start of the text is compared; rfind from position 0 matches nowhere else.
  EXPECT_EQ(std::string(text_).rfind("Cannot get host by name - ", 0), 0u) << text_;

  // 127.0.0.1 stands for the first interface address, and a local address
  // is reached over loopback.
  in_addr_t address = 0;
  ASSERT_TRUE(tqadmin::GetHostByName("127.0.0.1", &address));
  EXPECT_EQ(dotted(address), address_);
  int ns = TQAdmin_NSConnect(address_.c_str(), text_);
  EXPECT_GE(ns, 0) << text_;
  TQAdmin_NSDisconnect(ns);

  // A stopped port mapper has left rpcbind.
  stop_fsmpm();
  // Called directly and not through open_ns, which would record the expected failure as a test
  // failure.
  EXPECT_EQ(open_fs_connection(), -3);
  EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text_), -3);
  EXPECT_STREQ(text_, "The Vorn File System Services may be stopped.");
}

}  // namespace
