// Where log lines go: the system log (facility user, priority notice), and,
// when the setting KEELHUB_LOG_FILE (or set_log_file) names a file, the same
// lines appended there, one per line.
#pragma once

#include <string>
#include <string_view>

namespace platform {

void log_line(std::string_view line);
// Overrides KEELHUB_LOG_FILE; an empty path turns the file copy off.
void set_log_file(std::string path);

}  // namespace platform
