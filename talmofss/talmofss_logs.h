// The SAN plug-in's logs: the system log of this computer and of every
// computer of the owned systems cache ("getLogPaths"), read here or through
// the computer that holds it ("tailFile").
//
// "getLogPaths" names, for every computer, its system log as
// kServedSystemLog and keelhubd's own log as kServedKeelhubdLog, and each
// computer serves those names from wherever its own logs are, so that a SAN
// whose computers keep their logs differently reads them all.
//
// The system log is, in this order: the file in KEELHUB_SYSTEM_LOG when set;
// the first of /var/log/syslog, /var/log/messages and /var/log/system.log
// that exists under the root (a syslog daemon's file, also served under its
// own path); the system journal where journald runs (read through
// sd-journal, offsets being positions in it, see journal_tail.h); keelhubd's
// own log file where it writes one (--log-file); else /var/log/syslog.
// keelhubd's own log is its log file, else its entries in the journal.
#pragma once

#include <string>

namespace talmofss {

inline constexpr const char* kServedSystemLog = "/var/log/system.log";
inline constexpr const char* kServedKeelhubdLog = "/var/log/keelhubd.log";

struct SystemLog {
  enum class Kind { kFile, kJournal, kKeelhubdLog };
  Kind kind = Kind::kFile;
  std::string path;  // the file (under the root for kFile), "" for the journal
};
SystemLog system_log();
// The system log's file under the root, "" when it is not such a file.
std::string system_log_path();

}  // namespace talmofss
