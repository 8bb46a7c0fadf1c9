// Exit statuses and failure texts of keelhubctl.
#include "ctl_outcome.h"

#include <array>

namespace keelhubctl {

namespace {

// Reduces what went wrong to a Failure, a code for scripts and a message for people. There are two
// sources: failure_of_reply() looks inside a reply that arrived, and failure_of_reason() reads the
// reason text left when none did. The reason is sorted by its leading word, and the text after its
// first ": " supplies the detail.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Only the first ": " splits, so "CONNECTION_FAILED: tls: refused" gives "tls: refused". Without
// one the result is empty.
std::string after_colon(const std::string& s) {
  auto colon = s.find(": ");
  return colon == std::string::npos ? std::string() : s.substr(colon + 2);
}

}  // namespace

std::optional<Failure> failure_of_reply(const plist::Value& reply) {
  // An "error" key outranks the status numbers; a "status" beside it is only added to the message.
  if (const plist::Value* error = reply.get("error")) {
    std::string code = error->is_string() ? *error->string_if() : error->describe();
    std::string message = code;
    if (const plist::Value* status = reply.get("status"); status && status->is_integer()) {
      message += " (status " + std::to_string(status->int_or()) + ")";
    }
    return Failure{code, message};
  }
  // The first non-zero status in this order is the one reported.
  for (const char* key : {"status", "readStatus", "writeStatus"}) {
    const plist::Value* status = reply.get(key);
    // A missing status, or one that is not a number, does not count as a failure.
    if (!status || !status->is_number()) continue;
    auto n = status->as_int64();
    // Only a value that reads as integer 0 passes. A number with no 64-bit signed form is a
    // failure too, shown by describe().
    if (n && *n == 0) continue;
    std::string shown = n ? std::to_string(*n) : status->describe();
    return Failure{"STATUS", std::string(key) + " " + shown};
  }
  return std::nullopt;
}

Failure failure_of_reason(const std::string& reason, Sent sent, const std::string& host, const std::string& port) {
  const std::string where = host + ":" + port;
  if (starts_with(reason, "AUTHENTICATION_FAILED")) {
    // The daemon names the refusal after the colon; older daemons do not,
    // and then what was sent tells.
    static const std::array<std::pair<std::string_view, Sent>, 3> words = {{
        {"NO_CREDENTIALS", Sent::Nothing},
        {"SESSION_UNKNOWN", Sent::Session},
        {"CREDENTIALS_REFUSED", Sent::Password},
    }};
    const std::string word = after_colon(reason);
    // What was sent is the fallback; a known word from the daemon replaces it, an unknown or empty
    // one leaves it.
    Sent which = sent;
    for (const auto& [w, s] : words) {
      if (word == w) which = s;
    }
    switch (which) {
      case Sent::Nothing: return {"AUTHENTICATION_FAILED", "no credentials given"};
      case Sent::Session: return {"AUTHENTICATION_FAILED", "session expired or unknown"};
      case Sent::Password: return {"AUTHENTICATION_FAILED", "user name or password refused"};
    }
  }
  if (starts_with(reason, "TIMED_OUT")) return {"TIMED_OUT", "no answer from " + where + " in time"};
  if (starts_with(reason, "CONNECTION_FAILED")) {
    std::string detail = after_colon(reason);
    // A name that did not resolve is reported as it stands, without the "cannot reach" wording
    // around it.
    if (starts_with(detail, "cannot resolve")) return {"CONNECTION_FAILED", detail};
    return {"CONNECTION_FAILED", "cannot reach keelhubd at " + where + (detail.empty() ? "" : ": " + detail)};
  }
  if (starts_with(reason, "CERTIFICATE_MISMATCH")) {
    return {"CERTIFICATE_MISMATCH", after_colon(reason) + " (if it was replaced on purpose, keelhubctl pins --forget " +
                                        host + " --port " + port + ")"};
  }
  if (starts_with(reason, "HTTP_ERROR")) {
    // "HTTP_ERROR 404: UNKNOWN_PLUGIN"
    const std::string code = reason.substr(11, reason.find(':') - std::min(reason.find(':'), size_t{11}));
    std::string word = after_colon(reason);
    if (word.empty()) word = "HTTP_ERROR";
    // The daemon's word becomes the code itself, which lets exchange() test for UNKNOWN_PLUGIN.
    return {word, word + " (HTTP " + code + ")"};
  }
  auto colon = reason.find(':');
  // Without a colon find() gives npos, and the whole reason serves as code and message.
  return {reason.substr(0, colon), reason};
}

plist::Value failure_json(const Failure& f) { return plist::Dictionary{{"error", f.code}, {"message", f.message}}; }

}  // namespace keelhubctl
