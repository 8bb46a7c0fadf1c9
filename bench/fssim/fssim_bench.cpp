// The simulated port mapper and FSM under load: a list request against a SAN
// holding N live FSMs (each listing scans the FSM records and probes their
// locks), the same request over a socket, and the FSM's volume status with a
// data directory of N files (each status walks the data to count free space).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "fssim/faults.h"
#include "fssim/fsm_server.h"
#include "fssim/log.h"
#include "fssim/net.h"
#include "fssim/portmapper.h"
#include "fssim/san.h"
#include "fssim/wire.h"

namespace {

// Each benchmark builds a Fixture, a temporary SAN with one volume, Media, and as many FSM records
// as asked for, then times requests against it. No FSM process runs: a record counts as live
// because the fixture holds its lock, and NoFsms answers false to whatever the port mapper asks of
// it. List requests go to the mapper directly or through a socket pair, while volume status goes
// to an FsmServer on the same directory.
class NoFsms : public fssim::FsmControl {
 public:
  bool running(const std::string&) override { return false; }
  bool start(const std::string&, std::uint16_t) override { return false; }
  bool stop(const std::string&) override { return false; }
  bool activate(const std::string&) override { return false; }
};

struct Fixture {
  explicit Fixture(int fsms) {
    fssim::set_log_quiet(true);
    // The path depends only on the process ID, so fixtures of one process share it and must not
    // exist at the same time.
    dir = std::filesystem::temp_directory_path().string() + "/fssim-bench-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    fssim::San::create(dir + "/san", {}, nullptr);
    fssim::San san(dir + "/san");
    fssim::VolumeMeta v;
    v.name = "Media";
    fssim::StripeGroupMeta g;
    g.name = "Data";
    g.total_blocks = 1000000;
    v.groups = {g};
    san.write_volume(v);
    for (int i = 0; i < fsms; ++i) {
      fssim::FsmRecord r;
      r.id = "f" + std::to_string(i);
      r.volume = "Media";
      r.address = 0x0A000000u + static_cast<std::uint32_t>(i);
      r.port = static_cast<std::uint16_t>(5000 + i);
      // The lock lives in the fixture, not in this loop, so it is held until the destructor runs.
      // It is taken before the record is written, so a record does not appear without its lock.
      locks.emplace_back();
      fssim::FileLock::try_acquire(san.fsm_lock_path("Media", r.id), &locks.back());
      san.write_fsm(r);
    }
    fssim::PortMapper::Options o;
    o.san_dir = dir + "/san";
    o.root = dir + "/root";
    o.config_dir = dir + "/root/config";
    mapper = std::make_unique<fssim::PortMapper>(o, control);
  }
  ~Fixture() {
    // The mapper goes first, while the control object, the locks and the files it works with still
    // exist.
    mapper.reset();
    locks.clear();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::vector<fssim::FileLock> locks;
  NoFsms control;
  std::unique_ptr<fssim::PortMapper> mapper;
};

fssim::pm::Message list_request(std::uint16_t index) {
  fssim::pm::Message m;
  m.type = fssim::pm::kList;
  m.word30 = index;
  return m;
}

void BM_ListRequest(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.mapper->handle_plain(list_request(0)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListRequest)->Arg(1)->Arg(8)->Arg(32);

void BM_ListOverSocket(benchmark::State& state) {
  // Eight FSMs, as in one case of BM_ListRequest, so the difference between the two is roughly the
  // cost of encoding and the socket.
  Fixture f(8);
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread server([&] {
    f.mapper->serve(fds[1]);
    ::close(fds[1]);
  });
  auto request = fssim::pm::encode(list_request(0));
  fssim::Bytes reply(fssim::pm::kMessageSize);
  for (auto _ : state) {
    fssim::net::write_all(fds[0], request);
    fssim::net::read_exact(fds[0], reply);
  }
  ::close(fds[0]);
  // Closing the client end above is what lets serve() finish; joining first would wait forever.
  // The join also has to precede the end of the fixture, whose mapper the thread uses.
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListOverSocket);

void BM_VolumeStatus(benchmark::State& state) {
  Fixture f(0);
  std::string data = fssim::San(f.dir + "/san").data_dir("Media");
  // Each temporary stream closes at the end of its statement, so all files are complete before
  // timing starts.
  for (int i = 0; i < state.range(0); ++i) std::ofstream(data + "/file" + std::to_string(i)) << "data";
  fssim::FsmServer::Options o;
  o.san_dir = f.dir + "/san";
  o.volume = "Media";
  o.root = f.dir + "/root";
  fssim::FsmServer server(o);
  fssim::frame::Header h;
  h.request_class = fssim::fsm::kClass;
  h.code = fssim::fsm::kVolumeStatus;
  // The request is a bare header with no payload, built once and reused.
  auto request = fssim::frame::make(h, fssim::frame::kHeaderSize);
  fssim::Faults faults;
  for (auto _ : state) benchmark::DoNotOptimize(server.handle(request, faults));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VolumeStatus)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
