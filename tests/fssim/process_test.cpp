// The real processes: fsmpm and its FSMs on simulated computers sharing one
// SAN directory on loopback (each computer with its own root, address and
// fixed-port override), rpcbind registration inside a private network
// namespace, and "fssim run"/"fssim stop".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fssim/san.h"
#include "fssim/tools.h"
#include "fssim/wire.h"
#include "tests/email/mail_standins.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/spawn.h"

namespace {

using fssim_test::be16;
using fssim_test::be32;
using fssim_test::Bytes;
using fssim_test::cstr;

// Directory holding the fsmpm and fssim programs that the tests launch. It comes from the
// FSSIM_BIN_DIR macro, so the build must define that as a string literal.
const std::string kBin = FSSIM_BIN_DIR;

// Polls every 20 ms and tests once more after the deadline, so a change during the last sleep
// still counts and the condition runs at least once even with a timeout of 0. Conditions are
// called repeatedly and may have effects of their own: start() stores the port in one, and the
// hangup test sends start requests in another.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 8000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Signal 0 delivers nothing and just tests that the pid exists. Zero and negative pids are turned
// away first because kill() would take them as process groups. A zombie still counts as alive,
// which is why callers pair this with process_name().
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The name of a live process; "" when it is gone or a zombie.
std::string process_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name may itself contain a parenthesis, so the last one closes it, and the state letter
  // stands two characters further on. For "123 (fsm) S 1" close is 8, line[10] is 'S' and the name
  // is the 3 characters from index 5. When the process is gone the line is empty, rfind finds
  // nothing and the result is "".
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return "";
  std::size_t open = line.find('(');
  return line.substr(open + 1, close - open - 1);
}

using test_support::spawn_with_output;

// Collects standard output up to its end and then the exit status, with -1 standing for a command
// ended by a signal. Standard error is not captured unless the command redirects it. If popen
// fails, *status keeps the value the caller gave it.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// One entry of a port mapper's listing, decoded by Computer::list(). That method fills it by
// position, so the order of the members here must match the order of the values there.
struct ListedFsm {
  std::string name;
  bool active;
  std::uint16_t priority, port;
  std::uint32_t address, pid;
};

// One simulated computer: a root and an fsmpm on a fixed port.
class Computer {
 public:
  // Makes the directories but starts no process, so that a test can write the configuration, the
  // fsmlist and a kzfail before start() lets fsmpm read them.
  Computer(const std::string& dir, const std::string& san, const std::string& address)
      : root_(dir), san_(san), address_(address) {
    fssim::make_dirs(config());
    fssim::make_dirs(root_ + "/Library/Filesystems/Vorn/bin");
  }
  // Ends fsmpm even when a failed assertion leaves the test early; after an explicit stop() or
  // kill_hard() it does nothing, because pid_ is then -1.
  ~Computer() { stop(); }

  std::string config() const { return root_ + "/Library/Filesystems/Vorn/config"; }
  const std::string& root() const { return root_; }
  std::uint32_t address() const { return *fssim::parse_ipv4(address_); }

  // Launches fsmpm on port 0 and learns the real port from the file it writes. A port file left by
  // an earlier run is removed first, or the wait would accept the old number. The assertions
  // return from start() alone, so a caller carries on after a failure here.
  void start() {
    ::unlink((root_ + "/var/run/fsmpm.port").c_str());
    pid_ = spawn_with_output({kBin + "/fsmpm", "--root", root_, "--san", san_, "--address", address_, "--port", "0"},
                             root_ + "/fsmpm.log");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] {
      std::string text = fssim_test::read_file(root_ + "/var/run/fsmpm.port");
      // atoi gives 0 for an empty text, so the wait goes on until a number has been written.
      port_ = static_cast<std::uint16_t>(std::atoi(text.c_str()));
      return port_ != 0;
    })) << fssim_test::read_file(root_ + "/fsmpm.log");
  }

  // Ends fsmpm, which ends its FSMs first.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // waitpid both detects the end and reaps the child, so no zombie stays behind. A process that
    // ignores SIGTERM for 10 seconds is killed instead, which keeps a hung fsmpm from hanging the
    // test run.
    if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) kill_hard();
    pid_ = -1;
  }

  // SIGKILL cannot be caught, so fsmpm gets no chance to end its FSMs itself.
  // FsmsEndWithTheirPortMapper depends on that difference from stop().
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Sends one request over a connection of its own and reads a reply of exactly 1024 bytes. The
  // result is empty when the connection fails or the peer closes early, so check for that before
  // reading fields.
  Bytes ask(const Bytes& request) {
    int fd = fssim_test::connect_local(port_);
    if (fd < 0) return {};
    Bytes reply;
    if (fssim_test::send_all(fd, request)) reply = fssim_test::recv_exact(fd, 1024);
    ::close(fd);
    return reply;
  }

  // Like ask(), but for framed requests: the length of the reply comes from its own header.
  Bytes ask_framed(const Bytes& request) {
    int fd = fssim_test::connect_local(port_);
    if (fd < 0) return {};
    Bytes reply;
    if (fssim_test::send_all(fd, request)) reply = fssim_test::recv_framed(fd);
    ::close(fd);
    return reply;
  }

  // Sends a request about a volume under this computer's own address and returns the 16-bit status
  // at offset 28. 0xFFFF stands for no reply, so it cannot pass for the 0 of success.
  std::uint16_t status_of(std::uint16_t type, const std::string& volume) {
    Bytes r = ask(fssim_test::pm_message(type, volume, address()));
    return r.empty() ? 0xFFFF : be16(r, 28);
  }

  // Asks for entries 0, 1, 2 and so on, one request each, until the status is nonzero or no reply
  // comes; 100 entries is the cap. As each entry is a separate exchange, the result is no
  // snapshot: an FSM may start, stop or change state between two of them.
  std::vector<ListedFsm> list() {
    std::vector<ListedFsm> out;
    for (std::uint16_t i = 0; i < 100; ++i) {
      Bytes r = ask(fssim_test::pm_message(3, "", 0, i));
      if (r.empty() || be16(r, 28) != 0) break;
      // The word at offset 30 carries two values: the top bit says active and the low 15 bits are
      // the priority. 0x8002, for example, is an active FSM of priority 2, and 0x0002 the same one
      // in standby.
      out.push_back({cstr(r, 40), (be16(r, 30) & 0x8000) != 0, static_cast<std::uint16_t>(be16(r, 30) & 0x7FFF),
                     be16(r, 26), be32(r, 32), be32(r, 36)});
    }
    return out;
  }

 private:
  std::string root_, san_, address_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class ProcessTest : public ::testing::Test {
 protected:
  // Creates three LUNs, /dev/disk2 to /dev/disk4, and labels the first two. The volume needs just
  // LUN1 and LUN2; the third stays unlabeled so that the rescan test can label it while fsmpm
  // runs.
  void SetUp() override {
    san_ = tmp_.path() + "/san";
    std::vector<fssim::Lun> luns(3);
    for (std::size_t i = 0; i < luns.size(); ++i) {
      luns[i].serial = "SN" + std::to_string(i);
      luns[i].device = "/dev/disk" + std::to_string(i + 2);
      luns[i].max_sectors = 2097152;
      luns[i].lun_id = static_cast<std::uint32_t>(i);
    }
    luns[0].label = "LUN1";
    luns[0].label_sectors = 2097152;
    luns[1].label = "LUN2";
    luns[1].label_sectors = 2097152;
    ASSERT_TRUE(fssim::San::create(san_, luns, nullptr));
  }

  // The computer's root is tmp/name unless dir is given.
  Computer& add_computer(const std::string& name, const std::string& address, bool with_volume = true,
                         const std::string& dir = {}) {
    // Each computer lives on the heap, so the references handed out stay valid when the vector
    // grows. Keep the unique_ptr, since tests hold one computer while adding the next.
    computers_.push_back(std::make_unique<Computer>(dir.empty() ? tmp_.path() + "/" + name : dir, san_, address));
    Computer& c = *computers_.back();
    if (with_volume) {
      fssim_test::write_file(c.config() + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
      // The last number is the FSM's priority, which comes back in the listing.
      fssim_test::write_file(c.config() + "/fsmlist", "Media " + address + " 2\n");
      // A stand-in kzfail that records its arguments.
      std::string kzfail = c.root() + "/Library/Filesystems/Vorn/bin/kzfail";
      // Each run appends a line, so a test that compares the whole file also notices a second
      // call.
      fssim_test::write_file(kzfail, "#!/bin/sh\necho \"$@\" >> " + c.root() + "/kzfail.args\n");
      ::chmod(kzfail.c_str(), 0755);
    }
    return c;
  }

  // Runs kzmkfs inside the test process. The volume is made on the shared SAN, so doing it from
  // one computer serves them all; the tests do it before they start a port mapper.
  void make_volume(Computer& c) {
    std::ostringstream out, err;
    fssim::ToolContext ctx{c.root(), san_, out, err};
    ASSERT_EQ(fssim::run_tool("kzmkfs", {"-F", "Media"}, ctx), 0) << out.str();
  }

  // Computers A (127.0.0.2) and B (127.0.0.3) with running port mappers,
  // Media made, and A's FSM of Media active.
  std::pair<Computer*, Computer*> pair_with_a_active(const std::string& b_dir = {}) {
    // B comes back with a running port mapper but no FSM of its own; tests that want a standby
    // start it themselves. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    Computer& a = add_computer("a", "127.0.0.2");
    Computer& b = add_computer("b", "127.0.0.3", true, b_dir);
    make_volume(a);
    a.start();
    b.start();
    EXPECT_EQ(a.status_of(4, "Media"), 0);
    EXPECT_EQ(a.status_of(10, "Media"), 0);
    // The reply to the activation does not yet mean that the FSM is active, so the listing is
    // polled for it.
    EXPECT_TRUE(eventually([&] { return active_count(a) == 1; }));
    return {&a, &b};
  }

  // Counts the active FSMs of Media that this computer's port mapper knows of, on whichever
  // computer they run. Two at once would mean two controllers writing one volume.
  int active_count(Computer& c) {
    int n = 0;
    for (const auto& f : c.list()) n += f.name == "Media" && f.active;
    return n;
  }

  // Declared first and so destroyed last: the computers, declared at the end, stop their processes
  // while the files those use still exist.
  fssim_test::TempDir tmp_;
  std::string san_;
  mailtest::MailRoot mail_root_;  // a root with mail stand-ins, outliving the computers
  std::vector<std::unique_ptr<Computer>> computers_;
};

TEST_F(ProcessTest, StartActivateAndStopMoveAVolumeThroughStandbyActiveAndDown) {
  Computer& a = add_computer("a", "127.0.0.2");
  make_volume(a);
  a.start();
  EXPECT_EQ(process_name(a.pid()), "fsmpm");
  EXPECT_EQ(std::atoi(fssim_test::read_file(a.root() + "/var/run/fsmpm.pid").c_str()), a.pid());

  // With no FSM running, even entry 0 is refused, yet the reply has its full size. list() relies
  // on this nonzero status to find its end.
  Bytes empty = a.ask(fssim_test::pm_message(3, "", 0, 0));
  ASSERT_EQ(empty.size(), 1024u);
  EXPECT_NE(be16(empty, 28), 0);

  EXPECT_EQ(a.status_of(4, "Media"), 0);
  auto listed = a.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Media");
  EXPECT_FALSE(listed[0].active);
  EXPECT_EQ(listed[0].priority, 2);
  EXPECT_EQ(listed[0].address, a.address());
  EXPECT_EQ(process_name(static_cast<pid_t>(listed[0].pid)), "fsm");
  // A standby cannot be located: type 12 answers 5 until an FSM is active. Starting the volume a
  // second time on the same computer answers 2.
  EXPECT_EQ(be16(a.ask(fssim_test::pm_message(12, "Media")), 28), 5);
  EXPECT_EQ(a.status_of(4, "Media"), 2);

  EXPECT_EQ(a.status_of(10, "Media"), 0);
  ASSERT_TRUE(eventually([&] { return active_count(a) == 1; }));
  Bytes located = a.ask(fssim_test::pm_message(12, "Media"));
  ASSERT_EQ(be16(located, 28), 0);
  // Kept for two uses: talking to the FSM directly below, and naming it in the stop request later.
  std::uint16_t fsm_port = be16(located, 26);
  EXPECT_EQ(be32(located, 32), a.address());

  int fd = fssim_test::connect_local(fsm_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fssim_test::send_all(fd, fssim_test::framed(2, 7, 24)));
  Bytes tap = fssim_test::recv_framed(fd);
  ASSERT_EQ(tap.size(), 24u);
  EXPECT_EQ(tap[11], 0);
  // Sent on the connection that carried the first exchange, so the FSM must keep it open between
  // requests.
  ASSERT_TRUE(fssim_test::send_all(fd, fssim_test::framed(2, 2, 24)));
  Bytes status = fssim_test::recv_framed(fd);
  ASSERT_EQ(status.size(), 96u);
  EXPECT_EQ(be16(status, 28), 2);
  ::close(fd);

  pid_t fsm = static_cast<pid_t>(listed[0].pid);
  Bytes stop = a.ask(fssim_test::pm_message(5, "Media", a.address(), 0, fsm_port));
  EXPECT_EQ(be16(stop, 28), 0);
  // Checked without polling: once the stop is answered, the listing must already be empty. The
  // process itself may take a little longer to end, so that is waited for.
  EXPECT_TRUE(a.list().empty());
  // The name is checked as well because a zombie still answers signal 0, and a freed pid may by
  // then belong to another program.
  EXPECT_TRUE(eventually([&] { return !alive(fsm) || process_name(fsm) != "fsm"; }));
  EXPECT_EQ(a.status_of(5, "Media"), 1);
}

TEST_F(ProcessTest, TwoComputersNeverBothActiveAndAStandbyTakesOverFromAKilledFsm) {
  auto [pa, pb] = pair_with_a_active();
  Computer &a = *pa, &b = *pb;
  ASSERT_EQ(b.status_of(4, "Media"), 0);
  EXPECT_EQ(b.list().size(), 2u);  // every port mapper lists the SAN's FSMs
  EXPECT_EQ(active_count(b), 1);
  // B's activation is accepted although A is active. The loop that follows watches for about 300
  // ms (15 rounds of 20 ms) that it makes no second active FSM.
  ASSERT_EQ(b.status_of(10, "Media"), 0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(active_count(a), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ListedFsm active{}, standby{};
  for (const auto& f : a.list()) (f.active ? active : standby) = f;
  ASSERT_EQ(active.address, a.address());  // B only stands by

  ::kill(static_cast<pid_t>(active.pid), SIGKILL);
  // The list must shrink to one entry: the killed FSM has to disappear, not merely lose its active
  // bit, while B's becomes active.
  ASSERT_TRUE(eventually([&] {
    auto l = b.list();
    return l.size() == 1 && l[0].active && l[0].address == b.address();
  }));
  EXPECT_EQ(active_count(a), 1);
  EXPECT_TRUE(eventually([&] { return !fssim_test::read_file(b.root() + "/kzfail.args").empty(); }));
  // The arguments are the old controller, the new one and the volume. The computer that took over
  // runs kzfail, so A's record stays empty.
  EXPECT_EQ(fssim_test::read_file(b.root() + "/kzfail.args"), "127.0.0.2 127.0.0.3 Media\n");
  EXPECT_TRUE(fssim_test::read_file(a.root() + "/kzfail.args").empty());
}

// The file system's own call of the real kzfail after a takeover: the
// message says the volume failed over onto the computer that took it over.
TEST_F(ProcessTest, ATakeoverSendsTheFailoverMessageNamingTheNewController) {
  // B uses the mail root as its own root, so the settings written here are in place before its
  // port mapper starts.
  mail_root_.write_settings(mailtest::valid_settings());
  auto [pa, pb] = pair_with_a_active(mail_root_.path());
  Computer &a = *pa, &b = *pb;
  // Replaces the recording script with one that runs the real kzfail. This has to happen before
  // A's FSM is stopped, since the takeover is what calls it.
  fssim_test::write_file(b.root() + "/Library/Filesystems/Vorn/bin/kzfail",
                         std::string("#!/bin/sh\nexec '") + KZFAIL_PATH + "' \"$@\"\n");
  ::chmod((b.root() + "/Library/Filesystems/Vorn/bin/kzfail").c_str(), 0755);
  ASSERT_EQ(b.status_of(4, "Media"), 0);
  ListedFsm active{};
  for (const auto& f : a.list()) {
    if (f.active) active = f;
  }
  ASSERT_EQ(active.address, a.address());
  ASSERT_EQ(a.status_of(5, "Media"), 0);
  // The stand-in records its arguments first, then what it read.
  ASSERT_TRUE(eventually([&] {
    const auto runs = mail_root_.runs("mail");
    return runs.size() == 1 && !runs[0].input.empty();
  })) << fssim_test::read_file(b.root() + "/fsmpm.log");
  const auto mail = mail_root_.runs("mail");
  EXPECT_EQ(mail[0].args[1], "Vorn volume Media failed over");
  EXPECT_EQ(mail[0].input, "The Vorn volume Media failed over and is now served by the metadata controller 127.0.0.3.");
}

TEST_F(ProcessTest, AStandbyTakesOverWhenTheActiveFsmIsStopped) {
  auto [pa, pb] = pair_with_a_active();
  Computer &a = *pa, &b = *pb;
  ASSERT_EQ(b.status_of(4, "Media"), 0);
  EXPECT_EQ(active_count(b), 1);
  ASSERT_EQ(a.status_of(5, "Media"), 0);
  ASSERT_TRUE(eventually([&] {
    auto l = a.list();
    return l.size() == 1 && l[0].active && l[0].address == b.address();
  }));
  // Once every FSM is down, a new start waits in standby for an activation.
  ASSERT_EQ(b.status_of(5, "Media"), 0);
  ASSERT_EQ(a.status_of(4, "Media"), 0);
  // That something does not happen cannot be polled for, so an FSM that activates itself gets 300
  // ms to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(active_count(a), 0);
}

TEST_F(ProcessTest, HangupRereadsTheConfigurationAndUsr1RescansDisks) {
  Computer& a = add_computer("a", "127.0.0.2");
  make_volume(a);
  // Media.cfg stays in place but the volume is not listed, and a start then answers 3.
  fssim_test::write_file(a.config() + "/fsmlist", "");
  a.start();
  EXPECT_EQ(a.status_of(4, "Media"), 3);
  fssim_test::write_file(a.config() + "/fsmlist", "Media 127.0.0.2 1\n");
  ::kill(a.pid(), SIGHUP);
  // Each poll is itself a start request, so the first one after the reread starts the FSM. Its
  // priority of 1 shows that the new line was used, as add_computer() had written 2.
  ASSERT_TRUE(eventually([&] { return a.status_of(4, "Media") != 3; }));
  EXPECT_EQ(a.list().at(0).priority, 1);

  auto disks = [&] {
    Bytes r = fssim_test::framed(0, 0, 1024);
    be16(r, 24, 23);
    be16(r, 26, 8152);
    be32(r, 36, 10);
    Bytes reply = a.ask_framed(r);
    // The ternary yields an int, so -1 for a missing or short reply stays distinct from any 16-bit
    // count.
    return reply.size() >= 40 ? be16(reply, 26) : -1;
  };
  EXPECT_EQ(disks(), 2);
  std::ostringstream out, err;
  fssim::ToolContext ctx{a.root(), san_, out, err};
  fssim_test::write_file(a.root() + "/labels", "LUN3 /dev/rdisk4\n");
  ASSERT_EQ(fssim::run_tool("kzlabel", {"-f", a.root() + "/labels"}, ctx), 0);
  // Still 2 although the SAN now holds three labels: the port mapper answers from its last scan
  // until SIGUSR1 makes it look again.
  EXPECT_EQ(disks(), 2);
  ::kill(a.pid(), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return disks() == 3; }));
}

TEST_F(ProcessTest, FsmsEndWithTheirPortMapper) {
  Computer& a = add_computer("a", "127.0.0.2");
  // B has no volume configured and serves as an observer whose port mapper outlives A's.
  Computer& b = add_computer("b", "127.0.0.3", false);
  make_volume(a);
  a.start();
  b.start();
  ASSERT_EQ(a.status_of(4, "Media"), 0);
  pid_t fsm = static_cast<pid_t>(a.list().at(0).pid);
  a.kill_hard();
  // A's port mapper can no longer report anything, so B's must drop the FSM from its listing by
  // itself.
  EXPECT_TRUE(eventually([&] { return b.list().empty(); }));
  EXPECT_TRUE(eventually([&] { return !alive(fsm) || process_name(fsm) != "fsm"; }));
}

TEST_F(ProcessTest, FsmReplyFaultsApplyPerComputer) {
  Computer& a = add_computer("a", "127.0.0.2");
  make_volume(a);
  a.start();
  ASSERT_EQ(a.status_of(4, "Media"), 0);
  ASSERT_EQ(a.status_of(10, "Media"), 0);
  ASSERT_TRUE(eventually([&] { return active_count(a) == 1; }));
  std::uint16_t port = a.list().at(0).port;
  // Written under this computer's root while the FSM runs, so the fault must take effect without a
  // restart. It cuts the reply to code 2, normally 96 bytes, down to 30.
  fssim_test::write_file(a.root() + "/var/fssim/faults", "fsm_short_reply 30 types=2\n");
  int fd = fssim_test::connect_local(port);
  ASSERT_TRUE(fssim_test::send_all(fd, fssim_test::framed(2, 7, 24)));
  EXPECT_EQ(fssim_test::recv_framed(fd).size(), 24u);  // code 7 untouched
  ASSERT_TRUE(fssim_test::send_all(fd, fssim_test::framed(2, 2, 24)));
  EXPECT_EQ(fssim_test::recv_exact(fd, 30).size(), 30u);
  // An empty result means that the peer closed, so exactly 30 bytes were sent and the client is
  // not left waiting for the rest.
  EXPECT_TRUE(fssim_test::recv_exact(fd, 1).empty());
  ::close(fd);
}

TEST(ProcessRpcbind, RegistersWithRpcbindAndUnregistersOnExit) {
  // Creating namespaces takes privileges that a build machine may lack, so a trial run of unshare
  // decides whether the test is skipped.
  int probe = 0;
  run_command("unshare -nm true 2>/dev/null", &probe);
  if (probe != 0 || ::access("/usr/sbin/rpcbind", X_OK) != 0 || ::access("/usr/sbin/rpcinfo", X_OK) != 0) {
    GTEST_SKIP() << "needs unshare, rpcbind and rpcinfo";
  }
  fssim_test::TempDir tmp;
  ASSERT_TRUE(fssim::San::create(tmp.path() + "/san", {}, nullptr));
  // In a network and mount namespace of its own: its own loopback, its own
  // rpcbind and /run, so nothing outside is touched.
  std::string script =
      "set -e\n"
      "mount --make-rprivate /\n"
      "mount -t tmpfs none /run\n"
      "ip link set lo up\n"
      "/usr/sbin/rpcbind -f -w & RB=$!\n"
      "trap 'kill $RB 2>/dev/null' EXIT\n"
      "for i in $(seq 100); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.05; done\n"
      "unset FSSIM_FSMPM_PORT\n" +
      kBin + "/fsmpm --root " + tmp.path() + "/root --san " + tmp.path() + "/san 2>" + tmp.path() +
      "/log & PM=$!\n"
      "for i in $(seq 200); do [ -s " +
      tmp.path() +
      "/root/var/run/fsmpm.port ] && break; sleep 0.05; done\n"
      "echo port $(cat " +
      tmp.path() +
      "/root/var/run/fsmpm.port)\n"
      "rpcinfo -p 127.0.0.1 | awk '$1 == 1264207443 && $2 == 47 && $3 == \"tcp\" {print \"registered\", $4}'\n"
      "kill $PM; wait $PM || true\n"
      "rpcinfo -p 127.0.0.1 | awk '$1 == 1264207443 {print \"still registered\"}'\n";
  // The script unsets FSSIM_FSMPM_PORT, so no fixed port applies. It queries rpcbind while fsmpm
  // runs and again after its exit, and the trap ends rpcbind whatever happens.
  fssim_test::write_file(tmp.path() + "/scenario.sh", script);
  int status = -1;
  std::string out = run_command("unshare -nm sh " + tmp.path() + "/scenario.sh 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string word, port, registered, registered_port;
  // Expects the two lines "port N" and "registered N" in this order. If fsmpm did not register,
  // the third word is missing and the check on it fails.
  lines >> word >> port >> registered >> registered_port;
  EXPECT_EQ(word, "port") << out;
  EXPECT_EQ(registered, "registered") << out;
  EXPECT_EQ(registered_port, port) << out;
  EXPECT_EQ(out.find("still registered"), std::string::npos) << out;
}

TEST(ProcessRunStop, RunInstallsTheToolsAndStopLeavesNothingBehind) {
  fssim_test::TempDir tmp;
  const std::string root = tmp.path() + "/root", san = tmp.path() + "/san";
  int status = -1;
  run_command(kBin + "/fssim san create " + san + " --luns 2 --size 2097152 --label LUN", &status);
  ASSERT_EQ(status, 0);
  // run_command() reads until the pipe's last writer closes it, so this returns only if the fsmpm
  // left running does not hold on to the command's standard output.
  std::string out =
      run_command(kBin + "/fssim run --root " + root + " --san " + san + " --address 127.0.0.4 --port 0", &status);
  ASSERT_EQ(status, 0) << out << fssim_test::read_file(root + "/var/log/fsmpm.log");
  pid_t pid = std::atoi(fssim_test::read_file(root + "/var/run/fsmpm.pid").c_str());
  EXPECT_EQ(process_name(pid), "fsmpm");
  EXPECT_NE(out.find("fsmpm pid " + std::to_string(pid)), std::string::npos) << out;

  const std::string bin = root + "/Library/Filesystems/Vorn/bin/";
  for (const char* tool : {"kzversions", "kzlabel", "kzmkfs", "kzupdatefs", "kzmkdir"}) {
    EXPECT_EQ(::access((bin + tool).c_str(), X_OK), 0) << tool;
  }
  EXPECT_EQ(::access((root + "/sbin/mount").c_str(), X_OK), 0);
  EXPECT_EQ(::access((root + "/usr/sbin/diskutil").c_str(), X_OK), 0);
  // Called with neither a root nor a SAN: the installed tool has to find both on its own, and
  // seeing LUN2 shows that it reached the SAN created above.
  std::string listing = run_command(bin + "kzlabel -x", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listing.find("<string>LUN2</string>"), std::string::npos) << listing;
  // A second run succeeds without starting another fsmpm, as the unchanged pid shows.
  run_command(kBin + "/fssim run --root " + root + " --san " + san + " --port 0", &status);
  EXPECT_EQ(status, 0);  // already running
  EXPECT_EQ(std::atoi(fssim_test::read_file(root + "/var/run/fsmpm.pid").c_str()), pid);

  run_command(kBin + "/fssim fault --root " + root + " set fail_kzversions 2 broken", &status);
  EXPECT_EQ(status, 0);
  // The fault sets both the exit status, 2, and the text printed; the clear below must bring back
  // a status of 0.
  EXPECT_EQ(run_command(bin + "kzversions", &status), "broken\n");
  EXPECT_EQ(status, 2);
  run_command(kBin + "/fssim fault --root " + root + " clear", &status);
  run_command(bin + "kzversions", &status);
  EXPECT_EQ(status, 0);

  run_command(kBin + "/fssim stop --root " + root, &status);
  EXPECT_EQ(status, 0);
  // fsmpm was started by fssim and not by this test, so it is watched by name instead of being
  // waited for as a child.
  EXPECT_TRUE(eventually([&] { return process_name(pid) != "fsmpm"; }));
  EXPECT_NE(::access((root + "/var/run/fsmpm.pid").c_str(), F_OK), 0);
}

}  // namespace
