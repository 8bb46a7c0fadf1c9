// The SAN plug-in's gauges for a large SAN: building the families from the
// figures of V volumes and C other computers (what each idle call adds to
// its pass once the measurements are in) and writing them as the /metrics
// page's text (what each scrape adds).
#include <benchmark/benchmark.h>

#include <string>

#include "prometheus_text.h"
#include "talmofss/talmofss_gauges.h"

namespace {

talmofss::SanFigures figures(int volumes, int computers) {
  talmofss::SanFigures f;
  f.now = 1'800'000'000;
  for (int i = 0; i < volumes; ++i) {
    f.volumes.push_back({"volume" + std::to_string(i), {i % 2, 1, -1, ""}, 1ULL << 40, 1ULL << 39});
  }
  for (int i = 0; i < computers; ++i) {
    talmo::contacts::Contact c{f.now - i, i % 3 == 0 ? std::optional<double>(f.now) : std::nullopt};
    f.computers.push_back(
        {"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2), "computer " + std::to_string(i), c});
  }
  f.registry_size = static_cast<std::size_t>(computers) + 1;
  f.failing_notifications = {{"FreeSpaceThreshold", 0}, {"ExceededSoftQuota", 1}, {"FibreFailure", 0}};
  return f;
}

void BM_Families(benchmark::State& state) {
  const talmofss::SanFigures f = figures(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(talmofss::san_gauge_families(f));
}

void BM_PageText(benchmark::State& state) {
  const talmofss::SanFigures f = figures(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<keelhub::gauges::Published> sets{{talmofss::kGaugeSource, 0, talmofss::san_gauge_families(f)}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = keelhubd::published_text(sets);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Families)->Args({4, 8})->Args({64, 256})->Args({256, 1000})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageText)->Args({4, 8})->Args({64, 256})->Args({256, 1000})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
