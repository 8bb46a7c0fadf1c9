// Log paths and tails of the SAN plug-in.
#include "talmofss/talmofss_logs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_peer_files.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "talmofss/journal_tail.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

namespace {

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// keelhubd's own log file, "" when it writes none.
std::string keelhubd_log_file() {
  const std::string file = platform::log_file();
  return !file.empty() && file[0] == '/' && regular_file(file) ? file : "";
}

Error get_log_paths(Value* reply) {
  // Every computer's entries name its logs by the names each one serves,
  // whichever file or journal its own logs are in.
  *reply = talmo::computer_key_dictionary(
      {"talmoFSSLog@%@@%@", "keelhubdLog@%@@%@"},
      {"file://%@" + talmo::format_literal(kServedSystemLog), "file://%@" + talmo::format_literal(kServedKeelhubdLog)},
      false, get_role());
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
  std::vector<keelhub::TailFile> logs;
  const SystemLog system = system_log();
  const std::string own = keelhubd_log_file();
  if (system.kind == SystemLog::Kind::kJournal) {
    logs.push_back({kServedSystemLog, "", [](Value* offset, Value* amount, std::string* contents) {
                      return tail_journal(offset, amount, contents);
                    }});
  } else if (system.kind == SystemLog::Kind::kKeelhubdLog) {
    logs.push_back({kServedSystemLog, system.path, nullptr, true});
  } else {
    // Its own path too, as a computer of an earlier version lists it.
    logs.push_back({kServedSystemLog, system.path});
    logs.push_back({system.path, system.path});
  }
  if (!own.empty()) {
    logs.push_back({kServedKeelhubdLog, own, nullptr, true});
  } else if (journal_available()) {
    // Installed, its output goes to the journal (the unit's standard output
    // and its syslog lines): its own log is its entries there.
    logs.push_back({kServedKeelhubdLog, "", [](Value* offset, Value* amount, std::string* contents) {
                      return tail_journal(offset, amount, contents, keelhubd_journal_matches());
                    }});
  }
  return logs;
}));

}  // namespace

SystemLog system_log() {
  const char* configured = std::getenv("KEELHUB_SYSTEM_LOG");
  if (configured && configured[0] == '/') return {SystemLog::Kind::kFile, configured};
  for (const char* candidate : {"/var/log/syslog", "/var/log/messages", "/var/log/system.log"}) {
    if (regular_file(platform::system_path(candidate))) return {SystemLog::Kind::kFile, candidate};
  }
  if (journal_available()) return {SystemLog::Kind::kJournal, ""};
  if (const std::string own = keelhubd_log_file(); !own.empty()) return {SystemLog::Kind::kKeelhubdLog, own};
  return {SystemLog::Kind::kFile, "/var/log/syslog"};
}

std::string system_log_path() {
  const SystemLog log = system_log();
  return log.kind == SystemLog::Kind::kFile ? log.path : "";
}

}  // namespace talmofss
