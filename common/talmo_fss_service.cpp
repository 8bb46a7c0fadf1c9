#include "common/talmo_fss_service.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

constexpr auto kScanReuse = std::chrono::seconds(1);

struct ScanAnswer {
  std::mutex mutex;
  bool valid = false;
  bool running = false;
  std::chrono::steady_clock::time_point at;
};

ScanAnswer& scan_answer() {
  static ScanAnswer answer;
  return answer;
}

std::atomic<bool> answered_from_pid_file{false};

}  // namespace

bool fsmpm_is_running() {
  const std::string pid_file = platform::system_path("/var/run/fsmpm.pid");
  // A usable pid file decides at once (two small reads); only without one
  // is the scan's answer used, fresh or at most a second old.
  if (auto pid = pid_from_pid_file("fsmpm", pid_file)) {
    answered_from_pid_file.store(true, std::memory_order_relaxed);
    return *pid >= 0;
  }
  answered_from_pid_file.store(false, std::memory_order_relaxed);
  ScanAnswer& a = scan_answer();
  const auto now = platform::clock().steady_now();
  std::lock_guard<std::mutex> guard(a.mutex);
  if (a.valid && now >= a.at && now - a.at < kScanReuse) return a.running;
  a.running = pid_for_process_named("fsmpm", "") >= 0;
  a.valid = true;
  a.at = now;
  return a.running;
}

bool is_fss_enabled() { return fsmpm_is_running(); }

bool fsmpm_answered_from_pid_file() { return answered_from_pid_file.load(std::memory_order_relaxed); }
