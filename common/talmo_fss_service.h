// Whether the file system's service runs on this computer: a process named
// "fsmpm" (the port mapper), found through its pid file
// /var/run/fsmpm.pid, or by a scan of the processes when there is no usable
// pid file. A scan's answer is reused for up to one second, so a busy
// request path scans at most once a second. The two names answer the same
// question; both plug-ins use these.
#pragma once

bool fsmpm_is_running();
bool is_fss_enabled();

// Whether the last answer came from the pid file, so that the next one is
// most likely two small reads too rather than a scan of every process.
bool fsmpm_answered_from_pid_file();
