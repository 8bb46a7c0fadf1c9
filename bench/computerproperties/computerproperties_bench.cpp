// "getLocalProperties" answered from its cache file, per second, through
// keelhubd over HTTPS keep-alive on loopback, next to the test bundle's
// trivial "ping" in the same daemon and the same run, so the figure reads as
// a ratio to the host's own request rate.
//
// The daemon loads the SAN bundle and the test bundle; the computer is
// simulated by fssim (two LUNs, its tools, fsmpm registered with an rpcbind
// of its own). For that the program runs itself in the private network
// namespace of tests/tqadmin/in_private_net.sh (root needed). Before each
// properties benchmark the cache files are removed and one request builds
// them again, outside the timing; every timed request must return the same
// bytes and the cache file must not have been rewritten, so every timed
// request was a hit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench/support/keelhubd_client.h"
#include "bench/support/ratio_reporter.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = FSSIM_BIN_DIR;
const char kPropertiesCache[] = "/var/run/vorn_properties_cache.plist";

int run_quietly(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The daemon and the simulated computer, set up once for the whole run.
struct Computer {
  std::string root, san;
  bench::Keelhubd keelhubd;
  std::string failure;

  Computer() {
    root = bench::make_temp_root("computerproperties-bench");
    if (root.empty()) {
      failure = "cannot make a temporary root";
      return;
    }
    san = root + "/san";
    platform::set_root(root);
    const std::string bundles = root + "/usr/share/keelhubd/bundles";
    fs::create_directories(bundles);
    fs::copy(TALMOFSS_BUNDLE_DIR, bundles + "/keelhub_talmofss.bundle", fs::copy_options::recursive);
    fs::copy(TEST_BUNDLE_DIR, bundles + "/keelhub_hosttest.bundle", fs::copy_options::recursive);
    const std::string config = root + "/Library/Filesystems/Vorn/config/";
    fs::create_directories(config);
    std::ofstream(config + "fsnameservers") << std::getenv("VORN_PRIVATE_NET") << "\n";
    std::ofstream(config + "fsmlist") << "Media\n";
    std::ofstream(config + "Media.cfg") << "[Global]\nFileLocks Yes\n[Disk LUN1]\n";
    plist::write_file(config + "role.plist", plist::Dictionary{{"role", "CONTROLLER"}}, 022);
    ::unsetenv("KZFSROOT");
    ::unsetenv("FSSIM_FSMPM_PORT");
    if (run_quietly(kBin + "/fssim san create " + san + " --luns 2 --size 2097152 --label LUN") != 0 ||
        run_quietly(kBin + "/fssim run --root " + root + " --san " + san) != 0) {
      failure = "fssim did not start";
      return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
    failure = keelhubd.start(root, "keelhub_talmofss");
  }

  ~Computer() {
    keelhubd.stop();
    if (!root.empty()) run_quietly(kBin + "/fssim stop --root " + root);
    platform::set_root("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Computer* g_computer = nullptr;

// One request on a fresh connection.
std::string post_once(const std::string& plugin, const char* command) {
  return bench::post_once(g_computer->keelhubd.port, plugin, g_computer->keelhubd.session,
                          bench::command_body(command));
}

// What the first request of a run returned; every timed one must match.
std::string g_expected;

void run(benchmark::State& state, const std::string& plugin, const char* command) {
  if (!g_computer->failure.empty()) {
    state.SkipWithError(g_computer->failure.c_str());
    return;
  }
  bench::KeepAliveClient client(g_computer->keelhubd.port, plugin, g_computer->keelhubd.session,
                                bench::command_body(command));
  for (auto _ : state) {
    if (client.send() != g_expected) {
      state.SkipWithError("reply differs from the first one");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

fs::file_time_type g_cache_written;

// Rebuilds the cache: a miss now, so that the timed requests are hits.
void prime_properties(const benchmark::State&) {
  if (!g_computer->failure.empty()) return;
  fs::remove(g_computer->root + kPropertiesCache);
  g_expected = post_once("keelhub_talmofss", "getLocalProperties");
  auto reply = plist::parse_xml(g_expected);
  const plist::Value* disks =
      reply ? reply->get("properties") ? reply->get("properties")->get("visibleDisks") : nullptr : nullptr;
  std::error_code ec;
  g_cache_written = fs::last_write_time(g_computer->root + kPropertiesCache, ec);
  if (!disks || !disks->array_if() || disks->array_if()->empty() || ec)
    g_computer->failure = "no properties with LUNs, so no cache file: " + g_expected;
}

void check_still_cached(const benchmark::State&) {
  std::error_code ec;
  if (fs::last_write_time(g_computer->root + kPropertiesCache, ec) != g_cache_written || ec)
    std::fprintf(stderr, "computerproperties_bench: the properties were rebuilt during the run\n");
}

void prime_ping(const benchmark::State&) {
  if (g_computer->failure.empty()) g_expected = post_once("keelhub_hosttest", "ping");
}

void BM_getLocalProperties_cached(benchmark::State& state) { run(state, "keelhub_talmofss", "getLocalProperties"); }
void BM_ping(benchmark::State& state) { run(state, "keelhub_hosttest", "ping"); }

BENCHMARK(BM_getLocalProperties_cached)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Setup(prime_properties)
    ->Teardown(check_still_cached);
BENCHMARK(BM_ping)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0)->Setup(prime_ping);

}  // namespace

int main(int argc, char** argv) {
  const char* net = std::getenv("VORN_PRIVATE_NET");
  if (net == nullptr || *net == '\0') {
    // Once into the private network namespace (where fsmpm gets an rpcbind
    // of its own); the script runs the program as it is when it cannot.
    if (std::getenv("COMPUTERPROPERTIES_BENCH_REEXEC") == nullptr) {
      ::setenv("COMPUTERPROPERTIES_BENCH_REEXEC", "1", 1);
      std::vector<char*> args = {const_cast<char*>(PRIVATE_NET_SCRIPT)};
      for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execv(PRIVATE_NET_SCRIPT, args.data());
    }
    std::cerr << "computerproperties_bench: needs root for a private network namespace with rpcbind\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Computer computer;
  g_computer = &computer;
  if (!computer.failure.empty()) std::cerr << "computerproperties_bench: " << computer.failure << "\n";
  // The runs as usual, then the properties rate over the ping rate.
  bench::RatioReporter reporter({"BM_getLocalProperties_cached", "getLocalProperties (cache hit)"},
                                {"BM_ping", "ping"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return computer.failure.empty() ? 0 : 1;
}
