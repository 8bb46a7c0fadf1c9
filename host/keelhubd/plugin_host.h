// The loaded plug-ins. Each bundle <name>.bundle/<name>.so under
// /usr/share/keelhubd/bundles/ is opened once; its principal object is made
// on the main thread. Every request call of a plug-in takes the plug-in's
// lock first; the lock is released when the call ends or, earlier, when the
// plug-in calls set_and_unlock_context. Waiting for a lock holds no thread:
// waiters queue and try again once it comes free (call_lock.h).
//
// Idle calls run on the main thread and never take that lock, so idle work
// that blocks (a daemon waited for, a slow tool) holds no request back. The
// context dictionary belongs to the main thread: idle calls get it, and the
// keys a request stores through the module manager are merged into it there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_lock.h"
#include "keelhub/plugin_api.h"
#include "platform/plist/value.h"

namespace keelhubd {

struct Plugin {
  std::string name;
  std::string bundle_path;
  void* handle = nullptr;
  void* instance = nullptr;
  keelhub_plugin_create_fn create = nullptr;
  keelhub_plugin_process_input_fn process_input = nullptr;
  keelhub_plugin_process_args_fn process_args = nullptr;
  keelhub_plugin_request_is_brief_fn request_is_brief = nullptr;  // optional
  keelhub_plugin_stop_fn stop = nullptr;                          // optional
  keelhub_plugin_commands_fn commands = nullptr;                  // optional
  keelhub_plugin_request_is_open_fn request_is_open = nullptr;    // optional

  CallLock lock;                              // request calls only
  plist::Value context{plist::Dictionary{}};  // main thread only
  std::uint64_t idle_calls = 0;               // main thread only

  // Keys stored by requests, not yet merged into the context.
  std::mutex stored_mutex;
  plist::Dictionary stored;
};

// What a request call produced.
struct CallOutcome {
  bool replied = false;
  plist::Value reply;
  std::string failure;  // set when the plug-in threw
};

// One request call of a plug-in. It is made ready (the caller's identity,
// the module manager's record) before the plug-in's lock is taken, so that
// the locked stretch is the plug-in's own work alone.
class RequestCall {
 public:
  RequestCall(Plugin& p, std::string user, bool unprivileged, std::string peer, bool anonymous = false);
  ~RequestCall();
  RequestCall(const RequestCall&) = delete;
  RequestCall& operator=(const RequestCall&) = delete;

  // Calls the plug-in, once, holding its lock; the lock is released before
  // this returns, by the plug-in or here.
  CallOutcome run(const plist::Value& request);

 private:
  Plugin& plugin_;
  int lock_fd_ = -1;  // the plug-ins only pass its address back
  keelhub::Context context_;
  std::atomic<bool> released_{false};
};

class PluginHost {
 public:
  // Opens every bundle; failures are logged and skipped.
  void load_all(const std::string& bundles_directory);
  // Makes the principal objects (main thread).
  void create_instances();

  Plugin* find(const std::string& name);
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

  // Whether the plug-in answers request at once (it says so); any thread,
  // without the lock. False when it cannot tell.
  static bool is_brief(const Plugin& p, const plist::Value& request);
  // Each loaded plug-in's command table (keelhub_plugin_commands), by name;
  // a plug-in without one has none. Any thread.
  plist::Dictionary command_tables() const;
  // Whether the plug-in serves request without credentials.
  static bool is_open(const Plugin& p, const plist::Value& request);
  // An idle call; run on the main thread, without the plug-in's lock.
  int call_idle(Plugin& p);

  // Context files: restored at load, written when "contextDirty" is set.
  static std::string context_path(const std::string& plugin);
  void save_context_if_dirty(Plugin& p);
  // Main thread, after the last idle call: each plug-in's stop entry, with
  // its context.
  void stop_all();
  // Main thread, once nothing runs there any more.
  void save_all_contexts();

 private:
  // Any thread: keeps keys for the context and has the main thread merge them.
  void store_from_request(Plugin& p, const plist::Value& keys);
  // Main thread.
  void merge_stored(Plugin& p);

  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace keelhubd
