// What one rescan of the Fibre Channel tree costs: scan_tree over a tree of
// two paths to one array with N LUNs, and a full rescan of the notification
// port (scan, comparison, no changes to deliver).
#include <benchmark/benchmark.h>

#include "talmofss/fc_sysfs.h"
#include "tests/fcmonitor/fake_sysfs.h"

namespace {

constexpr char kArray[] = "0x200000a0b8112233";

void build(fctest::FakeSysfs& sys, int luns) {
  for (unsigned host : {1u, 2u}) {
    sys.add_port(host, 0, kArray);
    for (int l = 0; l < luns; ++l)
      sys.add_lun(host, 0, l, kArray, "sd" + std::to_string(host) + "_" + std::to_string(l), 10, 10);
  }
}

void BM_ScanTree(benchmark::State& state) {
  fctest::TempDir tmp;
  fctest::FakeSysfs sys(tmp.path());
  build(sys, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(talmofss::fc::scan_tree(tmp.path().string()));
}
BENCHMARK(BM_ScanTree)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_PortRescan(benchmark::State& state) {
  fctest::TempDir tmp;
  fctest::FakeSysfs sys(tmp.path());
  build(sys, static_cast<int>(state.range(0)));
  talmofss::fc::NotificationPort port({tmp.path().string(), std::chrono::milliseconds(10000), false, nullptr});
  for (auto _ : state) port.rescan();
}
BENCHMARK(BM_PortRescan)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
