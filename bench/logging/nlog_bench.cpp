// The cost of NLog with tracing off: after the first call (which tests the
// marker file once) it must be one flag test, whatever its arguments would
// cost to format. The formatting of the same arguments is measured beside it
// for scale.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/talmo_logging.h"
#include "platform/paths.h"
#include "platform/plist/value.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// A root without the marker file, so tracing is off.
struct TracingOff {
  TracingOff() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nlog-bench-XXXXXX").string();
    root = mkdtemp(pattern.data()) ? pattern : "/nonexistent-nlog-bench-root";
    platform::set_root(root);
    talmo::logging::reset_for_tests();
    NLog("first call tests the marker");
  }
  ~TracingOff() {
    platform::set_root("");
    std::filesystem::remove_all(root);
  }
  std::string root;
};

Value properties() {
  Array disks;
  for (int i = 0; i < 32; ++i) {
    disks.emplace_back(Dictionary{{"name", "lun" + std::to_string(i)},
                                  {"serialNumber", "SN-00" + std::to_string(i)},
                                  {"size", std::int64_t(1) << 40}});
  }
  return Dictionary{{"role", "CONTROLLER"}, {"visibleDisks", disks}, {"hostName", "mdc1.local"}};
}

void BM_NLogTracingOff(benchmark::State& state) {
  TracingOff off;
  const Value props = properties();
  const std::string who = "get_local_properties";
  for (auto _ : state) {
    NLog("%s: Built %@ for %@ (%d disks, %.2f s)", who, props, "10.0.0.1", 32, 0.25);
  }
}
BENCHMARK(BM_NLogTracingOff);

void BM_NLogTracingOffNoArguments(benchmark::State& state) {
  TracingOff off;
  for (auto _ : state) NLog("Cancelling system idle sleep on Controller.");
}
BENCHMARK(BM_NLogTracingOffNoArguments);

// What NLog would spend on the same line if it formatted it.
void BM_FormatSameLine(benchmark::State& state) {
  const Value props = properties();
  const std::string who = "get_local_properties";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        talmo::logging::format("%s: Built %@ for %@ (%d disks, %.2f s)", {who, props, "10.0.0.1", 32, 0.25}));
  }
}
BENCHMARK(BM_FormatSameLine);

}  // namespace

BENCHMARK_MAIN();
