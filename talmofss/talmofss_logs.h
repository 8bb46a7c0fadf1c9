// The SAN plug-in's logs: the system log of this computer and of every
// computer of the owned systems cache ("getLogPaths"), read here or through
// the computer that holds it ("tailFile").
//
// "getLogPaths" names every computer's system log as kServedSystemLog, and
// each computer serves that name from its own system log (and that log
// under its own path too), so that a SAN whose computers keep their logs in
// different files reads them all.
//
// The system log is the file the computer's syslog daemon writes: the path
// in KEELHUB_SYSTEM_LOG when set, else the first of /var/log/syslog,
// /var/log/messages and /var/log/system.log that exists under the root
// (/var/log/syslog when none does).
#pragma once

#include <string>

namespace talmofss {

inline constexpr const char* kServedSystemLog = "/var/log/system.log";

std::string system_log_path();

}  // namespace talmofss
