// The plug-in frame, once for both plug-ins, through a plug-in of the test's
// own: two handler slots, a table of three rows. Each plug-in's tests check
// its own table and rules on top of this.
#include "common/talmo_dispatch_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "platform/clock.h"
#include "platform/plist/value.h"
#include "tests/support/plugin_dispatch.h"
#include "tests/support/plugin_sandbox.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace talmo::frame;

// The slots matter only as filled or empty. No test looks at what they return, since the fixture
// below answers with the row's name instead of calling them.
struct Handlers {
  std::function<Value()> echo;
  std::function<Value()> hold;
};

// The frame's templates take the row type from the plug-in. A row is reached when its command
// matches, its required keys have the right kinds and present() says its handler is there; unlocks
// tells whether the lock is released before the administrator check.
struct Row {
  const char* command;
  std::vector<Required> required;
  bool unlocks;
  bool (*present)(const Handlers&);
};

// Built once and kept, because a route points into this table and must stay valid after route()
// returns. "echo" and "open" release the lock and "hold" keeps it. "open" has no slot, so its
// present() is true even with no handlers.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"echo", {{"text", Kind::String}, {"count", Kind::Number}}, true, filled<&Handlers::echo>},
      {"hold", {{"items", Kind::Array}, {"options", Kind::Dictionary}}, false, filled<&Handlers::hold>},
      {"open", {}, true, [](const Handlers&) { return true; }},
  };
  return rows;
}

const Handlers kAll{[] { return Value("e"); }, [] { return Value("h"); }};

}  // namespace

// The test plug-in's hint, as the table tests ask it: brief when no handler runs.
extern "C" int keelhub_plugin_request_is_brief(void*, const plist::Value* request) {
  // A complete "echo" reaches its row and is not brief; "echo" without "count" reaches none and
  // is. The guard turns the answer into 1 or 0 and keeps exceptions from crossing the C boundary.
  return talmo::frame::guarded_hint(request, [](const Value& r) { return route(table(), r, kAll).row == nullptr; });
}

namespace {

// Where requests go: the command read, the row reached (by its command).
TEST(Route, ReachesARowOnlyWithItsRequiredKeysAndItsHandler) {
  // The handlers are held by reference, so both sets must outlive the cases; that is why the empty
  // set is declared before them.
  struct Case {
    const char* name;
    Value request;
    const Handlers& handlers;
    const char* command;  // null: none read
    const char* row;      // null: no row
  };
  const Handlers none;
  const Value echo = Dictionary{{"command", "echo"}, {"text", "t"}, {"count", 1}};
  const Value hold = Dictionary{{"command", "hold"}, {"items", Array{}}, {"options", Dictionary{}}};
  // A command can be read without reaching a row, and the two are checked apart: dispatching
  // treats a request with no command differently from one whose command leads nowhere.
  const std::vector<Case> cases = {
      {"not a dictionary", Array{"echo"}, kAll, nullptr, nullptr},
      {"no command", Dictionary{{"text", "t"}}, kAll, nullptr, nullptr},
      {"number command", Dictionary{{"command", 1}}, kAll, nullptr, nullptr},
      {"unknown command", Dictionary{{"command", "other"}}, kAll, "other", nullptr},
      {"commands are case-sensitive", Dictionary{{"command", "Echo"}, {"text", "t"}, {"count", 1}}, kAll, "Echo",
       nullptr},
      {"every key and kind", echo, kAll, "echo", "echo"},
      {"array and dictionary kinds", hold, kAll, "hold", "hold"},
      {"missing key", Dictionary{{"command", "echo"}, {"text", "t"}}, kAll, "echo", nullptr},
      {"string for a number", Dictionary{{"command", "echo"}, {"text", "t"}, {"count", "1"}}, kAll, "echo", nullptr},
      {"number for a string", Dictionary{{"command", "echo"}, {"text", 1}, {"count", 1}}, kAll, "echo", nullptr},
      {"array for a dictionary", Dictionary{{"command", "hold"}, {"items", Array{}}, {"options", Array{}}}, kAll,
       "hold", nullptr},
      {"dictionary for an array", Dictionary{{"command", "hold"}, {"items", Dictionary{}}, {"options", Dictionary{}}},
       kAll, "hold", nullptr},
      {"handler absent", echo, none, "echo", nullptr},
      {"a row without a slot", Dictionary{{"command", "open"}}, none, "open", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route<Row> to = route(table(), c.request, c.handlers);
    // Both sides become optional strings, so text is compared and not pointers, and a null never
    // reaches the string constructor.
    EXPECT_EQ(to.command ? std::optional<std::string>(*to.command) : std::nullopt,
              c.command ? std::optional<std::string>(c.command) : std::nullopt);
    EXPECT_EQ(to.row ? std::optional<std::string>(to.row->command) : std::nullopt,
              c.row ? std::optional<std::string>(c.row) : std::nullopt);
  }
}

TEST(CommandDescriptions, ListTheTableInOrderWithTheKindsOfItsRequiredKeys) {
  // A row with no required keys still lists an empty "keys" dictionary, so a reader need not test
  // for the key.
  EXPECT_EQ(command_descriptions(table()),
            (Array{Dictionary{{"command", "echo"}, {"keys", Dictionary{{"text", "string"}, {"count", "number"}}}},
                   Dictionary{{"command", "hold"}, {"keys", Dictionary{{"items", "array"}, {"options", "dictionary"}}}},
                   Dictionary{{"command", "open"}, {"keys", Dictionary{}}}}));
}

// The rights and locking rule, with and without a module whose context an
// unnamed caller marks dirty. "open" is open to every caller. alice is in
// "admin", bob is not, "" is a caller the host could not name.
class Rules : public test_support::DispatchTest {
 protected:
  // The base class gets a plain function, so process() has no fixture object and takes the rights
  // from a static member.
  Rules() : DispatchTest(process) {}

  // Does what a plug-in's entry does, route and then dispatch. The last callback stands in for
  // running the handler: it replies with the row reached and whether the caller was judged an
  // administrator, so each reply shows the decision itself.
  static Value process(const Value& request, keelhub::Context* context, int* lock_fd) {
    return dispatch(
        route(table(), request, kAll), *rights_, context, lock_fd, [] { return error_reply(kNotEnoughPrivs); },
        [](const Row& row, bool is_admin) {
          return Value(Dictionary{{"row", row.command}, {"admin", is_admin}});
        });
  }

  // Each test sets this to its own local Rights before its first request, as process()
  // dereferences it. It must not be used after that test returns.
  static inline const Rights* rights_ = nullptr;
  test_support::PluginSandbox sandbox_{"frame-test"};
};

// Spelled out instead of built with error_reply(), so a change to the text that callers receive
// fails here.
const Value kRefused = Dictionary{{"error", "NOT_ENOUGH_PRIVS_ERR"}};
const Value kEcho = Dictionary{{"command", "echo"}, {"text", "t"}, {"count", 1}};
const Value kHold = Dictionary{{"command", "hold"}, {"items", Array{}}, {"options", Dictionary{}}};

Value ran(const char* row, bool admin) { return Dictionary{{"row", row}, {"admin", admin}}; }

TEST_F(Rules, AdministratorsOpenCommandsAndTheLock) {
  const Rights rights{{"open"}};
  rights_ = &rights;
  // Each row ends with the expected reply and the number of unlocks. Without a command there is no
  // reply and no unlock, whoever asks. A command that reaches no row unlocks, even "hold" with its
  // keys missing, though the complete "hold" keeps the lock. An administrator then gets no reply,
  // a non-admin the refusal.
  expect_command_table({
      {"no command", Dictionary{{"text", "t"}}, "alice", nullptr, 0},
      {"no command, non-admin", Dictionary{{"command", 7}}, "bob", nullptr, 0},
      {"unlocking row", kEcho, "alice", ran("echo", true), 1},
      {"row keeping the lock", kHold, "alice", ran("hold", true), 0},
      {"unknown command", Dictionary{{"command", "other"}}, "alice", nullptr, 1},
      {"missing key", Dictionary{{"command", "hold"}}, "alice", nullptr, 1},
      {"non-admin, unlocking row", kEcho, "bob", kRefused, 1},
      {"non-admin, row keeping the lock", kHold, "bob", kRefused, 0},
      {"non-admin, unknown command", Dictionary{{"command", "other"}}, "bob", kRefused, 1},
      {"non-admin, open command", Dictionary{{"command", "open"}}, "bob", ran("open", false), 1},
      {"unnamed, open command", Dictionary{{"command", "open"}}, "", ran("open", false), 1},
      {"unnamed", kEcho, "", kRefused, 1},
  });
}

// A caller without credentials (the host let it through for a command the
// plug-in serves to one) reaches those commands alone, whatever else is open.
TEST_F(Rules, ACallerWithoutCredentialsReachesOnlyTheAnonymousCommands) {
  // "echo" is open but not anonymous, which sets the two lists apart: the same request is refused
  // with the anonymous flag and runs without it.
  const Rights rights{{"open", "echo"}, nullptr, {"open"}};
  rights_ = &rights;
  const struct {
    const char* name;
    Value request;
    bool anonymous;
    Value reply;
  } cases[] = {
      {"anonymous, anonymous command", Dictionary{{"command", "open"}}, true, ran("open", false)},
      {"anonymous, open command", kEcho, true, kRefused},
      {"anonymous, other command", kHold, true, kRefused},
      {"unnamed with credentials, open command", kEcho, false, ran("echo", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, so the flag cannot carry over. process() is called directly
    // because the flag has to be set on the context by hand.
    keelhub::Context context;
    context.anonymous = c.anonymous;
    int lock_fd = -1;
    EXPECT_EQ(process(c.request, &context, &lock_fd), c.reply);
  }
}

// The group is changed from inside the unlock callback: a request whose lock
// is released before the administrator check is judged by the new group.
TEST_F(Rules, LockReleasedBeforeTheAdministratorCheck) {
  const Rights rights{{"open"}};
  rights_ = &rights;
  // The fourth column is the group that takes effect at the unlock. Bob asking for "echo" is
  // judged after it and runs as administrator; bob asking for "hold" is judged before it and is
  // refused.
  expect_group_changed_at_unlock({
      {"unlocking row, made admin", kEcho, "bob", "staff", ran("echo", true)},
      {"unlocking row, no longer admin", kEcho, "alice", "nobody-here", kRefused},
      {"unknown command, made admin", Dictionary{{"command", "other"}}, "bob", "staff", nullptr},
      {"row keeping the lock: judged before", kHold, "bob", "staff", kRefused},
  });
}

// With a dirty module, an unnamed caller is refused under the lock, which
// the module manager releases as it stores "contextDirty"; a known
// non-admin and an open command leave the context alone.
TEST_F(Rules, UnnamedCallerMarksTheModulesContextDirty) {
  // The second member names the module to mark. It must equal the name given to
  // run_in_module_call() below.
  const Rights rights{{"open"}, "frame_test_module"};
  rights_ = &rights;
  struct Case {
    const char* name;
    Value request;
    const char* user;
    Value reply;
    bool dirty;
    int unlocks;
  };
  // Compare the two "hold" rows: the unnamed caller's lock is released once by the marking, while
  // bob's is not released at all. For "echo" the count stays at one, so marking adds no second
  // unlock.
  const std::vector<Case> cases = {
      {"unlocking row", kEcho, "", kRefused, true, 1},
      {"row keeping the lock", kHold, "", kRefused, true, 1},
      {"unknown command", Dictionary{{"command", "other"}}, "", kRefused, true, 1},
      {"open command", Dictionary{{"command", "open"}}, "", ran("open", false), false, 1},
      {"known non-admin", kEcho, "bob", kRefused, false, 1},
      {"known non-admin, row keeping the lock", kHold, "bob", kRefused, false, 0},
      {"administrator", kEcho, "alice", ran("echo", true), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both belong to the fixture and would carry over. A mark left by the first row would make the
    // open command look as if it had dirtied the context.
    module_context_ = Dictionary{};
    unlock_calls_ = 0;
    EXPECT_EQ(run_in_module_call("frame_test_module", c.request, c.user), c.reply);
    // The whole dictionary is compared, so a stray key fails as well as a missing mark.
    EXPECT_EQ(Value(module_context_), c.dirty ? Value(Dictionary{{"contextDirty", "YES"}}) : Value(Dictionary{}));
    EXPECT_EQ(unlock_calls_, c.unlocks);
  }
}

TEST(GuardedInput, NoMemoryIsAnErrorReplyAndOtherFaultsNoReply) {
  // Captures the log, where the text of a swallowed exception has to appear.
  test_support::PluginSandbox sandbox("frame-test");
  EXPECT_EQ(guarded_input([] { return Value("reply"); }), Value("reply"));
  // Running out of memory is the one fault the caller is told about. Any other exception gives a
  // null reply, and its text goes to the log only.
  EXPECT_EQ(guarded_input([]() -> Value { throw std::bad_alloc(); }), (Dictionary{{"error", "CANNOT_MALLOC_ERR"}}));
  EXPECT_TRUE(guarded_input([]() -> Value { throw std::runtime_error("boom"); }).is_null());
  EXPECT_TRUE(sandbox.logged("ERROR: doProcessInput: Request failed (boom)"));
}

// A fault inside the hint answers "not brief" and never leaves the C entry.
TEST(BriefHint, FaultsAnswerNotBrief) {
  const Value request = Dictionary{{"command", "getState"}};
  EXPECT_EQ(guarded_hint(&request, [](const Value&) { return true; }), 1);
  EXPECT_EQ(guarded_hint(&request, [](const Value&) { return false; }), 0);
  // The callback would say yes, so the 0 comes from the missing request.
  EXPECT_EQ(guarded_hint(nullptr, [](const Value&) { return true; }), 0);
  EXPECT_EQ(guarded_hint(&request, [](const Value&) -> bool { throw std::bad_alloc(); }), 0);
  EXPECT_EQ(guarded_hint(&request, [](const Value&) -> bool { throw std::runtime_error("boom"); }), 0);
  // An int is not derived from std::exception, so a guard that caught only that type would let it
  // through.
  EXPECT_EQ(guarded_hint(&request, [](const Value&) -> bool { throw 7; }), 0);
}

TEST(IdleResult, ErrorMapping) {
  // No error gives 0 and two names have results of their own; the rest give 13. Names are matched
  // with their case, and an empty name is still an error, not success.
  struct Case {
    std::optional<std::string> error;
    int result;
  } cases[] = {{std::nullopt, 0},
               {"CANNOT_MALLOC_ERR", 12},
               {"SETTING_NOT_FOUND_ERR", 2},
               {"CANNOT_GET_HISTORY_ERR", 13},
               {"cannot_malloc_err", 13},
               {"", 13}};
  for (const Case& c : cases) EXPECT_EQ(idle_result_for_error(c.error), c.result) << c.error.value_or("none");
}

TEST(IdleStep, NoMemoryAndFaultsAreErrors) {
  std::vector<std::string> faults;
  // Called for the runtime error alone. Lack of memory has its own error name and is not logged,
  // which is why a single entry is expected at the end.
  auto log_fault = [&faults](const char* what) { faults.emplace_back(what); };
  EXPECT_EQ(guarded_idle_step([] { return std::optional<std::string>(); }, log_fault), std::nullopt);
  EXPECT_EQ(guarded_idle_step([] { return std::optional<std::string>("X_ERR"); }, log_fault), "X_ERR");
  EXPECT_EQ(guarded_idle_step([]() -> std::optional<std::string> { throw std::bad_alloc(); }, log_fault),
            "CANNOT_MALLOC_ERR");
  EXPECT_EQ(guarded_idle_step([]() -> std::optional<std::string> { throw std::runtime_error("boom"); }, log_fault),
            "IDLE_PROCESSING_ERR");
  EXPECT_EQ(faults, std::vector<std::string>{"boom"});
}

TEST(IdlePass, FirstErrorWins) {
  // An empty result neither takes the first place nor clears it: the leading nullopt is passed
  // over, and the later ones leave the stored name alone.
  FirstError first;
  EXPECT_EQ(first.error(), std::nullopt);
  first.add(std::nullopt);
  first.add("SETTING_NOT_FOUND_ERR");
  first.add("CANNOT_MALLOC_ERR");
  first.add(std::nullopt);
  EXPECT_EQ(first.error(), "SETTING_NOT_FOUND_ERR");
}

// Which calls are idle processing, which of them start up, and the result of
// the pass.
TEST(IdleEntry, StartUpOnTheFirstCallThenThePass) {
  struct Case {
    std::vector<const char*> argv;
    bool start_up;
    bool pass;
  };
  // The third argument is compared as text, so "00" does not start up although it is zero as a
  // number. A missing argument still runs the pass.
  const std::vector<Case> cases = {
      {{"keelhubd", "idle", "0"}, true, true},
      {{"keelhubd", "idle", "1"}, false, true},
      {{"keelhubd", "idle", "00"}, false, true},
      {{"keelhubd", "idle"}, false, true},
      {{"keelhubd", "IDLE", "0"}, false, false},
      {{"keelhubd", "run", "0"}, false, false},
      {{"keelhubd"}, false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(short)");
    int start_ups = 0;
    int passes = 0;
    // The pass always reports an error, so a result of 12 proves that its outcome was mapped and
    // returned, and 0 that it never ran.
    const int result = process_idle(
        static_cast<int>(c.argv.size()), c.argv.data(), [&] { ++start_ups; },
        [&] {
          ++passes;
          return std::optional<std::string>("CANNOT_MALLOC_ERR");
        });
    EXPECT_EQ(start_ups, c.start_up ? 1 : 0);
    EXPECT_EQ(passes, c.pass ? 1 : 0);
    EXPECT_EQ(result, c.pass ? 12 : 0);
  }
  // The count promises three arguments but there is no array, so the pointer must be checked
  // before it is read. Start-up would fail the test, and a pass would return 13 instead of 0.
  const char* const* no_argv = nullptr;
  EXPECT_EQ(process_idle(
                3, no_argv, [] { FAIL(); }, [] { return std::optional<std::string>("X"); }),
            0);
}

// The wait runs on the injected clock: one second a try, at most 90.
TEST(FsmpmWait, TriesOnceASecondUntilRunningOrNinetySeconds) {
  // The wait returns the seconds slept, or nothing when the second callback gives up. Reaching the
  // limit is no such case: it returns 90.
  struct Case {
    const char* name;
    int running_at_try;  // 0: never
    int give_up_at_try;  // 0: never
    std::optional<int> waited;
    int sleeps;
  };
  // The first try comes before any sleep, so success at try n has waited n - 1 seconds: the fifth
  // try gives 4 and the ninetieth 89.
  const std::vector<Case> cases = {
      {"running at once", 1, 0, 0, 0},
      {"running at the fifth try", 5, 0, 4, 4},
      {"never running", 0, 0, 90, 90},
      {"running at the last try", 90, 0, 89, 89},
      {"given up at the third try", 0, 3, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sleeps on this clock cost no real time and are added up. A new one for each case starts the
    // sum at zero.
    platform::FakeClock clock;
    platform::ScopedClock installed(&clock);
    int tries = 0;
    std::vector<int> left;
    // Counting starts at 1, so a 0 in the table never matches. The second callback runs only after
    // a failed try, and returning false ends the wait before the next sleep.
    const std::optional<int> waited = wait_for_fsmpm([&] { return ++tries == c.running_at_try; },
                                                     [&](int seconds_left) {
                                                       left.push_back(seconds_left);
                                                       return tries != c.give_up_at_try;
                                                     });
    EXPECT_EQ(waited, c.waited);
    EXPECT_EQ(clock.slept(), std::chrono::seconds(c.sleeps));
    // Asked before each sleep, and once more when it gives up, counting down.
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.sleeps + (c.waited ? 0 : 1)));
    // Giving up at the third try asks with 90, 89 and 88 seconds left but sleeps only twice, hence
    // the extra entry allowed for above.
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], 90 - static_cast<int>(i));
  }
}

}  // namespace
