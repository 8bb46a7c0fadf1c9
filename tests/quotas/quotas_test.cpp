// Quotas: the record conversions on their own, then reading and applying
// change lists against a real FSM of the simulated file system, through the
// common functions and the volume plug-in's "getQuotas" and "setQuotas".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/talmo_statuses.h"
#include "talmovol/talmovol_quotas.h"
#include "tests/quotas/one_controller.h"
#include "tests/support/plist_print.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

constexpr std::uint64_t kGB = 1ull << 30;

// The used amount of 5 and the remaining time of -3 are fixed, so a test can see both carried
// through, the negative one included, and can tell when a conversion resets them.
TQAdminQuota record(const char* name, std::int32_t type, std::uint64_t hard, std::uint64_t soft, std::uint32_t time) {
  TQAdminQuota q{};
  std::snprintf(q.name, sizeof q.name, "%s", name);
  q.type = type;
  q.amountUsed = 5;
  q.hardLimit = hard;
  q.softLimit = soft;
  q.timeLimit = time;
  q.timeRemaining = -3;
  return q;
}

TEST(QuotaRecords, OnlyCompleteUserAndGroupRecordsBecomeDictionaries) {
  const std::optional<Value> user = dictionary_from_quota(record("ann", TQADMIN_QUOTA_USER, 10 * kGB, 8 * kGB, 7));
  ASSERT_TRUE(user);
  // The whole dictionary is compared, so an extra or missing key fails too. The identifier is put
  // together from type and name: "user" and "ann" give "user/ann".
  EXPECT_EQ(*user, (Dictionary{{"name", "ann"},
                               {"type", "user"},
                               {"amountUsed", std::uint64_t{5}},
                               {"hardLimit", 10 * kGB},
                               {"softLimit", 8 * kGB},
                               {"timeLimit", 7u},
                               {"timeRemaining", -3},
                               {"_id_", "user/ann"}}));
  EXPECT_EQ(*dictionary_from_quota(record("staff", TQADMIN_QUOTA_GROUP, 2, 1, 1))->get_string("_id_"),
            std::string("group/staff"));
  struct Case {
    const char* why;
    TQAdminQuota q;
  };
  // Each case spoils one field of a record that would otherwise convert: a zero in any of the
  // three limits, or the type 3, is enough for no dictionary at all.
  for (const Case& c : {Case{"no soft limit", record("ann", TQADMIN_QUOTA_USER, 10, 0, 7)},
                        Case{"no hard limit", record("ann", TQADMIN_QUOTA_USER, 0, 8, 7)},
                        Case{"no time limit", record("ann", TQADMIN_QUOTA_USER, 10, 8, 0)},
                        Case{"unknown type", record("ann", 3, 10, 8, 7)}}) {
    EXPECT_FALSE(dictionary_from_quota(c.q)) << c.why;
  }
  // The bytes 0xff and 0xfe can't occur in UTF-8. Such a name doesn't drop the record; the
  // dictionary is still made, with an empty name.
  EXPECT_EQ(*dictionary_from_quota(record("b\xff\xfe", TQADMIN_QUOTA_USER, 2, 1, 1))->get_string("name"),
            std::string());
}

TEST(QuotaRecords, ChangesFillOnlyTheLimitsTheyHold) {
  TQAdminQuota q = record("ann", TQADMIN_QUOTA_USER, 10, 8, 7);
  // Merging overwrites only limits that are present as numbers: 8 becomes 4, the text "20" leaves
  // the hard limit at 10, and the absent time limit stays 7.
  merge_diff_into_quota(&q, Dictionary{{"softLimit", 4}, {"hardLimit", "20"}});
  EXPECT_EQ(q.softLimit, 4u);
  EXPECT_EQ(q.hardLimit, 10u) << "a limit that is not a number is ignored";
  EXPECT_EQ(q.timeLimit, 7u);

  // Unlike the merge, this starts from an empty record: the soft limit of 4 and the used amount of
  // 5 left from above must both be gone, and type and name come from the two halves of the
  // identifier.
  quota_from_dictionary(&q, Dictionary{{"_id_", "group/staff"}, {"hardLimit", 30}, {"timeLimit", 2}});
  EXPECT_STREQ(q.name, "staff");
  EXPECT_EQ(q.type, TQADMIN_QUOTA_GROUP);
  EXPECT_EQ(q.hardLimit, 30u);
  EXPECT_EQ(q.softLimit, 0u);
  EXPECT_EQ(q.amountUsed, 0u);
  quota_from_dictionary(&q, Dictionary{{"_id_", "printer/lp"}, {"hardLimit", 30}});
  EXPECT_EQ(q.type, 0);
  EXPECT_EQ(q.hardLimit, 0u) << "an unknown type leaves the record zero";

  zero_out_quota(&q);
  EXPECT_EQ(q.hardLimit + q.softLimit + q.timeLimit, 0u);
}

// The "_newid_" mark is what sets a new record apart from a change; changes to an existing one, as
// further below, leave it out and may name single limits.
Value new_record(const std::string& id, std::uint64_t hard, std::uint64_t soft, std::uint32_t time) {
  return Dictionary{{"_id_", id}, {"_newid_", "YES"}, {"hardLimit", hard}, {"softLimit", soft}, {"timeLimit", time}};
}

class Quotas : public one_controller::OneController {
 protected:
  Value get() {
    Value reply;
    // A false return means the call itself raised no error; how the quotas fared is told by
    // "status" inside the reply.
    EXPECT_FALSE(talmovol::get_quotas("Media", &reply));
    return reply;
  }
  Value set(Array changes) {
    Value reply;
    EXPECT_FALSE(talmovol::set_quotas("Media", Value(std::move(changes)), &reply));
    return reply;
  }
  // The result points into the reply, so it is good only until that reply is reassigned or
  // destroyed. It is null when there is no list or no such identifier.
  static const Value* quota(const Value& reply, const std::string& id) {
    const Array* list = reply.get_array("quotas");
    if (list == nullptr) return nullptr;
    for (const Value& q : *list) {
      if (q.get_string("_id_") && *q.get_string("_id_") == id) return &q;
    }
    return nullptr;
  }
  static std::vector<std::string> ids(const Value& reply) {
    std::vector<std::string> out;
    if (const Array* list = reply.get_array("quotas")) {
      // An entry without an identifier becomes "?" so that it shows up in a failed comparison and
      // isn't silently dropped.
      for (const Value& q : *list) out.push_back(q.get_string("_id_") ? *q.get_string("_id_") : "?");
    }
    return out;
  }
};

TEST_F(Quotas, SetReadBackChangeAndRemove) {
  EXPECT_EQ(get(), (Dictionary{{"quotas", Array{}}, {"status", 0}}));

  // The three records are chosen for their limits: the group's soft limit of 6 GB exceeds its hard
  // limit of 4 GB and must come back as 4 GB, root's are ordinary, and daemon's soft limit of 0 is
  // accepted with status 0 but keeps the record off the list. The group is sent first, yet users
  // are listed first.
  Value reply = set({new_record("group/daemon", 4 * kGB, 6 * kGB, 3), new_record("user/root", 10 * kGB, 8 * kGB, 7),
                     new_record("user/daemon", 2 * kGB, 0, 7)});
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"user/root", "group/daemon"}))
      << "users first; a record without a soft limit is not listed";
  ASSERT_TRUE(quota(reply, "user/root"));
  // What root owns on the volume (its root directory) is measured by the FSM.
  const Value* used = quota(reply, "user/root")->get("amountUsed");
  // The amount depends on the volume, so it is only checked for its type and then copied into the
  // expected dictionary.
  ASSERT_TRUE(used && used->is_unsigned());
  EXPECT_EQ(*quota(reply, "user/root"), (Dictionary{{"name", "root"},
                                                    {"type", "user"},
                                                    {"amountUsed", *used},
                                                    {"hardLimit", 10 * kGB},
                                                    {"softLimit", 8 * kGB},
                                                    {"timeLimit", 7u},
                                                    {"timeRemaining", 7},
                                                    {"_id_", "user/root"}}));
  EXPECT_EQ(quota(reply, "group/daemon")->get("softLimit")->as_uint64(), 4 * kGB)
      << "a soft limit above the hard limit is lowered to it";
  // The reply to a change already holds the list as read back, so a separate read must give
  // exactly the same.
  EXPECT_EQ(get(), reply);

  // Only the soft limit is sent; the hard limit of 10 GB and the time limit of 7 must survive from
  // the stored record.
  reply = set({Dictionary{{"_id_", "user/root"}, {"softLimit", 9 * kGB}}});
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(quota(reply, "user/root")->get("softLimit")->as_uint64(), 9 * kGB);
  EXPECT_EQ(quota(reply, "user/root")->get("hardLimit")->as_uint64(), 10 * kGB);
  EXPECT_EQ(quota(reply, "user/root")->get("timeLimit")->as_uint64(), 7u);

  // The removal mark is a boolean here and the text "YES" in a later test; both forms have to
  // work.
  reply = set({Dictionary{{"_id_", "group/daemon"}, {"_obsoleteid_", true}}});
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(ids(reply), std::vector<std::string>{"user/root"});

  // An empty list of changes is no error and changes nothing; it acts as a read.
  reply = set({});
  EXPECT_EQ(reply.get("status")->int_or(-1), 0);
  EXPECT_EQ(ids(reply), std::vector<std::string>{"user/root"});
}

TEST_F(Quotas, MalformedIdentifierStopsTheListWithEarlierChangesKept) {
  // The middle identifier has no slash and so can't be split into type and name. That ends the
  // run: user/root before it stays, while group/root after it, though well formed, is never
  // applied.
  const Value reply = set({new_record("user/root", 2 * kGB, kGB, 1), Dictionary{{"_id_", "user"}, {"_newid_", "YES"}},
                           new_record("group/root", 2 * kGB, kGB, 1)});
  EXPECT_EQ(reply.get("status")->int_or(-1), kStatusQuotaNotRead);
  EXPECT_EQ(ids(reply), std::vector<std::string>{"user/root"});
}

TEST_F(Quotas, FaultyRecordsAreRefusedAndTheOthersApplied) {
  struct Case {
    const char* why;
    Value change;
  };
  // In contrast to an identifier without a slash, none of these may stop the list. The numbers sit
  // just outside what fits: 1e30 is far above the 64-bit maximum of about 1.8e19, and 1 shifted by
  // 32 is one more than the largest 32-bit value, 4294967295.
  const std::vector<Case> cases = {
      {"unknown user", new_record("user/no-such-user-h20", 2 * kGB, kGB, 1)},
      {"unknown group", new_record("group/no-such-group-h20", 2 * kGB, kGB, 1)},
      {"negative hard limit", Dictionary{{"_id_", "group/root"}, {"_newid_", "YES"}, {"hardLimit", -4096}}},
      {"overflowing soft limit", Dictionary{{"_id_", "group/root"}, {"softLimit", 1e30}}},
      {"fractional limit", Dictionary{{"_id_", "group/root"}, {"softLimit", 4096.5}}},
      {"time limit past 32 bits", Dictionary{{"_id_", "group/root"}, {"timeLimit", std::uint64_t{1} << 32}}},
      {"type neither user nor group", new_record("printer/root", 2 * kGB, kGB, 1)},
      {"empty name", new_record("group/", 2 * kGB, kGB, 1)},
      {"over-long name", new_record("user/" + std::string(300, 'a'), 2 * kGB, kGB, 1)},
      {"no identifier", Dictionary{{"_newid_", "YES"}, {"hardLimit", 4096}}},
      {"not a dictionary", Value("user/root")},
  };
  std::uint64_t hard = 2 * kGB;
  for (const Case& c : cases) {
    // The good record gets a new hard limit each round, from 2147487744 in the first to 2 GB plus
    // 45056 in the eleventh. Without that, a value left from the round before would pass for a
    // fresh write.
    hard += 4096;
    // The faulty change goes first, so the good one is applied only if the work goes on past the
    // fault.
    const Value reply = set({c.change, new_record("user/root", hard, kGB, 1)});
    // The status reports the refused record even though the other one was applied, so a failure
    // status doesn't mean that nothing changed.
    EXPECT_EQ(reply.get("status")->int_or(-1), kStatusQuotaNotRead) << c.why;
    EXPECT_EQ(ids(reply), std::vector<std::string>{"user/root"}) << c.why;
    ASSERT_TRUE(quota(reply, "user/root")) << c.why;
    EXPECT_EQ(quota(reply, "user/root")->get("hardLimit")->as_uint64(), hard) << c.why << ": the good record applies";
  }
  // A removal needs no known name: the record of a user deleted since goes.
  EXPECT_EQ(set({Dictionary{{"_id_", "user/no-such-user-h20"}, {"_obsoleteid_", "YES"}}}).get("status")->int_or(-1), 0);
}

TEST_F(Quotas, WriteRefusedByTheFsm) {
  // The fault is laid down only now, after SetUp has started and activated the volume. The change
  // itself is sound, so the status must speak of writing, not of reading.
  fssim_test::write_file(root_ + "/var/fssim/faults", "fsm_drop_mid_reply types=13\n");
  EXPECT_EQ(set({new_record("user/root", 2 * kGB, kGB, 1)}).get("status")->int_or(-1), kStatusQuotaNotWritten);
}

// A volume of many records: the walk takes the admin library's lock for
// each record, so another thread (keelhubd's main thread, sampling its
// FSMs) gets it many times while the walk goes on; a walk asked to stop
// ends with none.
TEST_F(Quotas, AWalkOfManyRecordsLetsOthersTakeTheLockBetweenThem) {
  constexpr int kRecords = 300;
  std::string users;
  for (int i = 0; i < kRecords; ++i) {
    users += "<dict><key>name</key><string>user" + std::to_string(1000 + i) +
             "</string><key>hard</key><integer>1000</integer><key>soft</key><integer>500</integer>"
             "<key>timeLimit</key><integer>60</integer></dict>";
  }
  fssim_test::write_file(san_ + "/volumes/Media/quotas.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>users</key>"
                         "<array>" +
                             users + "</array><key>groups</key><array/></dict></plist>");
  std::atomic<bool> started{false}, ended{false};
  std::optional<Array> walked;
  std::thread walker([&] {
    FsConnection ns = FsConnection::local();
    started = true;
    walked = get_quotas_for_fsmvol_named(ns.get(), "Media");
    ended = true;
  });
  int taken_during_walk = 0;
  while (!ended) {
    {
      TQAdminLock sample("test");
      if (started && !ended) ++taken_during_walk;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  walker.join();
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->size(), static_cast<std::size_t>(kRecords));
  EXPECT_GE(taken_during_walk, 10) << "the walk held the lock from its start to its end";

  const std::atomic<bool> stop{true};
  FsConnection ns = FsConnection::local();
  EXPECT_FALSE(get_quotas_for_fsmvol_named(ns.get(), "Media", &stop));
}

TEST_F(Quotas, UnlistedVolumeAndNoPortMapper) {
  {
    // The inner block ends the life of this connection before fsmpm is stopped further down.
    FsConnection ns = FsConnection::local();
    ASSERT_TRUE(ns);
    // The common functions tell an unlisted volume apart, by no result or a status of its own,
    // while the plug-in's read below turns the same case into an empty list with status 0.
    EXPECT_FALSE(get_quotas_for_fsmvol_named(ns.get(), "Other"));
    EXPECT_EQ(set_quotas_for_fsmvol_named(ns.get(), "Other", Value(Array{new_record("user/root", 2, 1, 1)})),
              kStatusQuotaVolumeNotListed);
  }
  Value reply;
  EXPECT_FALSE(talmovol::get_quotas("Other", &reply));
  EXPECT_EQ(reply, (Dictionary{{"quotas", Array{}}, {"status", 0}}));

  // With fsmpm gone, reading and writing must both answer with the same status and an empty list.
  // TearDown stops it again, which then does nothing.
  stop_fsmpm();
  EXPECT_EQ(get(), (Dictionary{{"quotas", Array{}}, {"status", kStatusNoNameService}}));
  EXPECT_EQ(set({new_record("user/root", 2 * kGB, kGB, 1)}),
            (Dictionary{{"quotas", Array{}}, {"status", kStatusNoNameService}}));
}

}  // namespace
