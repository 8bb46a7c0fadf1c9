// System paths under the KEELHUB_ROOT root.
#include "platform/paths.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Keeps the root directory, read from the environment on each call until set_root() overrides it,
// and puts it before absolute paths. Trailing slashes are stripped from either source, so "/srv/"
// and "/var/run" join as "/srv/var/run".
std::mutex g_mutex;
bool g_overridden = false;
std::string g_root;

std::string normalized(std::string r) {
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

std::string root() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_overridden) return g_root;
  const char* env = std::getenv("KEELHUB_ROOT");
  return normalized(env ? env : "");
}

void set_root(std::string r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = normalized(std::move(r));
  g_overridden = true;
}

std::string system_path(std::string_view absolute) {
  // An empty path also comes back as it is.
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  return root() + std::string(absolute);
}

}  // namespace platform
