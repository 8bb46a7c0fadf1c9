// Plug-in glue around the admin client library: the class lock, the port
// mapper connections, the signals to the local port mapper and the logging
// of library status codes.
#include "common/talmo_brov_interface.h"

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/types.h>
#include <thread>

#include "common/talmo_fss_service.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

// --- the class lock -----------------------------------------------------------------

namespace {

// A recursive lock that comes free in the order it was asked for. A walk
// that takes the lock for each of its many exchanges (quota records) would
// otherwise take it again before a waiter woke, and a waiter on the main
// thread (the volume plug-in's idle sampling) would wait for the whole walk.
// Invariant: depth > 0 exactly while owner holds it; the waiter whose ticket
// equals serving is the next owner.
class FairRecursiveLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return;
    }
    const std::uint64_t ticket = next_ticket_++;
    free_.wait(guard, [&] { return depth_ == 0 && serving_ == ticket; });
    owner_ = me;
    depth_ = 1;
  }
  void unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    ++serving_;
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

std::once_flag g_lock_once;
FairRecursiveLock* g_tqadmin_lock = nullptr;

}  // namespace

void TQAdmin::initialize() {
  std::call_once(g_lock_once, [] {
    // Never destroyed: threads may still take it while the process exits.
    g_tqadmin_lock = new FairRecursiveLock;
    NLog("[TQAdmin initialize]: Lock is %p", static_cast<const void*>(g_tqadmin_lock));
  });
}

void TQAdmin::lock(const char* /*callerName*/) {
  initialize();
  g_tqadmin_lock->lock();
}

void TQAdmin::unlock(const char* /*callerName*/) { g_tqadmin_lock->unlock(); }

// --- connections to port mappers -------------------------------------------------------

namespace {
std::once_flag g_library_once;
}

bool is_address_reachable(const std::string& address) {
  if (address == "127.0.0.1" || address == "localhost") return true;
  if (is_host_reachable(address, 311, 5000)) return true;
  NLog("%s(%s): Address is not reachable", "is_address_reachable", address);
  return false;
}

int open_proxy_fs_connection(const std::string& address) {
  if (!is_address_reachable(address)) {
    NError("%s: TQFS Name Service connection to %s failed because it was not reachable", __func__, address);
    return -1;
  }
  std::call_once(g_library_once, [] {
    NLog("%s: Initializing admin lib once per plugin using it", "open_proxy_fs_connection");
    if (int rc = TQAdmin_Init(); rc != 0) log_tqfs_error(rc, "open_proxy_fs_connection");
  });
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  int handle = TQAdmin_NSConnect(address.c_str(), errorText);
  if (handle < 0) {
    NError("%s: TQFS Name Service connection to %s failed: %s", __func__, address, errorText);
  }
  return handle;
}

int open_fs_connection() {
  if (!fsmpm_is_running()) {
    NError("%s: %s is not running, cannot get connection", __func__, "fsmpm");
  }
  return open_proxy_fs_connection("127.0.0.1");
}

void close_fs_connection(int handle) {
  NLog("%s: Disconnecting %d", __func__, handle);
  if (int rc = TQAdmin_NSDisconnect(handle); rc != 0) log_tqfs_error(rc, __func__);
}

void close_fsm_connection(int handle) { TQAdmin_FSMDisconnect(handle); }

// --- signals to the local port mapper ----------------------------------------------------

namespace {

// The port mapper's pid from its pid file: >0, 0 when the file is missing or
// empty, -1 when it holds no usable pid. Zero and negative numbers are
// refused: kill() would take them for a process group or every process.
pid_t fsmpm_pid() {
  std::string text;
  if (!platform::read_whole_file(platform::system_path("/var/run/fsmpm.pid"), &text) || text.empty()) return 0;
  int pid = -1;
  if (std::sscanf(text.c_str(), "%d", &pid) != 1 || pid <= 0) return -1;
  return pid;
}

// The port mapper's pid for caller to signal, or 0 (nothing to send); a pid
// file without a usable pid is logged.
pid_t fsmpm_pid_to_signal(const char* caller) {
  const pid_t pid = fsmpm_pid();
  if (pid >= 0) return pid;
  NError("%s: fsmpm not running?  Couldn't scan pidfile for pid", caller);
  return 0;
}

}  // namespace

bool sigusr1_fsmpm() {
  TQAdminLock lock(__func__);
  const pid_t pid = fsmpm_pid_to_signal(__func__);
  if (pid == 0) return false;
  NLog("sigusr1_fsmpm, sending USR1 to fsmpm[%d]", pid);
  ::kill(pid, SIGUSR1);
  return true;
}

bool sighup_fsmpm() {
  TQAdminLock lock(__func__);
  const pid_t pid = fsmpm_pid_to_signal(__func__);
  if (pid == 0) return false;
  NLog("sighup_fsmpm: sending HUP to fsmpm[%d]", pid);
  ::kill(pid, SIGHUP);
  NLog("sighup_fsmpm: Tearing down admin API");
  TQAdmin_Teardown();
  NLog("sighup_fsmpm: Inintializing admin API");
  int rc = TQAdmin_Init();
  NLog("sighup_fsmpm: Admin API init status %d", rc);
  if (rc != 0) log_tqfs_error(rc, "sighup_fsmpm");
  return true;
}

// --- library status codes ------------------------------------------------------------------

void log_tqfs_error(int status, const char* where) {
  static const char* const kTexts[] = {
      "TQFS Generic Error",           // -1
      nullptr,                        // 0
      "TQFS Permission Error",        // 1
      "TQFS No Entry Found Error",    // 2
      "TQFS Object Exists Error",     // 3
      "TQFS No Configuration Error",  // 4
      "TQFS Object Not Local Error",  // 5
      "TQFS End Of File Error",       // 6
  };
  if (status == 0) return;
  if (where == nullptr) where = "";
  char line[512];
  if (status >= -1 && status <= 6) {
    std::snprintf(line, sizeof line, "vorn: %s: %s", where, kTexts[status + 1]);
  } else {
    std::snprintf(line, sizeof line, "vorn: %s: TQFS UNKNOWN Error (%d)", where, status);
  }
  platform::log_line(line);
}
