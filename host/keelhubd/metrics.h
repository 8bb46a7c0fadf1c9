// GET /metrics: the latest sample of every history series in the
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
//
// A series not measured in the latest sample has no line. The page is
// served under the same authentication as the commands (an administrator's
// password or session); keelhubd --metrics-on-loopback also serves it
// without credentials to clients on the loopback address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_server.h"

#include "keelhub/history.h"

namespace keelhubd {

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The 405 answer when the page is asked with another method than GET or HEAD.
std::optional<HttpResponse> metrics_method_refusal(boost::beast::http::verb method);

// The page for these samples.
std::string metrics_text(const std::vector<keelhub::history::Latest>& samples);

}  // namespace keelhubd
