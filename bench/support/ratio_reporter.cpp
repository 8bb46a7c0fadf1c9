/*
 * Collects each benchmark's request rate as its runs are reported, then prints the ratios at the
 * end, when both sides are known.
 */
#include "bench/support/ratio_reporter.h"

#include <cstdio>

namespace bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& r : runs) {
    auto it = r.counters.find("items_per_second");
    if (it == r.counters.end() || r.error_occurred || r.run_type != Run::RT_Iteration) continue;
    // A repeated run with the same name and thread count replaces the earlier rate.
    rates_[{r.run_name.function_name, r.threads}] = it->second.value;
  }
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const auto& [key, q] : rates_) {
    // Skipping q <= 0 also keeps the division below defined.
    if (key.first != denominator_.function || q <= 0) continue;
    auto p = rates_.find({numerator_.function, key.second});
    if (p == rates_.end()) continue;
    std::printf("threads %lld: %s %.0f requests/s, %s %.0f requests/s, ratio %.3f\n",
                static_cast<long long>(key.second), numerator_.label.c_str(), p->second, denominator_.label.c_str(), q,
                p->second / q);
  }
}

}  // namespace bench
