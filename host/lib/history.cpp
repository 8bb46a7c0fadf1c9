// The history store on SQLite (layout, tiers and "timeScale" in
// keelhub/history.h). One row per (store, tier, bucket time, series) holds
// the sum and the count of the measured values that fell into the bucket;
// a gap adds a count of 0, so a bucket with nothing measured reads as a gap.
// Every sample is added to the three tiers at once and rows older than
// their tier keeps are deleted in the same transaction.
#include "keelhub/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "fs_util.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

namespace keelhub::history {

namespace {

constexpr const char* kDatabase = "/var/keelhubd/history.sqlite";
constexpr const char* kDefaultStore = "history";
constexpr const char* kCannotUpdate = "CANNOT_UPDATE_HISTORY_ERR";
constexpr const char* kCannotGet = "CANNOT_GET_HISTORY_ERR";
// Counts names as asked, repeats included, so "v1+v1" uses two.
constexpr std::size_t kMaxNamesAsked = 64;
// The longest span a "timeScale" may ask for, so that it fits the signed
// 64-bit arithmetic of times (the store keeps a year; any longer span reads
// the whole of it).
constexpr double kLongestSpan = 1e18;

struct Tier {
  std::int64_t resolution;  // seconds per bucket
  std::int64_t keep;        // seconds kept
};
// One-second buckets for a day, one-minute buckets for 7 days, one-hour buckets for 366 days. The
// index is stored in the "tier" column, so reordering would misread existing rows, and read()
// relies on the finest coming first.
constexpr Tier kTiers[] = {{1, 86400}, {60, std::int64_t{7} * 86400}, {3600, std::int64_t{366} * 86400}};

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(platform::clock().now().time_since_epoch()).count();
}

// Rounds down to the start of the bucket, also below zero where division rounds towards zero: with
// a resolution of 60, 125 gives 120 and -5 gives -60.
std::int64_t bucket_of(std::int64_t t, std::int64_t resolution) {
  std::int64_t q = t / resolution;
  if (t % resolution != 0 && t < 0) --q;
  return q * resolution;
}

// One connection; each is used by one thread at a time.
class Connection {
 public:
  // Statements are finalized first, since sqlite3_close_v2 keeps a connection alive while any of
  // its statements remain.
  ~Connection() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }
  bool open(const std::string& path, int flags, std::string* why) {
    // NOMUTEX turns off SQLite's own locking of the connection, so the owner must keep it to one
    // thread. A failed open can still leave a handle, which supplies the message and is closed by
    // the destructor.
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      if (why) *why = db_ ? sqlite3_errmsg(db_) : "cannot open";
      return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    return true;
  }
  // Runs one or several statements separated by semicolons and stops at the first failure. SQLite
  // allocates the message, so it is released with sqlite3_free.
  bool exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    platform::log_line(std::string("keelhubd: history store: ") + (message ? message : "error") + " in " + sql);
    sqlite3_free(message);
    return false;
  }
  // A prepared statement kept for the connection's life, reset for reuse.
  // Callers reset it once read (Reset below): a statement left on a row
  // holds a read snapshot, and the checkpoint cannot pass it, so the
  // write-ahead log would grow without end.
  sqlite3_stmt* statement(const char* sql) {
    // The map compares pointers, not text, so callers pass the constants below; the same SQL at
    // another address would be prepared again.
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      sqlite3_reset(it->second);
      // A reset alone keeps the old bindings.
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    // A failed prepare is not remembered, so a reader opened before the tables exist can succeed
    // on a later call.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
    statements_.emplace(sql, st);
    return st;
  }
  const char* error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// WITHOUT ROWID stores the rows in primary key order, so one tier of one store lies together
// sorted by time, which suits both range reads and pruning. `total` is NULL while a bucket has no
// measured value.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS stores(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS samples(store INTEGER NOT NULL, tier INTEGER NOT NULL, t INTEGER NOT NULL,"
    " series INTEGER NOT NULL, total REAL, count INTEGER NOT NULL,"
    " PRIMARY KEY(store, tier, t, series)) WITHOUT ROWID;";

constexpr const char* kSelectStore = "SELECT id FROM stores WHERE name = ?1";
constexpr const char* kInsertStore = "INSERT OR IGNORE INTO stores(name) VALUES(?1)";
// Merges a value into its bucket: a total of 5 with count 1 plus the value 7 becomes 12 with count
// 2, read back as 6. A gap brings a NULL total and count 0 and leaves the bucket as it was.
constexpr const char* kAddSample =
    "INSERT INTO samples(store, tier, t, series, total, count) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(store, tier, t, series) DO UPDATE SET"
    " total = CASE WHEN excluded.total IS NULL THEN total WHEN total IS NULL THEN excluded.total"
    " ELSE total + excluded.total END, count = count + excluded.count";
constexpr const char* kPrune = "DELETE FROM samples WHERE store = ?1 AND tier = ?2 AND t < ?3";
constexpr const char* kPruneFuture = "DELETE FROM samples WHERE store = ?1 AND tier = ?2 AND t > ?3";
constexpr const char* kReadRange =
    "SELECT t, series, total, count FROM samples WHERE store = ?1 AND tier = ?2 AND t >= ?3 AND t <= ?4"
    " ORDER BY t, series";
constexpr const char* kStores = "SELECT id, name FROM stores ORDER BY name";
constexpr const char* kStoreIds = "SELECT id FROM stores";
// Looks only at tier 0, the one-second buckets, so a store whose samples are all older than that
// tier keeps has no latest time.
constexpr const char* kLatestTime =
    "SELECT t FROM samples WHERE store = ?1 AND tier = 0 AND t <= ?2 ORDER BY t DESC LIMIT 1";
// Finds the id by name, so it has to run before kRemoveStore deletes that name.
constexpr const char* kRemoveSamples = "DELETE FROM samples WHERE store = (SELECT id FROM stores WHERE name = ?1)";
constexpr const char* kRemoveStore = "DELETE FROM stores WHERE name = ?1";
constexpr const char* kAtTime = "SELECT series, total, count FROM samples WHERE store = ?1 AND tier = 0 AND t = ?2";

// The connections to one database file: the writer, and readers handed out
// to one request thread at a time.
class Database {
 public:
  explicit Database(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  std::optional<std::string> add(const std::string& store, const std::vector<std::optional<double>>& values);
  std::optional<std::string> read(const std::string& store, const std::vector<int>& series, double span,
                                  plist::Value* samples);
  std::vector<Latest> latest();
  bool remove(const std::string& store);

 private:
  // The caller holds write_mutex_.
  Connection* writer_locked();
  // Runs inside the caller's transaction, so its deletions commit or roll back with the new
  // sample.
  bool prune_all(Connection* c, std::int64_t now);
  // Uses writer_ directly, so writer_locked must have succeeded first.
  std::optional<std::int64_t> writer_store_id(const std::string& name);
  std::unique_ptr<Connection> take_reader();
  void give_back(std::unique_ptr<Connection> c);

  std::string path_;
  // Guards writer_ and store_ids_. Reads do not take it, so they need not wait for a sample being
  // written.
  std::mutex write_mutex_;
  std::unique_ptr<Connection> writer_;
  std::map<std::string, std::int64_t> store_ids_;
  // Guards only the list of idle readers; a reader that was taken out belongs to its thread until
  // given back.
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
};

// Opens the writer on first use. It is kept only once the settings and the schema have gone
// through, so a failed attempt is repeated from the start by the next call.
Connection* Database::writer_locked() {
  if (writer_) return writer_.get();
  const std::string directory = path_.substr(0, path_.find_last_of('/'));
  if (!keelhub::fs::make_directories(directory, 0755)) {
    platform::log_line("keelhubd: history store: cannot make " + directory);
    return nullptr;
  }
  // Made owner-only before SQLite opens it; its WAL and shared-memory files
  // take the same mode.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::log_line("keelhubd: history store: cannot open " + path_);
    return nullptr;
  }
  ::close(fd);
  auto c = std::make_unique<Connection>();
  std::string why;
  if (!c->open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &why)) {
    platform::log_line("keelhubd: history store: " + why);
    return nullptr;
  }
  // WAL lets readers continue during a commit. With synchronous=NORMAL a power loss may lose the
  // latest commits but does not corrupt the file. A locked database is waited for up to 2 seconds,
  // and the log file is cut back to 4 MiB after a checkpoint.
  if (!c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=2000;"
               " PRAGMA journal_size_limit=4194304;") ||
      !c->exec(kSchema))
    return nullptr;
  writer_ = std::move(c);
  return writer_.get();
}

// Inserts the name unless present, then selects its id, so new and existing stores take the same
// path. Later calls are answered from store_ids_.
std::optional<std::int64_t> Database::writer_store_id(const std::string& name) {
  auto it = store_ids_.find(name);
  if (it != store_ids_.end()) return it->second;
  for (const char* sql : {kInsertStore, kSelectStore}) {
    sqlite3_stmt* st = writer_->statement(sql);
    if (!st) return std::nullopt;
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    // Comparing pointers works because the loop runs over the constants themselves.
    if (sql == kSelectStore) {
      if (rc != SQLITE_ROW) return std::nullopt;
      store_ids_.emplace(name, id);
      return id;
    }
    if (rc != SQLITE_DONE) return std::nullopt;
  }
  return std::nullopt;
}

// Returns nothing on success, else the error code. The sample's rows in all tiers and the pruning
// form one transaction, so a failure in any of them discards the whole sample.
std::optional<std::string> Database::add(const std::string& store, const std::vector<std::optional<double>>& values) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  Connection* c = writer_locked();
  if (!c) return std::string(kCannotUpdate);
  // Read once, so the tiers and the pruning agree on the time: 7325 falls into the buckets 7325,
  // 7320 and 7200.
  const std::int64_t now = now_seconds();
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the sample.
  if (!c->exec("BEGIN IMMEDIATE")) return std::string(kCannotUpdate);
  bool ok = true;
  std::optional<std::int64_t> id = writer_store_id(store);
  ok = id.has_value();
  for (std::size_t tier = 0; ok && tier < std::size(kTiers); ++tier) {
    const std::int64_t t = bucket_of(now, kTiers[tier].resolution);
    for (std::size_t i = 0; ok && i < values.size(); ++i) {
      sqlite3_stmt* st = c->statement(kAddSample);
      if (!st) {
        ok = false;
        break;
      }
      sqlite3_bind_int64(st, 1, *id);
      sqlite3_bind_int(st, 2, static_cast<int>(tier));
      sqlite3_bind_int64(st, 3, t);
      // Series are numbered from 1: the first value is "v1".
      sqlite3_bind_int(st, 4, static_cast<int>(i + 1));
      if (values[i]) {
        sqlite3_bind_double(st, 5, *values[i]);
      } else {
        sqlite3_bind_null(st, 5);
      }
      // The count tells a gap from a measured zero, which has total 0 and count 1.
      sqlite3_bind_int(st, 6, values[i] ? 1 : 0);
      ok = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
    }
  }
  ok = ok && prune_all(c, now);
  if (!ok) {
    // Logged before the rollback, which would replace the connection's error message.
    platform::log_line(std::string("keelhubd: history store: cannot add a sample to ") + store + ": " + c->error());
    c->exec("ROLLBACK");
    return std::string(kCannotUpdate);
  }
  if (!c->exec("COMMIT")) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    c->exec("ROLLBACK");
    return std::string(kCannotUpdate);
  }
  return std::nullopt;
}

// Every store, written or not, loses the rows older than each tier keeps and
// the rows dated after now (written while the clock was ahead): they would
// otherwise never age out and would stand as the latest sample.
bool Database::prune_all(Connection* c, std::int64_t now) {
  // The ids are collected first so that the query is finished before rows are deleted.
  std::vector<std::int64_t> ids;
  sqlite3_stmt* st = c->statement(kStoreIds);
  if (!st) return false;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return false;
  for (std::int64_t id : ids) {
    for (std::size_t tier = 0; tier < std::size(kTiers); ++tier) {
      // Both bounds are bucket starts and both deletions compare strictly, so the buckets at the
      // edges stay. In the one-minute tier with now at 1000000, rows from 395160 to 999960 are
      // kept.
      const std::int64_t oldest = bucket_of(now - kTiers[tier].keep, kTiers[tier].resolution);
      const std::int64_t newest = bucket_of(now, kTiers[tier].resolution);
      for (const auto& [sql, bound] : {std::pair{kPrune, oldest}, std::pair{kPruneFuture, newest}}) {
        sqlite3_stmt* prune = c->statement(sql);
        if (!prune) return false;
        sqlite3_bind_int64(prune, 1, id);
        sqlite3_bind_int(prune, 2, static_cast<int>(tier));
        sqlite3_bind_int64(prune, 3, bound);
        const bool done = sqlite3_step(prune) == SQLITE_DONE;
        sqlite3_reset(prune);
        if (!done) return false;
      }
    }
  }
  return true;
}

// Removing a name that was never stored succeeds, since the deletions then simply match no rows.
bool Database::remove(const std::string& store) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  Connection* c = writer_locked();
  if (!c || !c->exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const char* sql : {kRemoveSamples, kRemoveStore}) {
    sqlite3_stmt* st = ok ? c->statement(sql) : nullptr;
    if (!st) {
      ok = false;
      break;
    }
    sqlite3_bind_text(st, 1, store.data(), static_cast<int>(store.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  // Forgotten whatever the outcome, so the next sample looks the id up again; a store made anew
  // under this name may get another one.
  store_ids_.erase(store);
  if (!ok || !c->exec("COMMIT")) {
    platform::log_line("keelhubd: history store: cannot remove " + store + ": " + c->error());
    c->exec("ROLLBACK");
    return false;
  }
  return true;
}

// Hands out an idle reader or opens a new one. Opening does not create the file, and the result is
// null when it is missing or cannot be opened, which callers treat as an empty history.
std::unique_ptr<Connection> Database::take_reader() {
  {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    if (!readers_.empty()) {
      auto c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return nullptr;
  auto c = std::make_unique<Connection>();
  if (!c->open(path_, SQLITE_OPEN_READWRITE, nullptr) || !c->exec("PRAGMA busy_timeout=1000;")) return nullptr;
  return c;
}

void Database::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard<std::mutex> guard(pool_mutex_);
  // At most 8 idle readers are kept; a further one is closed when its pointer goes away.
  if (readers_.size() < 8) readers_.push_back(std::move(c));
}

// The value of a bucket as delivered: "" for a gap, whole numbers as
// integers.
plist::Value delivered(sqlite3_stmt* st, int total_column, int count_column) {
  const std::int64_t count = sqlite3_column_int64(st, count_column);
  if (count <= 0 || sqlite3_column_type(st, total_column) == SQLITE_NULL) return "";
  const double average = sqlite3_column_double(st, total_column) / static_cast<double>(count);
  // Whole averages below 2^53 in size, where a double still holds every integer exactly, become
  // integers: 60 over 3 values gives 20, while 1 over 2 gives 0.5.
  if (std::trunc(average) == average && std::fabs(average) < 9007199254740992.0)
    return static_cast<std::int64_t>(average);
  return average;
}

std::optional<std::string> Database::read(const std::string& store, const std::vector<int>& series, double span,
                                          plist::Value* samples) {
  // Picks the finest tier that keeps the whole span: 86400 seconds is read from tier 0, 86401 from
  // tier 1, and anything beyond 7 days from the last.
  std::size_t tier = 0;
  while (tier + 1 < std::size(kTiers) && span > static_cast<double>(kTiers[tier].keep)) ++tier;
  // span is at most kLongestSpan (checked by the caller), so it fits.
  const std::int64_t covered = std::min(static_cast<std::int64_t>(std::ceil(span)), kTiers[tier].keep);
  const std::int64_t now = now_seconds();
  const std::int64_t from = bucket_of(now - covered, kTiers[tier].resolution);

  plist::Array out;
  std::unique_ptr<Connection> c = take_reader();
  if (!c) {
    // Nothing was ever stored here.
    *samples = std::move(out);
    return std::nullopt;
  }
  sqlite3_stmt* st = c->statement(kSelectStore);
  if (!st) {
    // A database without the tables yet holds nothing.
    give_back(std::move(c));
    *samples = std::move(out);
    return std::nullopt;
  }
  sqlite3_bind_text(st, 1, store.data(), static_cast<int>(store.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_reset(st);
  // An unknown store is an empty history, not an error.
  if (rc == SQLITE_DONE) {
    give_back(std::move(c));
    *samples = std::move(out);
    return std::nullopt;
  }
  // On an error the reader is not given back; it is closed here, so the pool receives no
  // connection whose query failed.
  if (rc != SQLITE_ROW) return std::string(kCannotGet);

  st = c->statement(kReadRange);
  if (!st) return std::string(kCannotGet);
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_int(st, 2, static_cast<int>(tier));
  sqlite3_bind_int64(st, 3, from);
  sqlite3_bind_int64(st, 4, now);
  std::int64_t current = 0;
  bool have_point = false;
  // Indexed by series number, leaving slot 0 unused.
  std::vector<plist::Value> by_series(kHistoryMaxSeries + 1);
  // Turns the collected bucket into [time, values...] in the order asked, so "v3+v1" puts v3 first
  // and a series without a row reads "". Values are copied because a series may be asked for
  // twice. The slots are then cleared, or an absent series would repeat its previous value.
  auto flush = [&] {
    plist::Array point;
    point.reserve(series.size() + 1);
    point.emplace_back(static_cast<std::uint64_t>(current < 0 ? 0 : current));
    for (int s : series) point.push_back(by_series[s].is_null() ? plist::Value("") : by_series[s]);
    out.emplace_back(std::move(point));
    for (auto& v : by_series) v = nullptr;
  };
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const std::int64_t t = sqlite3_column_int64(st, 0);
    const std::int64_t s = sqlite3_column_int64(st, 1);
    // Rows come ordered by time, so a new time means the previous bucket is complete. Times
    // without any row produce no point.
    if (have_point && t != current) flush();
    current = t;
    have_point = true;
    if (s >= 1 && s <= static_cast<std::int64_t>(kHistoryMaxSeries)) by_series[s] = delivered(st, 2, 3);
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return std::string(kCannotGet);
  // The last bucket has no later row to complete it.
  if (have_point) flush();
  give_back(std::move(c));
  *samples = std::move(out);
  return std::nullopt;
}

// Gives each store's newest one-second bucket, averaged per series. Stores without such a bucket
// are left out, and if a statement cannot be prepared midway, the stores gathered so far are
// returned.
std::vector<Latest> Database::latest() {
  std::vector<Latest> out;
  std::unique_ptr<Connection> c = take_reader();
  if (!c) return out;
  sqlite3_stmt* stores = c->statement(kStores);
  if (!stores) return out;
  std::vector<std::pair<std::int64_t, std::string>> names;
  while (sqlite3_step(stores) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stores, 1);
    names.emplace_back(sqlite3_column_int64(stores, 0), text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_reset(stores);
  for (const auto& [id, name] : names) {
    sqlite3_stmt* when = c->statement(kLatestTime);
    if (!when) break;
    sqlite3_bind_int64(when, 1, id);
    // Rows dated ahead of the clock are removed only when a sample is added, so they are also
    // passed over here.
    sqlite3_bind_int64(when, 2, now_seconds());
    const bool has_sample = sqlite3_step(when) == SQLITE_ROW;
    Latest latest{name, has_sample ? sqlite3_column_int64(when, 0) : 0, {}};
    sqlite3_reset(when);
    if (!has_sample) continue;
    sqlite3_stmt* at = c->statement(kAtTime);
    if (!at) break;
    sqlite3_bind_int64(at, 1, id);
    sqlite3_bind_int64(at, 2, latest.time);
    while (sqlite3_step(at) == SQLITE_ROW) {
      const std::int64_t s = sqlite3_column_int64(at, 0);
      if (s < 1 || s > static_cast<std::int64_t>(kHistoryMaxSeries)) continue;
      // The list grows to the highest series present: series 3 in an empty list makes three
      // entries and fills index 2.
      if (latest.values.size() < static_cast<std::size_t>(s)) latest.values.resize(s);
      const std::int64_t count = sqlite3_column_int64(at, 2);
      if (count > 0 && sqlite3_column_type(at, 1) != SQLITE_NULL)
        latest.values[s - 1] = sqlite3_column_double(at, 1) / static_cast<double>(count);
    }
    sqlite3_reset(at);
    out.push_back(std::move(latest));
  }
  give_back(std::move(c));
  return out;
}

// Guards only the pointer below; the database has its own locks.
std::mutex g_mutex;
std::shared_ptr<Database> g_database;

// The path is resolved on each call, and a changed one starts a new Database. Callers share
// ownership, so one still working on the old database can finish.
std::shared_ptr<Database> database() {
  std::string path = platform::system_path(kDatabase);
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_database || g_database->path() != path) g_database = std::make_shared<Database>(std::move(path));
  return g_database;
}

// The values of a sample, or none when it is not an array of numbers and "".
std::optional<std::vector<std::optional<double>>> sample_values(const plist::Value& sample) {
  const plist::Array* items = sample.array_if();
  if (!items || items->empty() || items->size() > kHistoryMaxSeries) return std::nullopt;
  std::vector<std::optional<double>> values;
  for (const plist::Value& v : *items) {
    if (const std::string* s = v.string_if()) {
      // An empty string is a gap; any other text refuses the whole sample.
      if (!s->empty()) return std::nullopt;
      values.emplace_back();
    } else if (std::optional<double> d = v.is_number() ? v.as_double() : std::nullopt) {
      // Infinities and NaN become gaps, since adding one would spoil the bucket's sum for good.
      values.push_back(std::isfinite(*d) ? d : std::nullopt);
    } else {
      return std::nullopt;
    }
  }
  return values;
}

// "v1+v3" as series indexes, or none.
std::optional<std::vector<int>> series_indexes(const std::string& names) {
  std::vector<int> out;
  std::size_t start = 0;
  // The condition includes the end of the text, so "v1+" yields a last empty name and is refused,
  // as is an empty request. For "v1+v3" the names start at 0 and 3.
  while (start <= names.size()) {
    std::size_t end = names.find('+', start);
    if (end == std::string::npos) end = names.size();
    const std::string_view name(names.data() + start, end - start);
    int index = 0;
    // Refuses a leading zero, so each series has a single spelling.
    if (name.size() < 2 || name[0] != 'v' || name[1] == '0') return std::nullopt;
    auto [ptr, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), index);
    // The number must use up the whole name: "v1x" stops early and is refused.
    if (ec != std::errc() || ptr != name.data() + name.size() || index < 1 ||
        index > static_cast<int>(kHistoryMaxSeries))
      return std::nullopt;
    out.push_back(index);
    if (out.size() > kMaxNamesAsked) return std::nullopt;
    start = end + 1;
  }
  return out;
}

// The sample and name are checked before the database is touched, so a bad call creates no file.
std::optional<std::string> update(const std::string& store, const plist::Value& sample) {
  auto values = sample_values(sample);
  if (!values || store.empty()) return std::string(kCannotUpdate);
  return database()->add(store, *values);
}

std::optional<std::string> get(const std::string& store, const std::string& names, const plist::Value& time_scale,
                               plist::Value* samples) {
  if (!samples) return std::string(kCannotGet);
  auto series = series_indexes(names);
  std::optional<double> span = time_scale.is_number() ? time_scale.as_double() : std::nullopt;
  if (!series || !span || !std::isfinite(*span)) return std::string(kCannotGet);
  // The console's four scales by number, else a span in seconds.
  constexpr double kNamedScales[] = {3600, 86400, 7 * 86400, 366 * 86400};
  // Whole numbers 0 to 3 choose a named scale, so 2 means 604800 seconds. Other values are spans
  // of at least 60 seconds: 120 is two minutes, while 2.5 and 30 are refused.
  if (*span >= 0 && *span < 4 && std::trunc(*span) == *span) {
    span = kNamedScales[static_cast<int>(*span)];
  } else if (*span < 60 || *span > kLongestSpan) {
    return std::string(kCannotGet);
  }
  plist::Value result;
  std::optional<std::string> error = database()->read(store, *series, *span, &result);
  // The caller's value is changed only on success.
  if (!error) *samples = std::move(result);
  return error;
}

}  // namespace

std::vector<Latest> latest_samples() { return database()->latest(); }

std::string database_path() { return platform::system_path(kDatabase); }

bool remove_store(const std::string& store) {
  if (store.empty()) return false;
  return database()->remove(store);
}

// Drops this reference only: a call in progress holds its own, so the connections close when it
// ends. The next use opens the file again.
void close_store() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_database.reset();
}

}  // namespace keelhub::history

// The unnamed history is an ordinary store under a fixed name, so the named calls reach the same
// data with "history".
std::optional<std::string> do_update_history_data(const plist::Value& sample, keelhub::Context*) {
  return keelhub::history::update(keelhub::history::kDefaultStore, sample);
}

std::optional<std::string> do_get_history_data(const std::string& series, const plist::Value& time_scale,
                                               plist::Value* samples, keelhub::Context*) {
  return keelhub::history::get(keelhub::history::kDefaultStore, series, time_scale, samples);
}

std::optional<std::string> do_update_named_history_data(const std::string& store, const plist::Value& sample,
                                                        keelhub::Context*) {
  return keelhub::history::update(store, sample);
}

std::optional<std::string> do_get_named_history_data(const std::string& store, const std::string& series,
                                                     const plist::Value& time_scale, plist::Value* samples,
                                                     keelhub::Context*) {
  return keelhub::history::get(store, series, time_scale, samples);
}
