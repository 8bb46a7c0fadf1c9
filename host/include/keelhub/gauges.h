// Gauges that plug-ins publish for keelhubd's /metrics page, beside the
// history store's samples: figures of the present (a volume's state, a
// peer's last answer) that have no use as history.
//
// A plug-in publishes under its own source name the whole set it measured in
// one pass; the set replaces the source's earlier one at once, so a page
// never mixes two passes and a volume or computer that is gone loses its
// lines. The sets live in memory only: after a restart the page has none
// until the first idle call has published again. Publishing and reading are
// thread-safe and never wait for anything but a copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace keelhub::gauges {

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // name, value
  double value = 0;
};

struct Family {
  std::string name;  // a Prometheus metric name
  std::string help;  // one line
  std::vector<Sample> samples;
};

struct Published {
  std::string source;
  std::int64_t time = 0;  // when it was published, seconds since 1970
  std::vector<Family> families;
};

// Replaces the set of source.
void publish(const std::string& source, std::vector<Family> families);
// Every source's latest set, sources in name order.
std::vector<Published> published();
// Forgets every set (tests).
void clear();

}  // namespace keelhub::gauges
