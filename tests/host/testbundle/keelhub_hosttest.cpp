// A plug-in bundle for the host's tests. Its commands exercise what the host
// promises plug-ins: the caller's identity, no reply, the lock and its early
// release, the module manager, failures, idle calls with a kept context,
// and the stop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keelhub/ModuleManager.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/plugin_api.h"

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable released;
  int waiting = 0;
  int releases = 0;
  plist::Array idle_calls;
  plist::Value restored_idle_count;
  bool block_idle = false;     // the next idle call waits for a "release"
  bool idle_blocked = false;   // an idle call waits now
  bool idle_released = false;  // the last blocked idle call was released in time
  int in_call = 0;             // calls running now
  int max_in_call = 0;         // most calls seen running at once
};

State& state() {
  static State s;
  return s;
}

struct InCall {
  InCall() {
    std::lock_guard<std::mutex> g(state().mutex);
    state().max_in_call = std::max(state().max_in_call, ++state().in_call);
  }
  ~InCall() {
    std::lock_guard<std::mutex> g(state().mutex);
    --state().in_call;
  }
};

std::string command_of(const plist::Value& request) {
  const plist::Value* c = request.get("command");
  return c && c->is_string() ? *c->string_if() : std::string();
}

}  // namespace

extern "C" {

void* keelhub_plugin_create() {
  static int instance = 0;
  return &instance;
}

// A table for the console: "echo" as it is, and "needsPath", which the
// bundle does not answer, so that a console can explain the refusal.
void keelhub_plugin_commands(plist::Value* out) {
  *out = plist::Array{plist::Dictionary{{"command", "echo"}, {"keys", plist::Dictionary{}}},
                      plist::Dictionary{{"command", "needsPath"}, {"keys", plist::Dictionary{{"path", "string"}}}}};
}

// The commands answered at once from the bundle's own state, which the
// host may call on its network threads.
int keelhub_plugin_request_is_brief(void*, const plist::Value* request) {
  const std::string command = command_of(*request);
  return command == "ping" || command == "waiters" || command == "release" || command == "noreply";
}

// "openEcho" is served to callers without credentials.
int keelhub_plugin_request_is_open(void*, const plist::Value* request) { return command_of(*request) == "openEcho"; }

int keelhub_plugin_process_input(void*, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                                 plist::Value* reply) {
  const std::string command = command_of(*request);
  if (command == "ping") {  // the benchmark's trivial command
    *reply = plist::Dictionary{{"pong", true}};
    return 1;
  }
  InCall in_call;
  const std::string user = do_get_user(context, nullptr, nullptr);
  if (command == "echo") {
    *reply = add_key_value_to_dict(*request, user, "user");
    *reply = add_key_value_to_dict(*reply, does_user_belong_to_group(user, "admin"), "isAdmin");
    *reply = add_key_value_to_dict(*reply, context->unprivileged_session, "unprivileged");
    return 1;
  }
  if (command == "openEcho") {
    *reply = plist::Dictionary{{"user", user}, {"anonymous", context->anonymous}, {"from", context->peer_address}};
    return 1;
  }
  if (command == "noreply") return 0;
  if (command == "wait") {
    // Blocks until a "release" arrives or the time is up; with "unlock" it
    // first lets other requests of this plug-in run.
    if (plist::truth_of(request->get("unlock"))) set_and_unlock_context(lock_fd, &context);
    auto limit = std::chrono::milliseconds(request->get("ms") ? request->get("ms")->int_or(5000) : 5000);
    std::unique_lock<std::mutex> lock(state().mutex);
    int seen = state().releases;
    ++state().waiting;
    bool released = state().released.wait_for(lock, limit, [&] { return state().releases != seen; });
    --state().waiting;
    *reply = plist::Dictionary{{"released", released}};
    return 1;
  }
  if (command == "waiters") {  // as "release" reports them, releasing none
    std::lock_guard<std::mutex> lock(state().mutex);
    *reply = plist::Dictionary{{"waiting", static_cast<std::int64_t>(state().waiting)}};
    return 1;
  }
  if (command == "blockNextIdle") {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().block_idle = true;
    *reply = plist::Dictionary{{"blocking", true}};
    return 1;
  }
  if (command == "idleState") {
    std::lock_guard<std::mutex> lock(state().mutex);
    *reply = plist::Dictionary{{"blocked", state().idle_blocked}, {"released", state().idle_released}};
    return 1;
  }
  if (command == "release") {
    std::lock_guard<std::mutex> lock(state().mutex);
    *reply = plist::Dictionary{{"waiting", static_cast<std::int64_t>(state().waiting)},
                               {"idleWaiting", state().idle_blocked}};
    ++state().releases;
    state().released.notify_all();
    return 1;
  }
  if (command == "concurrency") {
    std::lock_guard<std::mutex> lock(state().mutex);
    *reply = plist::Dictionary{{"maxInCall", static_cast<std::int64_t>(state().max_in_call)}};
    return 1;
  }
  if (command == "idleLog") {
    std::lock_guard<std::mutex> lock(state().mutex);
    plist::Dictionary d{{"calls", state().idle_calls}};
    if (!state().restored_idle_count.is_null()) d.set("restoredIdleCount", state().restored_idle_count);
    *reply = std::move(d);
    return 1;
  }
  if (command == "storeContext") {
    // The module manager stores keys in the plug-in's context and unlocks.
    plist::Value keys = plist::Dictionary{{"fromRequest", request->get("value") ? *request->get("value") : ""},
                                          {"contextDirty", "YES"}};
    int rc = ModuleManager::defaultManager().setAndUnlockContext(keys, "keelhub_hosttest", lock_fd);
    int again = set_and_unlock_context(lock_fd, &context);  // a second release does nothing
    *reply = plist::Dictionary{{"stored", rc == 0}, {"again", static_cast<std::int64_t>(again)}};
    return 1;
  }
  if (command == "throw") throw std::runtime_error("asked to fail");
  if (command == "badReply") {
    *reply = plist::Dictionary{{"hole", plist::Value()}};
    return 1;
  }
  return 0;
}

int keelhub_plugin_process_args(void*, int argc, const char* const* argv, keelhub::Context* context, int*) {
  if (argc < 3 || std::string(argv[1]) != "idle" || !context->dictionary) return 0;
  plist::Value& dict = *context->dictionary;
  std::unique_lock<std::mutex> lock(state().mutex);
  if (state().block_idle) {
    // Stands for idle work that blocks (a daemon waited for, a slow tool).
    state().block_idle = false;
    state().idle_blocked = true;
    const int seen = state().releases;
    state().idle_released =
        state().released.wait_for(lock, std::chrono::seconds(20), [&] { return state().releases != seen; });
    state().idle_blocked = false;
  }
  if (std::string(argv[2]) == "0" && dict.get("idleCount")) state().restored_idle_count = *dict.get("idleCount");
  state().idle_calls.emplace_back(std::string(argv[2]));
  std::int64_t count = dict.get("idleCount") ? dict.get("idleCount")->int_or(0) : 0;
  dict.dict_if()->set("idleCount", count + 1);
  dict.dict_if()->set("contextDirty", true);
  return 0;
}

// The host's stop: what it stores here must reach the saved context.
void keelhub_plugin_stop(void*, keelhub::Context* context) {
  if (!context->dictionary || !context->dictionary->dict_if()) return;
  std::lock_guard<std::mutex> lock(state().mutex);
  context->dictionary->dict_if()->set("stoppedAfterIdleCalls", static_cast<std::int64_t>(state().idle_calls.size()));
  context->dictionary->dict_if()->set("contextDirty", true);
}
}
