// The host's history store: samples of a few numeric series, kept per store
// name, for the plug-ins' history commands and keelhubd's /metrics page.
//
// Storage. One SQLite database, /var/keelhubd/history.sqlite under the root,
// in WAL mode. Writes come from idle calls (the host's main thread) through
// one connection; reads come from request threads through connections of
// their own, so a read never waits for a write and a write never waits for
// a read. The database is owner-only.
//
// Stores and series. A store is named by its plug-in: "history" is the
// default store (do_update_history_data), "history_<volume>" the named form.
// A sample is an array of up to kHistoryMaxSeries values; its first value
// is the series "v1", its second "v2", and so on. A value is a number, or
// the empty string "" for "not measured": that stays a gap, in every tier,
// and is never read back as zero.
//
// Tiers, so that a store never grows without bound:
//   tier 0  every sample (at most one per second: samples within one second
//           are averaged), kept for one day;
//   tier 1  one-minute averages, kept for seven days;
//   tier 2  one-hour averages, kept for 366 days.
// Every store is pruned by these spans on each write, whether it is still
// written or not, and rows dated after now (written while the clock was
// ahead) are dropped then; reads end at now. An average counts only
// measured values; a bucket with none is a gap. Each
// series of a store thus holds at most 86400 + 10080 + 8784 rows (about 30
// bytes each); at keelhubd's default of one idle call per 10 seconds that is
// 8640 + 10080 + 8784 rows, well under 1 MB per series.
//
// "timeScale" (a number) says how far back from now to read: 0 the last
// hour, 1 the last day, 2 the last week, 3 the last year (the console's four
// scales); a number from 60 to 1e18 is a span in seconds. Anything else is
// refused. The span chooses the finest tier that covers it: up to one day
// every sample, up to seven days the minute averages, beyond that the hour
// averages (a span over 366 days reads the whole year).
//
// Samples as delivered ("samplesArray" of the history replies): oldest
// first, one array per point in time: [time, value of the first series
// asked for, value of the second, ...] where time is seconds since 1970
// (unsigned integer; the start of the minute or hour for averages) and each
// value is an integer when whole, a real otherwise, or "" for a gap.
// Series are asked for as their names joined by "+", such as "v1+v3".
//
// Errors: "CANNOT_UPDATE_HISTORY_ERR" when a sample cannot be stored or is
// not an array of numbers and "", "CANNOT_GET_HISTORY_ERR" when the series
// names or the time scale are unusable or the store cannot be read. A store
// that holds nothing yet gives an empty array, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "platform/plist/value.h"

inline constexpr std::size_t kHistoryMaxSeries = 16;

// Stores one sample in the default store. context may be null.
std::optional<std::string> do_update_history_data(const plist::Value& sample, keelhub::Context* context);
// The samples of the default store for series ("v1+v2") over time_scale.
std::optional<std::string> do_get_history_data(const std::string& series, const plist::Value& time_scale,
                                               plist::Value* samples, keelhub::Context* context);
// The same for the store named `store`.
std::optional<std::string> do_update_named_history_data(const std::string& store, const plist::Value& sample,
                                                        keelhub::Context* context);
std::optional<std::string> do_get_named_history_data(const std::string& store, const std::string& series,
                                                     const plist::Value& time_scale, plist::Value* samples,
                                                     keelhub::Context* context);

namespace keelhub::history {

// The latest sample of one store (tier 0), for the host's /metrics page.
struct Latest {
  std::string store;
  std::int64_t time = 0;                      // seconds since 1970
  std::vector<std::optional<double>> values;  // by series index; none is a gap
};
// The latest sample of every store that holds one, stores in name order.
std::vector<Latest> latest_samples();

// The store of a volume's history.
inline std::string volume_store_name(const std::string& volume) { return "history_" + volume; }

// Removes a store and its samples (a deleted volume's); false when the store
// could not be changed.
bool remove_store(const std::string& store);

// The database file in use (under the current root).
std::string database_path();
// Closes the connections (the next call opens them again); for tests and
// benchmarks that move the root.
void close_store();

}  // namespace keelhub::history
