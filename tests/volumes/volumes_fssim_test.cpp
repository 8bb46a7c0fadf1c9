// Volume queries and control against the simulated file system: two
// controllers' port mappers sharing one SAN directory, in a private network
// namespace (tests/tqadmin/in_private_net.sh). mdc1 is 10.99.0.1 (this
// computer's interface address), mdc2 is 127.0.0.2; the RPC lookup is
// pointed at each one's port. Waits run on a clock that moves fake time a
// second per wait and lets a tenth of it pass for real, so the FSMs can act.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_volume_configs.h"
#include "common/tqadmin/fsmcomm.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/volume_names.h"

// Drives the volume control and query calls from this test process against two separately spawned
// fsmpm processes. The fixture builds the SAN and the configuration, makes the volume once, starts
// both processes and then installs the port lookup and the clock before TQAdmin_Init. Each spawned
// process publishes its port in a file; that port goes into a global map, where the lookup finds
// it by address. Tests then change volume states through the library and check the outcome twice
// over: through state queries and through the text each process wrote to its log.
extern char** environ;

using plist::Dictionary;
using plist::Value;

namespace {

const std::string kBin = FSSIM_BIN_DIR;

class StepClock : public platform::FakeClock {
 public:
  // Whole-millisecond division: a one-second wait moves fake time by 1000 ms and blocks for 100
  // ms, while a wait under 10 ms has no real pause at all.
  void sleep_for(std::chrono::milliseconds d) override {
    FakeClock::sleep_for(d);
    std::this_thread::sleep_for(d / 10);
  }
};

// Gives the command's exit code, or -1 if it ended some other way, such as by a signal. Output is
// discarded, so a failing assertion shows only the code.
int run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Polls in real time, not on the fake clock: 500 pauses of 20 ms give about 10 seconds plus the
// time the predicate itself takes. The last call after the loop catches a change during the final
// pause.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Keyed by address in network byte order, the form sin_addr holds. It is global because lookup is
// a free function with no access to the fixture; start() fills it in.
std::map<in_addr_t, std::uint16_t> g_ports;
std::uint16_t lookup(const sockaddr_in* address, std::uint32_t, std::uint32_t) {
  auto it = g_ports.find(address->sin_addr.s_addr);
  // Port 0 is the usual port mapper answer for "not registered", so an address without an entry
  // looks like one with no service.
  return it == g_ports.end() ? 0 : it->second;
}

in_addr_t inet(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

// One simulated controller, with a root directory of its own that holds its configuration, port
// file, fault switches and log. The -1 values mean "not started", and TearDown depends on them:
// kill() with pid -1 would signal every process it may reach.
struct Controller {
  std::string address;
  std::string root;
  pid_t pid = -1;
  int listener = -1;  // port 311, so the address counts as reachable
  std::string log() const { return fssim_test::read_file(root + "/fsmpm.log"); }
  // Counts occurrences of the text, not lines, in the log as it stands now. The search resumes one
  // character after each hit, so overlapping matches count too.
  int lines(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

class TwoControllers : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // so it has to cope with controllers that were never started.
  void SetUp() override {
    const char* net = std::getenv("VORN_PRIVATE_NET");
    if (net == nullptr || *net == '\0') GTEST_SKIP() << "needs the private network of in_private_net.sh";
    san_ = tmp_.path() + "/san";
    ASSERT_EQ(run(kBin + "/fssim san create " + san_ + " --luns 3 --size 2097152 --label LUN"), 0);
    mdc_[0].address = net;
    mdc_[1].address = "127.0.0.2";
    for (int i = 0; i < 2; ++i) {
      Controller& c = mdc_[i];
      c.root = tmp_.path() + "/mdc" + std::to_string(i + 1);
      const std::string config = c.root + "/Library/Filesystems/Vorn/config";
      std::filesystem::create_directories(config);
      std::filesystem::create_directories(c.root + "/var/run");
      fssim_test::write_file(config + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
      // Gives mdc1 the line "Media <address> 2" and mdc2 "Media <address> 1"; each root lists only
      // its own address.
      fssim_test::write_file(config + "/fsmlist", "Media " + c.address + " " + std::to_string(2 - i) + "\n");
    }
    ::unsetenv("KZFSROOT");
    ::unsetenv("TIMEDWAIT_VALUE");
    // The volume is made with fssim's kzmkfs installed under mdc1's root.
    ASSERT_EQ(run(kBin + "/fssim install --root " + mdc_[0].root + " --san " + san_), 0);
    // Library calls in this process now resolve their paths under mdc1's root, which is why the
    // volume can be initialized from there. Once is enough, since both controllers use the same
    // SAN directory.
    platform::set_root(mdc_[0].root);
    ASSERT_EQ(initialize_volume_named(test_support::volume_name("Media")), 0);
    EXPECT_EQ(initialize_volume_named(test_support::volume_name("Unconfigured")), kStatusVolumeNotInitialized);
    for (Controller& c : mdc_) start(c);
    tqadmin::set_port_lookup(lookup);
    platform::set_clock(&clock_);
    TQAdmin_Init();
  }

  // The clock is a fixture member handed over by pointer, so it must be uninstalled before the
  // fixture is destroyed, and after TQAdmin_Teardown. Waiting for each process and closing each
  // listener frees the addresses for the next test, and the cached computers are dropped because
  // they would outlive this fixture.
  void TearDown() override {
    TQAdmin_Teardown();
    platform::set_clock(nullptr);
    tqadmin::set_port_lookup(nullptr);
    remove_cached_list_of_computers();
    for (Controller& c : mdc_) {
      if (c.pid > 0) {
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
      }
      if (c.listener >= 0) ::close(c.listener);
    }
    platform::set_root("");
  }

  // An assertion failing in here leaves only this function; SetUp goes on with its next line,
  // though the test body will not run.
  void start(Controller& c) {
    std::vector<std::string> args = {kBin + "/fsmpm", "--root",  c.root,   "--san", san_,
                                     "--address",     c.address, "--port", "0"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = c.root + "/fsmpm.log";
    // Sends only standard error to the log, in append mode; log() and lines() read this file.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::string port_file = c.root + "/var/run/fsmpm.port";
    // Port 0 leaves the choice of port to the process, so its number is known only once the port
    // file has content.
    ASSERT_TRUE(eventually([&] { return !fssim_test::read_file(port_file).empty(); })) << c.log();
    const auto port = static_cast<std::uint16_t>(std::stoi(fssim_test::read_file(port_file)));
    g_ports[inet(c.address)] = port;
    // mdc1 stands for this computer, so it must also be found through loopback. The test compares
    // addresses of objects, so c has to be the element of mdc_ itself, not a copy.
    if (&c == &mdc_[0]) g_ports[inet("127.0.0.1")] = port;

    c.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(c.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(311);
    sin.sin_addr.s_addr = inet(c.address);
    // Binding to the controller's own address, not to the wildcard, lets both listeners hold port
    // 311 at once.
    ASSERT_EQ(::bind(c.listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // Nothing ever accepts: the kernel completes connections into the backlog, which is enough for
    // a reachability check.
    ASSERT_EQ(::listen(c.listener, 64), 0);
  }

  void fault(const Controller& c, const std::string& line) {
    fssim_test::write_file(c.root + "/var/fssim/faults", line.empty() ? "" : line + "\n");
  }

  // Opens a new connection for each query, so it can be polled and does not disturb one a test
  // holds open.
  int state(const std::string& address) {
    const int ns = open_fs_connection();
    const int s = state_of_volume_on_ip(ns, "Media", address);
    close_fs_connection(ns);
    return s;
  }
  int overall() {
    const int ns = open_fs_connection();
    const int s = state_of_volume(ns, "Media");
    close_fs_connection(ns);
    return s;
  }

  fssim_test::TempDir tmp_;
  std::string san_;
  Controller mdc_[2];
  StepClock clock_;
};

TEST_F(TwoControllers, StandbyOnBothActivateOneFailOverAndStopStandbyFirst) {
  const std::string& one = mdc_[0].address;
  const std::string& two = mdc_[1].address;
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), one), 0);
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), two), 0);
  // Repeats the first request; the log count below shows that the call succeeds without a second
  // start.
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), one), 0);
  EXPECT_EQ(mdc_[0].lines("start Media: status"), 1) << "a running volume is not started again";
  EXPECT_EQ(state(one), STATE_INACTIVE);
  EXPECT_EQ(state(two), STATE_INACTIVE);
  EXPECT_EQ(overall(), STATE_INACTIVE);

  ASSERT_EQ(activate_volume_by_host(test_support::volume_name("Media"), one), 0);
  EXPECT_EQ(overall(), STATE_ACTIVE);

  const int ns = open_fs_connection();
  ASSERT_GE(ns, 0);
  const int index = index_of_fsmvol_named(ns, "Media");
  ASSERT_NE(index, kNoSuchVolumeIndex);
  const std::optional<Value> volume = get_fsmvol_at_index(ns, index);
  ASSERT_TRUE(volume);
  // Points into volume, which therefore has to stay in scope; stats is still read after the
  // connection is closed.
  const Value* stats = volume->get("VolumeStats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->get("State")->int_or(), STATE_ACTIVE);
  const std::string active = stats->get("IPAddress")->string_or();
  // Activation was asked for through mdc1, but either FSM may end up active. Everything below
  // works with active and standby instead of fixed controllers.
  EXPECT_TRUE(active == one || active == two) << active;
  ASSERT_TRUE(stats->get("TotalSize"));
  EXPECT_GT(stats->get("TotalSize")->as_uint64().value_or(0), 0u);
  EXPECT_EQ(stats->get("NumStripeGroups")->int_or(), 2);
  EXPECT_TRUE(stats->get("GlobalSuperUserEnabled")->truth());
  EXPECT_TRUE(stats->get("QuotasEnabled")->truth());
  EXPECT_EQ(stats->get("CreationTime")->string_or().back(), '\n');
  const plist::Array* groups = volume->get("StripeGroups")->array_if();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].get("Name")->string_or(), "MetadataAndJournal");
  EXPECT_EQ((*groups)[0].get("MultiPathMethod")->string_or(), "Rotate");
  EXPECT_EQ((*groups)[1].get("MultiPathMethod")->string_or(), "Sticky");
  EXPECT_EQ((*groups)[1].get("StripeBreadth")->int_or(), 64);
  ASSERT_TRUE(volume->get("Clients"));
  EXPECT_TRUE(get_clients_for_fsmvol_named(ns, "Media"));
  EXPECT_EQ(get_fsmvol_named(ns, "Media"), volume);
  const std::string standby = active == one ? two : one;
  // The volume runs on both addresses, yet asking about one must return just that entry.
  EXPECT_EQ(get_fsmvol_names_on_ips(ns, {standby}),
            (plist::Array{Value(Dictionary{{"name", "Media"}, {"ip", Value(standby)}})}));
  close_fs_connection(ns);

  // The summary names the active FSM's computer from the registry.
  add_computer_to_cached_list(
      Value(Dictionary{{"ServiceName", "S:47:x:3:"},
                       {"IPv4Address", Value(active)},
                       {"properties", Value(Dictionary{{"computerName", "Controller One"}, {"role", "CONTROLLER"}})}}));
  const std::optional<plist::Array> summary = get_volume_summary();
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 1u);
  const Value& s = (*summary)[0];
  EXPECT_EQ(s.get("VolumeName")->string_or(), "Media");
  EXPECT_EQ(s.get("HostIPAddress")->string_or(), active);
  EXPECT_EQ(s.get("HostComputerName")->string_or(), "Controller One");
  EXPECT_EQ(s.get("TotalSize")->as_uint64(), stats->get("TotalSize")->as_uint64());
  // The default of -1 keeps a missing key from passing as zero clients.
  EXPECT_EQ(s.get("MountedClients")->int_or(-1), 0);

  // The active FSM dies: the standby one takes over and the states follow.
  ASSERT_EQ(::kill(static_cast<pid_t>(stats->get("ProcessID")->int_or()), SIGKILL), 0);
  // Both conditions must hold in the same poll, because takeover and the loss of the old FSM need
  // not show up together.
  EXPECT_TRUE(eventually([&] { return state(standby) == STATE_ACTIVE && state(active) == STATE_DOWN; }));
  EXPECT_EQ(overall(), STATE_ACTIVE);

  // Back in standby where it died, then stopped: the standby first.
  EXPECT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), active), 0);
  EXPECT_EQ(state(active), STATE_INACTIVE);
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), active), 0);
  EXPECT_EQ(state(active), STATE_DOWN);
  EXPECT_EQ(overall(), STATE_ACTIVE);
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), standby), 0);
  EXPECT_EQ(overall(), STATE_DOWN);
  const int again = open_fs_connection();
  EXPECT_TRUE(is_volume_stopped(again, "Media"));
  close_fs_connection(again);
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), standby), 0) << "already down";
}

TEST_F(TwoControllers, RefusedStopFailsAfterTwentyTriesAndRefusedActivationGoesThroughAnotherAddress) {
  const Controller& mdc1 = mdc_[0];
  ASSERT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), mdc1.address), 0);

  fault(mdc1, "refuse_stop");
  // The standby request has already used the clock, so only the difference counts.
  const auto before = clock_.slept();
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), mdc1.address), kStatusVolumeNotStopped);
  // Waits fall between tries, not after the last: 20 tries make 19 seconds of fake time, about 1.9
  // real ones.
  EXPECT_EQ(clock_.slept() - before, std::chrono::seconds(kVolumeControlTries - 1));
  EXPECT_GE(mdc1.lines("stop Media refused by fault switch"), kVolumeControlTries) << mdc1.log();
  // A refused stop must leave the FSM running in standby, ready for the activation below.
  EXPECT_EQ(state(mdc1.address), STATE_INACTIVE);

  // Refused under the interface address; the shotgun through the other
  // local addresses activates it.
  fault(mdc1, "refuse_activate 1");
  EXPECT_EQ(activate_volume_by_host(test_support::volume_name("Media"), mdc1.address), 0);
  // Exactly one refusal, then a success: the first address was turned down and a later one got
  // through.
  EXPECT_EQ(mdc1.lines("activate Media refused by fault switch"), 1);
  EXPECT_GE(mdc1.lines("activate Media: status 0"), 1);
  EXPECT_EQ(state(mdc1.address), STATE_ACTIVE);

  fault(mdc1, "");
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), mdc1.address), 0);
  // mdc2 never ran the volume in this test, so stopping it on mdc1 takes it down altogether.
  EXPECT_EQ(overall(), STATE_DOWN);
}

TEST_F(TwoControllers, StandbyByHostMovesOrAddsTheVolume) {
  const std::string& one = mdc_[0].address;
  const std::string& two = mdc_[1].address;
  ASSERT_EQ(standby_volume_on_specific_ip(test_support::volume_name("Media"), two), 0);
  // mdc2 runs it: asking again for the same address does nothing.
  EXPECT_EQ(standby_volume_by_host(test_support::volume_name("Media"), Value(two), two, true), 0);
  // Still the single start from the setup step, so the volume was neither restarted nor stopped
  // and started.
  EXPECT_EQ(mdc_[1].lines("start Media: status"), 1);
  // Another "host" holding both addresses, without stopping elsewhere:
  // it keeps running on mdc2 and starts on mdc1 as well.
  const Value both(plist::Array{Value(two), Value(one)});
  EXPECT_EQ(standby_volume_by_host(test_support::volume_name("Media"), both, one, false), 0);
  EXPECT_EQ(state(two), STATE_INACTIVE);
  EXPECT_EQ(state(one), STATE_INACTIVE);
  // Returns to the volume running on mdc2 alone, the starting point for the stopElsewhere case.
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), one), 0);
  // With stopElsewhere the running address is stopped first.
  EXPECT_EQ(standby_volume_by_host(test_support::volume_name("Media"), both, one, true), 0);
  EXPECT_EQ(state(two), STATE_DOWN);
  EXPECT_EQ(state(one), STATE_INACTIVE);
  EXPECT_EQ(stop_volume_on_specific_ip(test_support::volume_name("Media"), one), 0);
}

}  // namespace
