// Cache files with a maximum age. The age is measured from the file's
// modification time against the injectable clock, so a test can age a file
// by moving the clock instead of sleeping.
#include "common/talmo_caching.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/talmo_logging.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace talmo {

std::string cache_file_path(const char* name) { return platform::system_path(name); }

namespace {

bool is_privileged_properties_cache(const std::string& path) {
  static constexpr std::string_view kName = "/vorn_properties_cache.plist";
  return path.size() >= kName.size() && path.compare(path.size() - kName.size(), kName.size(), kName) == 0;
}

// Seconds since the file was last modified, or none when it has no date.
std::optional<double> age_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return duration<double>(platform::clock().now() - modified).count();
}

// Removals per path, so that a build that began before one is not saved.
// The lock covers a removal and a stamped save whole; it is taken last.
std::mutex g_stamp_mutex;
std::map<std::string, std::uint64_t> g_removals;

}  // namespace
}  // namespace talmo

std::optional<plist::Value> get_cached_data(const std::string& path, double max_age) {
  // A date further in the future than the maximum age means the clock was
  // stepped back after the file was written, and its real age is unknown.
  if (auto age = talmo::age_of(path); age && (*age >= max_age || *age < -max_age)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      NLog("%s: Deleted %@ because stale", "get_cached_data", path);
    } else {
      NError("%s: Could not delete %@", "get_cached_data", path);
    }
    return std::nullopt;
  }
  try {
    auto value = plist::read_file(path);
    if (value && (value->is_array() || value->is_dictionary())) return value;
  } catch (const std::exception&) {
    // A failure while reading is a miss like any other.
  }
  NLog("%s: Obtained nil data from %@", "get_cached_data", path);
  return std::nullopt;
}

bool save_cached_data(const std::string& path, const std::optional<plist::Value>& plist, mode_t mask) {
  if (!plist || plist->is_null()) return false;
  if (talmo::is_privileged_properties_cache(path)) mask = talmo::kOwnerOnlyMask;
  bool written = false;
  try {
    written = plist::write_file(path, *plist, mask);
  } catch (const std::exception&) {
    written = false;
  }
  if (written) {
    NLog("%s: Updated %@", "save_cached_data", path);
  } else {
    NError("%s: Could not create %@", "save_cached_data", path);
  }
  return written;
}

std::uint64_t cached_data_stamp(const std::string& path) {
  std::lock_guard<std::mutex> lock(talmo::g_stamp_mutex);
  auto it = talmo::g_removals.find(path);
  return it == talmo::g_removals.end() ? 0 : it->second;
}

bool save_cached_data_if_current(const std::string& path, const std::optional<plist::Value>& plist, std::uint64_t stamp,
                                 mode_t mask) {
  std::lock_guard<std::mutex> lock(talmo::g_stamp_mutex);
  auto it = talmo::g_removals.find(path);
  if ((it == talmo::g_removals.end() ? 0 : it->second) != stamp) {
    NLog("%s: Not saving %@, it was removed while its contents were gathered", "save_cached_data", path);
    return false;
  }
  return save_cached_data(path, plist, mask);
}

void remove_cached_data(const std::string& path) {
  std::lock_guard<std::mutex> lock(talmo::g_stamp_mutex);
  ++talmo::g_removals[path];
  if (::unlink(path.c_str()) == 0) {
    NLog("%s: Deleted %@", "remove_cached_data", path);
  } else if (errno != ENOENT) {
    NError("%s: Could not delete %@", "remove_cached_data", path);
  }
}
