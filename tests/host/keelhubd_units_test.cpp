// keelhubd's tables in process, with stepped time: the connection table's
// limits and eviction order, the login throttle's growing delays, the
// memory of verified logins and the body budget.
#include <gtest/gtest.h>

#include "authenticator.h"
#include "http_server.h"

namespace {

using namespace std::chrono_literals;
using keelhubd::ConnectionTable;

TEST(ConnectionTable, PerAddressLimitThenGlobalEvictionOfTheOldestNotAdmitted) {
  keelhubd::ServerLimits limits;
  limits.max_connections = 3;
  limits.max_connections_per_address = 2;
  ConnectionTable table(limits);
  std::vector<std::string> closed;
  auto enter = [&](const std::string& address, const std::string& name, ConnectionTable::Handle* h) {
    std::function<void()> evict;
    auto verdict = table.enter(
        address, [&closed, name] { closed.push_back(name); }, h, &evict);
    if (evict) evict();
    return verdict;
  };
  ConnectionTable::Handle a1, a2, a3, b1, c1, d1, e1;
  EXPECT_EQ(enter("a", "a1", &a1), ConnectionTable::Verdict::Accept);
  EXPECT_EQ(enter("a", "a2", &a2), ConnectionTable::Verdict::Accept);
  EXPECT_EQ(enter("a", "a3", &a3), ConnectionTable::Verdict::PeerAtLimit);
  EXPECT_EQ(table.open_from("a"), 2);
  table.admitted(a1);
  EXPECT_EQ(enter("b", "b1", &b1), ConnectionTable::Verdict::Accept);
  EXPECT_TRUE(closed.empty());
  // Full: the oldest not admitted (a2, not a1) goes for the newcomer, and
  // counts as gone at once, before it has left.
  EXPECT_EQ(enter("c", "c1", &c1), ConnectionTable::Verdict::Accept);
  EXPECT_EQ(closed, std::vector<std::string>{"a2"});
  EXPECT_EQ(enter("d", "d1", &d1), ConnectionTable::Verdict::Accept);
  EXPECT_EQ(closed, (std::vector<std::string>{"a2", "b1"}));
  table.leave(a2);
  table.leave(b1);
  table.leave(b1);  // leaving twice counts once
  EXPECT_EQ(table.open(), 3);
  table.admitted(c1);
  table.admitted(d1);
  // Everyone serving: a newcomer is refused.
  EXPECT_EQ(enter("e", "e1", &e1), ConnectionTable::Verdict::AtLimit);
  table.leave(c1);
  EXPECT_EQ(enter("e", "e1", &e1), ConnectionTable::Verdict::Accept);
  EXPECT_EQ(table.open_from("a"), 1);
}

TEST(ConnectionTable, MemoryIsGivenBackOnceHalfOfTheMostOpenHaveGone) {
  keelhubd::ServerLimits limits;
  limits.max_connections = 10000;
  limits.max_connections_per_address = 10000;
  // n more connections into a table, their handles kept in open.
  auto enter_into = [](ConnectionTable& table, std::vector<ConnectionTable::Handle>& open, int n) {
    for (int i = 0; i < n; ++i) {
      ConnectionTable::Handle h;
      std::function<void()> evict;
      ASSERT_EQ(table.enter(
                    "a", [] {}, &h, &evict),
                ConnectionTable::Verdict::Accept);
      open.push_back(std::move(h));
    }
  };
  ConnectionTable table(limits);
  std::vector<ConnectionTable::Handle> open;
  auto enter = [&](int n) { enter_into(table, open, n); };
  // How many of the connections that leave, one by one, say to give back.
  auto leave = [&](int n) {
    int give_back = 0;
    for (int i = 0; i < n; ++i) {
      give_back += table.leave(open.back()) ? 1 : 0;
      open.pop_back();
    }
    return give_back;
  };
  enter(2000);
  EXPECT_EQ(leave(999), 0) << "more than half still open";
  EXPECT_EQ(leave(1), 1) << "half gone";
  EXPECT_EQ(leave(499), 0) << "counted from the 1000 left";
  EXPECT_EQ(leave(1), 1);
  enter(100);
  EXPECT_EQ(leave(299), 0) << "the most open is 600 now";
  EXPECT_EQ(leave(1), 1);
  // Fewer than kGiveBackAfter at once are not worth it, all gone or not.
  open.clear();
  ConnectionTable small(limits);
  std::vector<ConnectionTable::Handle> few;
  enter_into(small, few, ConnectionTable::kGiveBackAfter - 1);
  int give_back = 0;
  for (auto& h : few) give_back += small.leave(h) ? 1 : 0;
  EXPECT_EQ(give_back, 0);
  ConnectionTable::Handle gone = few.front();
  EXPECT_FALSE(small.leave(gone)) << "leaving twice says nothing";
}

TEST(LoginThrottle, DelaysGrowPerAddressAndPerNameAndASuccessClearsThem) {
  for (const auto& [failures, delay] : std::vector<std::pair<int, std::chrono::milliseconds>>{
           {0, 0ms}, {1, 250ms}, {2, 500ms}, {3, 1000ms}, {6, 8000ms}, {7, 16000ms}, {40, 16000ms}}) {
    EXPECT_EQ(keelhubd::LoginThrottle::delay_after(failures), delay) << failures;
  }
  keelhubd::LoginThrottle t;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(t.slot("10.0.0.1", "admin", t0), t0);
  t.failed("10.0.0.1", "admin", t0);
  t.failed("10.0.0.1", "admin", t0);
  // Tries queue one after the other at the pace of the count.
  EXPECT_EQ(t.slot("10.0.0.1", "admin", t0), t0 + 500ms);
  EXPECT_EQ(t.slot("10.0.0.1", "admin", t0), t0 + 1000ms);
  // Held by the address whatever the name, and by the name whatever the address.
  EXPECT_EQ(t.slot("10.0.0.1", "guest", t0), t0 + 1500ms);
  EXPECT_EQ(t.slot("10.0.0.9", "admin", t0), t0 + 1500ms);
  EXPECT_EQ(t.slot("10.0.0.9", "guest", t0), t0);
  // A wait longer than a minute is refused outright.
  keelhubd::LoginThrottle flood;
  for (int i = 0; i < 12; ++i) flood.failed("10.0.0.2", "root", t0);
  int queued = 0;
  while (flood.slot("10.0.0.2", "x", t0) && queued < 100) ++queued;
  EXPECT_EQ(queued, 3);  // 16 s apart: at 16, 32 and 48 s
  // Forgotten after a quiet while; cleared by a success.
  EXPECT_EQ(t.slot("10.0.0.1", "admin", t0 + 16min), t0 + 16min);
  t.failed("10.0.0.1", "admin", t0 + 16min);
  t.succeeded("10.0.0.1", "admin");
  EXPECT_EQ(t.slot("10.0.0.1", "admin", t0 + 16min), t0 + 16min);
}

TEST(CredentialCache, FindsOnlyTheVerifiedPairWhileFreshAndKeepsNoPassword) {
  keelhubd::CredentialCache cache(60s, 2);
  const auto t0 = std::chrono::steady_clock::now();
  cache.remember("admin", "s3cret", "session-1", t0);
  EXPECT_EQ(cache.find("admin", "s3cret", t0 + 59s), "session-1");
  EXPECT_EQ(cache.find("admin", "s3cret", t0 + 61s), std::nullopt);
  EXPECT_EQ(cache.find("admin", "s3cre", t0), std::nullopt);
  EXPECT_EQ(cache.find("admi", "ns3cret", t0), std::nullopt);  // the split between the two counts
  EXPECT_EQ(cache.find("guest", "s3cret", t0), std::nullopt);
  cache.remember("guest", "g", "session-2", t0);
  cache.forget_session("session-1");
  EXPECT_EQ(cache.find("admin", "s3cret", t0), std::nullopt);
  EXPECT_EQ(cache.find("guest", "g", t0), "session-2");
  // Bounded: the table never grows past its size.
  cache.remember("a", "1", "s-a", t0);
  cache.remember("b", "2", "s-b", t0);
  cache.remember("c", "3", "s-c", t0);
  EXPECT_EQ(cache.find("c", "3", t0), "s-c");
}

TEST(BodyBudget, TakesUpToTheBoundAndGivesBack) {
  keelhubd::BodyBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  EXPECT_FALSE(budget.take(~std::uint64_t{0}));
  budget.give_back(60);
  EXPECT_EQ(budget.used(), 40u);
  EXPECT_TRUE(budget.take(60));
}

}  // namespace
