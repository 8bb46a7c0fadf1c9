// The simulated daemons' own log: one line per event on standard error
// (fssim run points it at <root>/var/log/fsmpm.log), with time, program and
// process id. Secrets are never passed here.
#pragma once

#include <string>

namespace fssim {

void set_log_name(std::string name);
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

}  // namespace fssim
