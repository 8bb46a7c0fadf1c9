// The connection table, initialisation and teardown, branding, and the
// plug-in glue: connections, signals to the port mapper, status logging.
#include <csignal>
#include <fcntl.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/talmo_brov_interface.h"
#include "tests/tqadmin/tqadmin_fixture.h"

using namespace tqtest;

namespace {

// A port mapper that reads and answers nothing; it counts closed connections.
class Table : public TQAdminTest {
 protected:
  // The handler drains whatever the client sends and counts the connection only once recv returns
  // 0 or an error. closed_ therefore tells a socket that was really closed from one that merely
  // left the table.
  void SetUp() override {
    TQAdminTest::SetUp();
    port_mapper_raw([this](int fd, int) {
      Bytes b(1);
      while (::recv(fd, b.data(), 1, 0) > 0) {
      }
      ++closed_;
    });
  }

  // Slots are copied one call at a time, so the result is a consistent snapshot only while no
  // other thread changes the table.
  std::vector<TQAdminConnection> table() {
    std::vector<TQAdminConnection> out(TQADMIN_MAX_CONNECTIONS);
    for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) TQAdmin_GetConnection(i, &out[i]);
    return out;
  }

  // Compares raw bytes, so stale text after the end of a host name also counts as a difference.
  // Checking the sizes first keeps memcmp inside both arrays.
  static bool same_slots(const std::vector<TQAdminConnection>& a, const std::vector<TQAdminConnection>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
  }

  // F_GETFD only reads the descriptor flags and fails on a closed descriptor, so the probe changes
  // nothing. A number that has since been reused would still count as open.
  static bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  // Atomic because the connection handler increments it while the test body polls it.
  std::atomic<int> closed_{0};
};

// The use count goes 2, 1, then the slot is cleared. Both connects return the same handle, so each
// caller must disconnect once.
TEST_F(Table, SameHostTextSharesOneSlotUntilTheLastClose) {
  int first = connect_ns("localhost");
  int second = connect_ns("localhost");
  ASSERT_EQ(first, second);
  TQAdminConnection slot;
  TQAdmin_GetConnection(first, &slot);
  EXPECT_EQ(slot.type, TQADMIN_CONNECTION_NAME_SERVICE);
  EXPECT_EQ(slot.useCount, 2);
  EXPECT_STREQ(slot.host, "localhost");

  EXPECT_EQ(TQAdmin_NSDisconnect(first), 0);
  TQAdminConnection after;
  TQAdmin_GetConnection(first, &after);
  EXPECT_EQ(after.useCount, 1);
  // slot was copied before the first disconnect, so this probes the original socket and not
  // whatever the table holds now.
  EXPECT_TRUE(is_open(slot.socket));

  EXPECT_EQ(TQAdmin_NSDisconnect(first), 0);
  TQAdmin_GetConnection(first, &after);
  TQAdminConnection zero{};
  // The whole struct must be zero, not just its type: a leftover host or socket number would fail
  // here.
  EXPECT_EQ(std::memcmp(&after, &zero, sizeof zero), 0);
}

// The key is the exact text given to connect. Two spellings of the loopback host take two slots,
// and a search that differs only in case finds nothing.
TEST_F(Table, HostTextsAreNotNormalised) {
  int a = connect_ns("localhost");
  int b = connect_ns("127.0.0.1");
  EXPECT_NE(a, b);
  EXPECT_EQ(TQAdmin_NSName2Handle("127.0.0.1"), b);
  EXPECT_EQ(TQAdmin_NSName2Handle("LOCALHOST"), -1);
}

// New hosts take slots in index order from 0. With the table full, a new host gets -2, which
// differs from the -3 of a failed connect.
TEST_F(Table, EleventhHostFindsTheTableFullAndChangesNothing) {
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    std::string host = "localhost" + std::to_string(i);
    EXPECT_EQ(connect_ns(host.c_str()), i);
  }
  // Taken before the refused call and compared before the reconnect to localhost3, which finds its
  // existing slot and would change that slot's use count.
  auto before = table();
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSConnect("localhostX", text), -2);
  EXPECT_TRUE(same_slots(before, table()));
  // An open host still gets its slot.
  EXPECT_EQ(TQAdmin_NSConnect("localhost3", text), 3);
}

// The name service call separates its refusals: -3 for a free slot, -2 for an index past the end,
// -1 for a negative one. The FSM call answers -1 to all three.
TEST_F(Table, DisconnectChecksHandleAndType) {
  int handle = connect_ns();
  int free_slot = handle + 1;
  EXPECT_EQ(TQAdmin_NSDisconnect(free_slot), -3);
  EXPECT_EQ(TQAdmin_NSDisconnect(TQADMIN_MAX_CONNECTIONS), -2);
  EXPECT_EQ(TQAdmin_NSDisconnect(-1), -1);
  EXPECT_EQ(TQAdmin_FSMDisconnect(TQADMIN_MAX_CONNECTIONS), -1);
  EXPECT_EQ(TQAdmin_FSMDisconnect(-1), -1);
  // A free slot has no socket: closing it must not close descriptor 0.
  EXPECT_EQ(TQAdmin_FSMDisconnect(free_slot), -1);
  EXPECT_TRUE(is_open(0));
}

// The slot was opened through the name service call, yet the FSM call accepts it and frees it.
TEST_F(Table, FsmDisconnectClosesAnyKindOfConnection) {
  int handle = connect_ns();
  TQAdminConnection slot;
  TQAdmin_GetConnection(handle, &slot);
  EXPECT_EQ(TQAdmin_FSMDisconnect(handle), 0);
  TQAdmin_GetConnection(handle, &slot);
  EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FREE);
}

// Three connects make two sockets, since localhost is shared with a use count of 2. Teardown
// ignores use counts, so the port mapper sees exactly two closes.
TEST_F(Table, TeardownClosesEverySocketAndInitKeepsOpenConnections) {
  int a = connect_ns("localhost");
  connect_ns("localhost");
  int b = connect_ns("127.0.0.1");
  EXPECT_EQ(TQAdmin_Init(), 0);  // a second init keeps the table
  EXPECT_EQ(TQAdmin_NSName2Handle("localhost"), a);
  EXPECT_EQ(TQAdmin_Teardown(), 0);
  EXPECT_EQ(TQAdmin_ready, 0);
  // Value-initialised elements give an all-zero table to compare with.
  EXPECT_TRUE(same_slots(table(), std::vector<TQAdminConnection>(TQADMIN_MAX_CONNECTIONS)));
  // Uninitialised: every call refuses.
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSConnect("localhost", text), -1);
  EXPECT_EQ(TQAdmin_NSDisconnect(b), -1);
  TQAdminFSMListRecord record;
  EXPECT_EQ(TQAdmin_NSListFsm(a, 0, &record, text), -1);
  EXPECT_STREQ(text, "Library not initialized");
  EXPECT_EQ(TQAdmin_Teardown(), 0);
  // The port mapper sees both connections end.
  EXPECT_TRUE(eventually([this] { return closed_ == 2; })) << closed_;
}

// A port lookup that waits until it is let go, so a connect can be held in
// the middle while other calls use the table.
std::mutex g_gate_mutex;
// Serves both directions: lookups announce their arrival and the test announces the open gate.
// Both sides share it, so every notify wakes all and every wait rechecks its own condition.
std::condition_variable g_gate_changed;
bool g_gate_open = false;
// Counts arrivals since SetUp and is never decremented, so it does not drop when lookups are let
// go.
int g_waiting = 0;
// The arrival is counted before sleeping, so a test that sees the count knows this connect has got
// as far as the lookup. The wait gives up the mutex, which lets further lookups arrive and the
// gate be opened.
std::uint16_t gated_lookup(const sockaddr_in* address, std::uint32_t program, std::uint32_t version) {
  std::unique_lock lock(g_gate_mutex);
  ++g_waiting;
  g_gate_changed.notify_all();
  g_gate_changed.wait(lock, [] { return g_gate_open; });
  return fake_lookup(address, program, version);
}

// May be called repeatedly: a test, GateOpener and TearDown can all do so. Setting the flag under
// the mutex keeps a lookup from missing the wake-up between its check and its sleep.
void release_lookups() {
  std::lock_guard lock(g_gate_mutex);
  g_gate_open = true;
  g_gate_changed.notify_all();
}

class GatedTable : public Table {
 protected:
  // The gate is shut again before the gated lookup is installed, because the previous test's
  // TearDown left it open.
  void SetUp() override {
    Table::SetUp();
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = false;
    g_waiting = 0;
    tqadmin::set_port_lookup(gated_lookup);
  }
  // Opens the gate before the base teardown, so no lookup is still parked while the fixture is
  // taken apart.
  void TearDown() override {
    open_gate();
    Table::TearDown();
  }
  // Gives up with false after ten seconds, so a connect that never reaches the lookup fails the
  // test and does not hang it.
  static bool wait_for_waiters(int n) {
    std::unique_lock lock(g_gate_mutex);
    return g_gate_changed.wait_for(lock, std::chrono::seconds(10), [n] { return g_waiting >= n; });
  }
  static void open_gate() { release_lookups(); }
};

// Lets waiting lookups go when a test ends early; declared after the
// futures it must release.
struct GateOpener {
  // A future from std::async blocks in its destructor until its task ends. Locals are destroyed in
  // reverse order, so this one opens the gate first; otherwise a failed ASSERT would hang the
  // test.
  ~GateOpener() { release_lookups(); }
};

// Proves that the table stays usable during a port lookup. The pending host is not found (-1),
// because a connect shows up in the table only once it has succeeded.
TEST_F(GatedTable, TableAnswersWhileAConnectWaitsForItsPeer) {
  auto waiting = std::async(std::launch::async, [] {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    return TQAdmin_NSConnect("127.0.0.1", text);
  });
  GateOpener opener;
  ASSERT_TRUE(wait_for_waiters(1));
  auto lookup = std::async(std::launch::async, [] { return TQAdmin_NSName2Handle("127.0.0.1"); });
  // Recorded before the gate opens: afterwards even a search blocked behind the connect would
  // finish, and the check would prove nothing.
  const bool answered = lookup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  open_gate();
  EXPECT_TRUE(answered) << "a lookup waited for another caller's connect";
  EXPECT_EQ(lookup.get(), -1);
  EXPECT_GE(waiting.get(), 0);
}

// Neither connect finds a slot at first, so the one that finishes second must notice the other's
// slot, join it and drop its own socket. The result is one slot with use count 2 and one closed
// connection.
TEST_F(GatedTable, ConnectsThatRaceForOneHostShareOneSlot) {
  auto connect = [] {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    return TQAdmin_NSConnect("127.0.0.1", text);
  };
  auto first = std::async(std::launch::async, connect);
  auto second = std::async(std::launch::async, connect);
  GateOpener opener;
  // Two parked lookups show that both calls are past any early search of the table. Opening sooner
  // could let one finish first and the race would not happen.
  ASSERT_TRUE(wait_for_waiters(2));
  open_gate();
  const int a = first.get();
  const int b = second.get();
  ASSERT_GE(a, 0);
  EXPECT_EQ(a, b);
  TQAdminConnection slot;
  TQAdmin_GetConnection(a, &slot);
  EXPECT_EQ(slot.useCount, 2);
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    TQAdmin_GetConnection(i, &slot);
    if (i != a) {
      EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FREE) << i;
    }
  }
  // The socket of the connect that lost the race is closed, not leaked.
  EXPECT_TRUE(eventually([this] { return closed_ == 1; })) << closed_;
}

// Teardown returns without waiting for the parked connect. When that connect resumes, it must see
// that the library is down, close its new socket and return -1, leaving slot 0 free.
TEST_F(GatedTable, TeardownDuringAConnectLeavesNothingOpen) {
  auto connect = std::async(std::launch::async, [] {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    return TQAdmin_NSConnect("127.0.0.1", text);
  });
  GateOpener opener;
  ASSERT_TRUE(wait_for_waiters(1));
  EXPECT_EQ(TQAdmin_Teardown(), 0);
  open_gate();
  EXPECT_EQ(connect.get(), -1);
  TQAdminConnection slot;
  TQAdmin_GetConnection(0, &slot);
  EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FREE);
  EXPECT_TRUE(eventually([this] { return closed_ == 1; })) << closed_;
}

// A looked-up port of 0 means not registered. The connect fails with -3, and the message carries
// the default brand name.
TEST_F(TQAdminTest, UnregisteredPortMapperNamesTheProduct) {
  g_pm_port = 0;
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text), -3);
  EXPECT_STREQ(text, "The Vorn File System Services may be stopped.");
  TQAdminConnection slot;
  TQAdmin_GetConnection(0, &slot);
  EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FREE);
}

TEST_F(TQAdminTest, RefusedConnectionGivesConnectFailed) {
  // The port stays 0 in sin, so bind picks a free one and getsockname reads it back. Holding it
  // bound keeps other programs from listening there, which makes the refusal dependable.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  g_pm_port = ntohs(sin.sin_port);  // bound, not listening
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text), -3);
  EXPECT_STREQ(text, "Connect failed - Connection refused");
  ::close(fd);
}

// Traces three values: Acme-Corp is cut at the hyphen to Acme, a prompt of 40 letters is cut to
// 32, and the abbreviation missing from the file keeps its default, hvfs.
TEST(Branding, ComesFromOemFileAtTheFirstInitialisation) {
  // Branding is set once per process: check it in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when all checks held, 1 when one failed, 2 when the
  // temporary directory could not be made.
  EXPECT_EXIT(
      {
        std::string dir = (std::filesystem::temp_directory_path() / "tqadmin-brand-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::exit(2);
        ::setenv("KZFSROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/config/oem");
        std::ofstream(dir + "/config/oem/oem.inf")
            << "# branding\nBrandName Acme Storage\nBrandCompany Acme-Corp\nBrandPrompt " << std::string(40, 'p')
            << "\n";
        tqadmin::set_port_lookup(fake_lookup);  // port 0: not registered
        // The branding strings keep their defaults until initialisation.
        bool ok = std::string(BrandName) == "Vorn";
        TQAdmin_Init();
        char text[TQADMIN_ERROR_TEXT_SIZE] = {};
        TQAdmin_NSConnect("127.0.0.1", text);
        ok = ok && std::string(text) == "The Acme Storage File System Services may be stopped." &&
             std::string(BrandCompany) == "Acme" && std::string(BrandPrompt) == std::string(32, 'p') &&
             std::string(BrandAbbrv) == "hvfs";
        // Later initialisations keep what the first one read.
        TQAdmin_Teardown();
        std::ofstream(dir + "/config/oem/oem.inf") << "BrandName Other\n";
        TQAdmin_Init();
        ok = ok && std::string(BrandName) == "Acme Storage";
        std::filesystem::remove_all(dir);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- plug-in glue ---------------------------------------------------------------------------

TEST_F(TQAdminTest, LogTqfsErrorNamesEachStatus) {
  // Status -1 and 1 to 6 have their own texts; 7 and -2, just outside on either side, fall through
  // to the unknown text with the number shown.
  struct Case {
    int status;
    const char* line;
  } cases[] = {
      {-1, "vorn: here: TQFS Generic Error"},         {1, "vorn: here: TQFS Permission Error"},
      {2, "vorn: here: TQFS No Entry Found Error"},   {3, "vorn: here: TQFS Object Exists Error"},
      {4, "vorn: here: TQFS No Configuration Error"}, {5, "vorn: here: TQFS Object Not Local Error"},
      {6, "vorn: here: TQFS End Of File Error"},      {7, "vorn: here: TQFS UNKNOWN Error (7)"},
      {-2, "vorn: here: TQFS UNKNOWN Error (-2)"},
  };
  // Status 0 is success and logs nothing. It is tried first, while the log is still empty.
  log_tqfs_error(0, "here");
  EXPECT_TRUE(log_lines().empty());
  for (const Case& c : cases) log_tqfs_error(c.status, "here");
  auto lines = log_lines();
  // Must stop the test on a mismatch, since the loop below uses the line index to read cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

// Both signals are ignored during these tests because one of them sends the signals to the test
// process itself, and their default action would end it.
class Signals : public TQAdminTest {
 protected:
  void SetUp() override {
    TQAdminTest::SetUp();
    old_hup_ = std::signal(SIGHUP, SIG_IGN);
    old_usr1_ = std::signal(SIGUSR1, SIG_IGN);
  }
  // Signal handling is process-wide, so the saved handlers are put back for later tests.
  void TearDown() override {
    std::signal(SIGHUP, old_hup_);
    std::signal(SIGUSR1, old_usr1_);
    TQAdminTest::TearDown();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before any
  // reader opens it.
  void pid_file(const std::string& text) { std::ofstream(root_ + "/var/run/fsmpm.pid") << text; }

  sighandler_t old_hup_;
  sighandler_t old_usr1_;
};

// A missing or empty file fails silently; text that gives no positive number fails with a log
// line. Rejecting 0 and -1 matters because kill would take them as the whole process group and as
// every process it may signal.
TEST_F(Signals, UnusablePidFileSendsNothing) {
  struct Case {
    const char* text;  // nullptr: no file
    bool logged;
  } cases[] = {{nullptr, false}, {"", false}, {"abc", true}, {"0", true}, {"-1", true}};
  for (const Case& c : cases) {
    std::filesystem::remove(root_ + "/var/run/fsmpm.pid");
    // Clearing the log for each case makes the line count below belong to that case alone.
    std::filesystem::remove(root_ + "/log");
    if (c.text != nullptr) pid_file(c.text);
    EXPECT_FALSE(sigusr1_fsmpm()) << (c.text ? c.text : "missing");
    EXPECT_FALSE(sighup_fsmpm()) << (c.text ? c.text : "missing");
    auto lines = log_lines();
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_NE(lines[0].find("ERROR: sigusr1_fsmpm: fsmpm not running?  Couldn't scan pidfile for pid"),
              std::string::npos);
    EXPECT_NE(lines[1].find("ERROR: sighup_fsmpm: fsmpm not running?  Couldn't scan pidfile for pid"),
              std::string::npos);
  }
}

// The pid file names this process, so both sends succeed and are ignored. After the hang-up the
// library is ready again with an empty table: the old handle gives -3, a free slot, and not the -1
// of an uninitialised library.
TEST_F(Signals, SighupDropsEveryConnection) {
  port_mapper_raw([](int fd, int) { read_message(fd); });
  int handle = connect_ns();
  pid_file(std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(sigusr1_fsmpm());
  EXPECT_TRUE(sighup_fsmpm());
  EXPECT_EQ(TQAdmin_ready, 1);
  EXPECT_EQ(TQAdmin_NSDisconnect(handle), -3);
}

// The teardown first undoes the fixture's initialisation, so a ready flag of 0 at the end shows
// that the failed open did not initialise anything.
TEST_F(TQAdminTest, UnreachableAddressNeverInitialisesTheLibrary) {
  // The library is initialised once per process: check in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TQAdmin_Teardown();
        // Nothing listens on port 311 of this loopback address.
        int handle = open_proxy_fs_connection("127.0.0.2");
        TQAdminConnection slot;
        TQAdmin_GetConnection(0, &slot);
        bool ok = handle == -1 && TQAdmin_ready == 0 && slot.type == 0;
        TearDown();  // the child ends here, not through the fixture
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first open both initialises and connects. After the second teardown the next open returns -1
// although the port mapper is still set up, so the failure comes from the library staying down.
TEST_F(TQAdminTest, ProxyConnectionInitialisesOnceAndConnects) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TQAdmin_Teardown();
        port_mapper_raw([](int fd, int) { read_message(fd); });
        int first = open_proxy_fs_connection("127.0.0.1");
        bool ok = first >= 0 && TQAdmin_ready == 1;
        close_fs_connection(first);
        // A teardown is not undone by the next open: sighup_fsmpm's job.
        TQAdmin_Teardown();
        ok = ok && open_proxy_fs_connection("localhost") == -1;
        TearDown();  // the child ends here, not through the fixture
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
