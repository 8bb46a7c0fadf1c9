// get_volume_summary over 1, 8 and 64 volumes on two controllers of the
// simulated file system (each volume active on one, standby on the other),
// next to the same number of bare FSM status round trips to one of those
// FSMs in the same run: the ceiling. Prints the ratio for each count.
//
// Every port mapper list request of fssim reads the whole SAN directory,
// and each volume of the summary walks the list: the 64-volume run takes
// seconds per summary.
//
// Two fsmpm processes on fixed ports (127.0.0.1 and 127.0.0.2, no rpcbind:
// the RPC lookup is pointed at them), under a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/tqadmin/fsmcomm.h"
#include "platform/paths.h"

extern char** environ;

namespace {

const std::string kBin = FSSIM_BIN_DIR;
constexpr int kMaxVolumes = 64;

std::string g_dir;
std::map<in_addr_t, std::uint16_t> g_ports;
std::vector<pid_t> g_fsmpm;

std::uint16_t lookup(const sockaddr_in* address, std::uint32_t, std::uint32_t) {
  auto it = g_ports.find(address->sin_addr.s_addr);
  return it == g_ports.end() ? 0 : it->second;
}

in_addr_t inet(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string config(int i) {
  const std::string meta = "LUN" + std::to_string(2 * i + 1), data = "LUN" + std::to_string(2 * i + 2);
  return "GlobalSuperUser Yes\nQuotas No\nFsBlockSize 4K\n\n[DiskType MetaType]\nSectors 4096\nSectorSize 512\n"
         "[DiskType DataType]\nSectors 8192\nSectorSize 512\n\n[Disk " +
         meta + "]\nStatus Up\nType MetaType\n[Disk " + data +
         "]\nStatus Up\nType DataType\n\n[StripeGroup Meta]\nStatus Up\nMetadata Yes\nJournal Yes\n"
         "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode " +
         meta +
         " 0\n[StripeGroup Data]\nStatus Up\n"
         "Read Enabled\nWrite Enabled\nStripeBreadth 64\nNode " +
         data + " 0\n";
}

std::string root_for_count(int n) { return g_dir + "/console" + std::to_string(n); }

bool start_fsmpm(const std::string& root, const std::string& address) {
  std::vector<std::string> args = {kBin + "/fsmpm", "--root", root,     "--san", g_dir + "/san",
                                   "--address",     address,  "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = root + "/fsmpm.log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  g_fsmpm.push_back(pid);
  for (int i = 0; i < 500 && read(root + "/var/run/fsmpm.port").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string port = read(root + "/var/run/fsmpm.port");
  if (port.empty()) return false;
  g_ports[inet(address)] = static_cast<std::uint16_t>(std::stoi(port));
  return true;
}

// The SAN, two controllers with every volume, and one console root per
// volume count holding that many configuration files.
bool set_up() {
  char tmpl[] = "/tmp/volumes-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  if (!sh(kBin + "/fssim san create " + g_dir + "/san --luns " + std::to_string(2 * kMaxVolumes) +
          " --size 65536 --label LUN"))
    return false;
  const std::string addresses[2] = {"127.0.0.1", "127.0.0.2"};
  for (int c = 0; c < 2; ++c) {
    const std::string root = g_dir + "/mdc" + std::to_string(c + 1);
    std::string fsmlist;
    for (int i = 0; i < kMaxVolumes; ++i) {
      write(root + "/Library/Filesystems/Vorn/config/V" + std::to_string(i) + ".cfg", config(i));
      fsmlist.append("V")
          .append(std::to_string(i))
          .append(" ")
          .append(addresses[c])
          .append(" ")
          .append(std::to_string(2 - c))
          .append("\n");
    }
    write(root + "/Library/Filesystems/Vorn/config/fsmlist", fsmlist);
  }
  for (int i = 0; i < kMaxVolumes; ++i)
    if (!sh(kBin + "/fssim tool --root " + g_dir + "/mdc1 --san " + g_dir + "/san kzmkfs -F V" + std::to_string(i)))
      return false;
  for (int n : {1, 8, kMaxVolumes})
    for (int i = 0; i < n; ++i)
      write(root_for_count(n) + "/Library/Filesystems/Vorn/config/V" + std::to_string(i) + ".cfg", config(i));
  ::unsetenv("KZFSROOT");
  if (!start_fsmpm(g_dir + "/mdc1", addresses[0]) || !start_fsmpm(g_dir + "/mdc2", addresses[1])) return false;
  tqadmin::set_port_lookup(lookup);
  TQAdmin_Init();
  const int ns = open_fs_connection();
  if (ns < 0) return false;
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  for (int c = 1; c >= 0; --c) {
    for (int i = 0; i < kMaxVolumes; ++i) {
      const std::string v = "V" + std::to_string(i);
      if (TQAdmin_FSMStart(ns, v.c_str(), addresses[c].c_str(), text) != 0) return false;
    }
  }
  for (int i = 0; i < kMaxVolumes; ++i) {
    const std::string v = "V" + std::to_string(i);
    TQAdmin_FSMActivate(ns, v.c_str(), addresses[0].c_str(), text);
  }
  // Each volume's FSM on mdc1 says when it has become active.
  auto active = [] {
    const std::string log = read(g_dir + "/mdc1/fsmpm.log");
    int n = 0;
    for (auto at = log.find(" is active"); at != std::string::npos; at = log.find(" is active", at + 1)) ++n;
    return n;
  };
  for (int t = 0; t < 3000 && active() < kMaxVolumes; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (active() < kMaxVolumes) return false;
  close_fs_connection(ns);
  for (int c = 0; c < 2; ++c) {
    add_computer_to_cached_list(plist::Value(plist::Dictionary{
        {"ServiceName", plist::Value("S:47:bench" + std::to_string(c) + ":2:")},
        {"IPv4Address", plist::Value(addresses[c])},
        {"properties", plist::Value(plist::Dictionary{{"computerName", plist::Value("mdc" + std::to_string(c + 1))},
                                                      {"role", "CONTROLLER"}})}}));
  }
  return true;
}

void tear_down() {
  TQAdmin_Teardown();
  for (pid_t pid : g_fsmpm) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

void BM_VolumeSummary(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  platform::set_root(root_for_count(n));
  std::size_t listed = 0;
  for (auto _ : state) {
    std::optional<plist::Array> summary = get_volume_summary();
    if (!summary) {
      state.SkipWithError("no summary");
      break;
    }
    listed = 0;
    for (const plist::Value& s : *summary) listed += !s.get("HostIPAddress")->string_or().empty();
    benchmark::DoNotOptimize(summary);
  }
  state.counters["volumes_found"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VolumeSummary)
    ->Arg(1)
    ->Arg(8)
    ->Arg(kMaxVolumes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.05);

void BM_FsmStatusRoundTrips(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int ns = open_fs_connection();
  TQAdminFSMListRecord record{};
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  const int index = index_of_fsmvol_named(ns, "V0");
  const int fsm = index == kNoSuchVolumeIndex || TQAdmin_NSListFsm(ns, index, &record, text) != 0
                      ? -1
                      : TQAdmin_FSMConnect(ns, &record, text);
  close_fs_connection(ns);
  if (fsm < 0) {
    state.SkipWithError("no FSM connection");
    return;
  }
  TQAdminFSMStatus status{};
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      if (TQAdmin_FSMStat(fsm, &status) != 0) state.SkipWithError("status request failed");
    }
    benchmark::DoNotOptimize(status);
  }
  TQAdmin_FSMDisconnect(fsm);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsmStatusRoundTrips)->Arg(1)->Arg(8)->Arg(kMaxVolumes)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the table: summary time over round-trip time for each count.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      times_[{name.substr(0, slash), std::stoi(name.substr(slash + 1))}] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int n : {1, 8, kMaxVolumes}) {
      auto s = times_.find({"BM_VolumeSummary", n});
      auto c = times_.find({"BM_FsmStatusRoundTrips", n});
      if (s == times_.end() || c == times_.end() || c->second <= 0) continue;
      std::printf("volumes %d: summary %.3f ms, %d status round trips %.3f ms, ratio %.1f\n", n, s->second, n,
                  c->second, s->second / c->second);
    }
  }

 private:
  std::map<std::pair<std::string, int>, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "volumes_bench: the simulated controllers did not come up (%s)\n", g_dir.c_str());
    tear_down();
    return 1;
  }
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tear_down();
  benchmark::Shutdown();
  return 0;
}
