// "getLocalProperties" answered from its cache file, per second, through
// keelhubd over HTTPS keep-alive on loopback, next to the test bundle's
// trivial "ping" in the same daemon and the same run, so the figure reads as
// a ratio to the host's own request rate.
//
// The daemon loads the SAN bundle and the test bundle; the computer is
// simulated by fssim (two LUNs, its tools, fsmpm registered with an rpcbind
// of its own). For that the program runs itself in the private network
// namespace of tests/tqadmin/in_private_net.sh (root needed). Before each
// properties benchmark the cache files are removed and one request builds
// them again, outside the timing; every timed request must return the same
// bytes and the cache file must not have been rewritten, so every timed
// request was a hit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

const std::string kBin = FSSIM_BIN_DIR;
const char kPropertiesCache[] = "/var/run/vorn_properties_cache.plist";

int run_quietly(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string body_of(const char* command) {
  return *plist::to_xml(plist::Value(plist::Dictionary{{"command", command}}));
}

// The daemon and the simulated computer, set up once for the whole run.
struct Computer {
  std::string root, san;
  pid_t keelhubd = -1;
  int port = 0;
  std::string session;
  std::string failure;

  Computer() {
    std::string pattern = (fs::temp_directory_path() / "computerproperties-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    san = root + "/san";
    platform::set_root(root);
    const std::string bundles = root + "/usr/share/keelhubd/bundles";
    fs::create_directories(bundles);
    fs::copy(TALMOFSS_BUNDLE_DIR, bundles + "/keelhub_talmofss.bundle", fs::copy_options::recursive);
    fs::copy(TEST_BUNDLE_DIR, bundles + "/keelhub_hosttest.bundle", fs::copy_options::recursive);
    const std::string config = root + "/Library/Filesystems/Vorn/config/";
    fs::create_directories(config);
    std::ofstream(config + "fsnameservers") << std::getenv("VORN_PRIVATE_NET") << "\n";
    std::ofstream(config + "fsmlist") << "Media\n";
    std::ofstream(config + "Media.cfg") << "[Global]\nFileLocks Yes\n[Disk LUN1]\n";
    plist::write_file(config + "role.plist", plist::Dictionary{{"role", "CONTROLLER"}}, 022);
    ::unsetenv("KZFSROOT");
    ::unsetenv("FSSIM_FSMPM_PORT");
    if (run_quietly(kBin + "/fssim san create " + san + " --luns 2 --size 2097152 --label LUN") != 0 ||
        run_quietly(kBin + "/fssim run --root " + root + " --san " + san) != 0) {
      failure = "fssim did not start";
      return;
    }
    std::ofstream(root + "/pw") << "bench-password\n";
    if (launch_task(KEELHUBD_PATH, {"--root", root, "--add-user", "bench", "--password-file", root + "/pw", "--group",
                                    "admin"},
                    nullptr, nullptr) != 0) {
      failure = "cannot add the user";
      return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
    std::vector<std::string> args = {KEELHUBD_PATH, "--root", root, "--foreground", "--bind", "127.0.0.1", "--auth",
                                     "file", "--https-port", "0", "--http-port", "-1", "--idle-interval", "3600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = root + "/keelhubd.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&keelhubd, argv[0], &actions, nullptr, argv.data(), environ) != 0) keelhubd = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400 && keelhubd > 0 && !port; ++i) {
      if (auto ports = plist::read_file(root + "/var/run/keelhubd_ports.plist")) {
        port = static_cast<int>(ports->get("https")->int_or(0));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    if (!port) {
      failure = "keelhubd did not start";
      return;
    }
    KeelHubDaemonSession s;
    s.setService("keelhub_talmofss");
    s.setHost("127.0.0.1");
    s.setPort(std::to_string(port));
    s.setUserName(std::string("bench"));
    s.setPassword(std::string("bench-password"));
    s.setTrustedCertificateFile(root + "/var/keelhubd/keelhubd.crt");
    s.authenticateInSyncMode();
    if (s.status() != 1) {
      failure = "cannot log in: " + s.failureReason().value_or("");
      return;
    }
    session = *s.sessionID();
    s.deinit();
  }

  ~Computer() {
    if (keelhubd > 0) {
      kill(keelhubd, SIGTERM);
      waitpid(keelhubd, nullptr, 0);
    }
    run_quietly(kBin + "/fssim stop --root " + root);
    platform::set_root("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Computer* g_computer = nullptr;

// A keep-alive HTTPS client for one benchmark thread and one command.
class Client {
 public:
  Client(const std::string& plugin, const char* command) : stream_(io_, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    tcp::resolver resolver(io_);
    beast::get_lowest_layer(stream_).connect(resolver.resolve("127.0.0.1", std::to_string(g_computer->port)));
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true));
    stream_.handshake(asio::ssl::stream_base::client);
    request_ = {http::verb::post, "/commands/" + plugin, 11};
    request_.set(http::field::host, "127.0.0.1");
    request_.set(http::field::content_type, "application/xml");
    request_.set(keelhub::kSessionHeader, g_computer->session);
    request_.keep_alive(true);
    request_.body() = body_of(command);
    request_.prepare_payload();
  }
  // The reply's body, or "" on any failure.
  std::string send() {
    beast::error_code ec;
    http::write(stream_, request_, ec);
    if (ec) return {};
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res, ec);
    if (ec || res.result() != http::status::ok) return {};
    return std::move(res.body());
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
};

// What the first request of a run returned; every timed one must match.
std::string g_expected;

void run(benchmark::State& state, const std::string& plugin, const char* command) {
  if (!g_computer->failure.empty()) {
    state.SkipWithError(g_computer->failure.c_str());
    return;
  }
  Client client(plugin, command);
  for (auto _ : state) {
    if (client.send() != g_expected) {
      state.SkipWithError("reply differs from the first one");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

fs::file_time_type g_cache_written;

// Rebuilds the cache: a miss now, so that the timed requests are hits.
void prime_properties(const benchmark::State&) {
  if (!g_computer->failure.empty()) return;
  fs::remove(g_computer->root + kPropertiesCache);
  g_expected = Client("keelhub_talmofss", "getLocalProperties").send();
  auto reply = plist::parse_xml(g_expected);
  const plist::Value* disks = reply ? reply->get("properties") ? reply->get("properties")->get("visibleDisks") : nullptr
                                    : nullptr;
  std::error_code ec;
  g_cache_written = fs::last_write_time(g_computer->root + kPropertiesCache, ec);
  if (!disks || !disks->array_if() || disks->array_if()->empty() || ec)
    g_computer->failure = "no properties with LUNs, so no cache file: " + g_expected;
}

void check_still_cached(const benchmark::State&) {
  std::error_code ec;
  if (fs::last_write_time(g_computer->root + kPropertiesCache, ec) != g_cache_written || ec)
    std::fprintf(stderr, "computerproperties_bench: the properties were rebuilt during the run\n");
}

void prime_ping(const benchmark::State&) {
  if (g_computer->failure.empty()) g_expected = Client("keelhub_hosttest", "ping").send();
}

void BM_getLocalProperties_cached(benchmark::State& state) { run(state, "keelhub_talmofss", "getLocalProperties"); }
void BM_ping(benchmark::State& state) { run(state, "keelhub_hosttest", "ping"); }

BENCHMARK(BM_getLocalProperties_cached)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Setup(prime_properties)
    ->Teardown(check_still_cached);
BENCHMARK(BM_ping)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0)->Setup(prime_ping);

// Prints the runs as usual, then the properties rate over the ping rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* threads : {"1", "8"}) {
      std::string suffix = std::string("/min_time:2.000/real_time/threads:") + threads;
      auto p = rates_.find("BM_getLocalProperties_cached" + suffix), q = rates_.find("BM_ping" + suffix);
      if (p == rates_.end() || q == rates_.end() || q->second <= 0) continue;
      std::printf("threads %s: getLocalProperties (cache hit) %.0f requests/s, ping %.0f requests/s, ratio %.3f\n",
                  threads, p->second, q->second, p->second / q->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* net = std::getenv("VORN_PRIVATE_NET");
  if (net == nullptr || *net == '\0') {
    // Once into the private network namespace (where fsmpm gets an rpcbind
    // of its own); the script runs the program as it is when it cannot.
    if (std::getenv("COMPUTERPROPERTIES_BENCH_REEXEC") == nullptr) {
      ::setenv("COMPUTERPROPERTIES_BENCH_REEXEC", "1", 1);
      std::vector<char*> args = {const_cast<char*>(PRIVATE_NET_SCRIPT)};
      for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execv(PRIVATE_NET_SCRIPT, args.data());
    }
    std::cerr << "computerproperties_bench: needs root for a private network namespace with rpcbind\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Computer computer;
  g_computer = &computer;
  if (!computer.failure.empty()) std::cerr << "computerproperties_bench: " << computer.failure << "\n";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return computer.failure.empty() ? 0 : 1;
}
