// The host's module manager: the plug-ins loaded in this process, each with
// its context dictionary and the host's lock around its calls.
//
//   ModuleManager::defaultManager().setAndUnlockContext(ctx, "keelhub_talmovol", lock_fd);
//
// The host registers each plug-in with the way it stores context keys and,
// around each call, the call's lock-file reference; a plug-in may then store
// context keys and release the lock through the manager instead of
// set_and_unlock_context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "keelhub/context.h"
#include "platform/plist/value.h"

class ModuleManager {
 public:
  static ModuleManager& defaultManager();

  // Stores the keys of context (a dictionary) in the module's context
  // dictionary and releases the host's lock for the call behind lock_fd.
  // Returns 0, or -1 when no call of that module is registered under lock_fd.
  int setAndUnlockContext(const plist::Value& context, const std::string& module, int* lock_fd);

  // --- host side ---
  // Stores keys in the module's context dictionary (kept by the host, which
  // merges them on its own thread); called from the request's thread.
  using StoreKeys = std::function<void(const plist::Value& keys)>;
  void registerModule(const std::string& module, StoreKeys store);
  // A call of module in progress: lock_fd identifies it while it runs.
  void beginCall(const std::string& module, int* lock_fd, keelhub::Context* context);
  void endCall(int* lock_fd);

 private:
  struct Call {
    std::string module;
    keelhub::Context* context;
  };
  // Calls in progress, spread over shards by their lock_fd so that calls
  // on many threads at once do not all wait for one mutex.
  struct CallShard {
    std::mutex mutex;
    std::unordered_map<int*, Call> calls;
  };
  static constexpr std::size_t kCallShards = 32;
  CallShard& shard_of(int* lock_fd);

  std::mutex modules_mutex_;
  std::unordered_map<std::string, StoreKeys> modules_;
  CallShard call_shards_[kCallShards];
};
