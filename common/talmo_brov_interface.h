// The plug-ins' interface to the file system's daemons, built on the admin
// client library (common/tqadmin/). Every function here that exchanges
// messages with the daemons holds the TQAdmin class lock from entry to every
// exit; the lock is recursive because these functions call one another.
// Callers that also take setPropsLock take it before this one, never after.
#pragma once

#include <string>

#include "common/tqadmin/tqadminlib.h"
#include "platform/unique_handle.h"

// --- the class lock -----------------------------------------------------------------

// Serialises all use of the admin client library in this process.
class TQAdmin {
 public:
  TQAdmin() = delete;

  // Creates the lock (once per process; lock() calls it first).
  static void initialize();
  // callerName is for diagnostics only.
  static void lock(const char* callerName);
  static void unlock(const char* callerName);
};

// Holds the TQAdmin class lock for a scope.
class TQAdminLock {
 public:
  explicit TQAdminLock(const char* callerName) : caller_(callerName) { TQAdmin::lock(caller_); }
  ~TQAdminLock() { TQAdmin::unlock(caller_); }
  TQAdminLock(const TQAdminLock&) = delete;
  TQAdminLock& operator=(const TQAdminLock&) = delete;

 private:
  const char* caller_;
};

// --- connections to port mappers -------------------------------------------------------

// A name-service connection to the local port mapper, or a negative number.
int open_fs_connection();
// A name-service connection to the port mapper at address, or a negative
// number. The first call of the process initialises the library.
int open_proxy_fs_connection(const std::string& address);
void close_fs_connection(int handle);
// True for "127.0.0.1" and "localhost"; otherwise whether the address takes a
// TCP connection on port 311 within five seconds.
bool is_address_reachable(const std::string& address);

// --- signals to the local port mapper ----------------------------------------------------

// SIGUSR1 (rescan disks) to the pid of /var/run/fsmpm.pid; true when sent.
bool sigusr1_fsmpm();
// SIGHUP (re-read configuration), then the library is torn down and
// initialised again: every open handle becomes invalid. True when sent.
bool sighup_fsmpm();

// --- library status codes ------------------------------------------------------------------

// One system log line naming status (nothing for 0).
void log_tqfs_error(int status, const char* where);

// --- a connection that closes itself ---------------------------------------------------

// Owns a name-service handle and closes it (close_fs_connection) when the
// scope ends. Declare it after any TQAdminLock of the same scope, so the
// connection is closed before the lock is given back.
class FsConnection : public platform::UniqueHandle<close_fs_connection> {
 public:
  using UniqueHandle::UniqueHandle;
  // open_fs_connection() / open_proxy_fs_connection(address).
  static FsConnection local() { return FsConnection(open_fs_connection()); }
  static FsConnection to(const std::string& address) { return FsConnection(open_proxy_fs_connection(address)); }
};

// Closes an FSM handle (TQAdmin_FSMDisconnect).
void close_fsm_connection(int handle);

// Owns an FSM handle (TQAdmin_FSMConnect) and closes it when the scope ends;
// declared after the name-service connection it was opened through.
using FsmConnection = platform::UniqueHandle<close_fsm_connection>;
