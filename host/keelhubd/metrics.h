// GET /metrics: the page of prometheus_text.h. It is served under the same
// authentication as the commands (an administrator's password or session);
// keelhubd --metrics-on-loopback also serves it without credentials to
// clients on the loopback address.
#pragma once

#include <optional>
#include <string>

#include "http_server.h"

#include "prometheus_text.h"

namespace keelhubd {

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The 405 answer when the page is asked with another method than GET or HEAD.
std::optional<HttpResponse> metrics_method_refusal(boost::beast::http::verb method);

}  // namespace keelhubd
