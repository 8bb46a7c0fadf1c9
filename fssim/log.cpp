// Time-stamped log lines on standard error.
#include "fssim/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace fssim {
namespace {
// Guards g_name and g_quiet, and keeps two threads' lines from mixing on standard error.
std::mutex g_mutex;
std::string g_name = "fssim";
bool g_quiet = false;
}  // namespace

void set_log_name(std::string name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_name = std::move(name);
}

void set_log_quiet(bool quiet) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_quiet = quiet;
}

void log_line(const char* format, ...) {
  {
    // The inner block gives the lock back before formatting; std::mutex is not recursive, so
    // holding it on to the second lock below would hang.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_quiet) return;
  }
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Text past 2047 characters is cut.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Nanoseconds become milliseconds: 123456789 prints as .123.
  std::fprintf(stderr, "%s.%03ld %s[%d]: %s\n", when, ts.tv_nsec / 1000000, g_name.c_str(),
               static_cast<int>(::getpid()), text);
  std::fflush(stderr);
}

}  // namespace fssim
