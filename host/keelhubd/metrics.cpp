// The Prometheus page of the history store's latest samples, and its route
// with the authentication of the commands.
#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "daemon.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/session_store.h"
#include "platform/log_sink.h"

namespace keelhubd {

namespace {

// One metric's fixed text: the name is also the key under which metrics_text collects its lines,
// and help goes into the HELP line.
struct Family {
  const char* name;
  const char* help;
};

// This order is the order of the page. A name passed to add in metrics_text must also stand here,
// since the page is built by walking this table and lines under another name would be dropped.
constexpr Family kFamilies[] = {
    {"vorn_cpu_usage_ratio", "Processor usage of this computer (0 to 1)."},
    {"vorn_network_throughput_bytes_per_second", "Bytes per second received plus sent on Ethernet interfaces."},
    {"vorn_fibre_throughput_bytes_per_second", "Bytes per second received plus transmitted on Fibre Channel paths."},
    {"vorn_fsm_cpu_usage_ratio", "Processor share of a volume's FSM process (0 to 1)."},
    {"vorn_fsm_resident_memory_bytes", "Resident memory size of a volume's FSM process."},
    {"vorn_fsm_virtual_memory_bytes", "Virtual memory size of a volume's FSM process."},
    {"vorn_history_value", "Latest value of a history series without a metric of its own."},
    {"vorn_history_sample_timestamp_seconds", "When the latest history sample of a store was taken."},
};

// Escapes a label value for use between double quotes: backslash, quote and newline would
// otherwise end the value or break the line. For example, a"b becomes a\"b.
std::string escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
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
  // 64 bytes hold the longest %.17g result, which has a sign, 17 digits, a point and an exponent.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 reads back equal from 15 digits and stays "0.1"; 0.1 + 0.2 does not, so it is printed
  // again as 0.30000000000000004.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

// Works in two passes: the samples are first sorted into lines by family, then the families are
// joined in table order. Samples of several stores thus end up under one header, however they are
// ordered in the input.
std::string metrics_text(const std::vector<keelhub::history::Latest>& samples) {
  // Lines per family, so that each family is written in one block.
  std::map<std::string, std::string> lines;
  auto add = [&lines](const char* family, const std::string& labels, double value) {
    // NaN and infinities are left out like values that were not measured.
    if (!std::isfinite(value)) return;
    lines[family] += std::string(family) + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
  };
  for (const keelhub::history::Latest& s : samples) {
    // Gives none both for a series beyond the end of the sample and for one without a value. The
    // callers test for presence, so a measured 0 still gets its line.
    auto value = [&s](std::size_t series) -> std::optional<double> {
      return series < s.values.size() ? s.values[series] : std::nullopt;
    };
    const std::string store = "store=\"" + escaped(s.store) + "\"";
    // Added before the store is classified, so a store whose values are all absent still shows
    // when it was sampled.
    add("vorn_history_sample_timestamp_seconds", store, static_cast<double>(s.time));
    if (s.store == "history") {
      // The stored number counts ten-thousandths: 2534 becomes 0.2534.
      if (auto v = value(0)) add("vorn_cpu_usage_ratio", "", *v / 10000.0);
      if (auto v = value(1)) add("vorn_network_throughput_bytes_per_second", "", *v);
      if (auto v = value(2)) add("vorn_fibre_throughput_bytes_per_second", "", *v);
      continue;
    }
    // "history_data" gives volume="data". The bare prefix is 8 characters long and names no
    // volume, so a store called just "history_" goes on to the generic loop below.
    if (s.store.rfind("history_", 0) == 0 && s.store.size() > 8) {
      const std::string volume = "volume=\"" + escaped(s.store.substr(8)) + "\"";
      if (auto v = value(0)) add("vorn_fsm_cpu_usage_ratio", volume, *v / 10000.0);
      if (auto v = value(1)) add("vorn_fsm_resident_memory_bytes", volume, *v);
      if (auto v = value(2)) add("vorn_fsm_virtual_memory_bytes", volume, *v);
      continue;
    }
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      // Series labels count from 1: index 0 is written as series="v1". An absent series keeps its
      // number, so the later ones do not shift.
      if (auto v = value(i)) add("vorn_history_value", store + ",series=\"v" + std::to_string(i + 1) + "\"", *v);
    }
  }
  std::string page;
  for (const Family& f : kFamilies) {
    auto it = lines.find(f.name);
    // A family without samples gets no HELP and TYPE lines either.
    if (it == lines.end()) continue;
    page += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n" + it->second;
  }
  return page;
}

}  // namespace keelhubd

// --- the route -------------------------------------------------------------------

namespace keelhubd {

namespace {

HttpResponse text_response(unsigned status, std::string text) {
  HttpResponse r{status, std::move(text), {}};
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace

// None means the method is accepted and the caller goes on; a response is the final answer.
std::optional<HttpResponse> metrics_method_refusal(boost::beast::http::verb method) {
  namespace http = boost::beast::http;
  if (method == http::verb::get || method == http::verb::head) return std::nullopt;
  return text_response(405, "only GET is served here\n");
}

// Needs both the option and a loopback peer; the option alone opens nothing to other computers.
bool Daemon::metrics_open_to(const Peer& peer) const { return options_.metrics_on_loopback && peer.loopback; }

// The log gets the peer, the user if one was named, and the cause. The client gets the same text
// whatever the cause was.
HttpResponse Daemon::metrics_refusal(const AuthResult& auth, const std::string& peer) {
  platform::log_line("keelhubd: refused " + std::string(kMetricsPath) + " from " + peer +
                     (auth.user.empty() ? std::string() : " for " + auth.user) + ": " + auth.failure);
  return text_response(401, "authentication required\n");
}

HttpResponse Daemon::metrics_response(const HttpRequest& request, const Peer& peer, const AuthResult& auth) {
  // A password opens no session that would outlive the scrape.
  if (auth.new_session) {
    keelhub::sessions::remove_session(auth.session_id);
    credentials_.forget_session(auth.session_id);
  }
  if (auto wrong = metrics_method_refusal(request.method())) return std::move(*wrong);
  // The open loopback case is tested first, so such a peer needs no user at all. For others an
  // unprivileged session is refused before its user's groups are looked at.
  if (!metrics_open_to(peer) && (auth.unprivileged || !does_user_belong_to_group(auth.user, "admin"))) {
    return text_response(403, "only administrators may read the metrics\n");
  }
  HttpResponse page{200, metrics_text(keelhub::history::latest_samples()), {}};
  page.content_type = kMetricsContentType;
  return page;
}

}  // namespace keelhubd
