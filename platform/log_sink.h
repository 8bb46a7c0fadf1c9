// Where log lines go: the system log (facility user, priority notice), and,
// when the setting KEELHUB_LOG_FILE (or set_log_file) names a file, the same
// lines appended there, one per line; with set_log_stderr, on standard error
// too. With set_log_times (the daemon's choice) each copied line begins with
// its UTC time in ISO 8601 with milliseconds ("2026-12-18T20:51:07.042Z ").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

void log_line(std::string_view line);
// Overrides KEELHUB_LOG_FILE; an empty path turns the file copy off.
void set_log_file(std::string path);
// The file the lines are copied to, "" when none.
std::string log_file();
void set_log_stderr(bool on);
// Whether standard error is the journal stream systemd connected it to
// (JOURNAL_STREAM names its device and inode), where the system log's
// lines arrive already.
bool stderr_is_journal();
void set_log_times(bool on);
// "2026-12-18T20:51:07.042Z" for a time since the epoch.
std::string iso8601_utc(std::chrono::system_clock::time_point t);

}  // namespace platform
