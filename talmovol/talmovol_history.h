// Volume history: on each idle call, for every volume of the SAN, the FSM
// process's processor share (hundredths of a percent since the previous
// sample), resident and virtual memory size, from /proc/PID/stat and
// /proc/PID/statm, stored as "v1", "v2" and "v3" in the host's history store
// "history_<volume>". A volume whose FSM does not run here gets zeros. The
// previous sample's time and processor time live in the context under
// "<volume>Store".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmovol {

using HistoryError = std::optional<std::string>;

// One look at a process: total processor time (user plus system) and sizes.
struct ProcessSample {
  std::uint64_t cpu_microseconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
};
// The figures of pid from <proc>/PID/stat and statm; none when it is gone.
std::optional<ProcessSample> sample_process(int pid);
// Where /proc is read (tests point it at a tree of their own).
void set_proc_directory(const std::string& directory);
// The pid lookup of the FSM (tests replace the port mapper query).
void set_fsm_pid_source(std::function<int(const std::string& volume)> source);

void get_fsm_process_stats(const std::string& volume, plist::Value* cpu, plist::Value* rsize, plist::Value* vsize,
                           plist::Value& context);
HistoryError update_named_history_data(const std::string& volume, keelhub::Context* context);
HistoryError get_named_history_keys(const std::string& volume, plist::Value* reply);
HistoryError get_named_history_data(const std::string& volume, const plist::Value* variant,
                                    const plist::Value& time_scale, plist::Value* reply, keelhub::Context* context,
                                    const plist::Value& request);

}  // namespace talmovol
