// FSM status round trips per second through the admin client library
// (TQAdmin_FSMStat: framed request, readiness wait, header check, decode)
// next to a plain TCP ping-pong of the same sizes (24-byte request, 96-byte
// reply), both against the same loopback peer in this process.
#include <benchmark/benchmark.h>

#include <netinet/tcp.h>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/tqadminlib.h"
#include "tests/tqadmin/fake_peer.h"

using namespace tqtest;

namespace {

constexpr std::size_t kRequestSize = 24;
constexpr std::size_t kReplySize = 96;

Bytes status_reply() {
  Bytes b = frame(kReplySize, 2, 2);
  be16(b, 24, 0x1081);
  be16(b, 26, 3);
  be16(b, 28, 2);
  be32(b, 32, 4096);
  be64(b, 80, 1000000);
  be64(b, 88, 250000);
  return b;
}

// The FSM: answers every 24-byte request with the status reply.
void serve_fsm(int fd, int) {
  const Bytes reply = status_reply();
  Bytes request(kRequestSize);
  while (read_exact(fd, request.data(), request.size())) {
    if (!write_exact(fd, reply)) return;
  }
}

FakePeer& fsm_peer() {
  static FakePeer* peer = new FakePeer(serve_fsm);
  return *peer;
}

// The port mapper: tells where the FSM listens.
std::uint16_t g_port_mapper_port = 0;
std::uint16_t lookup(const sockaddr_in*, std::uint32_t, std::uint32_t) { return g_port_mapper_port; }

int connect_fsm_through_library() {
  static FakePeer* port_mapper = new FakePeer([](int fd, int) {
    for (;;) {
      Bytes m(1024);
      if (!read_exact(fd, m.data(), m.size())) return;
      Bytes reply = pm(rd16(m, 24));
      be16(reply, 26, fsm_peer().port());
      ipv4(reply, 32, "127.0.0.1");
      if (!write_exact(fd, reply)) return;
    }
  });
  g_port_mapper_port = port_mapper->port();
  tqadmin::set_port_lookup(lookup);
  TQAdmin_Init();
  TQAdminFSMListRecord record{};
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  record.address = loopback.s_addr;
  std::snprintf(record.name, sizeof record.name, "bench");
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  return TQAdmin_FSMConnect(0, &record, text);
}

void BM_FsmStatusRoundTrip(benchmark::State& state) {
  static int handle = connect_fsm_through_library();
  if (handle < 0) {
    state.SkipWithError("no FSM connection");
    return;
  }
  TQAdminFSMStatus status;
  for (auto _ : state) {
    if (TQAdmin_FSMStat(handle, &status) != 0) {
      state.SkipWithError("status request failed");
      return;
    }
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsmStatusRoundTrip)->UseRealTime();

void BM_PlainTcpPingPong(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(fsm_peer().port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  Bytes request = frame(kRequestSize, 2, 2);
  Bytes reply(kReplySize);
  for (auto _ : state) {
    if (!write_exact(fd, request) || !read_exact(fd, reply.data(), reply.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainTcpPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
