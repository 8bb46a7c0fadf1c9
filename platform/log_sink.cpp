// Log sink: syslog at user.notice, plus an optional copy in a file.
#include "platform/log_sink.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Sends each line to syslog first and then, when a file or standard error is wanted as well,
// builds one text with optional time and newline and hands it to each destination in a single
// write. The settings below are shared between threads under g_mutex. log_line copies them under
// the lock and does its output after releasing it, so slow output does not hold up the setters. A
// copy that cannot be opened or written is dropped silently.
std::mutex g_mutex;
bool g_overridden = false;
bool g_stderr = false;
bool g_times = false;
std::string g_file;

// The caller must hold g_mutex. Once set_log_file has run, the environment is not consulted again,
// even if the path it gave was empty.
std::string log_file_path() {
  if (g_overridden) return g_file;
  const char* env = std::getenv("KEELHUB_LOG_FILE");
  return env ? env : "";
}

}  // namespace

void log_line(std::string_view line) {
  ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  std::string path;
  bool to_stderr, times;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = log_file_path();
    to_stderr = g_stderr;
    times = g_times;
  }
  if (path.empty() && !to_stderr) return;
  std::string text;
  if (times) text = iso8601_utc(std::chrono::system_clock::now()) + ' ';
  text += line;
  text += '\n';
  if (to_stderr) {
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
  if (path.empty()) return;
  // O_APPEND keeps concurrent writers' lines whole.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  ssize_t ignored = ::write(fd.get(), text.data(), text.size());
  (void)ignored;
}

void set_log_times(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_times = on;
}

void set_log_stderr(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stderr = on;
}

bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  // A result of 3 means that text follows the inode, so exactly 2 accepts nothing but a bare
  // device:inode pair.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // Division truncates toward zero, so a fraction before 1970 needs one second less: -1 ms gives
  // 0, then -1, and the milliseconds below come out as 999.
  if (ms % 1000 < 0) --seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[80];  // room for any int fields, so nothing is cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string log_file() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return log_file_path();
}

void set_log_file(std::string path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_file = std::move(path);
  g_overridden = true;
}

}  // namespace platform
