// Requests per second of keelhubd over HTTPS keep-alive on loopback, next to
// nginx (Debian's) serving a static reply of the same size over HTTPS
// keep-alive in the same run, so the figure reads as a ratio.
//
// Both servers get the same request bytes (POST, XML body, session header)
// and the same certificate (keelhubd's own EC P-256 one); each benchmark
// thread keeps one connection. keelhubd runs the test bundle's trivial
// "ping" command under a session ID; nginx answers from a file holding
// exactly keelhubd's reply. At the end the ratio keelhubd/nginx is printed
// per thread count.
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

// The two servers, started once for the whole run.
struct Servers {
  std::string root;
  pid_t keelhubd = -1, nginx = -1;
  int keelhubd_port = 0, nginx_port = 0;
  std::string session, body, reply;
  std::string failure;

  Servers() {
    std::string pattern = (fs::temp_directory_path() / "keelhubd-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    chmod(root.c_str(), 0755);  // nginx's workers read the reply file
    platform::set_root(root);
    fs::create_directories(root + "/usr/share/keelhubd/bundles");
    fs::copy(TEST_BUNDLE_DIR, root + "/usr/share/keelhubd/bundles/keelhub_hosttest.bundle", fs::copy_options::recursive);
    std::ofstream(root + "/pw") << "bench-password\n";
    if (launch_task(KEELHUBD_PATH, {"--root", root, "--add-user", "bench", "--password-file", root + "/pw", "--group",
                                    "admin"},
                    nullptr, nullptr) != 0) {
      failure = "cannot add the user";
      return;
    }
    keelhubd = spawn({KEELHUBD_PATH, "--root", root, "--foreground", "--bind", "127.0.0.1", "--auth", "file",
                      "--https-port", "0", "--http-port", "-1", "--idle-interval", "3600"},
                     root + "/keelhubd.out");
    for (int i = 0; i < 400 && !keelhubd_port; ++i) {
      if (auto ports = plist::read_file(root + "/var/run/keelhubd_ports.plist")) {
        keelhubd_port = static_cast<int>(ports->get("https")->int_or(0));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    if (!keelhubd_port) {
      failure = "keelhubd did not start";
      return;
    }
    KeelHubDaemonSession s;
    s.setService("keelhub_hosttest");
    s.setHost("127.0.0.1");
    s.setPort(std::to_string(keelhubd_port));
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
    body = *plist::to_xml(plist::Value(plist::Dictionary{{"command", "ping"}}));

    reply = fetch(keelhubd_port, "/commands/keelhub_hosttest");
    if (reply.empty()) {
      failure = "no reply from keelhubd";
      return;
    }
    start_nginx();
  }

  void start_nginx() {
    const std::string dir = root + "/nginx";
    fs::create_directories(dir + "/www/commands");
    fs::create_directories(dir + "/tmp");
    platform::replace_file_atomically(dir + "/www/commands/keelhub_hosttest", reply, 022);
    nginx_port = free_port();
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 2;\n"  // as many as keelhubd's network threads
        << "pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << dir << "/tmp;\n"
        << "  proxy_temp_path " << dir << "/tmp;\n  fastcgi_temp_path " << dir << "/tmp;\n"
        << "  uwsgi_temp_path " << dir << "/tmp;\n  scgi_temp_path " << dir << "/tmp;\n"
        << "  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
        << "  default_type application/xml;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << nginx_port << " ssl;\n"
        << "    ssl_certificate " << root << "/var/keelhubd/keelhubd.crt;\n"
        << "    ssl_certificate_key " << root << "/var/keelhubd/keelhubd.key;\n"
        << "    root " << dir << "/www;\n"
        // A static file answers POST like GET.
        << "    error_page 405 =200 $uri;\n"
        << "  }\n"
        << "}\n";
    nginx = spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"}, dir + "/nginx.out");
    for (int i = 0; i < 200; ++i) {
      if (is_host_reachable("127.0.0.1", nginx_port, 100)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::string got = fetch(nginx_port, "/commands/keelhub_hosttest");
    if (got != reply) failure = "nginx does not serve the reply (got " + std::to_string(got.size()) + " bytes)";
  }

  // One request on a fresh connection, for checking.
  std::string fetch(int port, const std::string& target);

  ~Servers() {
    stop(nginx);
    stop(keelhubd);
    platform::set_root("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// A keep-alive HTTPS client for one benchmark thread.
class Client {
 public:
  Client(int port, const Servers& s) : stream_(io_, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    tcp::resolver resolver(io_);
    beast::get_lowest_layer(stream_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true));
    stream_.handshake(asio::ssl::stream_base::client);
    request_ = {http::verb::post, "/commands/keelhub_hosttest", 11};
    request_.set(http::field::host, "127.0.0.1");
    request_.set(http::field::content_type, "application/xml");
    request_.set(keelhub::kSessionHeader, s.session);
    request_.keep_alive(true);
    request_.body() = s.body;
    request_.prepare_payload();
  }
  // The reply's body size, or 0 on any failure.
  size_t send() {
    beast::error_code ec;
    http::write(stream_, request_, ec);
    if (ec) return 0;
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res, ec);
    if (ec || res.result() != http::status::ok) return 0;
    return res.body().size();
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
};

std::string Servers::fetch(int port, const std::string& target) {
  try {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    tcp::resolver resolver(io);
    beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(keelhub::kSessionHeader, session);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result() == http::status::ok ? res.body() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

Servers* g_servers = nullptr;

void run(benchmark::State& state, int port) {
  if (!g_servers->failure.empty()) {
    state.SkipWithError(g_servers->failure.c_str());
    return;
  }
  Client client(port, *g_servers);
  size_t expected = g_servers->reply.size();
  for (auto _ : state) {
    if (client.send() != expected) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_keelhubd_ping(benchmark::State& state) { run(state, g_servers->keelhubd_port); }
void BM_nginx_static(benchmark::State& state) { run(state, g_servers->nginx_port); }

BENCHMARK(BM_keelhubd_ping)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_nginx_static)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Prints the runs as usual, then keelhubd's rate over nginx's per thread count.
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
      auto k = rates_.find("BM_keelhubd_ping" + suffix), n = rates_.find("BM_nginx_static" + suffix);
      if (k == rates_.end() || n == rates_.end() || n->second <= 0) continue;
      std::printf("threads %s: keelhubd %.0f requests/s, nginx %.0f requests/s, ratio %.3f\n", threads, k->second,
                  n->second, k->second / n->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Servers servers;
  g_servers = &servers;
  if (!servers.failure.empty()) std::cerr << "keelhubd_bench: " << servers.failure << "\n";
  std::printf("reply: %zu bytes\n", servers.reply.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return servers.failure.empty() ? 0 : 1;
}
