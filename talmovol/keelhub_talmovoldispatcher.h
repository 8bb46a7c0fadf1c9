// The volume plug-in on the shared frame (common/talmo_dispatch_frame.h): its
// principal class keelhub_talmovol, the command table that routes each
// request to its handler, its rights rule, its reply convention and its idle
// steps.
//
// Every request names a volume ("name", a string). A request ends in one of
// three ways: the handler's reply with "name" added, an error reply
// {"error": error string, "name": volume}, or no reply (a null value; the
// host then answers "UNEXPECTED_COMMAND"). The two history commands reply
// without "name". Handlers live in other modules and are reached through the
// slots of talmovol_handlers.h.
#pragma once

#include "keelhub/context.h"
#include "platform/plist/value.h"
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

// Request dispatch: the reply, an error reply or null (no reply).
plist::Value doProcessInput(const plist::Value& request, keelhub::Context* context, int* lock_fd);

// 1 when the request is answered at once because it reaches no handler (no
// reply); every handler of this plug-in may wait on a tool or a peer. 0
// otherwise and on any fault. Reads only the request and the tables, so any
// thread may ask, without the lock.
int request_is_brief(const plist::Value* request) noexcept;

// Idle processing; argv[1] "idle", argv[2] the call number ("0" first).
// The first call starts the wait for fsmpm on a thread and returns.
int doProcessArgs(int argc, const char* const* argv, keelhub::Context* context, int* lock_fd);

// Ends the wait for fsmpm at its next check, without its log lines.
void stop_fsmpm_wait();
// Returns once the wait for fsmpm has ended.
void finish_fsmpm_wait();

// The command table for keelhubctl: [{"command", "keys": {key: kind}}].
plist::Value command_descriptions();

class keelhub_talmovol {
 public:
  keelhub_talmovol() = default;
  ~keelhub_talmovol();
  plist::Value doProcessInputWithRequest(const plist::Value& request, keelhub::Context* context, int* lock_fd);
  int doProcessArgsWithArgc(int argc, const char* const* argv, keelhub::Context* context, int* lock_fd);
};

}  // namespace talmovol
