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

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/fssim_san.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/tqadmin/fsmcomm.h"
#include "platform/paths.h"
#include "tests/support/files.h"

namespace {

// Sizes the whole fixture: two LUNs per volume, and one configuration per volume on both
// controllers. The counts in set_up, in the benchmark arguments and in Ratios::Finalize have to
// stay the same set.
constexpr int kMaxVolumes = 64;

std::unique_ptr<bench_support::FssimSan> g_san;

std::string root_for_count(int n) { return g_san->dir() + "/console" + std::to_string(n); }

// The SAN, two controllers with every volume, and one console root per
// volume count holding that many configuration files.
bool set_up() {
  g_san = std::make_unique<bench_support::FssimSan>("volumes-bench");
  if (!g_san->create(2 * kMaxVolumes)) return false;
  const std::string addresses[2] = {"127.0.0.1", "127.0.0.2"};
  for (int c = 0; c < 2; ++c) {
    const std::string root = g_san->dir() + "/mdc" + std::to_string(c + 1);
    std::string fsmlist;
    for (int i = 0; i < kMaxVolumes; ++i) {
      test_support::write_text(root + "/Library/Filesystems/Vorn/config/V" + std::to_string(i) + ".cfg",
                               bench_support::volume_config(i, false));
      fsmlist.append("V")
          .append(std::to_string(i))
          .append(" ")
          .append(addresses[c])
          .append(" ")
          .append(std::to_string(2 - c))
          .append("\n");
    }
    test_support::write_text(root + "/Library/Filesystems/Vorn/config/fsmlist", fsmlist);
  }
  for (int i = 0; i < kMaxVolumes; ++i)
    if (!g_san->make_file_system(g_san->dir() + "/mdc1", "V" + std::to_string(i))) return false;
  for (int n : {1, 8, kMaxVolumes})
    for (int i = 0; i < n; ++i)
      test_support::write_text(root_for_count(n) + "/Library/Filesystems/Vorn/config/V" + std::to_string(i) + ".cfg",
                               bench_support::volume_config(i, false));
  if (!g_san->start_fsmpm(g_san->dir() + "/mdc1", addresses[0]) ||
      !g_san->start_fsmpm(g_san->dir() + "/mdc2", addresses[1]))
    return false;
  g_san->init_admin_library();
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
  if (!g_san->wait_active(g_san->dir() + "/mdc1", kMaxVolumes)) return false;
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

void BM_VolumeSummary(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Chosen outside the timed loop. The root holds exactly n configuration files, which is how the
  // argument reaches get_volume_summary, a call without parameters.
  platform::set_root(root_for_count(n));
  std::size_t listed = 0;
  for (auto _ : state) {
    std::optional<plist::Array> summary = get_volume_summary();
    if (!summary) {
      state.SkipWithError("no summary");
      break;
    }
    listed = 0;
    // Counts the entries with a host address. The sum starts at zero for each summary, so the
    // counter shows the last one and not a total over the iterations.
    for (const plist::Value& s : *summary) listed += !s.get("HostIPAddress")->string_or().empty();
    benchmark::DoNotOptimize(summary);
  }
  state.counters["volumes_found"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations());
}
// Measured in real time, because this process's CPU time would leave out the waits for the fsmpm
// and FSM processes. The short minimum time limits how often the slow 64-volume case repeats.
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
  // V0 exists at each count. Its index leads to a list record and the record to the FSM
  // connection; a failed step yields -1. The connection ns serves only this lookup and is closed
  // before the timing starts.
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
      // The run name goes on after the count, as in
      // "BM_VolumeSummary/64/min_time:0.050/real_time"; stoi stops at the second slash and gives
      // 64. Both benchmarks report milliseconds, so the stored times can be divided directly.
      times_[{name.substr(0, slash), std::stoi(name.substr(slash + 1))}] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int n : {1, 8, kMaxVolumes}) {
      auto s = times_.find({"BM_VolumeSummary", n});
      auto c = times_.find({"BM_FsmStatusRoundTrips", n});
      // A count has no time when a filter left one benchmark out or its run failed; it then gets
      // no ratio line.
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
    std::fprintf(stderr, "volumes_bench: the simulated controllers did not come up (%s)\n", g_san->dir().c_str());
    g_san.reset();
    return 1;
  }
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_san.reset();
  benchmark::Shutdown();
  return 0;
}
