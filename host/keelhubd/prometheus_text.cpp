// The Prometheus text of the history store's latest samples and the
// plug-ins' published gauges.
#include "prometheus_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>

#include "platform/log_sink.h"

namespace keelhubd {

namespace {

// Builds a Prometheus text page in two passes. The history samples are first turned into lines
// grouped by family, and the table below then decides which headers are printed and in what order.
// Published gauge sets are grouped the same way by published_text, whose result metrics_text
// appends, and the table also serves there as the list of reserved names. Names are checked before
// use, label values are escaped, and non-finite values are dropped, so a family left without lines
// gets no header either.
struct Family {
  const char* name;
  const char* help;
};

// Table order is page order. A family that metrics_text adds lines for must have an entry here, or
// its lines are collected and never printed.
constexpr Family kFamilies[] = {
    {"vorn_cpu_usage_ratio", "Processor usage of this computer (0 to 1)."},
    {"vorn_network_throughput_bytes_per_second", "Bytes per second received plus sent on Ethernet interfaces."},
    {"vorn_fibre_throughput_bytes_per_second", "Bytes per second received plus transmitted on Fibre Channel paths."},
    {"vorn_fsm_cpu_usage_ratio", "Processor share of a volume's FSM process (0 to 1)."},
    {"vorn_fsm_resident_memory_bytes", "Resident memory size of a volume's FSM process."},
    {"vorn_fsm_virtual_memory_bytes", "Virtual memory size of a volume's FSM process."},
    {"vorn_history_value", "Latest value of a history series without a metric of its own."},
    {"vorn_history_sample_timestamp_seconds", "When the latest history sample of a store was taken."},
    {"vorn_gauges_timestamp_seconds", "When a plug-in last published its gauges."},
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, the same without ':' for labels;
// label names beginning with "__" are Prometheus's own.
bool is_valid_name(const std::string& name, bool label) {
  if (name.empty()) return false;
  auto ok = [label](char c, bool first) {
    return (first ? is_name_start(c) : is_name_char(c)) || (!label && c == ':');
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!ok(name[i], i == 0)) return false;
  }
  // Only the prefix counts: "__name__" is refused, "_x" and "a__b" pass.
  return !(label && name.rfind("__", 0) == 0);
}

// A label value escapes the backslash, the double quote and the line feed;
// HELP text the same but the quote.
std::string escaped(const std::string& value, bool quote = true) {
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest of %.15g and %.17g that reads back as v.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 survives 15 digits and stays 0.1, while 0.1 + 0.2 does not and is printed as
  // 0.30000000000000004. Seventeen digits restore any finite double; callers filter out the others
  // first.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::string metrics_text(const std::vector<keelhub::history::Latest>& samples,
                         const std::vector<keelhub::gauges::Published>& published) {
  // Lines per family, so that each family is written in one block.
  std::map<std::string, std::string> lines;
  auto add = [&lines](const char* family, const std::string& labels, double value) {
    // Tested before lines[family] can create an entry, so a family with only non-finite values
    // stays absent from the map.
    if (!std::isfinite(value)) return;
    lines[family] += std::string(family) + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
  };
  for (const keelhub::history::Latest& s : samples) {
    auto value = [&s](std::size_t series) -> std::optional<double> {
      // A series beyond the end of a short sample reads as not measured.
      return series < s.values.size() ? s.values[series] : std::nullopt;
    };
    const std::string store = "store=\"" + escaped(s.store) + "\"";
    // Added before the branches below, so stores of every kind get a timestamp.
    add("vorn_history_sample_timestamp_seconds", store, static_cast<double>(s.time));
    if (s.store == "history") {
      // The ratio is held in ten-thousandths: 2500 gives 0.25.
      if (auto v = value(0)) add("vorn_cpu_usage_ratio", "", *v / 10000.0);
      if (auto v = value(1)) add("vorn_network_throughput_bytes_per_second", "", *v);
      if (auto v = value(2)) add("vorn_fibre_throughput_bytes_per_second", "", *v);
      continue;
    }
    // The prefix is 8 characters long. A store named just "history_" has no volume part and falls
    // through to the generic series below.
    if (s.store.rfind("history_", 0) == 0 && s.store.size() > 8) {
      const std::string volume = "volume=\"" + escaped(s.store.substr(8)) + "\"";
      if (auto v = value(0)) add("vorn_fsm_cpu_usage_ratio", volume, *v / 10000.0);
      if (auto v = value(1)) add("vorn_fsm_resident_memory_bytes", volume, *v);
      if (auto v = value(2)) add("vorn_fsm_virtual_memory_bytes", volume, *v);
      continue;
    }
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      // Labels count from 1 and follow the position, so a gap renumbers nothing: with index 1
      // unmeasured, v1 and v3 remain.
      if (auto v = value(i)) add("vorn_history_value", store + ",series=\"v" + std::to_string(i + 1) + "\"", *v);
    }
  }
  for (const keelhub::gauges::Published& set : published) {
    add("vorn_gauges_timestamp_seconds", "source=\"" + escaped(set.source) + "\"", static_cast<double>(set.time));
  }
  std::string page;
  // Walks the table rather than the map, which would give alphabetical order.
  for (const Family& f : kFamilies) {
    auto it = lines.find(f.name);
    if (it == lines.end()) continue;
    page += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n" + it->second;
  }
  page += published_text(published);
  return page;
}

// The map finds a family's block by name, while order remembers when each name was first seen,
// which the sorted map cannot.
std::string published_text(const std::vector<keelhub::gauges::Published>& published) {
  // A family that two sources publish is one block, under the first help;
  // names of the history families stay theirs.
  struct Block {
    std::string help;
    std::string lines;
  };
  std::map<std::string, Block> blocks;
  std::vector<std::string> order;
  for (const keelhub::gauges::Published& set : published) {
    for (const keelhub::gauges::Family& family : set.families) {
      // A name is reserved even when its history family has no line on this page.
      const bool reserved = std::any_of(std::begin(kFamilies), std::end(kFamilies),
                                        [&family](const Family& f) { return family.name == f.name; });
      if (reserved || !is_valid_name(family.name, false)) {
        platform::log_line("keelhubd: " + set.source + " published a gauge with an unusable name, left out");
        continue;
      }
      // try_emplace leaves an existing block alone, so later sources only add lines, and order
      // receives each name once.
      auto [it, fresh] = blocks.try_emplace(family.name, Block{family.help, {}});
      if (fresh) order.push_back(family.name);
      for (const keelhub::gauges::Sample& sample : family.samples) {
        if (!std::isfinite(sample.value)) continue;
        std::string labels;
        bool usable = true;
        std::vector<std::string> names;
        for (const auto& [name, value] : sample.labels) {
          // The search runs before the push, so a name is compared only with earlier ones. One bad
          // or repeated label drops the whole sample, since without that label it would stand for
          // a different series.
          usable = usable && is_valid_name(name, true) && std::find(names.begin(), names.end(), name) == names.end();
          names.push_back(name);
          labels += (labels.empty() ? "" : ",") + name + "=\"" + escaped(value) + "\"";
        }
        if (!usable) continue;
        it->second.lines +=
            family.name + (labels.empty() ? "" : "{" + labels + "}") + " " + number(sample.value) + "\n";
      }
    }
  }
  std::string page;
  for (const std::string& name : order) {
    const Block& b = blocks[name];
    // Reached when no sample of the family was usable; a header without samples is not written.
    if (b.lines.empty()) continue;
    page += "# HELP " + name + " " + escaped(b.help, false) + "\n# TYPE " + name + " gauge\n" + b.lines;
  }
  return page;
}

}  // namespace keelhubd
