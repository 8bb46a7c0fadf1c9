// A console reporter that, after the usual table, prints one benchmark's
// items per second over another's for each thread count both ran with:
//   threads N: <label> R requests/s, <label> R requests/s, ratio X
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatedBenchmark {
  std::string function;  // the benchmark's function name, "BM_x"
  std::string label;     // what the line calls it
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(RatedBenchmark numerator, RatedBenchmark denominator)
      : numerator_(std::move(numerator)), denominator_(std::move(denominator)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  RatedBenchmark numerator_, denominator_;
  // Items per second by function name and thread count.
  std::map<std::pair<std::string, int64_t>, double> rates_;
};

}  // namespace bench
