// The page of GET /metrics: the latest sample of every history series in the
// Prometheus text format (version 0.0.4), for the monitoring people
// already run. Families, all gauges:
//
//   vorn_cpu_usage_ratio                         processor usage, 0 to 1
//   vorn_network_throughput_bytes_per_second     Ethernet, in plus out
//   vorn_fibre_throughput_bytes_per_second       Fibre Channel, all paths
//   vorn_fsm_cpu_usage_ratio{volume}             a volume's FSM, 0 to 1
//   vorn_fsm_resident_memory_bytes{volume}
//   vorn_fsm_virtual_memory_bytes{volume}
//   vorn_history_value{store,series}             series of other stores
//   vorn_history_sample_timestamp_seconds{store} when the sample was taken
//   vorn_gauges_timestamp_seconds{source}        when a plug-in published
//
// After them come the gauges the plug-ins publish (keelhub/gauges.h), each
// family in one block with its HELP and TYPE lines. A published family with
// a name that is not a metric name, or that is one of the above, is left
// out; so is a sample with a label name that is not one.
//
// A series not measured in the latest sample has no line.
#pragma once

#include <string>
#include <vector>

#include "keelhub/gauges.h"
#include "keelhub/history.h"

namespace keelhubd {

// The page for these samples and published gauge sets.
std::string metrics_text(const std::vector<keelhub::history::Latest>& samples,
                         const std::vector<keelhub::gauges::Published>& published);
// The published sets alone, as they end the page.
std::string published_text(const std::vector<keelhub::gauges::Published>& published);

}  // namespace keelhubd
