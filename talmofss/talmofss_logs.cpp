// Log paths and tails of the SAN plug-in.
#include "talmofss/talmofss_logs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_peer_files.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

namespace {

Error get_log_paths(Value* reply) {
  // Every computer's entry names the system log by the name each one serves,
  // whichever file its own log is in.
  *reply = talmo::computer_key_dictionary({"talmoFSSLog@%@@%@"},
                                          {"file://%@" + talmo::format_literal(kServedSystemLog)}, false, get_role());
  return std::nullopt;
}

Error get_tail_contents(const std::string& path, Value* offset, Value* amount, Value* contents,
                        keelhub::Context* context, const Value& request) {
  return talmo::route_tail_contents({"get_tail_contents", "keelhub_talmofss", true}, path, offset, amount, contents,
                                    context, request);
}

const Registration<Error(Value*)> registered_paths(&Handlers::get_log_paths, get_log_paths);
const Registration<Error(const std::string&, Value*, Value*, Value*, keelhub::Context*, const Value&)> registered_tail(
    &Handlers::get_tail_contents, get_tail_contents);
const keelhub::TailSource tail_source(std::function<std::vector<keelhub::TailFile>()>([] {
  const std::string log = system_log_path();
  // Its own path too, as a computer of an earlier version lists it.
  return std::vector<keelhub::TailFile>{{kServedSystemLog, log}, {log, log}};
}));

}  // namespace

std::string system_log_path() {
  const char* configured = std::getenv("KEELHUB_SYSTEM_LOG");
  if (configured && configured[0] == '/') return configured;
  for (const char* candidate : {"/var/log/syslog", "/var/log/messages", "/var/log/system.log"}) {
    struct stat st {};
    if (stat(platform::system_path(candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "/var/log/syslog";
}

}  // namespace talmofss
