// Growing buffers for the reentrant name-service lookups, against a real
// files source holding a group too large for a 16 KiB buffer.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <cerrno>
#include <string>

#include "keelhub/nss_lookup.h"
#include "tests/support/private_accounts.h"

namespace {

using test_support::Accounts;
using test_support::kLargeGroupId;
using test_support::kLargeGroupMembers;

std::string in_large_directory(const std::function<std::string()>& body) {
  const Accounts a = test_support::large_group_accounts();
  std::string reason;
  auto out = test_support::with_accounts(a.passwd, a.group, body, &reason);
  if (!out) ADD_FAILURE() << "no private accounts: " << reason;
  return out.value_or("");
}

std::string members_of(const group& g) {
  unsigned n = 0;
  std::string last;
  for (char** m = g.gr_mem; m && *m; ++m, ++n) last = *m;
  return std::to_string(n) + " " + last;
}

// Each row looks the large group up one way; with room to grow it is read
// whole, with a bound below its size the lookup says ERANGE (never "none").
TEST(NssBuffer, ALargeGroupIsReadWholeOrRefusedNeverTakenForNone) {
  const std::string whole = std::to_string(kLargeGroupMembers + 1) + " bigadmin";
  struct Row {
    const char* name;
    std::size_t first, most;
    bool by_id;
    std::string expected;
  } rows[] = {
      {"by name, growing", keelhub::kNssBufferFirst, keelhub::kNssBufferMost, false, "0 " + whole},
      {"by id, growing", keelhub::kNssBufferFirst, keelhub::kNssBufferMost, true, "0 " + whole},
      {"from a small start", 64, keelhub::kNssBufferMost, false, "0 " + whole},
      {"bounded below the group", 1024, 16 * 1024, false, "ERANGE"},
      {"bounded below the group, by id", 1024, 16 * 1024, true, "ERANGE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = in_large_directory([&] {
      keelhub::NssBuffer buf(r.first, r.most);
      group g{};
      group* found = nullptr;
      const int rc = buf.call([&](char* data, std::size_t size) {
        return r.by_id ? getgrgid_r(kLargeGroupId, &g, data, size, &found)
                       : getgrnam_r("sanadmins", &g, data, size, &found);
      });
      if (rc == ERANGE) return std::string("ERANGE");
      if (rc != 0 || !found) return "rc " + std::to_string(rc);
      return std::to_string(rc) + " " + members_of(g) + (buf.size() > 16 * 1024 ? "" : " (no growth?)");
    });
    EXPECT_EQ(out, r.expected);
  }
}

// A walk of every group grows its buffer at the large group and goes on to
// the groups after it.
TEST(NssBuffer, AWalkOfTheGroupsGoesPastTheLargeOne) {
  const std::string out = in_large_directory([] {
    keelhub::NssBuffer buf;
    std::string seen;
    setgrent();
    group g{};
    group* found = nullptr;
    int rc = 0;
    for (;;) {
      rc = buf.call([&](char* data, std::size_t size) { return getgrent_r(&g, data, size, &found); });
      if (rc != 0 || !found) break;
      seen += std::string(g.gr_name) + (std::string(g.gr_name) == "sanadmins" ? "(" + members_of(g) + ")" : "") + ",";
    }
    endgrent();
    return seen + (rc == ERANGE ? " ERANGE" : "");
  });
  EXPECT_EQ(out, "root,daemon,nogroup,bigadmin,outsider,sanadmins(" + std::to_string(kLargeGroupMembers + 1) +
                     " bigadmin),zzafter,");
}

// A user of more groups than the first guess of the group list holds.
TEST(NssBuffer, EveryGroupOfAUserInManyGroups) {
  test_support::Accounts a = test_support::large_group_accounts();
  for (unsigned i = 0; i < 150; ++i)
    a.group += "many" + std::to_string(i) + ":x:" + std::to_string(43000 + i) + ":bigadmin\n";
  std::string reason;
  auto out = test_support::with_accounts(
      a.passwd, a.group,
      [] {
        auto ids = keelhub::group_ids_of_user("bigadmin", 42001);
        if (!ids) return std::string("none");
        unsigned many = 0;
        bool large = false;
        for (gid_t id : *ids) {
          many += id >= 43000 && id < 43150;
          large = large || id == kLargeGroupId;
        }
        return std::to_string(ids->size()) + " " + std::to_string(many) + (large ? " sanadmins" : "");
      },
      &reason);
  ASSERT_TRUE(out) << reason;
  // Its own, sanadmins, zzafter and the 150.
  EXPECT_EQ(*out, "153 150 sanadmins");
}

}  // namespace
