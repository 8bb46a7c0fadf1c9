// The SAN plug-in on the shared frame (common/talmo_dispatch_frame.h): its
// principal class keelhub_talmofss, the command table that routes each
// request to its handler, its rights rule, idle processing with the start-up
// of the background services, the sleep policy and the periodic session
// refresh. "getState" is in talmofss_state.h.
//
// A request ends in one of three ways: the reply assembled for its command,
// an error reply {"error": error string}, or no reply (a null value; the
// host then answers "UNEXPECTED_COMMAND"). Handlers live in other modules and
// are reached through the slots of talmofss_handlers.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/talmo_fss_service.h"
#include "keelhub/context.h"
#include "platform/plist/value.h"
#include "platform/run_loop.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_state.h"

namespace talmofss {

class PowerPolicy;

// Plug-in-wide locks: setPropsLock guards local property reads and writes
// and the client synchronisation (always taken before the TQAdmin lock);
// parleyLock guards DNS-SD publishing.
std::recursive_mutex& setPropsLock();
std::recursive_mutex& parleyLock();

// Request dispatch: the reply, an error reply or null (no reply).
plist::Value doProcessInput(const plist::Value& request, keelhub::Context* context, int* lock_fd);

// 1 when the request is answered at once without a handler's wait: it
// reaches no handler (no reply), or it is "getState" without details (the
// port mapper's pid file only). 0 otherwise and on any fault. Reads only the
// request and the tables, so any thread may ask, without the lock.
int request_is_brief(const plist::Value* request) noexcept;

// The commands served without credentials: "proveMembership" and
// "registerMember". request_is_open: 1 for a request of one of them.
bool is_open_command(const std::string& command);
int request_is_open(const plist::Value* request) noexcept;

// The command table as the console sees it: one {"command": name, "keys":
// {required key: "string"|"number"|"array"|"dictionary"}} per row.
plist::Value command_descriptions();

// Idle processing; argv[1] "idle", argv[2] the call number ("0" first).
int doProcessArgs(int argc, const char* const* argv, keelhub::Context* context, int* lock_fd);

// The host stops: background work of the idle calls ends, its results in
// the context.
void doStop(keelhub::Context* context);

class keelhub_talmofss {
 public:
  // Class set-up, once per process: SIGPIPE ignored.
  static void initialize();

  // Instance set-up: locks, power registration, the session refresh timer on
  // the main run loop.
  keelhub_talmofss();
  ~keelhub_talmofss();
  keelhub_talmofss(const keelhub_talmofss&) = delete;
  keelhub_talmofss& operator=(const keelhub_talmofss&) = delete;

  plist::Value doProcessInputWithRequest(const plist::Value& request, keelhub::Context* context, int* lock_fd);
  int doProcessArgsWithArgc(int argc, const char* const* argv, keelhub::Context* context, int* lock_fd);

  // Every 1800 seconds: refresh the advertised session IDs and, unless this
  // computer is a client, the proxy sessions (on a detached thread).
  void refreshSessionIDs();

  PowerPolicy& power_policy() { return *power_; }

 private:
  std::unique_ptr<PowerPolicy> power_;
  platform::RunLoop::Registration refresh_timer_;
};

}  // namespace talmofss
