// The volume plug-in's dispatcher, idle processing and principal class.
#include "talmovol/keelhub_talmovoldispatcher.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_dispatch_frame.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"

namespace talmovol {

using plist::Dictionary;

namespace {

using namespace talmo::frame;

constexpr const char* kModuleName = "keelhub_talmovol";

// A negative pid is read as "not running".
bool fsmpm_running() { return ec_pid_for_process_named("fsmpm") >= 0; }

// --- the command table ---------------------------------------------------------

// What a handler is handed besides its request keys: also the volume.
struct Call : talmo::frame::Call {
  // Refers to the string inside the request, so a Call must not outlive the request that dispatch
  // was given.
  const std::string& name;
};

// A handler's outcome: its error as an error reply, otherwise its reply.
struct Outcome {
  // When set, finish builds the reply from it and ignores whatever the handler had put in reply.
  Error error;
  Value reply;
};

// The table fills rows by position. The two bools sit side by side, so swapping them compiles
// without complaint and changes behaviour.
struct Row {
  const char* command;
  // The run functions read these keys with c.string or c.value and no check of their own. Keys
  // that may be absent are fetched with c.key and left out of this list.
  std::vector<Required> required;
  // Makes dispatch call set_and_unlock_context before the handler runs. It is false for setState,
  // tailFile and getHistory; the last two pass the context on to their handler.
  bool unlocks;
  bool adds_name;
  // Whether the handler behind the row is there; a missing one means no reply.
  bool (*present)(const Handlers&);
  Outcome (*run)(const Handlers&, const Call&);
};

// Handlers of the shape (volume, reply out).
template <auto Slot>
Outcome run_name_only(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = (h.*Slot)(c.name, &o.reply);
  return o;
}

// Handlers of the shape (volume, one required request value, reply out).
template <auto Slot>
Outcome run_with_value(const Handlers& h, const Call& c, const char* key) {
  // The extra key parameter does not fit Row::run, so the table wraps this in lambdas without
  // captures, which convert to plain function pointers.
  Outcome o;
  o.error = (h.*Slot)(c.name, c.value(key), &o.reply);
  return o;
}

// The row does not require "variant", so its pointer is passed on without a check of presence or
// type; that is left to the handler.
Outcome run_get_state(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = h.get_service_state(c.name, &o.reply, c.key("variant"));
  return o;
}

// The match is exact and case-sensitive: "START" gives ServiceMode::Start, while "start" gives
// nullopt and run_set_state then calls no handler.
std::optional<ServiceMode> mode_of(const std::string& state) {
  if (state == "START") return ServiceMode::Start;
  if (state == "STOP") return ServiceMode::Stop;
  if (state == "RESTART") return ServiceMode::Restart;
  if (state == "RECYCLE") return ServiceMode::Recycle;
  return std::nullopt;
}

Outcome run_set_state(const Handlers& h, const Call& c) {
  Outcome o;
  const std::optional<ServiceMode> mode = mode_of(c.string("state"));
  // An unknown state runs nothing: the reply is the volume's name alone.
  if (!mode) return o;
  o.error = h.set_service_state(c.name, *mode, &o.reply, c.key("variant"));
  return o;
}

Outcome run_tail_file(const Handlers& h, const Call& c) {
  Tail tail(c);
  Outcome o;
  o.error =
      h.get_tail_contents(c.name, c.string("path"), &tail.offset, &tail.amount, &tail.contents, c.context, c.request);
  if (o.error) return o;
  o.reply = std::move(tail).reply(c);
  return o;
}

Outcome run_get_history(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = h.get_named_history_data(c.name, c.key("variant"), c.value("timeScale"), &o.reply, c.context, c.request);
  return o;
}

// This is the one command dispatch lets non-administrators reach, so is_admin can be false here
// and the handler has to tell the two cases apart.
Outcome run_get_local_properties(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = h.get_local_properties(c.is_admin, c.key("remoteAddress"), c.name, &o.reply);
  return o;
}

// dispatch turns non-administrators away from this command, so is_admin is true whenever this
// runs.
Outcome run_set_local_properties(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = h.set_local_properties(c.is_admin, c.key("remoteAddress"), c.name, c.value("properties"), &o.reply);
  return o;
}

Outcome run_get_remote_properties(const Handlers& h, const Call& c) {
  Credentials cred = credentials_of(c.request);
  Outcome o;
  o.error = h.get_remote_properties(c.name, c.string("ipAddress"), c.string("userName"), cred.password,
                                    cred.save_to_keychain, &cred.session_id, &o.reply);
  return o;
}

Outcome run_set_remote_properties(const Handlers& h, const Call& c) {
  Credentials cred = credentials_of(c.request);
  Outcome o;
  o.error = h.set_remote_properties(c.name, c.string("ipAddress"), c.string("userName"), cred.password,
                                    cred.save_to_keychain, &cred.session_id, c.value("properties"), &o.reply);
  return o;
}

Outcome run_get_computers_properties(const Handlers& h, const Call& c) {
  Outcome o;
  o.error = h.get_computers_properties(c.name, c.computers_or_credentials(), &o.reply);
  return o;
}

const std::vector<Row>& command_table() {
  using H = Handlers;
  static const std::vector<Row> table = {
      {"getState", {}, true, true, filled<&H::get_service_state>, run_get_state},
      {"setState", {{"state", Kind::String}}, false, true, filled<&H::set_service_state>, run_set_state},
      {"getLogPaths", {}, true, true, filled<&H::get_log_paths>, run_name_only<&H::get_log_paths>},
      {"tailFile", required_keys::tail_file(), false, true, filled<&H::get_tail_contents>, run_tail_file},
      {"getHistoryKeys",
       {},
       true,
       false,
       filled<&H::get_named_history_keys>,
       run_name_only<&H::get_named_history_keys>},
      {"getHistory", required_keys::get_history(), false, false, filled<&H::get_named_history_data>, run_get_history},
      {"getLocalProperties", {}, true, true, filled<&H::get_local_properties>, run_get_local_properties},
      {"setLocalProperties", required_keys::set_local_properties(), true, true, filled<&H::set_local_properties>,
       run_set_local_properties},
      {"getRemoteProperties", required_keys::get_remote_properties(), true, true, filled<&H::get_remote_properties>,
       run_get_remote_properties},
      {"setRemoteProperties", required_keys::set_remote_properties(), true, true, filled<&H::set_remote_properties>,
       run_set_remote_properties},
      {"getComputersProperties", {}, true, true, filled<&H::get_computers_properties>, run_get_computers_properties},
      {"setComputersProperties", required_keys::set_computers_properties(), true, true,
       filled<&H::set_computers_properties>,
       [](const H& h, const Call& c) { return run_with_value<&H::set_computers_properties>(h, c, "computers"); }},
      {"getDirectoryAffinities",
       {},
       true,
       true,
       filled<&H::get_directory_affinities>,
       run_name_only<&H::get_directory_affinities>},
      {"setDirectoryAffinities",
       {{"affinityConfiguration", Kind::Dictionary}},
       true,
       true,
       filled<&H::set_directory_affinities>,
       [](const H& h, const Call& c) {
         return run_with_value<&H::set_directory_affinities>(h, c, "affinityConfiguration");
       }},
      {"getQuotas", {}, true, true, filled<&H::get_quotas>, run_name_only<&H::get_quotas>},
      {"setQuotas",
       {{"quotas", Kind::Array}},
       true,
       true,
       filled<&H::set_quotas>,
       [](const H& h, const Call& c) { return run_with_value<&H::set_quotas>(h, c, "quotas"); }},
  };
  return table;
}

// The reply as the host sees it: the error reply or the handler's reply,
// with the volume's name unless the row leaves it out.
Value finish(const Row& row, const std::string& name, Outcome outcome) {
  Value reply = outcome.error ? error_reply(*outcome.error) : std::move(outcome.reply);
  // This covers error replies too: a failed getHistory returns its error without a name.
  if (!row.adds_name) return reply;
  return add_key_value_to_dict(reply, name, "name");
}

// Only a failed allocation becomes an error reply here, which finish can still give a name. Other
// exceptions leave dispatch and reach guarded_input in doProcessInput.
Outcome run_guarded(const Row& row, const Handlers& h, const Call& call) {
  try {
    return row.run(h, call);
  } catch (const std::bad_alloc&) {
    return {std::string(kCannotMalloc), Value()};
  }
}

// Where a request goes; every request names its volume, and one without a
// "name" string reaches no row.
struct Route : talmo::frame::Route<Row> {
  const std::string* volume = nullptr;
};

Route route(const Value& request) {
  Route out;
  const Value* name = request.get("name");
  out.volume = name ? name->string_if() : nullptr;
  if (out.volume == nullptr) return out;
  static_cast<talmo::frame::Route<Row>&>(out) = talmo::frame::route(command_table(), request, handlers());
  return out;
}

// Any caller may read the reduced local properties. A caller the host could
// not name is refused while the lock is still held, so that the module
// manager takes its "contextDirty". The refusal keeps the volume's name.
const Rights kRights{{"getLocalProperties"}, kModuleName};

Value dispatch(const Value& request, keelhub::Context* context, int* lock_fd) {
  const Route to = route(request);
  return talmo::frame::dispatch(
      to, kRights, context, lock_fd,
      [&to] { return add_key_value_to_dict(error_reply(kNotEnoughPrivs), *to.volume, "name"); },
      [&](const Row& row, bool is_admin) {
        return finish(row, *to.volume, run_guarded(row, handlers(), Call{{request, context, is_admin}, *to.volume}));
      });
}

// --- idle processing --------------------------------------------------------------

// The first idle call's wait for the port mapper runs on a thread of its
// own: the host's main thread, which makes every idle call and runs the
// plug-ins' timers, never sleeps for it.
std::mutex fsmpm_wait_lock;
// Guarded by fsmpm_wait_lock: starting and finishing both test joinable and join under it.
std::thread fsmpm_wait;
// Atomic because the waiting thread reads it without the mutex while another thread may set it.
std::atomic<bool> fsmpm_wait_stopped{false};

void wait_for_fsmpm() {
  const std::optional<int> waited =
      talmo::frame::wait_for_fsmpm(fsmpm_running, [](int) { return !fsmpm_wait_stopped; });
  if (!waited) return;
  const int pid = static_cast<int>(getpid());
  if (*waited > 0) {
    const char* line = fsmpm_running()
                           ? "vorn: [%d] main: waited %d secs for fsmpm to start (now running)"
                           : "vorn: [%d] ERROR: main: waited %d secs for fsmpm to start (still not running!)";
    platform::log_line(talmo::logging::format(line, {pid, *waited}));
  }
  platform::log_line(talmo::logging::format("vorn: [%d] Done waiting for fsmpm to start", {pid}));
}

void start_fsmpm_wait() {
  std::lock_guard guard(fsmpm_wait_lock);
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier wait
  // is joined first.
  if (fsmpm_wait.joinable()) fsmpm_wait.join();
  // Reset after the join, so the old thread cannot miss its stop, and before the new thread starts
  // reading the flag.
  fsmpm_wait_stopped = false;
  try {
    fsmpm_wait = std::thread(wait_for_fsmpm);
  } catch (const std::system_error& e) {
    NError("%s: Could not start the wait for fsmpm (%s)", "doProcessArgs", e.what());
  }
}

Error update_history(const Handlers& h, const std::string& volume, keelhub::Context* context) {
  return guarded_idle_step([&] { return h.update_named_history_data(volume, context); },
                           [&volume](const char* what) {
                             NError("%s: update_named_history_data(%@) failed (%s)", "doProcessArgs", volume, what);
                           });
}

}  // namespace

// --- request entry -------------------------------------------------------------------

Value doProcessInput(const Value& request, keelhub::Context* context, int* lock_fd) {
  return talmo::frame::guarded_input([&] { return dispatch(request, context, lock_fd); });
}

int request_is_brief(const Value* request) noexcept {
  return talmo::frame::guarded_hint(request, [](const Value& r) { return route(r).row == nullptr; });
}

Value command_descriptions() { return talmo::frame::command_descriptions(command_table()); }

// --- idle entry ------------------------------------------------------------------------

// The first call starts the wait for the port mapper; every call updates
// the history of each volume of the SAN.
int doProcessArgs(int argc, const char* const* argv, keelhub::Context* context, int*) {
  return talmo::frame::process_idle(argc, argv, start_fsmpm_wait, [context]() -> Error {
    const Handlers& h = handlers();
    if (!h.update_named_history_data) return std::nullopt;
    FirstError first;
    for (const std::string& volume : get_list_of_volumes_flat()) first.add(update_history(h, volume, context));
    return first.error();
  });
}

// Takes no lock, so it returns at once even while another thread holds the mutex during a join.
void stop_fsmpm_wait() { fsmpm_wait_stopped = true; }

void finish_fsmpm_wait() {
  std::lock_guard guard(fsmpm_wait_lock);
  if (fsmpm_wait.joinable()) fsmpm_wait.join();
}

// --- the principal class -------------------------------------------------------------------

keelhub_talmovol::~keelhub_talmovol() {
  // The flag must come first: joining before it is set could take the full 90 seconds. The join is
  // needed because destroying a joinable std::thread terminates the process.
  stop_fsmpm_wait();
  finish_fsmpm_wait();
}

Value keelhub_talmovol::doProcessInputWithRequest(const Value& request, keelhub::Context* context, int* lock_fd) {
  return doProcessInput(request, context, lock_fd);
}

int keelhub_talmovol::doProcessArgsWithArgc(int argc, const char* const* argv, keelhub::Context* context,
                                            int* lock_fd) {
  return doProcessArgs(argc, argv, context, lock_fd);
}

}  // namespace talmovol
