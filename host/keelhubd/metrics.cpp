// The /metrics route, under the authentication of the commands.
#include "metrics.h"

#include <optional>

#include "daemon.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/session_store.h"
#include "platform/log_sink.h"

// --- the route -------------------------------------------------------------------

namespace keelhubd {

namespace {

// Answers requests for the metrics page and builds each refusal. Refused credentials are logged
// and get a 401. Other requests pass a method check, then an administrator check that the loopback
// option waives, and end in a 200 page made from the latest history samples and the published
// gauges.
HttpResponse text_response(unsigned status, std::string text) {
  HttpResponse r{status, std::move(text), {}};
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace

std::optional<HttpResponse> metrics_method_refusal(boost::beast::http::verb method) {
  namespace http = boost::beast::http;
  if (method == http::verb::get || method == http::verb::head) return std::nullopt;
  return text_response(405, "only GET is served here\n");
}

// Both conditions must hold: the option alone opens nothing to other computers, and a loopback
// client without the option needs an administrator's credentials.
bool Daemon::metrics_open_to(const Peer& peer) const { return options_.metrics_on_loopback && peer.loopback; }

HttpResponse Daemon::metrics_refusal(const AuthResult& auth, const std::string& peer) {
  platform::log_line("keelhubd: refused " + std::string(kMetricsPath) + " from " + peer +
                     (auth.user.empty() ? std::string() : " for " + auth.user) + ": " + auth.failure);
  return text_response(401, "authentication required\n");
}

HttpResponse Daemon::metrics_response(const HttpRequest& request, const Peer& peer, const AuthResult& auth) {
  // A password opens no session that would outlive the scrape.
  if (auth.new_session) {
    // Done before the checks below, so that a request ending in 405 or 403 leaves no session
    // behind either.
    keelhub::sessions::remove_session(auth.session_id);
    credentials_.forget_session(auth.session_id);
  }
  if (auto wrong = metrics_method_refusal(request.method())) return std::move(*wrong);
  // An unprivileged session is refused before its user's group is looked up.
  if (!metrics_open_to(peer) && (auth.unprivileged || !does_user_belong_to_group(auth.user, "admin"))) {
    return text_response(403, "only administrators may read the metrics\n");
  }
  HttpResponse page{200, metrics_text(keelhub::history::latest_samples(), keelhub::gauges::published()), {}};
  page.content_type = kMetricsContentType;
  return page;
}

}  // namespace keelhubd
