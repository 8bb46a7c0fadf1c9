// The simulated daemons' own log: one line per event on standard error
// (fssim run points it at <root>/var/log/fsmpm.log), with time, program and
// process id. Secrets are never passed here.
#pragma once

#include <string>

namespace fssim {

void set_log_name(std::string name);
// Drops every line from now on (fuzzing, benchmarks).
void set_log_quiet(bool quiet);
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

}  // namespace fssim
