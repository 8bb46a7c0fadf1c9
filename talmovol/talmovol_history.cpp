// Volume history: the FSM process sampler on /proc, the per-volume state in
// the context, and the history commands with their forwarding.
#include "talmovol/talmovol_history.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_peer_files.h"
#include "keelhub/history.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

using plist::Dictionary;
using plist::Value;

namespace {

// The order is fixed: update_named_history_data stores its samples as processor share, resident
// size, virtual size, and get_named_history_keys lists its keys the same way. Reordering one of
// them alone would label the curves wrongly.
const char* const kLegends[3] = {"CPU_USAGE", "RSIZE_USAGE", "VSIZE_USAGE"};

// Guards the two settings below; readers take a copy under it and work on the copy.
std::mutex g_mutex;
std::string g_proc = "/proc";
std::function<int(const std::string&)> g_pid_source;

std::string proc_directory() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_proc;
}

// A replacement source, when set, answers instead of the file system. It is copied out and called
// after the guard is released, because a source that itself called set_fsm_pid_source would
// otherwise deadlock on g_mutex.
int fsm_pid(const std::string& volume) {
  std::function<int(const std::string&)> source;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    source = g_pid_source;
  }
  if (source) return source(volume);
  // Declared before the connection, so it is released only after the connection has been
  // destroyed.
  TQAdminLock lock("get_fsm_process_stats");
  FsConnection connection = FsConnection::local();
  if (!connection) return -1;
  return pid_of_local_volume_named(connection.get(), volume);
}

std::string store_name(const std::string& volume) { return keelhub::history::volume_store_name(volume); }

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> whole(const std::string& text) { return talmo::decimal_number(text); }

}  // namespace

void set_proc_directory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_proc = directory;
}

// Passing an empty function brings back the lookup through the file system connection.
void set_fsm_pid_source(std::function<int(const std::string&)> source) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_pid_source = std::move(source);
}

// Yields a complete sample or none: a process that ends between the two reads, a short stat line
// or a field that is not a number discards everything. A pid of 0, which get_fsm_process_stats
// lets through, is refused here.
std::optional<ProcessSample> sample_process(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = proc_directory() + "/" + std::to_string(pid);
  std::optional<std::string> stat = first_line(base + "/stat");
  std::optional<std::string> statm = first_line(base + "/statm");
  if (!stat || !statm) return std::nullopt;
  // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return std::nullopt;
  auto utime = whole(fields[11]), stime = whole(fields[12]);
  std::istringstream pages(*statm);
  std::string size_text, resident_text;
  pages >> size_text >> resident_text;
  auto size = whole(size_text), resident = whole(resident_text);
  if (!utime || !stime || !size || !resident) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  ProcessSample s;
  // Clock ticks become microseconds, multiplied before dividing so that fractions of a second
  // survive: 250 ticks at 100 per second give 2500000.
  s.cpu_microseconds = (*utime + *stime) * 1000000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
  // statm counts pages, not bytes: 2560 resident pages of 4096 bytes give 10485760.
  s.resident_bytes = *resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  s.virtual_bytes = *size * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return s;
}

// The outputs are zeroed first, so every early return still leaves numbers in them. Processor
// share needs two readings, so the last one is kept in context under a key per volume. A failed
// sample leaves that reading alone, and the next good one then averages over the longer gap.
void get_fsm_process_stats(const std::string& volume, Value* cpu, Value* rsize, Value* vsize, Value& context) {
  *cpu = std::uint64_t{0};
  *rsize = std::uint64_t{0};
  *vsize = std::uint64_t{0};
  const int pid = fsm_pid(volume);
  if (pid < 0) {
    // No FSM runs on a client: its zeros are the normal sample there, and an
    // error every idle call would keep the console's recent errors on.
    if (get_role() == "CLIENT") NLog("get_fsm_process_stats(%@): Unable to find pid of fsm", volume);
    else NError("get_fsm_process_stats(%@): Unable to find pid of fsm", volume);
    return;
  }
  std::optional<ProcessSample> sample = sample_process(pid);
  if (!sample) return;
  using namespace std::chrono;
  // A clock before the epoch is held at 0, since a negative count would turn into a huge unsigned
  // number.
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, duration_cast<microseconds>(platform::clock().now().time_since_epoch()).count()));
  const std::uint64_t used = sample->cpu_microseconds;

  // The dict_if() results below are used unchecked, so context must be a dictionary from here on.
  if (!context.is_dictionary()) context = Dictionary{};
  const std::string key = volume + "Store";
  const Dictionary* previous = context.dict_if()->find_dict(key);
  auto previous_of = [&](const char* name, std::uint64_t current) {
    const Value* v = previous ? previous->find_number(name) : nullptr;
    std::optional<std::uint64_t> n = v ? v->as_uint64() : std::nullopt;
    return n.value_or(current);
  };
  // Without a stored reading both values default to the current ones, so the first call for a
  // volume reports a share of 0. They are read out before the new entry is set, as previous points
  // into context.
  const std::uint64_t then = previous_of("system_info_p_time", now);
  const std::uint64_t used_then = previous_of("proc_info_p_total_time", used);
  // A clock set back, or a new process with less processor time, gives 0.
  std::uint64_t share = 0;
  // The share is in hundredths of a percent of one processor: 500000 microseconds used over
  // 10000000 elapsed give 500, or 5 percent. Several busy threads can take it above 10000. The two
  // tests also prevent a division by zero and unsigned wraparound.
  if (now > then && used >= used_then) share = (used - used_then) * 10000ULL / (now - then);
  *cpu = share;
  *rsize = sample->resident_bytes;
  *vsize = sample->virtual_bytes;
  context.dict_if()->set(key, Dictionary{{"system_info_p_time", now}, {"proc_info_p_total_time", used}});
  context.dict_if()->set("contextDirty", true);
  NLog("get_fsm_process_stats(%@/pid=%d): cpu=%0.4f%%, rsize=%@, vsize=%@", volume, pid,
       static_cast<double>(share) / 100.0, std::to_string(sample->resident_bytes),
       std::to_string(sample->virtual_bytes));
}

HistoryError update_named_history_data(const std::string& volume, keelhub::Context* context) {
  // Without a context dictionary the reading is lost when the call returns, so the processor share
  // is then 0 every time.
  Value scratch = Dictionary{};
  Value& state = context && context->dictionary ? *context->dictionary : scratch;
  Value cpu, rsize, vsize;
  get_fsm_process_stats(volume, &cpu, &rsize, &vsize, state);
  auto or_gap = [](Value& v) { return v.is_number() ? std::move(v) : Value(""); };
  plist::Array sample{or_gap(cpu), or_gap(rsize), or_gap(vsize)};
  return do_update_named_history_data(store_name(volume), Value(std::move(sample)), context);
}

HistoryError get_named_history_keys(const std::string&, Value* reply) {
  *reply = talmo::computer_key_dictionary({"CPU_USAGE@%@@%@", "RSIZE_USAGE@%@@%@", "VSIZE_USAGE@%@@%@"},
                                          {"file://%@/v1", "file://%@/v2", "file://%@/v3"}, true, get_role());
  return std::nullopt;
}

// Samples come from this computer's store or from a peer, as decide_history_target settles from
// the variant. The reply is assigned only on success.
HistoryError get_named_history_data(const std::string& volume, const Value* variant, const Value& time_scale,
                                    Value* reply, keelhub::Context* context, const Value& request) {
  talmo::HistoryTarget target;
  if (HistoryError e = talmo::decide_history_target(variant, &target)) return e;
  if (target.local) {
    Value samples;
    if (HistoryError e = do_get_named_history_data(store_name(volume), target.names, time_scale, &samples, context))
      return e;
    *reply = talmo::local_history_reply(std::move(samples), kLegends);
    return std::nullopt;
  }
  // The request is const, so a copy is changed: "variant" is replaced by the names decided above,
  // and the other keys reach the peer as they came.
  Value forwarded = request;
  if (!forwarded.is_dictionary()) forwarded = Dictionary{};
  forwarded.dict_if()->set("variant", target.names);
  Value answer;
  const std::string tag = "get_named_history_data(" + volume + ")";
  if (HistoryError e = talmo::send_to_peer({tag, "keelhub_talmovol", target.host, forwarded}, &answer)) return e;
  if (answer.is_null()) return std::string("CANNOT_MALLOC_ERR");
  // A peer can answer and still report a failure; its error string becomes this handler's own
  // result.
  if (const std::string* error = answer.get_string("error")) return *error;
  *reply = std::move(answer);
  return std::nullopt;
}

namespace {
// The template argument must spell out the signature of the slot being filled.
const Registration<Error(const std::string&, keelhub::Context*)> registered_update(&Handlers::update_named_history_data,
                                                                                   update_named_history_data);
const Registration<Error(const std::string&, Value*)> registered_keys(&Handlers::get_named_history_keys,
                                                                      get_named_history_keys);
const Registration<Error(const std::string&, const Value*, const Value&, Value*, keelhub::Context*, const Value&)>
    registered_get(&Handlers::get_named_history_data, get_named_history_data);
}  // namespace

}  // namespace talmovol
