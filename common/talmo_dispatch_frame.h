// The frame both plug-ins share. A plug-in is its command table, its
// handlers and its idle steps; the frame holds the rest: required request
// keys and their kinds, the table's lookup and its description for
// keelhubctl, the route a request takes, the rights and locking rule, the
// error reply, the guarded request and hint entries, the keys and replies the
// two plug-ins' commands have in common, the idle entry with its guarded
// steps and integer result, and the first idle call's wait for the port
// mapper.
//
// A plug-in's row type needs `command` (const char*), `required` (a vector
// of Required), `unlocks` (whether the lock is released before its handler)
// and `present` (whether the handler behind the row is there, given the
// plug-in's handler table); everything else in a row is the plug-in's own.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/talmo_logging.h"
#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmo::frame {

inline constexpr std::string_view kNotEnoughPrivs = "NOT_ENOUGH_PRIVS_ERR";
inline constexpr std::string_view kCannotMalloc = "CANNOT_MALLOC_ERR";
inline constexpr std::string_view kSettingNotFound = "SETTING_NOT_FOUND_ERR";

inline plist::Value error_reply(std::string_view error) { return plist::Dictionary{{"error", std::string(error)}}; }

enum class Kind { String, Number, Array, Dictionary };

inline bool has_kind(const plist::Value* v, Kind kind) {
  if (v == nullptr) return false;
  switch (kind) {
    case Kind::String: return v->is_string();
    case Kind::Number: return v->is_number();
    case Kind::Array: return v->is_array();
    case Kind::Dictionary: return v->is_dictionary();
  }
  return false;
}

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
  }
  return "?";
}

struct Required {
  const char* key;
  Kind kind;
};

// The required keys of the commands both plug-ins serve, in the order the
// command descriptions list them.
namespace required_keys {
inline std::vector<Required> tail_file() {
  return {{"path", Kind::String}, {"offset", Kind::Number}, {"amount", Kind::Number}};
}
inline std::vector<Required> get_history() { return {{"timeScale", Kind::Number}}; }
inline std::vector<Required> set_local_properties() { return {{"properties", Kind::Dictionary}}; }
inline std::vector<Required> get_remote_properties() {
  return {{"ipAddress", Kind::String}, {"userName", Kind::String}};
}
inline std::vector<Required> set_remote_properties() {
  return {{"properties", Kind::Dictionary}, {"ipAddress", Kind::String}, {"userName", Kind::String}};
}
inline std::vector<Required> set_computers_properties() { return {{"computers", Kind::Array}}; }
}  // namespace required_keys

// The row for a command whose required keys are all there with their
// kinds. A missing or mistyped key makes the command unknown: no later row
// has the same name, so the request ends without a reply.
template <class Row>
const Row* row_for(const std::vector<Row>& table, const plist::Value& request, const std::string& command) {
  for (const Row& row : table) {
    if (command != row.command) continue;
    for (const Required& r : row.required) {
      if (!has_kind(request.get(r.key), r.kind)) return nullptr;
    }
    return &row;
  }
  return nullptr;
}

// Where a request goes: its command (null when "command" is not a string)
// and the row it reaches with that row's handler there. A null row means the
// request ends without a reply and without running a handler: no such row,
// a required key missing or of another kind, or the handler absent. Reads
// only the request, the table and the handler table (filled while the
// bundle loads), so it may run on any thread without the plug-in's lock.
template <class Row>
struct Route {
  const std::string* command = nullptr;
  const Row* row = nullptr;
};

template <class Row, class Handlers>
Route<Row> route(const std::vector<Row>& table, const plist::Value& request, const Handlers& handlers) {
  Route<Row> out;
  const plist::Value* command = request.get("command");
  out.command = command ? command->string_if() : nullptr;
  if (out.command == nullptr) return out;
  out.row = row_for(table, request, *out.command);
  if (out.row != nullptr && !out.row->present(handlers)) out.row = nullptr;
  return out;
}

// A row's `present` for a handler slot: whether the slot is filled.
template <auto Slot, class Handlers>
bool filled(const Handlers& h) {
  return static_cast<bool>(h.*Slot);
}

// [{"command": name, "keys": {key: kind name}}] in table order.
template <class Row>
plist::Value command_descriptions(const std::vector<Row>& table) {
  plist::Array out;
  for (const Row& row : table) {
    plist::Dictionary keys;
    for (const Required& r : row.required) keys.set(r.key, kind_name(r.kind));
    out.push_back(plist::Dictionary{{"command", row.command}, {"keys", std::move(keys)}});
  }
  return out;
}

// What a handler is handed besides its request keys.
struct Call {
  const plist::Value& request;
  keelhub::Context* context;
  bool is_admin;

  const plist::Value* key(std::string_view name) const { return request.get(name); }
  // Required keys are checked before the row runs.
  const std::string& string(std::string_view name) const { return *request.get(name)->string_if(); }
  const plist::Value& value(std::string_view name) const { return *request.get(name); }
  std::optional<std::string> optional_string(std::string_view name) const {
    const plist::Value* v = request.get(name);
    return v && v->is_string() ? std::optional<std::string>(*v->string_if()) : std::nullopt;
  }
  // "computers" when an array, else "credentials" when an array, else null.
  const plist::Value* computers_or_credentials() const {
    const plist::Value* entries = key("computers");
    if (!has_kind(entries, Kind::Array)) entries = key("credentials");
    return has_kind(entries, Kind::Array) ? entries : nullptr;
  }
};

// The values "tailFile" hands its handler, which leaves them as the reply
// carries them: offset and amount start as the request's numbers.
struct Tail {
  plist::Value offset;
  plist::Value amount;
  plist::Value contents;

  explicit Tail(const Call& c) : offset(c.value("offset")), amount(c.value("amount")) {}

  // The request's path with what the handler left; a null value cannot
  // travel in a property list, so such a key is left out.
  plist::Value reply(const Call& c) && {
    plist::Dictionary out{{"path", c.value("path")}};
    if (!offset.is_null()) out.set("offset", std::move(offset));
    if (!amount.is_null()) out.set("amount", std::move(amount));
    if (!contents.is_null()) out.set("tailContents", std::move(contents));
    return out;
  }
};

// The credential arguments of "getRemoteProperties" and "setRemoteProperties".
struct Credentials {
  std::optional<std::string> password;
  bool save_to_keychain;
  std::optional<std::string> session_id;
};

inline Credentials credentials_of(const plist::Value& request) {
  const plist::Value* password = request.get("password");
  const plist::Value* session = request.get("sessionID");
  return {password && password->is_string() ? std::optional<std::string>(*password->string_if()) : std::nullopt,
          plist::truth_of(request.get("shouldSaveToKeychain")),
          session && session->is_string() ? std::optional<std::string>(*session->string_if()) : std::nullopt};
}

// The rights rule of a plug-in. A caller outside the group "admin" may ask
// only the open commands and is otherwise refused. With a dirty module, a
// caller the host could not name is refused while the lock is still held,
// and that module's context is marked dirty through the module manager
// (which releases the lock; it stores keys only under it).
struct Rights {
  std::vector<std::string_view> open_commands;
  const char* dirty_module = nullptr;
  // Of the open commands, those served to a caller without credentials
  // (Context::anonymous); every other command is refused to one.
  std::vector<std::string_view> anonymous_commands = {};

  bool is_open(std::string_view command) const;
  bool serves_anonymous(std::string_view command) const;
};

// Whether the caller of a routed command may go on, releasing the lock
// first when `unlocks` (the row unlocks, or the request reaches no handler):
// whether the caller is an administrator, or none when refused. The
// administrator check follows the release, so its group lookups never run
// under the lock.
std::optional<bool> admit(const std::string& command, bool unlocks, const Rights& rights, keelhub::Context* context,
                          int* lock_fd);

// A routed request's reply: none without a command; the plug-in's refusal
// for a caller the rights turn away; none without a row; otherwise
// run(row, caller is admin).
template <class Row, class Refuse, class Run>
plist::Value dispatch(const Route<Row>& to, const Rights& rights, keelhub::Context* context, int* lock_fd,
                      Refuse&& refusal, Run&& run) {
  if (to.command == nullptr) return nullptr;
  const std::optional<bool> is_admin =
      admit(*to.command, to.row == nullptr || to.row->unlocks, rights, context, lock_fd);
  if (!is_admin) return refusal();
  if (to.row == nullptr) return nullptr;
  return run(*to.row, *is_admin);
}

// The request entry around a plug-in's dispatch: no memory is an error
// reply; any other fault of a handler leaves the request unanswered and the
// host running.
template <class Dispatch>
plist::Value guarded_input(Dispatch&& dispatch) {
  try {
    return dispatch();
  } catch (const std::bad_alloc&) {
    return error_reply(kCannotMalloc);
  } catch (const std::exception& e) {
    NError("%s: Request failed (%s)", "doProcessInput", e.what());
    return nullptr;
  }
}

// The brief-request hint's entry around a plug-in's answer: a missing
// request, no memory or any other fault answers 0 (not brief); nothing
// escapes.
template <class Brief>
int guarded_hint(const plist::Value* request, Brief&& brief) noexcept {
  if (request == nullptr) return 0;
  try {
    return brief(*request) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// How long the first idle call waits for the port mapper to run.
inline constexpr int kFsmpmWaitSeconds = 90;

// Whether argv asks for idle processing (argv[1] "idle"), and whether it is
// the first idle call of the process (argv[2] "0").
inline bool is_idle_call(int argc, const char* const* argv) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && std::string_view(argv[1]) == "idle";
}
inline bool is_first_idle_call(int argc, const char* const* argv) {
  return is_idle_call(argc, argv) && argc >= 3 && argv[2] != nullptr && std::string_view(argv[2]) == "0";
}

// An idle step's error: no memory is CANNOT_MALLOC_ERR; any other fault is
// handed to `log_fault` with its description and is IDLE_PROCESSING_ERR.
template <class Step, class LogFault>
std::optional<std::string> guarded_idle_step(Step&& step, LogFault&& log_fault) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::string(kCannotMalloc);
  } catch (const std::exception& e) {
    log_fault(e.what());
    return std::string("IDLE_PROCESSING_ERR");
  }
}

// The integer result of an idle pass for its first error.
inline int idle_result_for_error(const std::optional<std::string>& error) {
  if (!error) return 0;
  if (*error == kCannotMalloc) return 12;
  if (*error == kSettingNotFound) return 2;
  return 13;
}

// The first error of an idle pass's steps; later ones do not replace it.
class FirstError {
 public:
  void add(std::optional<std::string> error) {
    if (error && !first_) first_ = std::move(error);
  }
  const std::optional<std::string>& error() const { return first_; }

 private:
  std::optional<std::string> first_;
};

// The idle entry: nothing unless argv asks for idle processing; the first
// idle call's start-up, then the pass, whose error is the integer result.
template <class StartUp, class Pass>
int process_idle(int argc, const char* const* argv, StartUp&& start_up, Pass&& pass) {
  if (!is_idle_call(argc, argv)) return 0;
  if (is_first_idle_call(argc, argv)) start_up();
  return idle_result_for_error(pass());
}

// The wait for the port mapper: up to kFsmpmWaitSeconds tries one second
// apart on the injected clock, ending as soon as `running` says so.
// `before_sleep` (the seconds left) is asked before each sleep and gives up
// the wait by answering false. The seconds waited, or none when given up.
std::optional<int> wait_for_fsmpm(const std::function<bool()>& running,
                                  const std::function<bool(int seconds_left)>& before_sleep);

}  // namespace talmo::frame
