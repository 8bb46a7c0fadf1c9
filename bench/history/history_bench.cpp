// The history store after a day and after a year of samples on the fake
// clock: the database's size against its bound, the cost of one sample,
// and the time of one "getHistory" of three series at each time scale.
//
// The year is written as keelhubd's idle calls would write it at their
// default of one every 10 seconds, but for speed one sample a minute until
// the last day; the minute and hour tiers hold the same rows either way, and
// the last day has every sample.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "keelhub/history.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Filled {
  std::unique_ptr<test_support::TempRoot> root;
  platform::FakeClock clock;
  double seconds_to_fill = 0;
  std::size_t samples = 0;
};

plist::Value sample(std::size_t i) {
  return plist::Array{plist::Value(static_cast<std::uint64_t>(i % 10000)),
                      plist::Value(static_cast<std::uint64_t>(i * 37 % 125000000)),
                      i % 97 ? plist::Value(static_cast<std::uint64_t>(i % 400000000)) : plist::Value("")};
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void add(Filled& f, std::chrono::seconds step, std::chrono::seconds span) {
  const auto start = std::chrono::steady_clock::now();
  for (auto t = 0s; t < span; t += step) {
    if (do_update_history_data(sample(f.samples), nullptr)) std::abort();
    ++f.samples;
    f.clock.advance(step);
  }
  f.seconds_to_fill += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One store filled for a day or a year (the last day every 10 seconds).
Filled& filled(bool year) {
  static Filled* day_store = nullptr;
  static Filled* year_store = nullptr;
  Filled*& f = year ? year_store : day_store;
  if (f) return *f;
  keelhub::history::close_store();
  f = new Filled;
  f->root = std::make_unique<test_support::TempRoot>(year ? "history-year" : "history-day");
  platform::set_clock(&f->clock);
  if (year) add(*f, 60s, std::chrono::hours(24 * 364));
  add(*f, 10s, 24h);
  return *f;
}

void report_size(benchmark::State& state, Filled& f) {
  // Size with the write-ahead log folded in, as the store settles.
  const std::string db = keelhub::history::database_path();
  state.counters["samples"] = static_cast<double>(f.samples);
  state.counters["db_MiB"] = static_cast<double>(file_size(db)) / (1 << 20);
  state.counters["wal_MiB"] = static_cast<double>(file_size(db + "-wal")) / (1 << 20);
  state.counters["fill_us_per_sample"] = f.seconds_to_fill * 1e6 / static_cast<double>(f.samples);
}

void BM_GetHistory(benchmark::State& state) {
  Filled& f = filled(state.range(0) != 0);
  const double scale = static_cast<double>(state.range(1));
  std::size_t points = 0;
  for (auto _ : state) {
    plist::Value samples;
    if (do_get_history_data("v1+v2+v3", plist::Value(scale), &samples, nullptr)) std::abort();
    points = samples.array_if()->size();
    benchmark::DoNotOptimize(samples);
  }
  state.counters["points"] = static_cast<double>(points);
  report_size(state, f);
}

// (0: a day of samples, 1: a year) x time scale in seconds.
BENCHMARK(BM_GetHistory)
    ->ArgNames({"year", "timeScale"})
    ->Args({0, 3600})
    ->Args({0, 86400})
    ->Args({1, 3600})
    ->Args({1, 86400})
    ->Args({1, 7 * 86400})
    ->Args({1, 30 * 86400})
    ->Args({1, 365 * 86400})
    ->Unit(benchmark::kMillisecond);

void BM_AddSample(benchmark::State& state) {
  Filled& f = filled(true);
  std::size_t i = f.samples;
  for (auto _ : state) {
    if (do_update_history_data(sample(i++), nullptr)) std::abort();
    f.clock.advance(10s);
  }
  report_size(state, f);
}
BENCHMARK(BM_AddSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
