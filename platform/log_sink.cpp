// Log sink: syslog at user.notice, plus an optional copy in a file.
#include "platform/log_sink.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex g_mutex;
bool g_overridden = false;
std::string g_file;

std::string log_file_path() {
  if (g_overridden) return g_file;
  const char* env = std::getenv("KEELHUB_LOG_FILE");
  return env ? env : "";
}

}  // namespace

void log_line(std::string_view line) {
  ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = log_file_path();
  }
  if (path.empty()) return;
  std::string text(line);
  text += '\n';
  // O_APPEND keeps concurrent writers' lines whole.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

void set_log_file(std::string path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_file = std::move(path);
  g_overridden = true;
}

}  // namespace platform
