// SAN history: the three measurements, their state in the context
// dictionary, and the history commands with their forwarding.
#include "talmofss/talmofss_history.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/talmo_caching.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_peer_files.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Samples processor, Ethernet and Fibre Channel load and hands the three values to the history
// store, then answers the commands that list and read the series. The measurements share one
// cycle: reuse() returns a recent result or loads the old counters, the source is read, rates come
// from the difference to those counters, and finish() stores the new ones. What must survive
// between calls sits in the context dictionary, so a first pass only lays down a baseline. Another
// computer's history is fetched through that computer's daemon.
constexpr double kReuseSeconds = 5.0;
constexpr std::uint64_t kWrap32 = 4294967296ULL;
constexpr std::uint64_t kMaxProcessorNumber = 65535;  // beyond any kernel's NR_CPUS
const char* const kLegends[3] = {"CPU_USAGE", "NETWORK_THROUGHPUT", "FIBRE_THROUGHPUT"};

// Guards g_proc, which set_proc_directory() may replace while a measurement builds a path;
// proc_file() makes its copy under the lock.
std::mutex g_proc_mutex;
std::string g_proc = "/proc";

std::string proc_file(const char* name) {
  std::lock_guard<std::mutex> guard(g_proc_mutex);
  return g_proc + "/" + name;
}

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. None means the file could not be opened; an empty file gives "".
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(platform::clock().now().time_since_epoch()).count();
}

// The dictionary keys of one measurement. All three measurements write into the same dictionary,
// so no two of them may share a key.
struct Keys {
  const char* time;
  const char* result;
  const char* items;
  const char* store;
};
constexpr Keys kCpu{"cpuUsageSampleTime", "cpuUsage", "cpuUsagesArray", "cpuUsageStore"};
constexpr Keys kNetwork{"networkThroughputSampleTime", "networkThroughput", "networkThroughputsArray",
                        "networkThroughputStore"};
constexpr Keys kFibre{"fibreThroughputSampleTime", "fibreThroughput", "fibreThroughputsArray", "fibreThroughputStore"};

// One measurement's bookkeeping: the reuse of a recent one, the elapsed
// time, and afterwards the new state.
class Measurement {
 public:
  // A context value of another type is replaced by an empty dictionary here, which is what lets
  // reuse() and finish() dereference dict_if() without a check.
  Measurement(const Keys& keys, Value& context) : keys_(keys), context_(context) {
    if (!context_.is_dictionary()) context_ = Dictionary{};
  }
  // True (with result and items filled from the context) when the last
  // measurement is less than five seconds old.
  bool reuse(Value* result, Value* items) {
    const Value* when = context_.get(keys_.time);
    const double now = now_seconds();
    if (when && when->date_if()) {
      const double age = now - when->date_if()->seconds_since_1970;
      // A stored time in the future gives a negative age and is not reused. With a measurement at
      // second 100, a call at 103.2 gets the old result, one at 107.9 measures again, and one at
      // 90 measures again without an elapsed time.
      if (age >= 0 && age < kReuseSeconds) {
        const Value* r = context_.get(keys_.result);
        const Value* i = context_.get(keys_.items);
        *result = r ? *r : Value();
        *items = i ? *i : Value(Array{});
        return true;
      }
      // The fraction is cut off, so an age of 7.9 counts as 7 seconds. As younger results were
      // returned above, a value set here is at least 5, and the rates can divide by it.
      if (age >= 1) elapsed_ = static_cast<std::uint64_t>(age);
    }
    Dictionary& d = *context_.dict_if();
    // From here on the caller has to measure and call finish(). The time is written even if the
    // source then turns out to be unreadable, so that outcome is reused for five seconds too.
    d.set(keys_.time, plist::Date{now});
    d.set("contextDirty", true);
    // Copied, because finish() overwrites the store in the context. Without a store previous_
    // stays empty and every lookup gives null.
    if (const Dictionary* store = d.find_dict(keys_.store)) previous_ = *store;
    return false;
  }
  // Whole seconds since the last measurement; none without one (or when the
  // clock went back).
  std::optional<std::uint64_t> elapsed() const { return elapsed_; }
  const Value* previous(const std::string& key) const { return previous_.find(key); }
  // Call it once after reuse() has returned false. The counters replace the old store as a whole,
  // so a processor, interface or path absent from this pass loses its baseline and starts anew
  // when it returns.
  void finish(const Value& result, const Value& items, Dictionary counters) {
    Dictionary& d = *context_.dict_if();
    // A null result removes the old one; otherwise a reuse within the next seconds would hand out
    // a figure from an earlier measurement.
    if (result.is_null()) {
      d.erase(keys_.result);
    } else {
      d.set(keys_.result, result);
    }
    d.set(keys_.items, items);
    d.set(keys_.store, std::move(counters));
  }

 private:
  const Keys& keys_;
  Value& context_;
  std::optional<std::uint64_t> elapsed_;
  Dictionary previous_;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

std::optional<std::uint64_t> number_of(const std::string& text) { return talmo::decimal_number(text); }

}  // namespace

void set_proc_directory(const std::string& directory) {
  std::lock_guard<std::mutex> guard(g_proc_mutex);
  g_proc = directory;
}

// Compares each processor's tick counters with the stored ones and averages the shares that were
// not idle, in hundredths of a percent. No elapsed time is needed, because busy and idle ticks are
// set against each other.
void get_cpu_usage(Value* result, Value* items, Value& context) {
  Measurement m(kCpu, context);
  if (m.reuse(result, items)) return;
  *result = nullptr;
  Array per_cpu;
  Dictionary counters;
  std::optional<std::string> stat = read_text(proc_file("stat"));
  if (!stat) {
    // The empty counters drop the old baseline, so the next readable pass starts from the
    // beginning.
    m.finish(Value(), Value(per_cpu), std::move(counters));
    *items = Value(per_cpu);
    return;
  }
  std::istringstream lines(*stat);
  std::uint64_t sum = 0;
  std::uint64_t counted = 0;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> w = words(line);
    // "cpuN user nice system idle ..."; the "cpu" line is the total.
    if (w.size() < 5 || w[0].size() <= 3 || w[0].rfind("cpu", 0) != 0) continue;
    // Processors are known by their number: an offline one has no line, and
    // the ones after it keep theirs.
    const std::optional<std::uint64_t> number = number_of(w[0].substr(3));
    auto user = number_of(w[1]), system = number_of(w[3]), idle_ticks = number_of(w[4]);
    if (!number || *number > kMaxProcessorNumber || !user || !system || !idle_ticks) continue;
    const std::uint64_t index = *number;
    double idle = static_cast<double>(*idle_ticks);
    // The total is made of user, system and idle ticks only; nice and the fields after idle are
    // left out.
    double total = static_cast<double>(*user + *system + *idle_ticks);
    const std::string idle_key = "idle_ticks-" + std::to_string(index);
    const std::string total_key = "total_ticks-" + std::to_string(index);
    // Stored before the wrap correction below, so the next pass compares with the raw counter and
    // not with a value raised by 2^32.
    counters.set(idle_key, idle);
    counters.set(total_key, total);
    const Value* prev_idle = m.previous(idle_key);
    const Value* prev_total = m.previous(total_key);
    if (prev_idle && prev_total && prev_idle->as_double() && prev_total->as_double()) {
      const double pi = *prev_idle->as_double();
      const double pt = *prev_total->as_double();
      // A counter below its stored value is taken to have passed 2^32 once. An idle count going
      // from 4294967000 to 704 becomes 4294968000, a difference of 1000.
      if (pi > idle) idle += static_cast<double>(kWrap32);
      if (pt > total) total += static_cast<double>(kWrap32);
      std::uint64_t usage = 0;
      // Without new ticks the usage stays 0, which also avoids a division by zero.
      if (total > pt) {
        // With idle going from 1000 to 1300 and total from 2000 to 2400, 300 of 400 ticks were
        // idle: 10000 - 7500 = 2500, that is 25 percent.
        const double share = 10000.0 - 10000.0 * (idle - pi) / (total - pt);
        // Limited before the cast, since converting a negative double to an unsigned integer is
        // undefined.
        usage = share <= 0 ? 0 : share >= 10000.0 ? 10000 : static_cast<std::uint64_t>(share);
      }
      per_cpu.push_back(Dictionary{{"cpuUsage-" + std::to_string(index), usage}});
      sum += usage;
      ++counted;
    }
    ++seen;
  }
  // Processors seen for the first time have no share yet, so a first pass gives 0 and not null;
  // null remains when no processor line was usable. Shares of 2500 and 5000 average to 3750.
  if (seen > 0) *result = Value(sum / (counted ? counted : 1));
  *items = Value(per_cpu);
  m.finish(*result, *items, std::move(counters));
}

// Turns the byte counters of each Ethernet interface into one rate per direction; the result is
// the sum of all of them, in and out together.
void get_network_traffic(Value* result, Value* items, Value& context) {
  Measurement m(kNetwork, context);
  if (m.reuse(result, items)) return;
  *result = nullptr;
  Array per_interface;
  Dictionary counters;
  std::optional<std::string> dev = read_text(proc_file("net/dev"));
  if (!dev) {
    *items = Value(per_interface);
    m.finish(Value(), *items, std::move(counters));
    return;
  }
  std::uint64_t sum = 0;
  std::istringstream lines(*dev);
  for (std::string line; std::getline(lines, line);) {
    // The two heading lines of /proc/net/dev contain no colon and drop out here. Splitting at the
    // colon also copes with a counter that follows it without a blank.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> name_words = words(line.substr(0, colon));
    if (name_words.size() != 1) continue;
    const std::string& name = name_words[0];
    // Ethernet interfaces: "en*" (predictable names) and "eth*".
    if (name.rfind("en", 0) != 0 && name.rfind("eth", 0) != 0) continue;
    std::vector<std::string> w = words(line.substr(colon + 1));
    if (w.size() < 9) continue;
    // Positions after the colon: 0 holds the bytes received, 8 the bytes sent, hence the minimum
    // of nine words.
    const std::pair<const char*, std::size_t> sides[] = {{"in", 0}, {"out", 8}};
    for (const auto& [side, field] : sides) {
      std::optional<std::uint64_t> counter = number_of(w[field]);
      if (!counter) continue;
      const std::string key = std::string(side[0] == 'i' ? "if_ibytes-" : "if_obytes-") + name;
      counters.set(key, *counter);
      const Value* prev = m.previous(key);
      std::optional<std::uint64_t> before = prev ? prev->as_uint64() : std::nullopt;
      // The counter is already stored at this point, so an interface without a baseline gets its
      // first rate on the next measurement.
      if (!before || !m.elapsed()) continue;
      std::uint64_t difference = 0;
      if (*counter >= *before) {
        difference = *counter - *before;
      } else if (*before < kWrap32) {
        difference = *counter + kWrap32 - *before;  // one wrap of a 32-bit counter
      }                                             // else a 64-bit counter went back: the interface was reset, no rate
      // Whole bytes per second. A counter going from 4294967000 to 704 in 10 seconds differs by
      // 1000 across the wrap, which gives 100.
      const std::uint64_t rate = difference / *m.elapsed();
      per_interface.push_back(Dictionary{{"networkThroughput-" + std::string(side) + "-" + name, rate}});
      sum += rate;
    }
  }
  *result = Value(sum);
  *items = Value(per_interface);
  m.finish(*result, *items, std::move(counters));
}

void get_fibre_traffic(Value* result, Value* items, Value& context) {
  Measurement m(kFibre, context);
  if (m.reuse(result, items)) return;
  Array per_path;
  Dictionary counters;
  std::uint64_t sum = 0;
  std::optional<Value> stats = plist::read_file(talmo::cache_file_path(talmo::kFibreStatsCache));
  if (const Dictionary* targets = stats ? stats->dict_if() : nullptr) {
    for (const auto& [wwn, paths] : *targets) {
      const Dictionary* by_path = paths.dict_if();
      if (!by_path) continue;
      for (const auto& [path, value] : *by_path) {
        std::optional<std::uint64_t> counter = value.is_number() ? value.as_uint64() : std::nullopt;
        if (!counter) continue;
        // Target and path together identify a counter, as several targets may be reached over
        // paths of the same name.
        const std::string key = wwn + "-" + path;
        const Value* prev = m.previous(key);
        std::optional<std::uint64_t> before = prev ? prev->as_uint64() : std::nullopt;
        if (before && m.elapsed() && *m.elapsed() > 0) {
          std::uint64_t rate = 0;
          if (*counter < *before) {
            counter = before;  // the adapter's counter was reset: rates against the old value
          } else {
            // A counter going from 1000000 to 1050000 in 10 seconds gives a rate of 5000.
            rate = (*counter - *before) / *m.elapsed();
          }
          per_path.push_back(Dictionary{{key, rate}});
          sum += rate;
        }
        counters.set(key, *counter);
      }
    }
  }
  *result = Value(sum);
  *items = Value(per_path);
  m.finish(*result, *items, std::move(counters));
}

HistoryError update_history_data(keelhub::Context* context) {
  // Stands in when the host passes no dictionary: the measurements still run, but nothing carries
  // over to the next call, so they never find a baseline.
  Value scratch = Dictionary{};
  Value& state = context && context->dictionary ? *context->dictionary : scratch;
  Value cpu, cpus, network, networks, fibre, fibres;
  get_cpu_usage(&cpu, &cpus, state);
  get_network_traffic(&network, &networks, state);
  get_fibre_traffic(&fibre, &fibres, state);
  // A measurement without a number goes in as an empty text, which keeps the other values at their
  // positions.
  auto or_gap = [](Value& v) { return v.is_number() ? std::move(v) : Value(""); };
  // The order is fixed: it has to match v1, v2 and v3 in get_history_keys() and the entries of
  // kLegends.
  Array sample{or_gap(cpu), or_gap(network), or_gap(fibre)};
  return do_update_history_data(Value(std::move(sample)), context);
}

HistoryError get_history_keys(Value* reply) {
  *reply = talmo::computer_key_dictionary({"CPU_USAGE@%@@%@", "NETWORK_THROUGHPUT@%@@%@", "FIBRE_THROUGHPUT@%@@%@"},
                                          {"file://%@/v1", "file://%@/v2", "file://%@/v3"}, false, get_role());
  return std::nullopt;
}

// Reads the series here when the variant resolves to this computer, and otherwise sends the
// request on to the computer that holds them.
HistoryError get_history_data(const Value* variant, const Value& time_scale, Value* reply, keelhub::Context* context,
                              const Value& request) {
  talmo::HistoryTarget target;
  if (HistoryError e = talmo::decide_history_target(variant, &target)) return e;
  if (target.local) {
    Value samples;
    if (HistoryError e = do_get_history_data(target.names, time_scale, &samples, context)) return e;
    *reply = talmo::local_history_reply(std::move(samples), kLegends);
    return std::nullopt;
  }
  // Without a session for the computer there is nobody to ask.
  if (!restore_session_id(target.host, 0)) return std::string("NOT_ENOUGH_PRIVS_ERR");
  const std::string nic = most_likely_reachable_nic_for_ip(target.host);
  NLog("%s(%@): Using reachable NIC %@", "get_history_data", target.host, nic);
  // A copy, so the caller's request stays as it was; the peer receives its other keys, with only
  // the variant replaced by the resolved names.
  Value forwarded = request;
  if (!forwarded.is_dictionary()) forwarded = Dictionary{};
  forwarded.dict_if()->set("variant", target.names);
  Value answer;
  if (HistoryError e = talmo::send_to_peer({"get_history_data", "keelhub_talmofss", nic, forwarded}, &answer)) return e;
  if (answer.is_null()) return std::string("CANNOT_MALLOC_ERR");
  // The peer's own refusal arrives inside an otherwise delivered answer, and is passed on as this
  // handler's error.
  if (const std::string* error = answer.get_string("error")) return *error;
  *reply = std::move(answer);
  return std::nullopt;
}

namespace {
const Registration<Error(keelhub::Context*)> registered_update(&Handlers::update_history_data, update_history_data);
const Registration<Error(Value*)> registered_keys(&Handlers::get_history_keys, get_history_keys);
const Registration<Error(const Value*, const Value&, Value*, keelhub::Context*, const Value&)> registered_get(
    &Handlers::get_history_data, get_history_data);
}  // namespace

}  // namespace talmofss
