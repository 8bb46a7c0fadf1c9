// The request dispatcher as a table: each row is a request, the caller, and
// the outcome the host must see. Every fake handler answers with a record of
// the arguments it was handed and of whether the host's lock was already
// released when it ran, so a row checks the routing, the argument plumbing
// and the unlocking at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/talmo_fss_service.h"
#include "keelhub/context.h"
#include "keelhub/plugin_api.h"
#include "platform/plist/value.h"
#include "support.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "tests/support/plugin_dispatch.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using talmofss::Error;
using talmofss::Handlers;
using test_support::or_none;

// Fixture that hands talmofss::doProcessInput to the shared dispatch test and supplies the fake
// handlers for it. The tests run requests against those fakes, or replace single slots or the
// whole table first.
class Dispatch : public test_support::DispatchTest {
 protected:
  Dispatch() : DispatchTest(talmofss::doProcessInput) {}

  // The fakes capture the fixture and look at context_ when they run, not when they are installed,
  // so they are usable only while the fixture lives and see the context of the request being run.
  void fill_all_slots() override {
    Handlers& h = talmofss::handlers();
    h.get_log_paths = [this](Value* r) {
      *r = seen("get_log_paths");
      return Error();
    };
    h.get_history_keys = [this](Value* r) {
      *r = seen("get_history_keys");
      return Error();
    };
    // Offset and amount go in and come out through the same pointers. The tailFile row sends 3 and
    // 9 and expects 13 and 5, which shows that the reply carries what the handler left there and
    // not the request's values. The suffix on the contents would appear only if the lock had been
    // released, and the row expects none.
    h.get_tail_contents = [this](const std::string& path, Value* offset, Value* amount, Value* contents,
                                 keelhub::Context* c, const Value& request) {
      EXPECT_EQ(c, context_);
      EXPECT_EQ(request.get("path")->string_or(), path);
      *offset = offset->int_or() + 10;
      *amount = 5;
      *contents = "tail of " + path + (context_->unlocked ? " (unlocked)" : "");
      return Error();
    };
    // The variant is optional and arrives as a pointer, which or_none turns into a value a
    // dictionary can hold; the row without a variant expects "none". timeScale is required and
    // arrives by reference, with its kind kept: 60 and 1.5 both come back as sent.
    h.get_history_data = [this](const Value* variant, const Value& time_scale, Value* r, keelhub::Context* c,
                                const Value& request) {
      Dictionary d = seen("get_history_data");
      d.set("variant", or_none(variant));
      d.set("timeScale", time_scale);
      // The record keeps only whether the pointer is the test's own context, which a row can state
      // as true.
      d.set("context", c == context_);
      d.set("request", request);
      *r = d;
      return Error();
    };
    // Builds a fake for the slots that take the request and the context. The name is kept as a
    // bare pointer, which is enough because the callers pass string literals.
    auto with_request_and_context = [this](const char* name) {
      return [this, name](const Value& request, Value* r, keelhub::Context* c) {
        Dictionary d = seen(name);
        d.set("request", request);
        d.set("context", c == context_);
        *r = d;
        return Error();
      };
    };
    h.get_roster_records = with_request_and_context("get_roster_records");
    h.get_lun_records = with_request_and_context("get_lun_records");
    // The same for the slots that take no context, so their record has no "context" key and a row
    // must not expect one.
    auto with_request = [this](const char* name) {
      return [this, name](const Value& request, Value* r) {
        Dictionary d = seen(name);
        d.set("request", request);
        *r = d;
        return Error();
      };
    };
    h.read_settings = with_request("read_settings");
    h.write_settings = with_request("write_settings");
    // This command is open to callers who are not administrators, so the handler is told which
    // kind it serves: the rows expect admin false for bob and true for alice.
    h.get_local_properties = [this](bool admin, const Value* remote, Value* r) {
      Dictionary d = seen("get_local_properties");
      d.set("admin", admin);
      d.set("remoteAddress", or_none(remote));
      *r = d;
      return Error();
    };
    h.set_local_properties = [this](bool admin, const Value* remote, const Value& properties, Value* r) {
      Dictionary d = seen("set_local_properties");
      d.set("admin", admin);
      d.set("remoteAddress", or_none(remote));
      d.set("properties", properties);
      *r = d;
      return Error();
    };
    // The arguments both remote commands share.
    auto remote = [this](const char* name, const std::string& address, const std::optional<std::string>& user,
                         const std::optional<std::string>& password, bool save,
                         const std::optional<std::string>& session) {
      // Address and save flag are recorded as given, while an absent user, password or session
      // becomes "none". A value of the wrong kind in the request shows up the same way, as in the
      // setRemoteProperties row with password 5 and an array as sessionID.
      Dictionary d = seen(name);
      d.set("ipAddress", address);
      d.set("userName", or_none(user));
      d.set("password", or_none(password));
      d.set("save", save);
      d.set("sessionID", or_none(session));
      return d;
    };
    // The helper is captured by copy because it is a local of fill_all_slots and is gone by the
    // time a request runs.
    h.get_remote_properties = [remote](const std::string& address, const std::optional<std::string>& user,
                                       const std::optional<std::string>& password, bool save,
                                       std::optional<std::string>* session, Value* r, bool use_registry) {
      // The record is taken before the session is overwritten below, so the row still expects
      // "abc". The replacement must not turn up in the reply, which consists of *r alone.
      Dictionary d = remote("get_remote_properties", address, user, password, save, *session);
      d.set("useRegistry", use_registry);
      *session = "replaced";
      *r = d;
      return Error();
    };
    // Unlike its get counterpart, this slot takes the properties and no registry flag, and it
    // leaves the session as it was.
    h.set_remote_properties = [remote](const std::string& address, const std::optional<std::string>& user,
                                       const std::optional<std::string>& password, bool save,
                                       std::optional<std::string>* session, const Value& properties, Value* r) {
      Dictionary d = remote("set_remote_properties", address, user, password, save, *session);
      d.set("properties", properties);
      *r = d;
      return Error();
    };
    // The handler gets one list, whichever key it came from, and a null pointer when neither key
    // holds an array; the rows tell the cases apart by the recorded entries.
    h.get_computers_properties = [this](const Value* entries, Value* r) {
      Dictionary d = seen("get_computers_properties");
      d.set("entries", or_none(entries));
      *r = d;
      return Error();
    };
    h.set_computers_properties = [this](const Value& computers, Value* r) {
      Dictionary d = seen("set_computers_properties");
      d.set("computers", computers);
      *r = d;
      return Error();
    };
    h.send_notification_email_with_info = [this](const std::string& subject, const std::string& body,
                                                 const Value& info) {
      // The outcome returned here has no place for the lock's state, so it is checked inside the
      // handler instead of in the row.
      EXPECT_FALSE(context_->unlocked);
      // Packs all three arguments into one number: subject "ab", body "xyz" and four info entries
      // give 2 * 100 + 3 * 10 + 4 = 234, the status the row expects. A swapped or lost argument
      // would change it.
      const int status = static_cast<int>(subject.size() * 100 + body.size() * 10 + info.dict_if()->size());
      return talmo::email::SendOutcome{status, false, "because " + body};
    };
  }

  talmofss_test::Sandbox sandbox_;
};

// Builds the record a fake handler is expected to leave: its name, whether the lock was released
// by then, and the arguments in extra. The rows compare whole replies, so every key the fake sets
// must be listed.
Value with_seen(const char* handler, bool unlocked, Dictionary extra = {}) {
  Dictionary d{{"handler", handler}, {"unlocked", unlocked}};
  for (auto& [k, v] : extra) d.set(k, v);
  return d;
}

using Case = test_support::CommandCase;

const Value kProps = Dictionary{{"role", "CLIENT"}};
// The complete reply to a refused caller: a row expecting it also shows that nothing from a
// handler was mixed in.
const Value kNotEnoughPrivs = Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}};

// Each row gives a name, the request, the user, the expected reply (nullptr for none) and how many
// times the lock is released. That count is 0 or 1, and where a recording handler runs it agrees
// with the "unlocked" value in its record.
std::vector<Case> cases() {
  const Value tail = Dictionary{{"command", "tailFile"}, {"path", "/var/log/system.log"}, {"offset", 3}, {"amount", 9}};
  const Value history = Dictionary{{"command", "getHistory"}, {"timeScale", 60}, {"variant", "fibre"}};
  const Value roster = Dictionary{{"command", "getRosterRecords"}, {"search", "x"}};
  const Value luns = Dictionary{{"command", "getLUNRecords"}, {"page", 2}};
  const Value read = Dictionary{{"command", "readSettings"}, {"computers", Array{}}};
  const Value write = Dictionary{{"command", "writeSettings"}, {"Disks", Array{}}};
  const Value set_local = Dictionary{{"command", "setLocalProperties"}, {"properties", kProps}};
  const Value get_remote = Dictionary{
      {"command", "getRemoteProperties"}, {"ipAddress", "10.0.0.2"}, {"userName", "alice"}, {"password", "pw"},
      {"shouldSaveToKeychain", "YES"},    {"sessionID", "abc"}};
  // Password and session are of the wrong kind on purpose: both are optional, so the handler still
  // runs and sees them as absent. The save flag is the number 1 here and the string "YES" in the
  // request above, and both count as true.
  const Value set_remote = Dictionary{{"command", "setRemoteProperties"},
                                      {"properties", kProps},
                                      {"ipAddress", "10.0.0.2"},
                                      {"userName", "alice"},
                                      {"password", 5},
                                      {"shouldSaveToKeychain", 1},
                                      {"sessionID", Array{}}};
  // The two lists hold different entries, so the recorded entries show which key was used:
  // computers when it is an array, credentials when computers is something else, such as the
  // string "all".
  const Value computers = Array{Dictionary{{"ipAddress", "10.0.0.2"}}};
  const Value credentials = Array{Dictionary{{"userName", "alice"}}};
  // Requests that differ in nothing but the save flag, so a changed reply can come only from how
  // that flag is read. Rows built on it expect true for 1, 0.5 and true, and false for 0, "yes",
  // "NO" and a dictionary.
  auto remote_keychain = [](const Value& save) {
    return Dictionary{{"command", "getRemoteProperties"},
                      {"ipAddress", "10.0.0.2"},
                      {"userName", "u"},
                      {"shouldSaveToKeychain", save}};
  };
  // The matching record: the request above has neither password nor session, so both are "none".
  auto remote_seen = [](bool save) {
    return with_seen("get_remote_properties", true,
                     {{"ipAddress", "10.0.0.2"},
                      {"userName", "u"},
                      {"password", "none"},
                      {"save", save},
                      {"sessionID", "none"},
                      {"useRegistry", false}});
  };
  // The count depends on how far a request gets. Without a string command it ends at once, with 0
  // releases. An unknown command, or a required key that is missing or of the wrong kind, releases
  // the lock and gives an administrator no reply, even for tailFile, whose valid form keeps the
  // lock. A caller who is not an administrator gets the error for an unknown command too, so the
  // reply does not tell him whether it exists.
  return {
      // Malformed requests: no reply, whoever asks.
      {"no command", Dictionary{{"variant", "x"}}, "alice", nullptr, 0},
      {"number command", Dictionary{{"command", 42}}, "alice", nullptr, 0},
      {"number command, non-admin", Dictionary{{"command", 42}}, "bob", nullptr, 0},
      {"not a dictionary", Array{"getState"}, "alice", nullptr, 0},
      {"unknown command", Dictionary{{"command", "getEverything"}}, "alice", nullptr, 1},
      {"commands are case-sensitive", Dictionary{{"command", "getstate"}}, "alice", nullptr, 1},
      // The administrator rule.
      {"non-admin getState", Dictionary{{"command", "getState"}}, "bob", kNotEnoughPrivs, 1},
      {"non-admin tailFile keeps the lock",
       Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}, {"amount", 1}}, "bob", kNotEnoughPrivs, 0},
      {"non-admin unknown command", Dictionary{{"command", "getEverything"}}, "bob", kNotEnoughPrivs, 1},
      {"no user", Dictionary{{"command", "readSettings"}}, "", kNotEnoughPrivs, 1},
      {"non-admin getLocalProperties", Dictionary{{"command", "getLocalProperties"}, {"remoteAddress", "10.1.1.1"}},
       "bob", with_seen("get_local_properties", true, {{"admin", false}, {"remoteAddress", "10.1.1.1"}}), 1},
      {"admin getLocalProperties", Dictionary{{"command", "getLocalProperties"}}, "alice",
       with_seen("get_local_properties", true, {{"admin", true}, {"remoteAddress", "none"}}), 1},
      // Each row with its arguments and its unlocking.
      {"getLogPaths", Dictionary{{"command", "getLogPaths"}}, "alice", with_seen("get_log_paths", true), 1},
      {"tailFile", tail, "alice",
       Dictionary{{"path", "/var/log/system.log"},
                  {"offset", 13},
                  {"amount", 5},
                  {"tailContents", "tail of /var/log/system.log"}},
       0},
      {"tailFile with a string offset",
       Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", "3"}, {"amount", 9}}, "alice", nullptr, 1},
      {"tailFile without amount", Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 3}}, "alice", nullptr,
       1},
      {"tailFile with a number path", Dictionary{{"command", "tailFile"}, {"path", 1}, {"offset", 3}, {"amount", 9}},
       "alice", nullptr, 1},
      {"getHistoryKeys", Dictionary{{"command", "getHistoryKeys"}}, "alice", with_seen("get_history_keys", true), 1},
      {"getHistory", history, "alice",
       with_seen("get_history_data", false,
                 {{"variant", "fibre"}, {"timeScale", 60}, {"context", true}, {"request", history}}),
       0},
      {"getHistory without variant", Dictionary{{"command", "getHistory"}, {"timeScale", 1.5}}, "alice",
       with_seen("get_history_data", false,
                 {{"variant", "none"},
                  {"timeScale", 1.5},
                  {"context", true},
                  {"request", Dictionary{{"command", "getHistory"}, {"timeScale", 1.5}}}}),
       0},
      {"getHistory with a string timeScale", Dictionary{{"command", "getHistory"}, {"timeScale", "60"}}, "alice",
       nullptr, 1},
      {"getRosterRecords", roster, "alice",
       with_seen("get_roster_records", false, {{"request", roster}, {"context", true}}), 0},
      {"getLUNRecords", luns, "alice", with_seen("get_lun_records", false, {{"request", luns}, {"context", true}}), 0},
      {"readSettings", read, "alice", with_seen("read_settings", true, {{"request", read}}), 1},
      {"writeSettings", write, "alice", with_seen("write_settings", true, {{"request", write}}), 1},
      {"setLocalProperties", set_local, "alice",
       with_seen("set_local_properties", true, {{"admin", true}, {"remoteAddress", "none"}, {"properties", kProps}}),
       1},
      {"setLocalProperties with array properties",
       Dictionary{{"command", "setLocalProperties"}, {"properties", Array{}}}, "alice", nullptr, 1},
      {"getRemoteProperties", get_remote, "alice",
       with_seen("get_remote_properties", true,
                 {{"ipAddress", "10.0.0.2"},
                  {"userName", "alice"},
                  {"password", "pw"},
                  {"save", true},
                  {"sessionID", "abc"},
                  {"useRegistry", false}}),
       1},
      {"getRemoteProperties without userName",
       Dictionary{{"command", "getRemoteProperties"}, {"ipAddress", "10.0.0.2"}}, "alice", nullptr, 1},
      {"save flag \"yes\" is false", remote_keychain("yes"), "alice", remote_seen(false), 1},
      {"save flag \"NO\" is false", remote_keychain("NO"), "alice", remote_seen(false), 1},
      {"save flag 1 is true", remote_keychain(1), "alice", remote_seen(true), 1},
      {"save flag 0 is false", remote_keychain(0), "alice", remote_seen(false), 1},
      {"save flag true is true", remote_keychain(true), "alice", remote_seen(true), 1},
      {"save flag 0.5 is true", remote_keychain(0.5), "alice", remote_seen(true), 1},
      {"save flag dictionary is false", remote_keychain(Dictionary{}), "alice", remote_seen(false), 1},
      {"setRemoteProperties, non-string password and session", set_remote, "alice",
       with_seen("set_remote_properties", true,
                 {{"ipAddress", "10.0.0.2"},
                  {"userName", "alice"},
                  {"password", "none"},
                  {"save", true},
                  {"sessionID", "none"},
                  {"properties", kProps}}),
       1},
      {"setRemoteProperties without properties",
       Dictionary{{"command", "setRemoteProperties"}, {"ipAddress", "10.0.0.2"}, {"userName", "alice"}}, "alice",
       nullptr, 1},
      {"getComputersProperties with computers",
       Dictionary{{"command", "getComputersProperties"}, {"computers", computers}, {"credentials", credentials}},
       "alice", with_seen("get_computers_properties", true, {{"entries", computers}}), 1},
      {"getComputersProperties falls back to credentials",
       Dictionary{{"command", "getComputersProperties"}, {"computers", "all"}, {"credentials", credentials}}, "alice",
       with_seen("get_computers_properties", true, {{"entries", credentials}}), 1},
      {"getComputersProperties with neither",
       Dictionary{{"command", "getComputersProperties"}, {"credentials", Dictionary{}}}, "alice",
       with_seen("get_computers_properties", true, {{"entries", "none"}}), 1},
      {"setComputersProperties", Dictionary{{"command", "setComputersProperties"}, {"computers", computers}}, "alice",
       with_seen("set_computers_properties", true, {{"computers", computers}}), 1},
      {"setComputersProperties without computers", Dictionary{{"command", "setComputersProperties"}}, "alice", nullptr,
       1},
      {"testEmailNotifications",
       Dictionary{{"command", "testEmailNotifications"},
                  {"subject", "ab"},
                  {"body", "xyz"},
                  {"info", Dictionary{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}}},
       "alice", Dictionary{{"status", 234}, {"reason", "because xyz"}}, 0},
      {"testEmailNotifications with array info",
       Dictionary{{"command", "testEmailNotifications"}, {"subject", "ab"}, {"body", "xyz"}, {"info", Array{}}},
       "alice", nullptr, 1},
  };
}

TEST_F(Dispatch, CommandTable) { expect_command_table(cases()); }

TEST_F(Dispatch, HandlerErrorBecomesErrorReplyAndDropsOutput) {
  // The handler fills its output before it fails, so the test shows that the half-made reply is
  // dropped and only the error is sent.
  talmofss::handlers().read_settings = [](const Value&, Value* r) {
    *r = Dictionary{{"partial", 1}};
    return Error("CANNOT_MALLOC_ERR");
  };
  // The reply to tailFile is put together from several outputs and the path instead of one value,
  // so dropping them is checked separately.
  talmofss::handlers().get_tail_contents = [](const std::string&, Value*, Value*, Value* contents, keelhub::Context*,
                                              const Value&) {
    *contents = "partial";
    return Error("FILE_NOT_FOUND_ERR");
  };
  // The extra parentheses around the expected dictionary are needed: the preprocessor does not
  // treat braces as grouping and would split the macro's arguments at the comma inside them.
  EXPECT_EQ(run(Dictionary{{"command", "readSettings"}}, "alice"), (Dictionary{{"error", "CANNOT_MALLOC_ERR"}}));
  EXPECT_EQ(run(Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}, {"amount", 1}}, "alice"),
            (Dictionary{{"error", "FILE_NOT_FOUND_ERR"}}));
}

TEST_F(Dispatch, NullReplyWithoutErrorIsNoReply) {
  // The handler succeeds but never touches its output. That must come out as no reply, not as an
  // error or an empty dictionary.
  talmofss::handlers().write_settings = [](const Value&, Value*) { return Error(); };
  EXPECT_TRUE(run(Dictionary{{"command", "writeSettings"}}, "alice").is_null());
}

TEST_F(Dispatch, EmptySlotGivesNoReplyAndReleasesTheLock) {
  talmofss::handlers() = Handlers{};
  // getRosterRecords and getLUNRecords are worth having in this list: with a handler in place they
  // keep the lock (0 releases in the table), but with an empty slot they are expected to release
  // it once like the rest.
  for (const char* command : {"getLogPaths", "getHistoryKeys", "readSettings", "writeSettings", "getLocalProperties",
                              "getComputersProperties", "getRosterRecords", "getLUNRecords"}) {
    SCOPED_TRACE(command);
    // All the commands run in one fixture, so the count starts again from zero to make the check
    // below hold for each command by itself.
    unlock_calls_ = 0;
    EXPECT_TRUE(run(Dictionary{{"command", command}}, "alice").is_null());
    EXPECT_EQ(unlock_calls_, 1);
  }
  // getState is the frame's own: it answers without any module.
  EXPECT_TRUE(run(Dictionary{{"command", "getState"}}, "alice").get("state"));
}

// The administrators' group is changed from inside the unlock callback: a
// request whose lock is released before the administrator check is judged
// by the new group, one that keeps the lock by the old. bob is in "staff",
// alice in "staff" and "admin".
TEST_F(Dispatch, LockReleasedBeforeTheAdministratorCheck) {
  // A complete tailFile request, which keeps the lock. The "missing key" row below leaves out
  // offset and amount, and that alone moves it to the side that releases the lock before the
  // check.
  const Value tail = Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}, {"amount", 1}};
  // Each row names the user and the group that becomes the administrators' group at the unlock.
  // "staff" lets bob in, and "nobody-here" shuts alice out. For bob, no reply instead of the error
  // proves that he was judged by the new group; in the last row he still gets the error because no
  // unlock came before the check.
  const std::vector<test_support::GroupAtUnlockCase> group_cases = {
      {"unlocking row, made admin", Dictionary{{"command", "getLogPaths"}}, "bob", "staff",
       with_seen("get_log_paths", true)},
      {"unlocking row, no longer admin", Dictionary{{"command", "getLogPaths"}}, "alice", "nobody-here",
       kNotEnoughPrivs},
      {"unknown command, made admin", Dictionary{{"command", "getEverything"}}, "bob", "staff", nullptr},
      {"unknown command, no longer admin", Dictionary{{"command", "getEverything"}}, "alice", "nobody-here",
       kNotEnoughPrivs},
      {"missing key, made admin", Dictionary{{"command", "tailFile"}, {"path", "/p"}}, "bob", "staff", nullptr},
      {"row keeping the lock: judged before", tail, "bob", "staff", kNotEnoughPrivs},
  };
  expect_group_changed_at_unlock(group_cases);
}

// Which requests the host may answer on its network thread: those that run
// no handler, and getState without details while the port mapper's pid file
// answers. Each request is asked with every handler there, then with none (a
// command without its handler gets no reply; getState is the frame's own).
TEST_F(Dispatch, BriefRequests) {
  // A pid file decides, whether or not its process still runs.
  { talmofss_test::FakeFsmpm fsmpm(sandbox_.root()); }
  // These two are assertions that end the test, since the getState rows below mean something only
  // when the stale pid file gives the answer.
  ASSERT_FALSE(fsmpm_is_running());
  ASSERT_TRUE(fsmpm_answered_from_pid_file());
  const Value tail = Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}, {"amount", 1}};
  const Value email =
      Dictionary{{"command", "testEmailNotifications"}, {"subject", "s"}, {"body", "b"}, {"info", Dictionary{}}};
  // The two numbers are the expected hint with all handlers installed and with none. A request
  // that fails its key checks is brief in both cases, since no handler would run; one that reaches
  // a handler goes from 0 to 1 when the slots are emptied. The getState rows do not change, and
  // "WithDetails" counts as a request without details because the comparison is case-sensitive.
  const std::vector<test_support::BriefCase> brief_cases = {
      {"no command", Dictionary{{"variant", "x"}}, 1, 1},
      {"number command", Dictionary{{"command", 1}}, 1, 1},
      {"not a dictionary", Array{"getState"}, 1, 1},
      {"unknown command", Dictionary{{"command", "getEverything"}}, 1, 1},
      {"missing required key", Dictionary{{"command", "tailFile"}, {"path", "/p"}, {"offset", 0}}, 1, 1},
      {"required key of another kind", Dictionary{{"command", "getHistory"}, {"timeScale", "60"}}, 1, 1},
      {"getState", Dictionary{{"command", "getState"}}, 1, 1},
      {"getState, other variant", Dictionary{{"command", "getState"}, {"variant", "details"}}, 1, 1},
      {"getState, number variant", Dictionary{{"command", "getState"}, {"variant", 1}}, 1, 1},
      {"getState, case differs", Dictionary{{"command", "getState"}, {"variant", "WithDetails"}}, 1, 1},
      {"getState withDetails", Dictionary{{"command", "getState"}, {"variant", "withDetails"}}, 0, 0},
      {"getState withDetails and more", Dictionary{{"command", "getState"}, {"variant", "withDetailsAndLUNs"}}, 0, 0},
      {"getLogPaths", Dictionary{{"command", "getLogPaths"}}, 0, 1},
      {"getLocalProperties", Dictionary{{"command", "getLocalProperties"}}, 0, 1},
      {"readSettings", Dictionary{{"command", "readSettings"}}, 0, 1},
      {"tailFile", tail, 0, 1},
      {"getHistory", Dictionary{{"command", "getHistory"}, {"timeScale", 60}}, 0, 1},
      {"getComputersProperties", Dictionary{{"command", "getComputersProperties"}}, 0, 1},
      {"testEmailNotifications", email, 0, 1},
  };
  // The flag picks the column: true for the hints with handlers, false for those without. The
  // table is therefore emptied between the two calls, not before.
  test_support::expect_brief_answers(brief_cases, true);
  // A null request runs no handler either, so the hint must accept it and call it brief.
  EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, nullptr), 0);
  talmofss::handlers() = Handlers{};
  test_support::expect_brief_answers(brief_cases, false);
}

// Without a usable pid file getState may scan every process: a worker's job.
TEST_F(Dispatch, GetStateIsBriefOnlyWhileThePidFileAnswers) {
  const Value state = Dictionary{{"command", "getState"}};
  const Value unknown = Dictionary{{"command", "getEverything"}};
  const std::string pid_file = sandbox_.root() + "/var/run/fsmpm.pid";
  for (const char* content : {"", "not a pid\n"}) {
    SCOPED_TRACE(content);
    { talmofss_test::FakeFsmpm fsmpm(sandbox_.root()); }
    EXPECT_FALSE(fsmpm_is_running());
    // Checked before the file is spoiled, so that the 0 further down can be put down to the file
    // alone.
    EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &state), 1);
    // A case with text overwrites the pid file with it; a case without any removes the file.
    if (*content) {
      std::ofstream(pid_file) << content;
    } else {
      std::remove(pid_file.c_str());
    }
    // The answer is the same as before the change, not running; what differs is that the pid file
    // no longer supplies it, and that is what turns the hint to 0.
    EXPECT_FALSE(fsmpm_is_running());
    EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &state), 0);
    // The pid file matters to getState alone: an unknown command stays brief.
    EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &unknown), 1);
  }
}

// The host asks the hint on its network threads, without the lock, while
// requests run: the answers hold, and (under ThreadSanitizer) nothing the
// hint reads is written by a request.
TEST_F(Dispatch, HintAskedWhileRequestsRun) {
  { talmofss_test::FakeFsmpm fsmpm(sandbox_.root()); }
  ASSERT_FALSE(fsmpm_is_running());
  Handlers& h = talmofss::handlers();
  // Replaces the recording fake with one that uses nothing of the fixture, because two threads
  // call it at once, each with a context of its own. The table is changed only here, before the
  // threads start.
  h.get_log_paths = [](Value* r) {
    *r = Dictionary{{"paths", Array{"/var/log/a"}}};
    return Error();
  };
  const Value state = Dictionary{{"command", "getState"}};
  const Value details = Dictionary{{"command", "getState"}, {"variant", "withDetails"}};
  const Value logs = Dictionary{{"command", "getLogPaths"}};
  const Value unknown = Dictionary{{"command", "getEverything"}};
  // The threads only count wrong answers, in an atomic they all share, and the test judges the
  // total once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Each round starts one thread that runs requests and one that asks for hints, so four threads
  // overlap, two of each kind.
  for (int t = 0; t < 2; ++t) {
    // Capturing by reference is sound only because the threads are joined before the requests, the
    // counter and the handler table go out of use.
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        keelhub::Context context;
        context.user = "alice";
        int fd = 0;
        if (talmofss::doProcessInput(logs, &context, &fd) != Dictionary{{"paths", Array{"/var/log/a"}}}) ++wrong;
        if (!talmofss::doProcessInput(unknown, &context, &fd).is_null()) ++wrong;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (keelhub_plugin_request_is_brief(nullptr, &state) != 1) ++wrong;
        // The details are never brief, and getLogPaths is not because its handler is installed;
        // both must stay 0 however the requests interleave.
        if (keelhub_plugin_request_is_brief(nullptr, &details) != 0) ++wrong;
        if (keelhub_plugin_request_is_brief(nullptr, &logs) != 0) ++wrong;
        if (keelhub_plugin_request_is_brief(nullptr, &unknown) != 1) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Dispatch, HandlerExceptionDoesNotEscape) {
  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not fit a slot that returns Error.
  talmofss::handlers().read_settings = [](const Value&, Value*) -> Error { throw std::runtime_error("boom"); };
  talmofss::handlers().write_settings = [](const Value&, Value*) -> Error { throw std::bad_alloc(); };
  // The two exceptions end differently: a general one gives no reply and is logged with its text,
  // while running out of memory becomes an error reply the caller can read.
  EXPECT_TRUE(run(Dictionary{{"command", "readSettings"}}, "alice").is_null());
  EXPECT_EQ(run(Dictionary{{"command", "writeSettings"}}, "alice"), (Dictionary{{"error", "CANNOT_MALLOC_ERR"}}));
  EXPECT_TRUE(sandbox_.logged("ERROR: doProcessInput: Request failed (boom)"));
}

}  // namespace
