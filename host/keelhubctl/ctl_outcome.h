// What keelhubctl makes of an answer: the exit status and the text that
// names a failure. 0 only for a reply without "error" whose status numbers
// ("status", "readStatus", "writeStatus") are 0; 1 for a reply that carries
// an error or a non-zero status, and for no reply at all; 2 for usage errors.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/value.h"

namespace keelhubctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Failure {
  std::string code;     // a word a script can test: "UNEXPECTED_COMMAND", "STATUS", "AUTHENTICATION_FAILED", ...
  std::string message;  // what a person reads
};

// The failure a reply carries, or none when it reports success.
std::optional<Failure> failure_of_reply(const plist::Value& reply);

// What the console sent to authenticate, for naming a refusal when the
// daemon does not say which it was.
enum class Sent { Nothing, Session, Password };

// A failure reason of KeelHubDaemonSession made readable. Authentication
// refusals never say whether a user name exists.
Failure failure_of_reason(const std::string& reason, Sent sent, const std::string& host, const std::string& port);

// {"error": code, "message": message} for --json.
plist::Value failure_json(const Failure& f);

}  // namespace keelhubctl
