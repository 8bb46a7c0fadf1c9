// What both plug-ins' dispatcher tests check the same way: whether the
// administrator check runs before or after the lock is released, and which
// requests the bundle's keelhub_plugin_request_is_brief calls brief. The
// test links the plug-in's objects, which define that entry.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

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

}  // namespace test_support
