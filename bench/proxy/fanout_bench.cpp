// "getComputersProperties"' fan-out over 4 to 128 peers (real keelhubd
// processes serving a stand-in SAN plug-in, each on its own loopback address)
// next to a single "getRemoteProperties" to one of them, both with saved
// sessions. The fan-out's goal is the single call's time at every size: its
// workers run at once. Needs the private network namespace of
// tests/tqadmin/in_private_net.sh (port 311 on 127.0.0.2 and up).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/talmo_proxy.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_computerproperties.h"

extern char** environ;
namespace fs = std::filesystem;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr int kMaxPeers = 128;
const char kPassword[] = "bench-password";

// Owns the peer processes and the directory with their roots. start() records each process as soon
// as it runs, so the destructor also cleans up after a start that gave up halfway.
struct Peers {
  std::string dir;
  std::vector<pid_t> pids;
  std::vector<std::string> addresses;

  bool start(int count) {
    char pattern[] = "/tmp/fanout-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir = pattern;
    // This process works under a root of its own, beside the peers' roots, which are named after
    // their addresses.
    platform::set_root(dir + "/client");
    const Value properties = Dictionary{{"computerName", "peer"}};
    for (int i = 0; i < count; ++i) {
      const std::string address = "127.0.0." + std::to_string(i + 2);
      const std::string root = dir + "/" + address;
      fs::create_directories(root + "/usr/share/keelhubd/bundles");
      fs::copy(PEER_BUNDLE_DIR, root + "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle",
               fs::copy_options::recursive);
      std::ofstream(root + "/pw") << kPassword << "\n";
      // The account has to exist before the login further down, which uses the same name and
      // password.
      if (launch_task(KEELHUBD_PATH,
                      {"--root", root, "--add-user", "admin", "--password-file", root + "/pw", "--group", "admin"},
                      nullptr, nullptr) != 0) {
        return false;
      }
      plist::write_file(root + "/peer_properties.plist", properties, 022);
      std::vector<std::string> args = {KEELHUBD_PATH, "--root",       root,         "--foreground", "--bind",
                                       address,       "--https-port", "311",        "--http-port",  "687",
                                       "--auth",      "file",         "--log-file", root + "/log"};
      // argv points into the strings of args, so args must stay unchanged until posix_spawn has
      // returned.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
      pids.push_back(pid);
      addresses.push_back(address);
    }
    // Waiting starts only after all the peers are spawned, so that they start up side by side. The
    // pauses add up to 20 s per peer (400 times 50 ms). Running out of tries is not an error here:
    // the login that follows decides, by whether its reply has properties.
    for (const std::string& address : addresses) {
      for (int i = 0; i < 400 && !is_host_reachable(address, 311, 100); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Log in once: the session is saved, later calls use it alone.
      std::optional<std::string> session;
      Value reply;
      get_remote_properties(address, std::string("admin"), std::string(kPassword), false, &session, &reply, false);
      if (!reply.get("properties")) return false;
    }
    return true;
  }

  ~Peers() {
    // All peers are signalled before the first wait, so their shutdowns overlap instead of adding
    // up.
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    platform::set_root("");
    // With an error code remove_all reports a failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Points at main's local Peers. It is set once they have all answered and before any benchmark
// runs.
Peers* g_peers = nullptr;

// CPU time of this whole process (every worker thread), in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_SingleRemoteProperties(benchmark::State& state) {
  for (auto _ : state) {
    // The session is restored in every iteration, so its lookup is part of the measured time. No
    // user or password is passed: the call depends on the session.
    std::optional<std::string> session = restore_session_id(g_peers->addresses.front(), 0);
    Value reply;
    get_remote_properties(g_peers->addresses.front(), std::nullopt, std::nullopt, false, &session, &reply, false);
    if (!reply.get("properties")) state.SkipWithError("no properties");
  }
}
// Real time, because the call mostly waits for another process, which this thread's CPU time would
// not show.
BENCHMARK(BM_SingleRemoteProperties)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FanOut(benchmark::State& state) {
  talmo::FanOut how;
  how.peer.service = "keelhub_talmofss";
  const std::vector<std::string> list(g_peers->addresses.begin(), g_peers->addresses.begin() + state.range(0));
  how.list_computers = [list] { return list; };
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    Value reply;
    talmo::fan_out(how, nullptr, &reply);
    for (const Value& c : *reply.get("computers")->array_if()) {
      if (!c.get("properties")) state.SkipWithError("a computer without properties");
    }
  }
  // The caller's own work per peer, all its threads together: what the
  // fan-out costs this computer, apart from the peers' share of the machine.
  const double cpu = process_cpu_ms() - cpu_before;
  state.counters["client_cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["client_cpu_us_per_peer"] = 1e3 * cpu / static_cast<double>(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOut)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VORN_PRIVATE_NET")) {
    std::fprintf(stderr, "fanout_bench: run it in tests/tqadmin/in_private_net.sh (as root)\n");
    return 77;
  }
  benchmark::Initialize(&argc, argv);
  // A local of main, so the early return below stops the peers that did start, as the normal end
  // does.
  Peers peers;
  if (!peers.start(kMaxPeers)) {
    std::fprintf(stderr, "fanout_bench: the peers did not start\n");
    return 1;
  }
  g_peers = &peers;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
