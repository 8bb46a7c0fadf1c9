// End to end: a SAN of three computers on the test bed. Each computer has
// its own name, address, root and process list; they find each other by
// mDNS and answer each other over HTTPS; the fault tools cut links and stop
// daemons; and after `testbed down` nothing of the test bed remains.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/testbed/testbed.h"

namespace {

using testbed::Result;
using testbed::Testbed;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Process names seen from inside one computer, by PID.
std::map<int, std::string> processes_in(const Testbed& bed, const std::string& name) {
  Result r = bed.exec(name, {"ps", "-e", "-o", "pid=,comm="});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<int, std::string> out;
  std::istringstream in(r.out);
  int pid;
  std::string comm;
  while (in >> pid >> comm) out[pid] = comm;
  return out;
}

int count_named(const std::map<int, std::string>& procs, const std::string& comm) {
  int n = 0;
  for (const auto& [pid, c] : procs) n += c == comm;
  return n;
}

// The computers whose test service avahi-browse on `name` resolves, with
// the address it resolved to.
std::map<std::string, std::string> browsed_from(const Testbed& bed, const std::string& name) {
  Result r =
      bed.exec(name, {"avahi-browse", "--terminate", "--parsable", "--resolve", "--no-db-lookup", "_kbtbtest._tcp"});
  std::map<std::string, std::string> seen;
  for (const auto& line : lines_of(r.out)) {
    // =;eth0;IPv4;NAME;_kbtbtest._tcp;local;HOST;ADDRESS;9;
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ';');) f.push_back(part);
    if (f.size() >= 8 && f[0] == "=") seen[f[3]] = f[7];
  }
  return seen;
}

bool tcp_reachable_from_console(const Testbed& bed, const std::string& address, int port) {
  Result r = bed.console({"timeout", "2", "bash", "-c", "exec 3<>/dev/tcp/" + address + "/" + std::to_string(port)});
  return r.ok();
}

class TestbedSan : public testbed::TestbedSuite<TestbedSan> {
 public:
  static testbed::Options options() { return {.computers = 3, .controllers = 2, .test_service = true}; }
};

TEST_F(TestbedSan, EachComputerHasItsOwnNameAddressRootAndRole) {
  ASSERT_EQ(bed().computers().size(), 3u);
  EXPECT_EQ(bed().controllers().size(), 2u);
  std::set<std::string> addresses, roots;
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    addresses.insert(c.address);
    roots.insert(c.root);
    Result r = bed().exec(c.name, {"sh", "-c", "hostname; echo $KEELHUB_ROOT; ip -4 -o addr show dev eth0"});
    ASSERT_TRUE(r.ok()) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.name);
    EXPECT_EQ(lines[1], c.root);
    EXPECT_NE(lines[2].find(" " + c.address + "/24 "), std::string::npos) << lines[2];
    std::string role = read_file(c.root + "/Library/Filesystems/Vorn/config/role.plist");
    EXPECT_NE(role.find("<string>" + c.role + "</string>"), std::string::npos) << role;
  }
  EXPECT_EQ(addresses.size(), 3u);
  EXPECT_EQ(roots.size(), 3u);
}

// Forward and reverse lookups of every computer answer from the bed's own
// hosts file, and a name or address it does not hold fails at once rather
// than after a name server's time-out.
TEST_F(TestbedSan, EachComputerResolvesEveryComputerAtOnce) {
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    for (const auto& other : bed().computers()) {
      Result by_address = bed().exec(c.name, {"getent", "hosts", other.address});
      ASSERT_TRUE(by_address.ok()) << by_address.err;
      std::istringstream fields(by_address.out);
      std::string address, name, more;
      fields >> address >> name >> more;
      EXPECT_EQ(address, other.address) << by_address.out;
      EXPECT_EQ(name, other.name) << by_address.out;
      EXPECT_EQ(more, "") << by_address.out;
      Result by_name = bed().exec(c.name, {"getent", "ahostsv4", other.name});
      ASSERT_TRUE(by_name.ok()) << by_name.err;
      EXPECT_EQ(by_name.out.substr(0, by_name.out.find(' ')), other.address) << by_name.out;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  Result unknown =
      bed().exec("mdc1", {"sh", "-c", "getent hosts 10.77.0.200 || getent hosts nosuchcomputer || echo none"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(unknown.ok()) << unknown.err;
  EXPECT_EQ(unknown.out, "none\n");
  // The machine's name server is out of the bed's reach: asking it would
  // cost its time-out (5 s) for each of the two misses.
  EXPECT_LT(took, 4s);
}

TEST_F(TestbedSan, EachComputerSeesOnlyItsOwnProcesses) {
  std::set<int> host_pids;
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    auto procs = processes_in(bed(), c.name);
    ASSERT_FALSE(procs.empty());
    EXPECT_EQ(procs[1], "testbed-init");
    for (const char* d : {"dbus-daemon", "avahi-daemon", "rpcbind"}) EXPECT_EQ(count_named(procs, d), 1) << d;
    // One keelhubd and one fsmpm at most in each view, though every
    // computer runs its own.
    EXPECT_LE(count_named(procs, "keelhubd"), 1);
    EXPECT_LE(count_named(procs, "fsmpm"), 1);
  }
  // The machine sees all of them, each in exactly one computer.
  auto pids = bed().pids();
  int rpcbinds = 0;
  for (int pid : pids) rpcbinds += read_file("/proc/" + std::to_string(pid) + "/comm") == "rpcbind\n";
  EXPECT_EQ(rpcbinds, 3);
}

TEST_F(TestbedSan, EachComputerRunsItsOwnFsmpm) {
  TESTBED_REQUIRE("fsmpm");
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    auto procs = processes_in(bed(), c.name);
    ASSERT_EQ(count_named(procs, "fsmpm"), 1);
    int fsmpm = 0;
    for (const auto& [pid, comm] : procs)
      if (comm == "fsmpm") fsmpm = pid;
    // Its PID file, under the computer's own root, names the fsmpm that
    // computer sees, and the port mapper there knows it.
    EXPECT_EQ(std::stoi(read_file(c.root + "/var/run/fsmpm.pid")), fsmpm);
    Result r = bed().exec(c.name, {"rpcinfo", "-p", "127.0.0.1"});
    EXPECT_NE(r.out.find("1264207443"), std::string::npos) << r.out;
  }
}

TEST_F(TestbedSan, AvahiBrowseOnEachSeesTheOthersTestService) {
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> seen;
    bool all = testbed::wait_until(
        [&] {
          seen = browsed_from(bed(), c.name);
          for (const auto& other : bed().computers())
            if (seen[other.name] != other.address) return false;
          return true;
        },
        20s, 250ms);
    for (const auto& other : bed().computers())
      EXPECT_EQ(seen[other.name], other.address) << "not seen: " << other.name;
    EXPECT_TRUE(all);
  }
}

TEST_F(TestbedSan, PeersAnswerGetStateOverHttpsWithASession) {
  TESTBED_REQUIRE("keelhubd");
  for (const auto& from : bed().computers()) {
    for (const auto& to : bed().computers()) {
      if (from.name == to.name) continue;
      SCOPED_TRACE(from.name + " -> " + to.name);
      // Log in with the password and keep the session it opens ...
      Result login =
          bed().ctl(to.name, {"--port", "311", "--print-session", "keelhub_talmofss", "getState"}, from.name);
      ASSERT_TRUE(login.ok()) << login.err;
      // --print-session puts the session ID on the first line.
      std::string session = lines_of(login.out).empty() ? "" : lines_of(login.out)[0];
      ASSERT_FALSE(session.empty()) << login.out << login.err;
      EXPECT_EQ(login.out.find("<key>error</key>"), std::string::npos) << login.out;
      // ... then ask again with the session alone.
      Result again = bed().exec(from.name, {"keelhubctl", "--host", to.address, "--port", "311", "--session", session,
                                            "keelhub_talmofss", "getState"});
      ASSERT_TRUE(again.ok()) << again.err;
      EXPECT_EQ(again.out.find("<key>error</key>"), std::string::npos) << again.out;
      EXPECT_NE(again.out.find("<key>state</key>"), std::string::npos) << again.out;
    }
  }
}

// What a console polls most, answered on keelhubd's network threads: the
// state, a command nobody answers, and a body that is no property list,
// each with its answer; a computer cut off fails its request within the
// console's time allowed while the others go on answering.
TEST_F(TestbedSan, ConsolePollsGetAnswersAndACutComputerFailsInTime) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  for (const auto& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    // The first answer finds the port mapper through its pid file; the
    // second is made on a network thread.
    for (int i = 0; i < 2; ++i) {
      Result state = bed().ctl(c.name, {"keelhub_talmofss", "getState"});
      ASSERT_TRUE(state.ok()) << state.err;
      EXPECT_NE(state.out.find("<string>RUNNING</string>"), std::string::npos) << state.out;
    }
    Result unknown = bed().ctl(c.name, {"keelhub_talmofss", "noSuchCommand"});
    EXPECT_NE((unknown.out + unknown.err).find("UNEXPECTED_COMMAND"), std::string::npos) << unknown.out << unknown.err;
    // curl reads the credentials from its standard input, not its arguments.
    Result malformed = bed().console({"bash", "-c",
                                      "printf 'user = \"" + bed().admin_user() + ":%s\"\\n' \"$(head -n1 " +
                                          bed().admin_password_file() +
                                          ")\" | curl -sk -K - -w '\\n%{http_code}' -H 'Content-Type: application/xml' "
                                          "--data-binary '<plist><dict>' "
                                          "https://" +
                                          c.address + ":311/commands/keelhub_talmofss"});
    ASSERT_TRUE(malformed.ok()) << malformed.err;
    EXPECT_NE(malformed.out.find("MALFORMED_REQUEST"), std::string::npos) << malformed.out;
    EXPECT_EQ(lines_of(malformed.out).empty() ? "" : lines_of(malformed.out).back(), "400") << malformed.out;
  }
  const auto& victim = bed().computers().back();
  const auto& other = bed().computers().front();
  bed().cut(victim.name);
  const auto started = std::chrono::steady_clock::now();
  Result cut = bed().ctl(victim.name, {"--timeout", "3", "keelhub_talmofss", "getState"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(cut.ok()) << cut.out;
  EXPECT_LT(took, 20s) << "keelhubctl waited past its time allowed";
  Result still = bed().ctl(other.name, {"keelhub_talmofss", "getState"});
  EXPECT_TRUE(still.ok()) << still.err;
  EXPECT_NE(still.out.find("RUNNING"), std::string::npos) << still.out;
  bed().reconnect(victim.name);
  EXPECT_TRUE(testbed::wait_until(
      [&] {
        Result back = bed().ctl(victim.name, {"--timeout", "5", "keelhub_talmofss", "getState"});
        return back.ok() && back.out.find("RUNNING") != std::string::npos;
      },
      30s, 500ms));
}

TEST_F(TestbedSan, ACutComputerIsUnreachableUntilReconnected) {
  const auto& victim = bed().computers().back();
  const auto& other = bed().computers().front();
  ASSERT_TRUE(tcp_reachable_from_console(bed(), victim.address, 111));
  bed().cut(victim.name);
  EXPECT_FALSE(tcp_reachable_from_console(bed(), victim.address, 111));
  EXPECT_TRUE(tcp_reachable_from_console(bed(), other.address, 111));
  bed().reconnect(victim.name);
  EXPECT_TRUE(testbed::wait_until([&] { return tcp_reachable_from_console(bed(), victim.address, 111); }, 10s));
}

TEST_F(TestbedSan, AStoppedDaemonIsGoneUntilStartedAgain) {
  std::vector<std::string> daemons = {"avahi-daemon", "rpcbind"};
  if (bed().has("keelhubd")) daemons.push_back("keelhubd");
  if (bed().has("fsmpm")) daemons.push_back("fsmpm");
  const auto& c = bed().computers()[1];
  for (const auto& d : daemons) {
    SCOPED_TRACE(d);
    bed().stop(c.name, d);
    EXPECT_EQ(count_named(processes_in(bed(), c.name), d), 0);
    // The other computers' copies are untouched.
    EXPECT_EQ(count_named(processes_in(bed(), bed().computers()[0].name), d), 1);
    bed().start(c.name, d);
    EXPECT_EQ(count_named(processes_in(bed(), c.name), d), 1);
  }
  auto procs = processes_in(bed(), c.name);
  int old_pid = 0;
  for (const auto& [pid, comm] : procs)
    if (comm == "rpcbind") old_pid = pid;
  bed().restart(c.name, "rpcbind");
  procs = processes_in(bed(), c.name);
  EXPECT_EQ(count_named(procs, "rpcbind"), 1);
  EXPECT_NE(procs[old_pid], "rpcbind");
}

// A delayed link holds back every packet of its computer, both ways: a TCP
// handshake with it, from either side, takes at least the delay there and
// back. mDNS still crosses it.
TEST_F(TestbedSan, ADelayedLinkSlowsOnlyItsComputer) {
  const int delay_ms = 60;
  bed().delay("client1", delay_ms);
  bed().pin_arp();
  auto handshake_ms = [&](const std::string& from, const std::string& to) {
    Result r = bed().exec(from, {"bash", "-c",
                                 "s=$(date +%s%N); exec 3<>/dev/tcp/" + bed().computer(to).address +
                                     "/111 && echo $((($(date +%s%N) - s) / 1000000))"});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.ok() ? std::stoi(r.out) : -1;
  };
  EXPECT_GE(handshake_ms("mdc1", "client1"), 2 * delay_ms);
  EXPECT_GE(handshake_ms("client1", "mdc2"), 2 * delay_ms);
  // A browse ends at the first lull, which can come before the delayed
  // answers on a fresh bed: browsed again until they are there.
  std::map<std::string, std::string> seen;
  EXPECT_TRUE(testbed::wait_until(
      [&] {
        seen = browsed_from(bed(), "client1");
        return seen["mdc1"] == bed().computer("mdc1").address;
      },
      20s, 250ms))
      << "avahi-browse on client1 missed mdc1";
  Result again = testbed::run({testbed::program(), "--quiet", "--id", bed().id(), "delay", "client1", "10"});
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.err.find("delayed already"), std::string::npos) << again.err;
}

// Without keelhubd and without the test service, avahi on a computer
// publishes nothing of its own: another computer that browses every service
// type sees only the service a probe publishes, and no workstation, no test
// service.
TEST(TestbedAvahi, PublishesOnlyWhatIsAskedFor) {
  if (!testbed::have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
  Testbed bed(testbed::Options{.computers = 2, .without = {"keelhubd"}});
  ASSERT_TRUE(bed.exec("mdc1", {"sh", "-c", "setsid avahi-publish -s probe _kbtbprobe._tcp 9 >/dev/null 2>&1 &"}).ok());
  std::set<std::string> types;
  auto browse = [&] {
    types.clear();
    Result r = bed.exec("client1", {"avahi-browse", "--all", "--terminate", "--parsable", "--no-db-lookup"});
    for (const auto& line : lines_of(r.out)) {
      // +;eth0;IPv4;NAME;TYPE;local
      std::vector<std::string> f;
      std::stringstream in(line);
      for (std::string part; std::getline(in, part, ';');) f.push_back(part);
      if (f.size() >= 5 && f[0] == "+") types.insert(f[4]);
    }
    return types.count("_kbtbprobe._tcp") > 0;
  };
  EXPECT_TRUE(testbed::wait_until(browse, 20s, 250ms)) << "the probe was never seen";
  EXPECT_EQ(types, std::set<std::string>{"_kbtbprobe._tcp"});
}

// --- nothing left behind ----------------------------------------------------

// What the machine's own namespaces hold that a test bed could leave behind.
struct HostSnapshot {
  std::set<std::string> netns, links, mounts;
};

HostSnapshot snapshot() {
  HostSnapshot s;
  for (const auto& l : lines_of(testbed::run({"ip", "netns", "list"}).out)) s.netns.insert(l.substr(0, l.find(' ')));
  for (const auto& l : lines_of(testbed::run({"ip", "-o", "link", "show"}).out)) {
    auto colon = l.find(": ");
    s.links.insert(l.substr(colon + 2, l.find(':', colon + 2) - colon - 2));
  }
  for (const auto& l : lines_of(read_file("/proc/self/mountinfo"))) {
    std::istringstream in(l);
    std::string id, parent, dev, root, point;
    in >> id >> parent >> dev >> root >> point;
    s.mounts.insert(point);
  }
  return s;
}

std::set<std::string> with_prefix(const std::set<std::string>& names, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& n : names)
    if (n.rfind(prefix, 0) == 0) out.insert(n);
  return out;
}

// Gone, or a zombie that only waits for the machine's init to reap it.
bool exited(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
}

// Checks that nothing of test bed `id` remains: none of `pids`, no network
// namespace, link or mount of its own, no folder.
void expect_nothing_left(const std::string& id, const std::string& dir, const std::vector<int>& pids,
                         const HostSnapshot& before) {
  HostSnapshot after = snapshot();
  EXPECT_TRUE(with_prefix(after.netns, "kbtb-" + id + "-").empty());
  EXPECT_EQ(after.links, before.links);
  // Other tests may mount things meanwhile; the test bed's would name it.
  for (const auto& m : after.mounts) {
    if (!before.mounts.count(m)) {
      EXPECT_EQ(m.find("kbtb-" + id + "-"), std::string::npos) << "left mounted: " << m;
      EXPECT_NE(m.rfind(dir, 0), 0u) << "left mounted: " << m;
    }
  }
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is still there";
  for (int pid : pids) EXPECT_TRUE(exited(pid)) << "process " << pid << " still runs";
}

TEST(TestbedDown, LeavesNothingBehind) {
  if (!testbed::have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
  HostSnapshot before = snapshot();
  auto bed = std::make_unique<Testbed>(testbed::Options{.computers = 3, .second_network = true});
  std::string id = bed->id(), dir = bed->dir();
  auto pids = bed->pids();
  // Every computer's processes, the watcher and a command left running in
  // the console and in a computer.
  EXPECT_GE(pids.size(), 3u * 4);
  ASSERT_TRUE(bed->console({"sh", "-c", "setsid sleep 600 >/dev/null 2>&1 &"}).ok());
  ASSERT_TRUE(bed->exec("client1", {"sh", "-c", "setsid sleep 600 >/dev/null 2>&1 &"}).ok());
  auto more = bed->pids();
  // Computers start short-lived tools of their own at any time, so count
  // the two commands by name rather than all processes.
  auto sleeps = std::count_if(more.begin(), more.end(), [](int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  });
  EXPECT_EQ(sleeps, 2);
  HostSnapshot during = snapshot();
  EXPECT_EQ(with_prefix(during.netns, "kbtb-" + id + "-").size(), 5u);  // 3, bridge, console
  EXPECT_TRUE(during.mounts.count("/run/netns/kbtb-" + id + "-br"));
  // The bridges are in their own namespace, not among the machine's links.
  EXPECT_TRUE(testbed::run({"ip", "-n", "kbtb-" + id + "-br", "link", "show", "br1"}).ok());
  EXPECT_EQ(during.links, before.links);

  Result r = bed->down();
  EXPECT_TRUE(r.ok()) << r.err;
  expect_nothing_left(id, dir, more, before);
}

TEST(TestbedDown, AFailedStartLeavesNothingBehind) {
  if (!testbed::have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
  // A build whose keelhubd adds users but exits at once when started: the
  // computers are running when the start fails on every one of them.
  char tmpl[] = "/tmp/testbed-fake-build-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string build = tmpl;
  {
    std::ofstream fake(build + "/keelhubd");
    fake << "#!/bin/sh\ncase \"$*\" in *--add-user*) exit 0 ;; esac\nexit 1\n";
  }
  ASSERT_EQ(std::system(("mkdir -p " + build + "/bin " + build + "/bundles && mv " + build + "/keelhubd " + build +
                         "/bin/ && chmod +x " + build + "/bin/keelhubd")
                            .c_str()),
            0);
  HostSnapshot before = snapshot();
  std::string id = "tfail" + std::to_string(getpid() % 100000);
  Result r = testbed::run(
      {testbed::program(), "--quiet", "--id", id, "up", "--computers", "2", "--build", build, "--without", "fsmpm"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("keelhubd did not start"), std::string::npos) << r.err;
  expect_nothing_left(id, "/tmp/kbtb/" + id, {}, before);
  std::system(("rm -rf " + build).c_str());
}

}  // namespace
