// One notification pass (process_notifications, as every idle call of the
// SAN plug-in runs it on keelhubd's main thread) for a volume with 10, 100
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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/tqadmin/fsmcomm.h"
#include "keelhub/context.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/run_loop.h"
#include "talmofss/talmofss_notifications.h"

extern char** environ;

namespace {

const std::string kBin = FSSIM_BIN_DIR;
constexpr int kCounts[] = {10, 100, 1000};

std::string g_dir;
std::uint16_t g_port = 0;
pid_t g_fsmpm = -1;

std::uint16_t lookup(const sockaddr_in*, std::uint32_t, std::uint32_t) { return g_port; }

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string volume(int records) { return std::string("Q").append(std::to_string(records)); }

std::string config(int i) {
  const std::string meta = "LUN" + std::to_string(2 * i + 1), data = "LUN" + std::to_string(2 * i + 2);
  return "GlobalSuperUser Yes\nQuotas Yes\nFsBlockSize 4K\n\n[DiskType MetaType]\nSectors 4096\nSectorSize 512\n"
         "[DiskType DataType]\nSectors 8192\nSectorSize 512\n\n[Disk " +
         meta + "]\nStatus Up\nType MetaType\n[Disk " + data +
         "]\nStatus Up\nType DataType\n\n[StripeGroup Meta]\nStatus Up\nMetadata Yes\nJournal Yes\n"
         "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode " +
         meta + " 0\n[StripeGroup Data]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode " + data +
         " 0\n";
}

std::string root_for(int records) { return g_dir + "/mdc-" + std::to_string(records); }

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
  write(g_dir + "/san/volumes/" + volume(records) + "/quotas.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>users</key><array>" + users +
            "</array><key>groups</key><array/></dict></plist>");
  return true;
}

bool set_up() {
  char tmpl[] = "/tmp/notifications-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  if (!sh(kBin + "/fssim san create " + g_dir + "/san --luns 6 --size 65536 --label LUN")) return false;
  const std::string server = g_dir + "/mdc";
  std::string fsmlist;
  for (int i = 0; i < 3; ++i) {
    const std::string v = volume(kCounts[i]);
    write(server + "/Library/Filesystems/Vorn/config/" + v + ".cfg", config(i));
    write(root_for(kCounts[i]) + "/Library/Filesystems/Vorn/config/" + v + ".cfg", config(i));
    fsmlist += v + " 127.0.0.1 1\n";
  }
  write(server + "/Library/Filesystems/Vorn/config/fsmlist", fsmlist);
  for (int n : kCounts) {
    if (!sh(kBin + "/fssim tool --root " + server + " --san " + g_dir + "/san kzmkfs -F " + volume(n))) return false;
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
  ::unsetenv("KZFSROOT");
  std::vector<std::string> args = {kBin + "/fsmpm", "--root",    server,   "--san", g_dir + "/san",
                                   "--address",     "127.0.0.1", "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = server + "/fsmpm.log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const bool spawned = ::posix_spawn(&g_fsmpm, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  for (int i = 0; i < 500 && read(server + "/var/run/fsmpm.port").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string port = read(server + "/var/run/fsmpm.port");
  if (port.empty()) return false;
  g_port = static_cast<std::uint16_t>(std::stoi(port));
  tqadmin::set_port_lookup(lookup);
  TQAdmin_Init();
  const int ns = open_fs_connection();
  if (ns < 0) return false;
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  for (int n : kCounts) {
    if (TQAdmin_FSMStart(ns, volume(n).c_str(), "127.0.0.1", text) != 0) return false;
    TQAdmin_FSMActivate(ns, volume(n).c_str(), "127.0.0.1", text);
  }
  auto active = [&] {
    const std::string l = read(log);
    int k = 0;
    for (auto at = l.find(" is active"); at != std::string::npos; at = l.find(" is active", at + 1)) ++k;
    return k;
  };
  for (int t = 0; t < 3000 && active() < 3; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close_fs_connection(ns);
  return active() >= 3;
}

void tear_down() {
  TQAdmin_Teardown();
  if (g_fsmpm > 0) {
    ::kill(g_fsmpm, SIGTERM);
    ::waitpid(g_fsmpm, nullptr, 0);
  }
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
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
    std::fprintf(stderr, "notifications_bench: set-up failed (see %s)\n", g_dir.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  tear_down();
  return 0;
}
