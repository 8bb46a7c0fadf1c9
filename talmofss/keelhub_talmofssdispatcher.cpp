// The SAN plug-in's dispatcher, idle processing and principal class.
#include "talmofss/keelhub_talmofssdispatcher.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/talmo_dispatch_frame.h"
#include "common/talmo_fss_service.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "talmofss/power_policy.h"

namespace talmofss {

using plist::Array;
using plist::Dictionary;

// Built on the first call, which the language makes thread-safe, so no caller can meet an
// unconstructed mutex. It is recursive: a thread that already holds it may take it again, but must
// release it as many times.
std::recursive_mutex& setPropsLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& parleyLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {

using namespace talmo::frame;

constexpr std::chrono::seconds kSessionRefreshInterval{1800};

// A handler's outcome as the host sees it: its error as an error reply,
// otherwise its reply (null meaning no reply).
Value finish(const Error& error, Value reply) {
  // The error wins: a reply the handler had already filled in is dropped.
  if (error) return error_reply(*error);
  return reply;
}

// This computer's role; without a role module (or when it fails) a client's,
// as get_role answers without role.plist.
std::string role() {
  const auto& get_role = handlers().get_role;
  try {
    return get_role ? get_role() : "CLIENT";
  } catch (const std::exception&) {
    // The fallback has effects beyond the name: apply_role then allows sleep, and
    // refreshSessionIDs stops before the proxy sessions.
    return "CLIENT";
  }
}

// --- the command table ---------------------------------------------------------

struct Row {
  const char* command;
  std::vector<Required> required;
  // When true, dispatch calls set_and_unlock_context before running the handler; when false the
  // handler runs without that call.
  bool unlocks;
  // Whether the handler behind the row is there; a missing one means no reply.
  bool (*present)(const Handlers&);
  // Called only after present has answered true, so a runner may call its slot without testing it
  // again.
  Value (*run)(const Handlers&, const Call&);
};

// For getState, which get_service_state in this module answers; it tests each optional slot
// itself.
bool always(const Handlers&) { return true; }

// Handlers that take only a reply out, or (request, reply out[, context]).
template <auto Slot>
Value run_reply_only(const Handlers& h, const Call&) {
  Value reply;
  Error error = (h.*Slot)(&reply);
  return finish(error, std::move(reply));
}

template <auto Slot>
Value run_request(const Handlers& h, const Call& c) {
  Value reply;
  Error error = (h.*Slot)(c.request, &reply);
  return finish(error, std::move(reply));
}

// Like run_request, but the handler also receives the context. Both rows that use it have unlocks
// false, so their handlers run without dispatch having called set_and_unlock_context.
template <auto Slot>
Value run_request_with_context(const Handlers& h, const Call& c) {
  Value reply;
  Error error = (h.*Slot)(c.request, &reply, c.context);
  return finish(error, std::move(reply));
}

Value run_get_state(const Handlers&, const Call& c) {
  Value reply;
  Error error = get_service_state(&reply, c.key("variant"));
  return finish(error, std::move(reply));
}

Value run_tail_file(const Handlers& h, const Call& c) {
  Tail tail(c);
  Error error = h.get_tail_contents(c.string("path"), &tail.offset, &tail.amount, &tail.contents, c.context, c.request);
  if (error) return error_reply(*error);
  return std::move(tail).reply(c);
}

Value run_get_history(const Handlers& h, const Call& c) {
  Value reply;
  Error error = h.get_history_data(c.key("variant"), c.value("timeScale"), &reply, c.context, c.request);
  return finish(error, std::move(reply));
}

Value run_get_local_properties(const Handlers& h, const Call& c) {
  Value reply;
  // getLocalProperties is the one command dispatch lets through for callers who are not
  // administrators, so the handler must be told which kind of caller it has.
  Error error = h.get_local_properties(c.is_admin, c.key("remoteAddress"), &reply);
  return finish(error, std::move(reply));
}

Value run_set_local_properties(const Handlers& h, const Call& c) {
  Value reply;
  // Here is_admin is true whenever the call comes through dispatch, which has already turned other
  // callers away.
  Error error = h.set_local_properties(c.is_admin, c.key("remoteAddress"), c.value("properties"), &reply);
  return finish(error, std::move(reply));
}

Value run_get_remote_properties(const Handlers& h, const Call& c) {
  Credentials cred = credentials_of(c.request);
  Value reply;
  Error error = h.get_remote_properties(c.string("ipAddress"), c.string("userName"), cred.password,
                                        cred.save_to_keychain, &cred.session_id, &reply, false);
  return finish(error, std::move(reply));
}

Value run_set_remote_properties(const Handlers& h, const Call& c) {
  Credentials cred = credentials_of(c.request);
  Value reply;
  Error error = h.set_remote_properties(c.string("ipAddress"), c.string("userName"), cred.password,
                                        cred.save_to_keychain, &cred.session_id, c.value("properties"), &reply);
  return finish(error, std::move(reply));
}

Value run_get_computers_properties(const Handlers& h, const Call& c) {
  Value reply;
  Error error = h.get_computers_properties(c.computers_or_credentials(), &reply);
  return finish(error, std::move(reply));
}

Value run_set_computers_properties(const Handlers& h, const Call& c) {
  Value reply;
  Error error = h.set_computers_properties(c.value("computers"), &reply);
  return finish(error, std::move(reply));
}

Value run_test_email(const Handlers& h, const Call& c) {
  const talmo::email::SendOutcome sent =
      h.send_notification_email_with_info(c.string("subject"), c.string("body"), c.value("info"));
  Dictionary reply{{"status", sent.status}};
  if (sent.status != 0) reply.set("reason", sent.reason);
  return reply;
}

const std::vector<Row>& command_table() {
  using H = Handlers;
  static const std::vector<Row> table = {
      {"getState", {}, true, always, run_get_state},
      {"getLogPaths", {}, true, filled<&H::get_log_paths>, run_reply_only<&H::get_log_paths>},
      {"tailFile", required_keys::tail_file(), false, filled<&H::get_tail_contents>, run_tail_file},
      {"getHistoryKeys", {}, true, filled<&H::get_history_keys>, run_reply_only<&H::get_history_keys>},
      {"getHistory", required_keys::get_history(), false, filled<&H::get_history_data>, run_get_history},
      {"getRosterRecords", {}, false, filled<&H::get_roster_records>, run_request_with_context<&H::get_roster_records>},
      {"getLUNRecords", {}, false, filled<&H::get_lun_records>, run_request_with_context<&H::get_lun_records>},
      {"readSettings", {}, true, filled<&H::read_settings>, run_request<&H::read_settings>},
      {"writeSettings", {}, true, filled<&H::write_settings>, run_request<&H::write_settings>},
      {"getLocalProperties", {}, true, filled<&H::get_local_properties>, run_get_local_properties},
      {"setLocalProperties", required_keys::set_local_properties(), true, filled<&H::set_local_properties>,
       run_set_local_properties},
      {"getRemoteProperties", required_keys::get_remote_properties(), true, filled<&H::get_remote_properties>,
       run_get_remote_properties},
      {"setRemoteProperties", required_keys::set_remote_properties(), true, filled<&H::set_remote_properties>,
       run_set_remote_properties},
      {"getComputersProperties", {}, true, filled<&H::get_computers_properties>, run_get_computers_properties},
      {"setComputersProperties", required_keys::set_computers_properties(), true, filled<&H::set_computers_properties>,
       run_set_computers_properties},
      {"testEmailNotifications",
       {{"subject", Kind::String}, {"body", Kind::String}, {"info", Kind::Dictionary}},
       false,
       filled<&H::send_notification_email_with_info>,
       run_test_email},
      {"proveMembership",
       {{"nonce", Kind::String}, {"askerAddress", Kind::String}, {"answererAddress", Kind::String}},
       true,
       filled<&H::prove_membership>,
       run_request_with_context<&H::prove_membership>},
      {"registerMember",
       {{"ServiceName", Kind::String}},
       true,
       filled<&H::register_member>,
       run_request_with_context<&H::register_member>},
  };
  return table;
}

talmo::frame::Route<Row> route(const Value& request) {
  return talmo::frame::route(command_table(), request, handlers());
}

// Anyone may read the reduced properties, and ask for the membership proof,
// which reveals nothing but itself.
// Anyone may read the reduced properties, and ask for the membership proof,
// which reveals nothing but itself, or register, which holds only once the
// registrant proved itself. A caller without credentials gets the last two
// alone.
const Rights kRights{
    {"getLocalProperties", "proveMembership", "registerMember"}, nullptr, {"proveMembership", "registerMember"}};

Value dispatch(const Value& request, keelhub::Context* context, int* lock_fd) {
  return talmo::frame::dispatch(
      route(request), kRights, context, lock_fd, [] { return error_reply(kNotEnoughPrivs); },
      [&](const Row& row, bool is_admin) {
        return row.run(handlers(), Call{request, context, is_admin});
      });
}

// --- idle processing --------------------------------------------------------------

// Runs one service step for `caller`; a failing service fails neither the
// idle call nor the run loop's timer.
void start_service(const char* caller, const char* name, const std::function<void()>& step) {
  // An unset slot is skipped without a log line, so callers can pass slots straight in.
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    NError("%s: Starting %s failed (%s)", caller, name, e.what());
  }
}

void wait_for_fsmpm() {
  bool running = false;
  const int waited = talmo::frame::wait_for_fsmpm([&running] { return running = fsmpm_is_running(); },
                                                  [](int seconds_left) {
                                                    NLog("Waiting for fsmpm for %d more seconds", seconds_left);
                                                    return true;
                                                  })
                         .value_or(0);
  // It may have come up during the last second.
  if (!running) running = fsmpm_is_running();
  const int pid = static_cast<int>(getpid());
  if (!running) {
    platform::log_line(talmo::logging::format(
        "vorn: [%d] ERROR: main: Waited %d secs for fsmpm to start (still not running!)", {pid, waited}));
  } else if (waited > 0) {
    platform::log_line(
        talmo::logging::format("vorn: [%d] main: Waited %d secs for fsmpm to start (now running)", {pid, waited}));
  }
}

void start_up(keelhub::Context* context) {
  if (context && context->dictionary) {
    Value& dict = *context->dictionary;
    if (!dict.is_dictionary()) dict = Dictionary{};
    for (const char* key : {"cpuUsageStore", "networkThroughputStore", "fibreThroughputStore"})
      dict.dict_if()->erase(key);
    dict.dict_if()->set("contextDirty", true);
  }
  wait_for_fsmpm();
  const Handlers& h = handlers();
  if (h.start_parley_browser) {
    start_service("doProcessArgs", "ParleyBrowser",
                  [&h] { h.start_parley_browser(talmo::logging::format("_%@._tcp", {"vornsystem"}), "local.", 0); });
  }
  start_service("doProcessArgs", "SCPreferencesManager", h.start_network_watcher);
  start_service("doProcessArgs", "VornParleyPublisher", h.register_with_parley);
  start_service("doProcessArgs", "DeviceManager", h.start_device_monitor);
  start_service("doProcessArgs", "update_all_var_run_cache", h.update_all_var_run_cache);
  start_service("doProcessArgs", "UnicastMembership", h.start_member_registration);
}

Error run_idle_step(const char* name, const std::function<Error(keelhub::Context*)>& step, keelhub::Context* context) {
  if (!step) return std::nullopt;
  return guarded_idle_step([&] { return step(context); },
                           [name](const char* what) { NError("%s: %s failed (%s)", "doProcessArgs", name, what); });
}

}  // namespace

// --- request entry -------------------------------------------------------------------

Value command_descriptions() { return talmo::frame::command_descriptions(command_table()); }

Value doProcessInput(const Value& request, keelhub::Context* context, int* lock_fd) {
  return talmo::frame::guarded_input([&] { return dispatch(request, context, lock_fd); });
}

int request_is_open(const Value* request) noexcept {
  const std::string* command = request != nullptr ? request->get_string("command") : nullptr;
  return command != nullptr && is_open_command(*command) ? 1 : 0;
}

bool is_open_command(const std::string& command) { return kRights.serves_anonymous(command); }

int request_is_brief(const Value* request) noexcept {
  return talmo::frame::guarded_hint(request, [](const Value& r) {
    const Row* row = route(r).row;
    // getState only while the pid file answers: without it the answer may take a scan of every process.
    return row == nullptr ||
           (row->run == run_get_state && !wants_details(r.get("variant")) && fsmpm_answered_from_pid_file());
  });
}

// --- idle entry ------------------------------------------------------------------------

// The first call starts the background services; every call runs the
// history, the notifications and the gauges, whose error does not count.
int doProcessArgs(int argc, const char* const* argv, keelhub::Context* context, int*) {
  return talmo::frame::process_idle(
      argc, argv, [context] { start_up(context); },
      [context] {
        const Handlers& h = handlers();
        FirstError first;
        first.add(run_idle_step("update_history_data", h.update_history_data, context));
        first.add(run_idle_step("process_notifications", h.process_notifications, context));
        run_idle_step("publish_gauges", h.publish_gauges, context);
        return first.error();
      });
}

void doStop(keelhub::Context* context) {
  const Handlers& h = handlers();
  if (h.stop_notifications) h.stop_notifications(context);
}

// --- the principal class -------------------------------------------------------------------

void keelhub_talmofss::initialize() {
  // The signal disposition belongs to the whole process, host included. With SIGPIPE ignored,
  // writing to a connection the other side has closed fails with EPIPE instead of ending the
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) NError("Could not ignore SIGPIPE");
  });
}

keelhub_talmofss::keelhub_talmofss() : power_(std::make_unique<PowerPolicy>()) {
  // These two calls discard their results; they construct the mutexes now, before the timer below
  // exists.
  setPropsLock();
  parleyLock();
  platform::RunLoop& loop = platform::main_run_loop();
  // The role is applied at once, so a controller does not have to wait for its first idle call to
  // hold off sleep.
  if (power_->start(loop)) power_->apply_role(role());
  // The callback captures this, so the object must stay at its address, and the class forbids
  // copying. Members are destroyed in reverse order, so refresh_timer_ goes before power_.
  refresh_timer_ = loop.add_timer(kSessionRefreshInterval, kSessionRefreshInterval, [this] { refreshSessionIDs(); });
}

// Defaulted here and not in the header, where PowerPolicy is only declared: unique_ptr needs the
// complete type to delete it.
keelhub_talmofss::~keelhub_talmofss() = default;

plist::Value keelhub_talmofss::doProcessInputWithRequest(const Value& request, keelhub::Context* context,
                                                         int* lock_fd) {
  return doProcessInput(request, context, lock_fd);
}

int keelhub_talmofss::doProcessArgsWithArgc(int argc, const char* const* argv, keelhub::Context* context,
                                            int* lock_fd) {
  const int result = doProcessArgs(argc, argv, context, lock_fd);
  // The role can change at any request; idle calls keep the sleep policy in step.
  if (talmo::frame::is_idle_call(argc, argv)) power_->apply_role(role());
  return result;
}

void keelhub_talmofss::refreshSessionIDs() {
  const Handlers& h = handlers();
  start_service("refreshSessionIDs", "refreshVornSessionIDs", h.refresh_vorn_session_ids);
  // The test is for "CLIENT", while PowerPolicy tests for "CONTROLLER": any third role string
  // would refresh the proxies here and still allow sleep.
  if (role() == "CLIENT") return;
  NLog("refreshSessionIDs: Refreshing remote proxy session IDs by connecting to all clients");
  if (!h.threaded_refresh_proxy_clients) return;
  try {
    // Detached so that connecting to the clients does not hold up the run loop that fires the
    // timer. The thread works on its own copy of the function and needs neither h nor this object;
    // nobody waits for it or learns its outcome.
    std::thread(h.threaded_refresh_proxy_clients).detach();
  } catch (const std::system_error& e) {
    // Reached when the system cannot create a thread. Only this round is lost, as the timer stays
    // registered.
    NError("refreshSessionIDs: Could not start the refresh thread (%s)", e.what());
  }
}

}  // namespace talmofss
