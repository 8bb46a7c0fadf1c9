// The history store: samples in and out with their gaps, the three tiers and
// their averages, pruning, refusals, and reads beside an open write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "keelhub/history.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Array;
using plist::Value;
using namespace std::chrono_literals;

class HistoryStore : public ::testing::Test {
 protected:
  void TearDown() override { keelhub::history::close_store(); }

  std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }
  void add(const Array& sample, const std::string& store = "") {
    auto error =
        store.empty() ? do_update_history_data(sample, nullptr) : do_update_named_history_data(store, sample, nullptr);
    ASSERT_FALSE(error) << *error;
  }
  Array get(const std::string& series, double scale, const std::string& store = "") {
    Value samples;
    auto error = store.empty() ? do_get_history_data(series, scale, &samples, nullptr)
                               : do_get_named_history_data(store, series, scale, &samples, nullptr);
    EXPECT_FALSE(error) << *error;
    EXPECT_TRUE(samples.is_array());
    return samples.array_if() ? *samples.array_if() : Array{};
  }
  // Rows of one tier of all stores, read beside the store.
  std::int64_t rows(int tier) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(keelhub::history::database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM samples WHERE tier = ?1", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, tier);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  TempRoot root_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(HistoryStore, SamplesComeBackInOrderWithGapsAndTheAskedSeries) {
  const std::int64_t start = now();
  add({Value(2500), Value(1000), Value("")});
  clock_.advance(10s);
  add({Value(""), Value(2000.5), Value(7)});

  Array all = get("v1+v2+v3", 60);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Value(Array{Value(static_cast<std::uint64_t>(start)), Value(2500), Value(1000), Value("")}));
  EXPECT_EQ(all[1], Value(Array{Value(static_cast<std::uint64_t>(start + 10)), Value(""), Value(2000.5), Value(7)}));

  Array some = get("v3+v1", 60);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[1], Value(Array{Value(static_cast<std::uint64_t>(start + 10)), Value(7), Value("")}));

  // A series never written reads as a gap, and stores are kept apart.
  EXPECT_EQ(get("v4", 60)[0], Value(Array{Value(static_cast<std::uint64_t>(start)), Value("")}));
  EXPECT_TRUE(get("v1", 60, "history_vol1").empty());
  add({Value(1), Value(2), Value(3)}, "history_vol1");
  EXPECT_EQ(get("v2", 60, "history_vol1").size(), 1u);
  EXPECT_EQ(get("v1", 60).size(), 2u);
}

TEST_F(HistoryStore, TimeScaleChoosesTheTierAndAveragesLeaveGapsOut) {
  // Two hours of samples every 10 seconds; v1 counts up, v2 is measured
  // only in the first minute of each hour, v3 never.
  const std::int64_t start = now();
  for (int i = 0; i < 720; ++i) {
    const bool first_minute = (now() - start) % 3600 < 60;
    add({Value(i), first_minute ? Value(100) : Value(""), Value("")});
    clock_.advance(10s);
  }
  // Every sample for spans up to a day.
  EXPECT_EQ(get("v1", 3600).size(), 360u);
  EXPECT_EQ(get("v1", 86400).size(), 720u);
  // The console's scales by number: hour, day, week (minutes), year (hours).
  EXPECT_EQ(get("v1", 0).size(), 360u);
  EXPECT_EQ(get("v1", 1).size(), 720u);
  EXPECT_EQ(get("v1", 2).size(), 120u);
  EXPECT_EQ(get("v1", 3).size(), 2u);

  // Minute averages beyond a day: six samples a minute.
  Array minutes = get("v1+v2+v3", 2 * 86400);
  ASSERT_FALSE(minutes.empty());
  const std::int64_t first_minute = start / 60 * 60;
  EXPECT_EQ(minutes.front().array_if()->at(0), Value(static_cast<std::uint64_t>(first_minute)));
  std::size_t gaps = 0;
  for (const Value& point : minutes) {
    const Array& p = *point.array_if();
    EXPECT_EQ(p[3], Value(""));
    gaps += p[2] == Value("");
  }
  EXPECT_GE(gaps, minutes.size() - 4);
  // The fake clock starts on a whole hour: the second minute holds samples 6..11.
  ASSERT_EQ(start % 3600, 0);
  EXPECT_EQ(minutes[1].array_if()->at(1), Value(8.5));

  // Hour averages beyond a week: the first hour's v2 is 100, not diluted
  // by the unmeasured samples.
  Array hours = get("v2", 30 * 86400);
  ASSERT_GE(hours.size(), 2u);
  EXPECT_EQ(hours.front().array_if()->at(0), Value(static_cast<std::uint64_t>(start / 3600 * 3600)));
  EXPECT_EQ(hours.front().array_if()->at(1), Value(100));
}

TEST_F(HistoryStore, EachTierKeepsOnlyItsSpan) {
  // Eight days, one sample a minute, then one more.
  for (int i = 0; i < 8 * 1440; ++i) {
    add({Value(1), Value(2), Value(3)});
    clock_.advance(60s);
  }
  EXPECT_LE(rows(0), 3 * (1440 + 1));
  EXPECT_LE(rows(1), 3 * (7 * 1440 + 1));
  EXPECT_GE(rows(1), 3 * 7 * 1440);
  EXPECT_EQ(rows(2), 3 * 8 * 24);
  // The write-ahead log is folded back into the database as it goes.
  struct stat wal {};
  ASSERT_EQ(stat((keelhub::history::database_path() + "-wal").c_str(), &wal), 0);
  EXPECT_LT(wal.st_size, 8 << 20);
  const std::int64_t day_ago = now() - 86400;
  Array day = get("v1", 86400);
  ASSERT_FALSE(day.empty());
  EXPECT_GE(day.front().array_if()->at(0).as_int64(), day_ago);
}

// Rows of one store and tier.
std::int64_t store_rows(const std::string& store, int tier) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(keelhub::history::database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT count(*) FROM samples WHERE tier = ?2 AND store = (SELECT id FROM stores WHERE name = ?1)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, store.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, tier);
  std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

std::optional<keelhub::history::Latest> latest_of(const std::string& store) {
  for (const keelhub::history::Latest& l : keelhub::history::latest_samples()) {
    if (l.store == store) return l;
  }
  return std::nullopt;
}

// A clock that ran a month ahead and was set back: what it wrote then is
// neither the latest sample nor read, and it is gone when that month comes.
TEST_F(HistoryStore, RowsDatedAfterNowAreNotReadAndAreDropped) {
  constexpr auto kMonth = std::chrono::hours(24 * 30);
  clock_.advance(kMonth);
  add({Value(9999)});
  clock_.advance(-kMonth);
  clock_.advance(10s);
  add({Value(1)});
  const std::int64_t written = now();

  const std::optional<keelhub::history::Latest> latest = latest_of("history");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->time, written);
  ASSERT_EQ(latest->values.size(), 1u);
  EXPECT_EQ(latest->values[0], 1.0);
  // The scales by the resolution of the tier they read.
  for (const auto& [scale, resolution] :
       {std::pair{0.0, 1}, std::pair{1.0, 1}, std::pair{2.0, 60}, std::pair{3.0, 3600}}) {
    const Array samples = get("v1", scale);
    ASSERT_EQ(samples.size(), 1u) << scale << " " << Value(samples).describe();
    const auto bucket = static_cast<std::uint64_t>(written - written % resolution);
    EXPECT_EQ(samples[0], Value(Array{Value(bucket), Value(1)})) << scale;
  }
  for (int tier = 0; tier < 3; ++tier) EXPECT_EQ(rows(tier), 1) << "the month-ahead row is gone from tier " << tier;

  clock_.advance(kMonth);
  EXPECT_EQ(get("v1", 0.0), Array{}) << "the month-ahead value does not come back";
}

// A store nobody writes any more (a volume deleted elsewhere) still loses
// what its tiers no longer keep; a removed store is gone at once.
TEST_F(HistoryStore, StoresArePrunedWhetherWrittenOrNotAndRemovedOnesAreGone) {
  add({Value(5)}, "history_gone");
  add({Value(6)}, "history_removed");
  for (int day = 0; day < 8; ++day) {
    clock_.advance(std::chrono::hours(24));
    add({Value(day)});
  }
  EXPECT_EQ(store_rows("history_gone", 0), 0);
  EXPECT_EQ(store_rows("history_gone", 1), 0);
  EXPECT_EQ(store_rows("history_gone", 2), 1) << "the year's hour averages stay";
  EXPECT_FALSE(latest_of("history_gone")) << "no longer exported as the latest sample";
  EXPECT_FALSE(get("v1", 3, "history_gone").empty());

  EXPECT_TRUE(keelhub::history::remove_store("history_removed"));
  EXPECT_EQ(store_rows("history_removed", 2), 0) << "no rows left";
  EXPECT_EQ(get("v1", 3, "history_removed"), Array{});
  EXPECT_TRUE(keelhub::history::remove_store("never_was"));
  add({Value(7)}, "history_removed");
  EXPECT_EQ(get("v1", 0, "history_removed").size(), 1u) << "a store of the same name starts afresh";
}

TEST_F(HistoryStore, UnusableSamplesSeriesAndScalesAreRefused) {
  const Value bad_samples[] = {
      Value("1"),
      Value(Array{}),
      Value(Array{Value("12")}),
      Value(Array{Value(1), Value(plist::Dictionary{})}),
      Value(Array(kHistoryMaxSeries + 1, Value(1))),
  };
  for (const Value& s : bad_samples) {
    EXPECT_EQ(do_update_history_data(s, nullptr), "CANNOT_UPDATE_HISTORY_ERR") << s.describe();
  }
  EXPECT_EQ(do_update_named_history_data("", Array{Value(1)}, nullptr), "CANNOT_UPDATE_HISTORY_ERR");
  add({Value(1)});

  for (const char* names : {"", "v", "x1", "v0", "v01", "v17", "v1+", "+v1", "v1++v2", "v1 ", "v-1", "V1"}) {
    Value samples = "untouched";
    EXPECT_EQ(do_get_history_data(names, Value(60), &samples, nullptr), "CANNOT_GET_HISTORY_ERR") << names;
    EXPECT_EQ(samples, Value("untouched")) << names;
  }
  for (const Value& scale :
       {Value(-5), Value(4), Value(59.5), Value(0.5), Value("60"), Value(std::nan("")), Value(1e300), Value(1.1e18),
        Value(std::numeric_limits<std::uint64_t>::max()), Value(std::numeric_limits<double>::infinity())}) {
    Value samples;
    EXPECT_EQ(do_get_history_data("v1", scale, &samples, nullptr), "CANNOT_GET_HISTORY_ERR") << scale.describe();
  }
  EXPECT_EQ(get("v1", 1e12).size(), 1u);
}

TEST_F(HistoryStore, AnOwnerOnlyWalDatabaseReadBesideAnOpenWrite) {
  EXPECT_TRUE(get("v1", 60).empty());  // nothing stored yet: no file needed
  add({Value(5)});
  struct stat st {};
  ASSERT_EQ(stat(keelhub::history::database_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another connection holds a write transaction; reads still answer at once.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(keelhub::history::database_path().c_str(), &other), SQLITE_OK);
  sqlite3_stmt* mode = nullptr;
  sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &mode, nullptr);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM samples;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread reader([this] { EXPECT_EQ(get("v1", 60).size(), 1u); });
  reader.join();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  auto latest = keelhub::history::latest_samples();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].store, "history");
  ASSERT_EQ(latest[0].values.size(), 1u);
  EXPECT_EQ(latest[0].values[0], 5.0);
}

}  // namespace
