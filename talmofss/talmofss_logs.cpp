// Log paths and tails of the SAN plug-in.
#include "talmofss/talmofss_logs.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/talmo_common.h"
#include "common/talmo_peer_files.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

namespace {

// Lists the system log under this plug-in's key and passes tail requests on to the shared routing
// function with this plug-in's handler name. The path comes from system_log_path, which is
// evaluated anew on each call, both for the list and for the tail source registered at load.
Error get_log_paths(Value* reply) {
  *reply = talmo::computer_key_dictionary({"talmoFSSLog@%@@%@"},
                                          {"file://%@" + talmo::format_literal(system_log_path())}, false, get_role());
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
const keelhub::TailSource tail_source([] { return std::vector<std::string>{system_log_path()}; });

}  // namespace

std::string system_log_path() {
  const char* configured = std::getenv("KEELHUB_SYSTEM_LOG");
  // Only an absolute path counts, and it is returned without checking that the file exists; a
  // relative or empty one falls through to the search.
  if (configured && configured[0] == '/') return configured;
  for (const char* candidate : {"/var/log/syslog", "/var/log/messages", "/var/log/system.log"}) {
    struct stat st {};
    // The check runs on the mapped path, but the plain candidate is returned. stat follows
    // symbolic links, so a link to a regular file counts too.
    if (stat(platform::system_path(candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "/var/log/syslog";
}

}  // namespace talmofss
