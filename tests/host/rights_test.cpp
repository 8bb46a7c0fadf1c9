// The request's user, group membership and the release of the host's lock,
// directly and through the module manager.
#include <gtest/gtest.h>

#include <filesystem>

#include "keelhub/ModuleManager.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/users_file.h"
#include "tests/support/private_accounts.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the library calls first and then the module manager on top of them. Contexts are built by
// hand, with an unlock callback that counts its runs, so a test can tell a release that happened
// from one that was skipped or refused. Group lookups use users written under a temporary root.
TEST(Rights, UserOfTheContext) {
  keelhub::Context c;
  c.user = "alice";
  EXPECT_EQ(do_get_user(&c, nullptr, nullptr), "alice");
  EXPECT_EQ(do_get_user(nullptr, nullptr, nullptr), "");
}

TEST(Rights, GroupsFromTheUsersFileAndNss) {
  TempRoot root;
  std::filesystem::create_directories(root.path() + "/var/keelhubd");
  ASSERT_TRUE(keelhub::users::write_user({"fileadmin", "$y$x", {"admin"}}));
  // Given the admin group on purpose, so that the refusal below comes from the name and not from a
  // missing membership.
  ASSERT_TRUE(keelhub::users::write_user({"nobody", "$y$x", {"admin"}}));
  EXPECT_TRUE(does_user_belong_to_group("fileadmin", "admin"));
  EXPECT_FALSE(does_user_belong_to_group("fileadmin", "wheel"));
  EXPECT_FALSE(does_user_belong_to_group("nobody", "admin"));  // the unprivileged identity, whatever a file says
  EXPECT_FALSE(does_user_belong_to_group("", "admin"));
  EXPECT_FALSE(does_user_belong_to_group("no-such-user-anywhere", "admin"));
  EXPECT_TRUE(does_user_belong_to_group("root", "root"));  // NSS: root's primary group
}

// The answers are kept between requests, but a rewritten users file counts
// at once: each step below changes the file's size.
TEST(Rights, GroupsFollowARewrittenUsersFileAtOnce) {
  TempRoot root;
  std::filesystem::create_directories(root.path() + "/var/keelhubd");
  struct Step {
    std::vector<std::string> groups;  // fileadmin's, as written
    bool admin, staff;
  };
  const std::vector<Step> steps = {
      {{"admin"}, true, false},
      {{"admin", "staff"}, true, true},
      {{"staffers", "wheel"}, false, false},
      {{"staff"}, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.groups));
    ASSERT_TRUE(keelhub::users::write_user({"fileadmin", "$y$x", step.groups}));
    EXPECT_EQ(does_user_belong_to_group("fileadmin", "admin"), step.admin);
    EXPECT_EQ(does_user_belong_to_group("fileadmin", "staff"), step.staff);
  }
  std::filesystem::remove(root.path() + "/var/keelhubd/users");
  EXPECT_FALSE(does_user_belong_to_group("fileadmin", "staff"));
}

// Membership in a group of thousands (a directory service's administrators):
// each answer below needs the group read whole, in more than a 16 KiB buffer.
TEST(Rights, MembersOfALargeGroupAreAdministrators) {
  TempRoot root;  // an empty users file: NSS alone answers
  const test_support::Accounts a = test_support::large_group_accounts();
  struct Row {
    const char* user;
    const char* group;
    bool member;
  } rows[] = {
      {"bigadmin", "sanadmins", true}, {"bigadmin", "admin", true},  // the administrators' group set below
      {"bigadmin", "zzafter", true},   {"outsider", "sanadmins", false},
      {"outsider", "admin", false},    {"bigadmin", "outsider", false},
  };
  std::string reason;
  auto out = test_support::with_accounts(
      a.passwd, a.group,
      [&] {
        set_administrators_group("sanadmins");
        std::string answers;
        for (const Row& r : rows) answers += does_user_belong_to_group(r.user, r.group) ? '1' : '0';
        return answers;
      },
      &reason);
  ASSERT_TRUE(out) << reason;
  ASSERT_EQ(out->size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ((*out)[i] == '1', rows[i].member) << rows[i].user << " in " << rows[i].group;
  }
}

struct Counting {
  int unlocks = 0;
  keelhub::Context context;
  Counting() {
    // The callback holds this object's address, so a Counting must stay where it was built; a copy
    // would count into the original.
    context.unlock = [this] { ++unlocks; };
  }
};

TEST(SetAndUnlockContext, ReleasesOnceAndToleratesNothing) {
  Counting c;
  keelhub::Context* p = &c.context;
  int fd = -1;
  EXPECT_EQ(set_and_unlock_context(&fd, &p), 0);
  // The second call still reports success but must not run the callback again, hence one unlock in
  // total.
  EXPECT_EQ(set_and_unlock_context(&fd, &p), 0);
  EXPECT_EQ(c.unlocks, 1);
  EXPECT_TRUE(c.context.unlocked);
  keelhub::Context* none = nullptr;
  EXPECT_EQ(set_and_unlock_context(&fd, &none), 0);
  EXPECT_EQ(set_and_unlock_context(&fd, nullptr), 0);
}

TEST(ModuleManager, StoresKeysAndUnlocksTheRegisteredCall) {
  plist::Value dictionary = plist::Dictionary{{"kept", 1}};
  ModuleManager& m = ModuleManager::defaultManager();
  m.registerModule("mod_a", [&dictionary](const plist::Value& keys) {
    for (const auto& [k, v] : *keys.dict_if()) dictionary.dict_if()->set(k, v);
  });
  Counting c;
  int fd = -1;
  // Ties the address of fd to the module and the context until endCall.
  m.beginCall("mod_a", &fd, &c.context);
  int other_fd = -1;
  // Both descriptors hold -1, so the refusal shows that a call is known by the pointer and not by
  // the value behind it.
  EXPECT_EQ(m.setAndUnlockContext(plist::Dictionary{{"contextDirty", "YES"}}, "mod_a", &other_fd), -1);
  // The right pointer under another module's name is refused too, and neither refusal may unlock.
  EXPECT_EQ(m.setAndUnlockContext(plist::Dictionary{{"contextDirty", "YES"}}, "mod_b", &fd), -1);
  EXPECT_EQ(c.unlocks, 0);
  EXPECT_EQ(m.setAndUnlockContext(plist::Dictionary{{"contextDirty", "YES"}}, "mod_a", &fd), 0);
  EXPECT_EQ(c.unlocks, 1);
  EXPECT_EQ(dictionary, (plist::Value(plist::Dictionary{{"kept", 1}, {"contextDirty", "YES"}})));
  // Once unlocked the dictionary is no longer the call's to change.
  EXPECT_EQ(m.setAndUnlockContext(plist::Dictionary{{"late", 1}}, "mod_a", &fd), -1);
  EXPECT_EQ(dictionary.get("late"), nullptr);
  m.endCall(&fd);
  EXPECT_EQ(m.setAndUnlockContext(plist::Dictionary{}, "mod_a", &fd), -1);
}

}  // namespace
