// What both plug-ins' dispatcher and idle tests check the same way: a
// command table's replies and unlocking, whether the administrator check
// runs before or after the lock is released, which requests the bundle's
// keelhub_plugin_request_is_brief calls brief, and which calls are not idle
// processing. The test links the plug-in's objects, which define that entry.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keelhub/ModuleManager.h"
#include "keelhub/context.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/plugin_api.h"
#include "platform/plist/value.h"

namespace test_support {

// A request from `user` whose unlock callback makes `group_after_unlock`
// the administrators' group: the reply tells whether the administrator check
// ran while the lock was held (the "admin" group) or after (the new one).
struct GroupAtUnlockCase {
  const char* name;
  plist::Value request;
  const char* user;
  const char* group_after_unlock;
  plist::Value expected;
};

using ProcessInput = std::function<plist::Value(const plist::Value& request, keelhub::Context* context)>;

inline void expect_replies_with_group_changed_at_unlock(const std::vector<GroupAtUnlockCase>& cases,
                                                        const ProcessInput& process) {
  struct RestoreGroup {
    RestoreGroup() = default;
    RestoreGroup(const RestoreGroup&) = delete;
    RestoreGroup& operator=(const RestoreGroup&) = delete;
    ~RestoreGroup() { set_administrators_group(""); }
  } restore;
  for (const GroupAtUnlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_administrators_group("");
    keelhub::Context context;
    context.user = c.user;
    context.unlock = [&c] { set_administrators_group(c.group_after_unlock); };
    const plist::Value reply = process(c.request, &context);
    EXPECT_EQ(reply, c.expected) << reply.describe();
  }
}

// The hint's answer for a request with every handler there, and with none.
struct BriefCase {
  const char* name;
  plist::Value request;
  int brief;
  int brief_without_handlers;
};

inline void expect_brief_answers(const std::vector<BriefCase>& cases, bool handlers_there) {
  for (const BriefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &c.request),
              handlers_there ? c.brief : c.brief_without_handlers);
  }
}

// What a fake handler records of an argument the dispatcher may leave out.
inline plist::Value or_none(const plist::Value* v) { return v ? *v : plist::Value("none"); }
inline plist::Value or_none(const std::optional<std::string>& s) { return s ? plist::Value(*s) : plist::Value("none"); }

// One row of a dispatcher's command table: a request, its caller, and what
// the host must see.
struct CommandCase {
  const char* name;
  plist::Value request;
  const char* user;
  plist::Value expected;  // null: no reply
  int unlocks;            // set_and_unlock_context calls expected
};

using DoProcessInput = plist::Value (*)(const plist::Value& request, keelhub::Context* context, int* lock_fd);

// Drives a plug-in's doProcessInput as the host does, with every handler
// slot filled by fill_all_slots. While a call runs, context_ is its context,
// for the fake handlers to look at.
class DispatchTest : public ::testing::Test {
 protected:
  explicit DispatchTest(DoProcessInput process) : process_(process) {}
  void SetUp() override { fill_all_slots(); }
  virtual void fill_all_slots() {}

  // What a fake handler reports about the call it got.
  plist::Dictionary seen(const char* handler) const {
    return plist::Dictionary{{"handler", handler}, {"unlocked", context_ && context_->unlocked}};
  }

  // A request from `user` whose unlock callback counts in unlock_calls_.
  plist::Value run(const plist::Value& request, const std::string& user) {
    keelhub::Context context;
    context.user = user;
    context.unlock = [this] { ++unlock_calls_; };
    return run_in(request, &context);
  }

  plist::Value run_in(const plist::Value& request, keelhub::Context* context) {
    context_ = context;
    plist::Value reply = process_(request, context, &lock_fd_);
    context_ = nullptr;
    return reply;
  }

  // A request from `user` inside a call of `module` as the module manager
  // sees it: keys the call stores there are set in module_context_.
  plist::Value run_in_module_call(const char* module, const plist::Value& request, const std::string& user) {
    ModuleManager& manager = ModuleManager::defaultManager();
    manager.registerModule(module, [this](const plist::Value& keys) {
      for (const auto& [k, v] : *keys.dict_if()) module_context_.set(k, v);
    });
    keelhub::Context context;
    context.user = user;
    context.unlock = [this] { ++unlock_calls_; };
    manager.beginCall(module, &lock_fd_, &context);
    plist::Value reply = run_in(request, &context);
    manager.endCall(&lock_fd_);
    return reply;
  }

  void expect_command_table(const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
      SCOPED_TRACE(c.name);
      unlock_calls_ = 0;
      const plist::Value reply = run(c.request, c.user);
      EXPECT_EQ(reply, c.expected) << reply.describe();
      EXPECT_EQ(unlock_calls_, c.unlocks);
      // A request left without a reply runs no handler: the host may answer it at once.
      if (c.expected.is_null()) {
        EXPECT_EQ(keelhub_plugin_request_is_brief(nullptr, &c.request), 1);
      }
    }
  }

  void expect_group_changed_at_unlock(const std::vector<GroupAtUnlockCase>& cases) {
    expect_replies_with_group_changed_at_unlock(
        cases, [this](const plist::Value& request, keelhub::Context* context) { return run_in(request, context); });
  }

  keelhub::Context* context_ = nullptr;
  int lock_fd_ = 7;
  int unlock_calls_ = 0;
  plist::Dictionary module_context_;

 private:
  DoProcessInput process_;
};

// Calls of the idle entry that are not idle processing.
inline std::vector<std::vector<const char*>> not_idle_calls() {
  return {{"keelhubd"}, {"keelhubd", "IDLE", "0"}, {"keelhubd", "run", "0"}, {}};
}

}  // namespace test_support
