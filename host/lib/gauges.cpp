// The published gauge sets of the plug-ins, in memory under one lock.
#include "keelhub/gauges.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace keelhub::gauges {

namespace {

std::mutex g_mutex;
// Keyed by source, so each plug-in has one set and the copies come out sorted by source.
std::map<std::string, Published> g_sets;

}  // namespace

void publish(const std::string& source, std::vector<Family> families) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The set is stamped and built before the lock is taken, then replaces the source's earlier set
  // whole.
  Published set{source, duration_cast<seconds>(platform::clock().now().time_since_epoch()).count(),
                std::move(families)};
  std::lock_guard guard(g_mutex);
  g_sets[source] = std::move(set);
}

// Returns copies, so callers can read them while plug-ins go on publishing.
std::vector<Published> published() {
  std::lock_guard guard(g_mutex);
  std::vector<Published> out;
  out.reserve(g_sets.size());
  for (const auto& [source, set] : g_sets) out.push_back(set);
  return out;
}

void clear() {
  std::lock_guard guard(g_mutex);
  g_sets.clear();
}

}  // namespace keelhub::gauges
