// The SAN plug-in's logs: the system log of this computer and of every
// computer of the owned systems cache ("getLogPaths"), read here or through
// the computer that holds it ("tailFile").
//
// The system log is the file the computer's syslog daemon writes: the path
// in KEELHUB_SYSTEM_LOG when set, else the first of /var/log/syslog,
// /var/log/messages and /var/log/system.log that exists under the root
// (/var/log/syslog when none does).
#pragma once

#include <string>

namespace talmofss {

std::string system_log_path();

}  // namespace talmofss
