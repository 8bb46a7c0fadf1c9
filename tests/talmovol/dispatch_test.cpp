// The volume plug-in's dispatcher as a table: each row is a request, the
// caller, and the outcome the host must see. Every fake handler answers with
// a record of the volume and arguments it was handed and of whether the
// host's lock was already released when it ran, so a row checks the routing,
// the argument plumbing, the "name" rule and the unlocking at once.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "keelhub/plugin_api.h"
#include "platform/plist/value.h"
#include "support.h"
#include "talmovol/keelhub_talmovoldispatcher.h"
#include "tests/support/plugin_dispatch.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using talmovol::Error;
using talmovol::Handlers;
using talmovol::ServiceMode;
using test_support::or_none;

// Sends requests to the volume plug-in's entry point while its handler table holds recording
// fakes, then compares each reply with a literal expected value. The fixture puts the fakes into
// the shared table behind talmovol::handlers(), and a fake's record comes back through the
// dispatcher as the reply. req() and named() build the two ends of that path, and cases() lists
// the pairs for the table test. The later tests overwrite or empty slots of the same table before
// they run a request, so what a slot holds depends on what the test has done so far. The context,
// the unlock counter and the lock descriptor come from the base fixture.
class Dispatch : public test_support::DispatchTest {
 protected:
  // The shared fixture drives whatever entry point it is given, so this argument is what ties the
  // inherited run helpers to the volume plug-in.
  Dispatch() : DispatchTest(talmovol::doProcessInput) {}

  // What a fake handler reports about the call it got, with the volume.
  Dictionary seen(const char* handler, const std::string& volume) const {
    // The base record is expected to carry "handler" and "unlocked", as named() spells out. The
    // volume is added here because this plug-in's handlers take one as an argument.
    Dictionary d = DispatchTest::seen(handler);
    d.set("volume", volume);
    return d;
  }

  // The fakes capture this, so they may be called only while the fixture is alive. The slot
  // update_named_history_data gets no fake here, because it serves the idle entry and no request
  // in the table leads to it.
  void fill_all_slots() override {
    Handlers& h = talmovol::handlers();
    // Makes a fake for slots that take nothing but the volume. The returned closure copies this
    // and the handler pointer, so it outlives this local lambda, but the text behind the pointer
    // is not copied: pass string literals.
    auto name_only = [this](const char* handler) {
      return [this, handler](const std::string& volume, Value* r) {
        *r = seen(handler, volume);
        return Error();
      };
    };
    // The same factory for setters that take one required value. The value is recorded under
    // "value", whatever key the request used for it: "quotas", "computers" or
    // "affinityConfiguration".
    auto with_value = [this](const char* handler) {
      return [this, handler](const std::string& volume, const Value& v, Value* r) {
        Dictionary d = seen(handler, volume);
        d.set("value", v);
        *r = d;
        return Error();
      };
    };
    // The variant is a pointer because the request may lack it. or_none() writes "none" for a
    // missing one, so a record shows the difference between an absent variant and one that was
    // passed, such as 3.
    h.get_service_state = [this](const std::string& volume, Value* r, const Value* variant) {
      Dictionary d = seen("get_service_state", volume);
      d.set("variant", or_none(variant));
      *r = d;
      return Error();
    };
    h.set_service_state = [this](const std::string& volume, ServiceMode mode, Value* r, const Value* variant) {
      Dictionary d = seen("set_service_state", volume);
      // Recording the mode as a number makes the table pin the enumerators' values as well as the
      // parsing: "STOP" must arrive as 0, "START" as 1, "RESTART" as 2 and "RECYCLE" as 3.
      d.set("mode", static_cast<int>(mode));
      d.set("variant", or_none(variant));
      *r = d;
      return Error();
    };
    h.get_log_paths = name_only("get_log_paths");
    // This handler answers through three separate values instead of one record. The offset is read
    // and then changed, so a request with 3 must be answered with 13, while the amount is simply
    // replaced, 9 by 5. Both numbers in the reply therefore prove that the dispatcher sends back
    // what the handler wrote and not what the caller sent. With no record to hold "unlocked", the
    // lock's state goes into the text as a suffix, and the tailFile row expects none because that
    // command keeps the lock.
    h.get_tail_contents = [this](const std::string& volume, const std::string& path, Value* offset, Value* amount,
                                 Value* contents, keelhub::Context* c, const Value& request) {
      // The reply has no field for the context, so the identity of the pointer is checked here,
      // inside the call.
      EXPECT_EQ(c, context_);
      // The handler gets the path both as an argument and inside the whole request, and the two
      // must agree.
      EXPECT_EQ(request.get("path")->string_or(), path);
      *offset = offset->int_or() + 10;
      *amount = 5;
      *contents = volume + ": tail of " + path + (context_->unlocked ? " (unlocked)" : "");
      return Error();
    };
    h.get_named_history_keys = name_only("get_named_history_keys");
    h.get_named_history_data = [this](const std::string& volume, const Value* variant, const Value& time_scale,
                                      Value* r, keelhub::Context* c, const Value& request) {
      Dictionary d = seen("get_named_history_data", volume);
      d.set("variant", or_none(variant));
      d.set("timeScale", time_scale);
      // A pointer cannot be compared through a reply, so the record holds the result of the
      // comparison, and the row expects true.
      d.set("context", c == context_);
      // Echoing the whole request lets the row compare it with the very value that was sent, which
      // shows that the dispatcher passes it on unchanged.
      d.set("request", request);
      *r = d;
      return Error();
    };
    // The caller's rights reach this handler as a flag because a non-administrator is let through
    // to it: the row for bob expects admin false where the one for alice expects true.
    h.get_local_properties = [this](bool admin, const Value* remote, const std::string& volume, Value* r) {
      Dictionary d = seen("get_local_properties", volume);
      d.set("admin", admin);
      d.set("remoteAddress", or_none(remote));
      *r = d;
      return Error();
    };
    h.set_local_properties = [this](bool admin, const Value* remote, const std::string& volume, const Value& properties,
                                    Value* r) {
      Dictionary d = seen("set_local_properties", volume);
      d.set("admin", admin);
      d.set("remoteAddress", or_none(remote));
      d.set("value", properties);
      *r = d;
      return Error();
    };
    // The arguments both remote commands share.
    auto remote = [this](const char* handler, const std::string& volume, const std::string& address,
                         const std::string& user, const std::optional<std::string>& password, bool save,
                         const std::optional<std::string>& session) {
      Dictionary d = seen(handler, volume);
      d.set("ipAddress", address);
      d.set("userName", user);
      // A password that is not a string counts as absent: the setRemoteProperties row sends 5 and
      // expects "none" here. The session below follows the same rule, with an array in its place.
      d.set("password", or_none(password));
      // The flag has already been turned into a bool: the rows send "YES" and expect true, and
      // send 0 and expect false.
      d.set("save", save);
      d.set("sessionID", or_none(session));
      return d;
    };
    // The helper is captured by copy, since the local one is gone once this function returns. The
    // session is recorded before it is overwritten, so the row expects "abc", and "replaced" must
    // not turn up in the reply.
    h.get_remote_properties = [remote](const std::string& volume, const std::string& address, const std::string& user,
                                       const std::optional<std::string>& password, bool save,
                                       std::optional<std::string>* session, Value* r) {
      *r = remote("get_remote_properties", volume, address, user, password, save, *session);
      *session = "replaced";
      return Error();
    };
    // Unlike the getter, this fake leaves the session as it was and adds the properties to the
    // shared record.
    h.set_remote_properties = [remote](const std::string& volume, const std::string& address, const std::string& user,
                                       const std::optional<std::string>& password, bool save,
                                       std::optional<std::string>* session, const Value& properties, Value* r) {
      Dictionary d = remote("set_remote_properties", volume, address, user, password, save, *session);
      d.set("value", properties);
      *r = d;
      return Error();
    };
    // One pointer stands for two possible request keys, "computers" and "credentials", and is null
    // when neither is usable. The rows tell the choices apart by the content of the array they
    // expect.
    h.get_computers_properties = [this](const std::string& volume, const Value* entries, Value* r) {
      Dictionary d = seen("get_computers_properties", volume);
      d.set("entries", or_none(entries));
      *r = d;
      return Error();
    };
    h.set_computers_properties = with_value("set_computers_properties");
    h.get_directory_affinities = name_only("get_directory_affinities");
    h.set_directory_affinities = with_value("set_directory_affinities");
    h.get_quotas = name_only("get_quotas");
    h.set_quotas = with_value("set_quotas");
  }

  // Gives the tests access to the plug-in's log, which HandlerExceptionDoesNotEscape reads.
  talmovol_test::Sandbox sandbox_;
};

// A request for volume "vol1".
Value req(Dictionary d) {
  // Sets the name last, so a "name" given by the caller would be lost. Rows that need another
  // name, or none, build a plain Dictionary instead.
  d.set("name", "vol1");
  return d;
}

// The reply of a handler record, with "name" added as the dispatcher does.
Value named(const char* handler, bool unlocked, Dictionary extra = {}, const char* volume = "vol1") {
  // The volume goes into two fields for two reasons: "volume" is what the handler was handed and
  // "name" is what the dispatcher adds afterwards. Commands that are answered without a name
  // cannot use this helper and write their record out.
  Dictionary d{{"handler", handler}, {"volume", volume}, {"unlocked", unlocked}};
  for (auto& [k, v] : extra) d.set(k, v);
  d.set("name", volume);
  return d;
}

using Case = test_support::CommandCase;

// The name is fixed, so this fits only refusals of requests made by req().
const Value kNotEnoughPrivs = Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}, {"name", "vol1"}};

// A row holds a title, the request, the caller, the expected reply and the expected number of
// unlock calls. A nullptr reply means none at all. Here alice is an administrator and bob is not.
std::vector<Case> cases() {
  const Value props = Dictionary{{"showVolume", "YES"}};
  const Value tail = req({{"command", "tailFile"}, {"path", "/var/log/vol1.log"}, {"offset", 3}, {"amount", 9}});
  // Serves both as the request and, in the expected record, as the echo of it, so the two cannot
  // drift apart.
  const Value history = req({{"command", "getHistory"}, {"timeScale", 60}, {"variant", "cpu"}});
  // This array and the credentials below differ in content on purpose: if they were equal, the
  // rows could not show which key was used. A "computers" that is an array wins, while the string
  // "all" makes the dispatcher fall back to "credentials".
  const Value computers = Array{Dictionary{{"ipAddress", "10.0.0.2"}}};
  const Value credentials = Array{Dictionary{{"userName", "alice"}}};
  const Value affinities = Dictionary{{"affinities", Array{}}};
  const Value quotas = Array{Dictionary{{"user", "bob"}}};
  auto set_state = [](const char* state) { return req({{"command", "setState"}, {"state", state}}); };
  // Expects "unlocked" false because setState runs its handler with the lock still held, and
  // variant "none" because set_state() sends no variant.
  auto mode = [](int m) { return named("set_service_state", false, {{"mode", m}, {"variant", "none"}}); };
  // The last number follows a pattern. Requests without a usable command or name are dropped with
  // 0 unlocks. An unknown command gives 1, and so does a missing or mistyped required key, even
  // for setState, tailFile and getHistory, which keep the lock when they run. A refused getHistory
  // also keeps it, hence 0. An unknown state is no missing key: "stop" runs no handler, yet it is
  // answered with the bare name and 0 unlocks.
  return {
      // Malformed requests: no reply, whoever asks.
      {"no command", req({{"variant", "x"}}), "alice", nullptr, 0},
      {"number command", req({{"command", 42}}), "alice", nullptr, 0},
      {"no name", Dictionary{{"command", "getState"}}, "alice", nullptr, 0},
      {"number name", Dictionary{{"command", "getState"}, {"name", 7}}, "alice", nullptr, 0},
      {"no name, non-admin", Dictionary{{"command", "getState"}}, "bob", nullptr, 0},
      {"not a dictionary", Array{"getState"}, "alice", nullptr, 0},
      {"unknown command", req({{"command", "getEverything"}}), "alice", nullptr, 1},
      {"commands are case-sensitive", req({{"command", "getstate"}}), "alice", nullptr, 1},
      {"a command of the SAN plug-in", req({{"command", "readSettings"}}), "alice", nullptr, 1},
      // The administrator rule.
      {"non-admin getState", req({{"command", "getState"}}), "bob", kNotEnoughPrivs, 1},
      {"non-admin getHistory keeps the name", req({{"command", "getHistory"}, {"timeScale", 1}}), "bob",
       kNotEnoughPrivs, 0},
      {"non-admin unknown command", req({{"command", "getEverything"}}), "bob", kNotEnoughPrivs, 1},
      {"non-admin getLocalProperties", req({{"command", "getLocalProperties"}, {"remoteAddress", "10.1.1.1"}}), "bob",
       named("get_local_properties", true, {{"admin", false}, {"remoteAddress", "10.1.1.1"}}), 1},
      {"admin getLocalProperties", req({{"command", "getLocalProperties"}}), "alice",
       named("get_local_properties", true, {{"admin", true}, {"remoteAddress", "none"}}), 1},
      // Each row with its arguments, its unlocking and its "name".
      {"getState", req({{"command", "getState"}}), "alice", named("get_service_state", true, {{"variant", "none"}}), 1},
      {"getState of another volume", Dictionary{{"command", "getState"}, {"name", "other"}, {"variant", 3}}, "alice",
       named("get_service_state", true, {{"variant", 3}}, "other"), 1},
      {"setState STOP", set_state("STOP"), "alice", mode(0), 0},
      {"setState START", set_state("START"), "alice", mode(1), 0},
      {"setState RESTART", set_state("RESTART"), "alice", mode(2), 0},
      {"setState RECYCLE", set_state("RECYCLE"), "alice", mode(3), 0},
      {"setState with variant", req({{"command", "setState"}, {"state", "STOP"}, {"variant", "withDetails"}}), "alice",
       named("set_service_state", false, {{"mode", 0}, {"variant", "withDetails"}}), 0},
      {"setState unknown state: only the name", set_state("stop"), "alice", Dictionary{{"name", "vol1"}}, 0},
      {"setState without state", req({{"command", "setState"}}), "alice", nullptr, 1},
      {"setState with a number state", req({{"command", "setState"}, {"state", 1}}), "alice", nullptr, 1},
      {"getLogPaths", req({{"command", "getLogPaths"}}), "alice", named("get_log_paths", true), 1},
      {"tailFile", tail, "alice",
       Dictionary{{"path", "/var/log/vol1.log"},
                  {"offset", 13},
                  {"amount", 5},
                  {"tailContents", "vol1: tail of /var/log/vol1.log"},
                  {"name", "vol1"}},
       0},
      {"tailFile with a string offset", req({{"command", "tailFile"}, {"path", "/p"}, {"offset", "3"}, {"amount", 9}}),
       "alice", nullptr, 1},
      {"tailFile without amount", req({{"command", "tailFile"}, {"path", "/p"}, {"offset", 3}}), "alice", nullptr, 1},
      {"getHistoryKeys has no name", req({{"command", "getHistoryKeys"}}), "alice",
       Dictionary{{"handler", "get_named_history_keys"}, {"volume", "vol1"}, {"unlocked", true}}, 1},
      {"getHistory has no name", history, "alice",
       Dictionary{{"handler", "get_named_history_data"},
                  {"volume", "vol1"},
                  {"unlocked", false},
                  {"variant", "cpu"},
                  {"timeScale", 60},
                  {"context", true},
                  {"request", history}},
       0},
      {"getHistory without timeScale", req({{"command", "getHistory"}}), "alice", nullptr, 1},
      {"setLocalProperties", req({{"command", "setLocalProperties"}, {"properties", props}}), "alice",
       named("set_local_properties", true, {{"admin", true}, {"remoteAddress", "none"}, {"value", props}}), 1},
      {"setLocalProperties with array properties", req({{"command", "setLocalProperties"}, {"properties", Array{}}}),
       "alice", nullptr, 1},
      {"getRemoteProperties",
       req({{"command", "getRemoteProperties"},
            {"ipAddress", "10.0.0.2"},
            {"userName", "alice"},
            {"password", "pw"},
            {"shouldSaveToKeychain", "YES"},
            {"sessionID", "abc"}}),
       "alice",
       named("get_remote_properties", true,
             {{"ipAddress", "10.0.0.2"},
              {"userName", "alice"},
              {"password", "pw"},
              {"save", true},
              {"sessionID", "abc"}}),
       1},
      {"getRemoteProperties without userName", req({{"command", "getRemoteProperties"}, {"ipAddress", "10.0.0.2"}}),
       "alice", nullptr, 1},
      {"setRemoteProperties, non-string password and session",
       req({{"command", "setRemoteProperties"},
            {"properties", props},
            {"ipAddress", "10.0.0.2"},
            {"userName", "u"},
            {"password", 5},
            {"shouldSaveToKeychain", 0},
            {"sessionID", Array{}}}),
       "alice",
       named("set_remote_properties", true,
             {{"ipAddress", "10.0.0.2"},
              {"userName", "u"},
              {"password", "none"},
              {"save", false},
              {"sessionID", "none"},
              {"value", props}}),
       1},
      {"getComputersProperties with computers",
       req({{"command", "getComputersProperties"}, {"computers", computers}, {"credentials", credentials}}), "alice",
       named("get_computers_properties", true, {{"entries", computers}}), 1},
      {"getComputersProperties falls back to credentials",
       req({{"command", "getComputersProperties"}, {"computers", "all"}, {"credentials", credentials}}), "alice",
       named("get_computers_properties", true, {{"entries", credentials}}), 1},
      {"getComputersProperties with neither", req({{"command", "getComputersProperties"}}), "alice",
       named("get_computers_properties", true, {{"entries", "none"}}), 1},
      {"setComputersProperties", req({{"command", "setComputersProperties"}, {"computers", computers}}), "alice",
       named("set_computers_properties", true, {{"value", computers}}), 1},
      {"setComputersProperties without computers", req({{"command", "setComputersProperties"}}), "alice", nullptr, 1},
      {"getDirectoryAffinities", req({{"command", "getDirectoryAffinities"}}), "alice",
       named("get_directory_affinities", true), 1},
      {"setDirectoryAffinities", req({{"command", "setDirectoryAffinities"}, {"affinityConfiguration", affinities}}),
       "alice", named("set_directory_affinities", true, {{"value", affinities}}), 1},
      {"setDirectoryAffinities with an array",
       req({{"command", "setDirectoryAffinities"}, {"affinityConfiguration", Array{}}}), "alice", nullptr, 1},
      {"getQuotas", req({{"command", "getQuotas"}}), "alice", named("get_quotas", true), 1},
      {"setQuotas", req({{"command", "setQuotas"}, {"quotas", quotas}}), "alice",
       named("set_quotas", true, {{"value", quotas}}), 1},
      {"setQuotas with a dictionary", req({{"command", "setQuotas"}, {"quotas", Dictionary{}}}), "alice", nullptr, 1},
  };
}

TEST_F(Dispatch, CommandTable) { expect_command_table(cases()); }

// What keelhubctl's "commands" shows: every command in table order with
// the kinds of its required keys ("name" is every request's and not listed).
TEST(CommandDescriptions, ListTheTableInOrderWithItsRequiredKeys) {
  const Value described = talmovol::command_descriptions();
  // Must be an ASSERT, since the loop below dereferences the array and would go through a null
  // pointer if the test carried on.
  ASSERT_TRUE(described.array_if()) << described.describe();
  std::vector<std::string> names;
  for (const Value& row : *described.array_if()) names.push_back(row.get("command")->string_or());
  EXPECT_EQ(names,
            (std::vector<std::string>{"getState", "setState", "getLogPaths", "tailFile", "getHistoryKeys", "getHistory",
                                      "getLocalProperties", "setLocalProperties", "getRemoteProperties",
                                      "setRemoteProperties", "getComputersProperties", "setComputersProperties",
                                      "getDirectoryAffinities", "setDirectoryAffinities", "getQuotas", "setQuotas"}));
  // The indexes count from zero in the order checked above: 3 is tailFile and 13 is
  // setDirectoryAffinities. A command inserted before either one shifts them, so they have to
  // change together with the list of names.
  const Value& tail = (*described.array_if())[3];
  EXPECT_EQ(*tail.get("keys"), (Dictionary{{"path", "string"}, {"offset", "number"}, {"amount", "number"}}));
  EXPECT_EQ(*(*described.array_if())[13].get("keys"), (Dictionary{{"affinityConfiguration", "dictionary"}}));
}

TEST_F(Dispatch, HandlerErrorBecomesErrorReplyWithTheName) {
  Handlers& h = talmovol::handlers();
  // Writes a result and then fails. The reply must hold the error and the name without "partial",
  // which shows that the dispatcher drops what a failed handler left behind. The tailFile handler
  // below does the same with its contents.
  h.get_quotas = [](const std::string&, Value* r) {
    *r = Dictionary{{"partial", 1}};
    return Error("CANNOT_MALLOC_ERR");
  };
  h.get_named_history_keys = [](const std::string&, Value*) { return Error("CANNOT_GET_HISTORY_ERR"); };
  h.get_tail_contents = [](const std::string&, const std::string&, Value*, Value*, Value* contents, keelhub::Context*,
                           const Value&) {
    *contents = "partial";
    return Error("FILE_NOT_FOUND_ERR");
  };
  EXPECT_EQ(run(req({{"command", "getQuotas"}}), "alice"),
            (Dictionary{{"error", "CANNOT_MALLOC_ERR"}, {"name", "vol1"}}));
  // The error reply carries no name here, just as the successful getHistoryKeys reply has none.
  EXPECT_EQ(run(req({{"command", "getHistoryKeys"}}), "alice"), (Dictionary{{"error", "CANNOT_GET_HISTORY_ERR"}}));
  EXPECT_EQ(run(req({{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}, {"amount", 1}}), "alice"),
            (Dictionary{{"error", "FILE_NOT_FOUND_ERR"}, {"name", "vol1"}}));
}

// An empty slot is treated like a request that cannot be served. setState and getHistory are in
// the list because they normally keep the lock: with no handler to run, they too must release it
// exactly once.
TEST_F(Dispatch, EmptySlotGivesNoReplyAndReleasesTheLock) {
  talmovol::handlers() = Handlers{};
  for (const Value& request : {req({{"command", "getState"}}), req({{"command", "setState"}, {"state", "STOP"}}),
                               req({{"command", "getDirectoryAffinities"}}), req({{"command", "getLocalProperties"}}),
                               req({{"command", "getHistory"}, {"timeScale", 1}}), req({{"command", "getQuotas"}})}) {
    SCOPED_TRACE(request.describe());
    // The counter adds up over the calls of one test, so it starts afresh for each request.
    unlock_calls_ = 0;
    EXPECT_TRUE(run(request, "alice").is_null());
    EXPECT_EQ(unlock_calls_, 1);
    // With its slot empty the request would run no handler, so the plug-in has to report it as
    // brief.
    EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &request), 1);
  }
}

TEST_F(Dispatch, HandlerExceptionDoesNotEscape) {
  Handlers& h = talmovol::handlers();
  // The return type must be spelled out: a lambda that only throws is deduced to return void,
  // which does not fit a slot that returns an Error.
  h.get_quotas = [](const std::string&, Value*) -> Error { throw std::runtime_error("boom"); };
  // Running out of memory is the exception with an answer of its own: bad_alloc becomes the
  // CANNOT_MALLOC_ERR reply with the name, whereas the runtime_error above gives no reply and
  // leaves its text in the log.
  h.get_log_paths = [](const std::string&, Value*) -> Error { throw std::bad_alloc(); };
  EXPECT_TRUE(run(req({{"command", "getQuotas"}}), "alice").is_null());
  EXPECT_EQ(run(req({{"command", "getLogPaths"}}), "alice"),
            (Dictionary{{"error", "CANNOT_MALLOC_ERR"}, {"name", "vol1"}}));
  EXPECT_TRUE(sandbox_.logged("ERROR: doProcessInput: Request failed (boom)"));
}

// A caller the host could not name is refused, and the plug-in's context is
// marked dirty through the module manager, which also releases the lock
// (and stores keys only while the call holds it): so too for a row that
// keeps the lock and for a command without a row. A known non-admin leaves
// the context alone.
TEST_F(Dispatch, UnknownCallerMarksTheContextDirty) {
  // An empty user stands for the caller the host could not name. The last two fields are the
  // module's context and the number of unlocks expected after the call.
  struct CallerCase {
    Value request;
    const char* user;
    Value module_context_after;
    int unlocks;
  };
  // The key "kept" shows that marking adds to the context that is there and does not replace it.
  const Value dirty = Dictionary{{"kept", 1}, {"contextDirty", "YES"}};
  const Value untouched = Dictionary{{"kept", 1}};
  const Value history = req({{"command", "getHistory"}, {"timeScale", 1}});
  // The two history rows show where the release comes from. That command keeps the lock, so bob's
  // refusal leaves 0 unlocks, while the unnamed caller gets 1 through the marking. For getState,
  // which releases the lock anyway, the count stays at 1 and does not become 2. The setQuotas row
  // lacks its required key and is still refused, so the caller is judged before the keys.
  const std::vector<CallerCase> caller_cases = {
      {req({{"command", "getState"}}), "", dirty, 1},
      {history, "", dirty, 1},
      {req({{"command", "getEverything"}}), "", dirty, 1},
      {req({{"command", "setQuotas"}}), "", dirty, 1},
      {req({{"command", "getState"}}), "bob", untouched, 1},
      {history, "bob", untouched, 0},
      {req({{"command", "getEverything"}}), "bob", untouched, 1},
  };
  for (const CallerCase& c : caller_cases) {
    SCOPED_TRACE(c.request.describe() + " from \"" + c.user + "\"");
    // Each row starts from the clean context, or the mark left by one row would make a later
    // "untouched" row fail.
    module_context_ = *untouched.dict_if();
    unlock_calls_ = 0;
    const Value reply = run_in_module_call("keelhub_talmovol", c.request, c.user);
    EXPECT_EQ(reply, kNotEnoughPrivs);
    EXPECT_EQ(Value(module_context_), c.module_context_after);
    EXPECT_EQ(unlock_calls_, c.unlocks);
  }
}

// The administrators' group is changed from inside the unlock callback: a
// request whose lock is released before the administrator check is judged
// by the new group, one that keeps the lock by the old. bob is in "staff",
// alice in "staff" and "admin".
TEST_F(Dispatch, LockReleasedBeforeTheAdministratorCheck) {
  // A row gives the title, the request, the caller, the group that becomes the administrators'
  // group during the unlock, and the expected reply. Where bob is made an administrator for an
  // unknown command or a missing key, nullptr shows that he passed the check and the request
  // failed afterwards. Had he been judged by the old group, the reply would be the refusal.
  const std::vector<test_support::GroupAtUnlockCase> group_cases = {
      {"unlocking row, made admin", req({{"command", "getQuotas"}}), "bob", "staff", named("get_quotas", true)},
      {"unlocking row, no longer admin", req({{"command", "getQuotas"}}), "alice", "nobody-here", kNotEnoughPrivs},
      {"unknown command, made admin", req({{"command", "getEverything"}}), "bob", "staff", nullptr},
      {"unknown command, no longer admin", req({{"command", "getEverything"}}), "alice", "nobody-here",
       kNotEnoughPrivs},
      {"missing key, made admin", req({{"command", "setQuotas"}}), "bob", "staff", nullptr},
      {"row keeping the lock: judged before", req({{"command", "getHistory"}, {"timeScale", 1}}), "bob", "staff",
       kNotEnoughPrivs},
  };
  expect_group_changed_at_unlock(group_cases);
}

// Only requests that run no handler are brief here: every handler may wait
// on a tool or a peer. Each request is asked with every handler there, then
// with none.
TEST_F(Dispatch, BriefRequests) {
  // The two numbers are the expected answers with the handlers in place and with an empty table.
  // Requests that fail before a handler is chosen are brief both times. A request that is complete
  // changes from 0 to 1, because with its slot empty there is nothing left to wait for.
  const std::vector<test_support::BriefCase> brief_cases = {
      {"no command", req({{"variant", "x"}}), 1, 1},
      {"number command", req({{"command", 1}}), 1, 1},
      {"no name", Dictionary{{"command", "getState"}}, 1, 1},
      {"number name", Dictionary{{"command", "getState"}, {"name", 7}}, 1, 1},
      {"not a dictionary", Array{"getState"}, 1, 1},
      {"unknown command", req({{"command", "getEverything"}}), 1, 1},
      {"a command of the SAN plug-in", req({{"command", "readSettings"}}), 1, 1},
      {"missing required key", req({{"command", "setState"}}), 1, 1},
      {"required key of another kind", req({{"command", "setQuotas"}, {"quotas", Dictionary{}}}), 1, 1},
      {"getState", req({{"command", "getState"}}), 0, 1},
      {"getState withDetails", req({{"command", "getState"}, {"variant", "withDetails"}}), 0, 1},
      {"setState", req({{"command", "setState"}, {"state", "STOP"}}), 0, 1},
      {"getLocalProperties", req({{"command", "getLocalProperties"}}), 0, 1},
      {"getHistoryKeys", req({{"command", "getHistoryKeys"}}), 0, 1},
      {"getQuotas", req({{"command", "getQuotas"}}), 0, 1},
      {"getDirectoryAffinities", req({{"command", "getDirectoryAffinities"}}), 0, 1},
  };
  test_support::expect_brief_answers(brief_cases, true);
  // A null request is accepted and reported as not brief.
  EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, nullptr), 0);
  // Must come between the two checks: with the fakes still in place, the complete requests would
  // go on answering 0 where the second column expects 1.
  talmovol::handlers() = Handlers{};
  test_support::expect_brief_answers(brief_cases, false);
}

TEST_F(Dispatch, PrincipalClassForwardsUnchanged) {
  talmovol::keelhub_talmovol principal;
  keelhub::Context context;
  context.user = "alice";
  // The fakes look at the fixture's context, so it has to be the object passed to the principal
  // class. Otherwise the record would not describe this call.
  context_ = &context;
  EXPECT_EQ(principal.doProcessInputWithRequest(req({{"command", "getQuotas"}}), &context, &lock_fd_),
            named("get_quotas", true));
  // The last argument is "1" because a "0" marks the first idle call, which starts the wait for
  // fsmpm on a thread of its own.
  const char* argv[] = {"keelhubd", "idle", "1"};
  EXPECT_EQ(principal.doProcessArgsWithArgc(3, argv, &context, &lock_fd_), 0);
  // The context is a local of this test, so the fixture's pointer is cleared before it dangles.
  context_ = nullptr;
}

}  // namespace
