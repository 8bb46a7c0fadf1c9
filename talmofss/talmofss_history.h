// The SAN history of this computer: on each idle call one sample of the
// processor usage (hundredths of a percent, from /proc/stat), the Ethernet
// throughput (bytes per second in and out of the interfaces named "en*" or
// "eth*", from /proc/net/dev) and the Fibre Channel throughput (bytes per
// second over every path, from the fibre statistics cache file), stored as
// "v1", "v2" and "v3" in the host's history store. The measurement state
// (times, last results, counters) lives in the plug-in's context
// dictionary; a measurement less than five seconds old is reused.
//
// "getHistoryKeys" names the three series of this computer and of every
// computer of the owned systems cache; "getHistory" reads them here, or asks
// the computer that holds them through its host daemon.
#pragma once

#include <optional>
#include <string>

#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmofss {

using HistoryError = std::optional<std::string>;

// Where /proc is read (tests point it at a tree of their own).
void set_proc_directory(const std::string& directory);

// Each leaves result null when nothing could be measured.
void get_cpu_usage(plist::Value* result, plist::Value* items, plist::Value& context);
void get_network_traffic(plist::Value* result, plist::Value* items, plist::Value& context);
void get_fibre_traffic(plist::Value* result, plist::Value* items, plist::Value& context);

HistoryError update_history_data(keelhub::Context* context);
HistoryError get_history_keys(plist::Value* reply);
HistoryError get_history_data(const plist::Value* variant, const plist::Value& time_scale, plist::Value* reply,
                              keelhub::Context* context, const plist::Value& request);

}  // namespace talmofss
