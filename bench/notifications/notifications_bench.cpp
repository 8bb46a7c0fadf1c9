// One notification pass (process_notifications, as the idle calls of the
// SAN plug-in run it on their worker) for a volume with 10, 100
// and 1000 user quota records, next to the quota listing alone in the same
// run. Nothing is over its limits, so no mail is sent: what is measured is
// the settings read, the volume summary and the walk of the quota records.
// Each record is two FSM round trips (the library asks the volume's status
// for its block size first), and fssim's FSM reads its whole quota file for
// every request, so its share grows with the square of the records: the
// listing's CPU time in this process is the part that is ours.
//
// BM_MainLoopHold runs the pass as keelhubd's idle call does, from a run
// loop on this thread, and measures the longest time that loop could not
// run a 1 ms heartbeat while the pass went on, next to the pass's total
// time: "inline" is the pass made on the loop's thread, "worker" the
// NotificationWorker of the idle call. Each heartbeat also takes the
// TQAdmin lock for a moment, as the volume plug-in's idle sampling of its
// FSMs does on that thread.
//
// One fsmpm on 127.0.0.1 on a fixed port (no rpcbind: the RPC lookup is
// pointed at it), one volume per record count, under a temporary directory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/fssim_san.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/tqadmin/fsmcomm.h"
#include "keelhub/context.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/run_loop.h"
#include "talmofss/talmofss_notifications.h"
#include "tests/support/files.h"

namespace {

constexpr int kCounts[] = {10, 100, 1000};

std::unique_ptr<bench_support::FssimSan> g_san;

std::string volume(int records) { return std::string("Q").append(std::to_string(records)); }

std::string root_for(int records) { return g_san->dir() + "/mdc-" + std::to_string(records); }

// Quota records straight into the SAN directory: fssim's own file, as its
// FSM keeps it, with limits so that every record becomes a dictionary.
bool write_quotas(int records) {
  std::string users;
  for (int i = 0; i < records; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%04d", i);
    users += "<dict><key>name</key><string>" + std::string(name) +
             "</string><key>hard</key><integer>1000</integer><key>soft</key><integer>500</integer>"
             "<key>timeLimit</key><integer>60</integer></dict>";
  }
  test_support::write_text(
      g_san->dir() + "/san/volumes/" + volume(records) + "/quotas.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>users</key><array>" + users +
          "</array><key>groups</key><array/></dict></plist>");
  return true;
}

bool set_up() {
  g_san = std::make_unique<bench_support::FssimSan>("notifications-bench");
  if (!g_san->create(6)) return false;
  const std::string server = g_san->dir() + "/mdc";
  std::string fsmlist;
  for (int i = 0; i < 3; ++i) {
    const std::string v = volume(kCounts[i]);
    test_support::write_text(server + "/Library/Filesystems/Vorn/config/" + v + ".cfg",
                             bench_support::volume_config(i, true));
    test_support::write_text(root_for(kCounts[i]) + "/Library/Filesystems/Vorn/config/" + v + ".cfg",
                             bench_support::volume_config(i, true));
    fsmlist += v + " 127.0.0.1 1\n";
  }
  test_support::write_text(server + "/Library/Filesystems/Vorn/config/fsmlist", fsmlist);
  for (int n : kCounts) {
    if (!g_san->make_file_system(server, volume(n))) return false;
    write_quotas(n);
    const plist::Value settings = plist::Dictionary{
        {"ServerSettings", plist::Dictionary{{"ServerAddress", "192.0.2.1"}, {"EmailAddress", "vorn@example.com"}}},
        {"Addresses", plist::Array{plist::Dictionary{{"email", "admin@example.com"}}}},
        {"Conditions",
         plist::Dictionary{
             {"FreeSpaceThreshold", 5}, {"ExceededSoftQuota", 1}, {"FibreFailure", 0}, {"ControllerFailover", 0}}}};
    if (!plist::write_file(root_for(n) + "/Library/Filesystems/Vorn/config/notifications.plist", settings, 022))
      return false;
  }
  if (!g_san->start_fsmpm(server, "127.0.0.1")) return false;
  g_san->init_admin_library();
  const int ns = open_fs_connection();
  if (ns < 0) return false;
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  for (int n : kCounts) {
    if (TQAdmin_FSMStart(ns, volume(n).c_str(), "127.0.0.1", text) != 0) return false;
    TQAdmin_FSMActivate(ns, volume(n).c_str(), "127.0.0.1", text);
  }
  const bool active = g_san->wait_active(server, 3);
  close_fs_connection(ns);
  return active;
}

void BM_NotificationPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  platform::set_root(root_for(n));
  plist::Value dict = plist::Dictionary{};
  keelhub::Context context;
  context.dictionary = &dict;
  for (auto _ : state) benchmark::DoNotOptimize(process_notifications(&context));
  state.counters["quota_records"] = n;
}
BENCHMARK(BM_NotificationPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuotaListing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  platform::set_root(root_for(n));
  std::size_t listed = 0;
  for (auto _ : state) {
    FsConnection ns = FsConnection::local();
    std::optional<plist::Array> quotas = get_quotas_for_fsmvol_named(ns.get(), volume(n));
    if (!quotas) {
      state.SkipWithError("no quotas");
      break;
    }
    listed = quotas->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_QuotaListing)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass made from a run loop on this thread, inline or on the worker;
// counters in milliseconds.
void BM_MainLoopHold(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool on_worker = state.range(1) != 0;
  platform::set_root(root_for(n));
  plist::Value dict = plist::Dictionary{};
  keelhub::Context context;
  context.dictionary = &dict;
  NotificationWorker worker;
  using Clock = std::chrono::steady_clock;
  double longest = 0, total = 0;
  for (auto _ : state) {
    platform::RunLoop loop;
    Clock::time_point last = Clock::now(), started{}, ended{};
    double hold = 0;
    bool done = false;
    auto beat = loop.add_timer(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
      { TQAdminLock sample("BM_MainLoopHold"); }
      const Clock::time_point now = Clock::now();
      hold = std::max(hold, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      if (done) return;
      if (on_worker && started != Clock::time_point{} && !worker.running()) {
        ended = now;
        done = true;
        loop.stop();
      }
    });
    auto idle = loop.add_timer(std::chrono::milliseconds(5), std::chrono::milliseconds(0), [&] {
      started = Clock::now();
      if (on_worker) {
        worker.idle(&context);
      } else {
        process_notifications(&context);
        ended = Clock::now();
        done = true;
      }
    });
    auto stop_after = loop.add_timer(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
      if (done && !on_worker && Clock::now() - ended > std::chrono::milliseconds(5)) loop.stop();
    });
    loop.run();
    worker.stop(&context);
    longest = std::max(longest, hold);
    total += std::chrono::duration<double, std::milli>(ended - started).count();
  }
  state.counters["quota_records"] = n;
  state.counters["longest_hold_ms"] = longest;
  state.counters["pass_ms"] = total / static_cast<double>(state.iterations());
  state.SetLabel(on_worker ? "worker" : "inline");
}
BENCHMARK(BM_MainLoopHold)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    g_san->keep_directory();
    std::fprintf(stderr, "notifications_bench: set-up failed (see %s)\n", g_san->dir().c_str());
    g_san.reset();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_san.reset();
  return 0;
}
