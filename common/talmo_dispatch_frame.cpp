// The frame's rights rule and the wait for the port mapper.
#include "common/talmo_dispatch_frame.h"

#include <algorithm>
#include <chrono>

#include "keelhub/ModuleManager.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"

namespace talmo::frame {

bool Rights::is_open(std::string_view command) const {
  return std::find(open_commands.begin(), open_commands.end(), command) != open_commands.end();
}

bool Rights::serves_anonymous(std::string_view command) const {
  return std::find(anonymous_commands.begin(), anonymous_commands.end(), command) != anonymous_commands.end();
}

std::optional<bool> admit(const std::string& command, bool unlocks, const Rights& rights, keelhub::Context* context,
                          int* lock_fd) {
  // The user name is read first, because set_and_unlock_context is then given the address of this
  // same context pointer.
  const std::string user = do_get_user(context, nullptr, nullptr);
  const bool open = rights.is_open(command);
  const bool refused_unnamed = rights.dirty_module != nullptr && user.empty() && !open;
  // A caller refused for having no name keeps the lock here: the setAndUnlockContext call below
  // stores its key under that lock and then releases it.
  if (!refused_unnamed && unlocks) set_and_unlock_context(lock_fd, &context);
  const bool is_admin = does_user_belong_to_group(user, "admin");
  const bool anonymous_refused = context != nullptr && context->anonymous && !rights.serves_anonymous(command);
  if (!anonymous_refused && (is_admin || open)) return is_admin;
  if (refused_unnamed) {
    ModuleManager::defaultManager().setAndUnlockContext(plist::Dictionary{{"contextDirty", "YES"}}, rights.dirty_module,
                                                        lock_fd);
  }
  return std::nullopt;
}

std::optional<int> wait_for_fsmpm(const std::function<bool()>& running,
                                  const std::function<bool(int seconds_left)>& before_sleep) {
  int counter = kFsmpmWaitSeconds;
  // The check comes before the sleep, so a port mapper that already runs gives 0, and one first
  // seen after three sleeps gives 90 - 87 = 3. before_sleep gets 90 first and 1 last. After the
  // last sleep `running` is not asked again, so 90 means only that the tries ran out.
  while (counter > 0) {
    if (running()) break;
    if (!before_sleep(counter)) return std::nullopt;
    platform::clock().sleep_for(std::chrono::seconds(1));
    --counter;
  }
  return kFsmpmWaitSeconds - counter;
}

}  // namespace talmo::frame
