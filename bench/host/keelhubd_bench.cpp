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
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/support/keelhubd_client.h"
#include "bench/support/ratio_reporter.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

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
  bench::Keelhubd keelhubd;
  pid_t nginx = -1;
  int nginx_port = 0;
  std::string body, reply;
  std::string failure;

  Servers() {
    root = bench::make_temp_root("keelhubd-bench");
    if (root.empty()) {
      failure = "cannot make a temporary root";
      return;
    }
    chmod(root.c_str(), 0755);  // nginx's workers read the reply file
    platform::set_root(root);
    fs::create_directories(root + "/usr/share/keelhubd/bundles");
    fs::copy(TEST_BUNDLE_DIR, root + "/usr/share/keelhubd/bundles/keelhub_hosttest.bundle",
             fs::copy_options::recursive);
    failure = keelhubd.start(root, "keelhub_hosttest");
    if (!failure.empty()) return;
    body = bench::command_body("ping");

    reply = fetch(keelhubd.port);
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
    std::ofstream(dir + "/nginx.conf") << "worker_processes 2;\n"  // as many as keelhubd's network threads
                                       << "pid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n"
                                       << "  access_log off;\n"
                                       << "  client_body_temp_path " << dir << "/tmp;\n"
                                       << "  proxy_temp_path " << dir << "/tmp;\n  fastcgi_temp_path " << dir
                                       << "/tmp;\n"
                                       << "  uwsgi_temp_path " << dir << "/tmp;\n  scgi_temp_path " << dir << "/tmp;\n"
                                       << "  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
                                       << "  default_type application/xml;\n"
                                       << "  server {\n"
                                       << "    listen 127.0.0.1:" << nginx_port << " ssl;\n"
                                       << "    ssl_certificate " << root << "/var/keelhubd/keelhubd.crt;\n"
                                       << "    ssl_certificate_key " << root << "/var/keelhubd/keelhubd.key;\n"
                                       << "    root " << dir
                                       << "/www;\n"
                                       // A static file answers POST like GET.
                                       << "    error_page 405 =200 $uri;\n"
                                       << "  }\n"
                                       << "}\n";
    nginx = bench::spawn_with_output({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"},
                                     dir + "/nginx.out");
    for (int i = 0; i < 200; ++i) {
      if (is_host_reachable("127.0.0.1", nginx_port, 100)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::string got = fetch(nginx_port);
    if (got != reply) failure = "nginx does not serve the reply (got " + std::to_string(got.size()) + " bytes)";
  }

  // One request on a fresh connection, for checking.
  std::string fetch(int port) const { return bench::post_once(port, "keelhub_hosttest", keelhubd.session, body); }

  ~Servers() {
    bench::stop_process(nginx);
    keelhubd.stop();
    platform::set_root("");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Servers* g_servers = nullptr;

void run(benchmark::State& state, int port) {
  if (!g_servers->failure.empty()) {
    state.SkipWithError(g_servers->failure.c_str());
    return;
  }
  bench::KeepAliveClient client(port, "keelhub_hosttest", g_servers->keelhubd.session, g_servers->body);
  size_t expected = g_servers->reply.size();
  for (auto _ : state) {
    if (client.send().size() != expected) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_keelhubd_ping(benchmark::State& state) { run(state, g_servers->keelhubd.port); }
void BM_nginx_static(benchmark::State& state) { run(state, g_servers->nginx_port); }

BENCHMARK(BM_keelhubd_ping)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_nginx_static)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Servers servers;
  g_servers = &servers;
  if (!servers.failure.empty()) std::cerr << "keelhubd_bench: " << servers.failure << "\n";
  std::printf("reply: %zu bytes\n", servers.reply.size());
  // The runs as usual, then keelhubd's rate over nginx's per thread count.
  bench::RatioReporter reporter({"BM_keelhubd_ping", "keelhubd"}, {"BM_nginx_static", "nginx"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return servers.failure.empty() ? 0 : 1;
}
