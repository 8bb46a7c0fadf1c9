// The simulated FSM's request decoding and answers: any framed request (the
// header made valid, so the payload decoders are what gets exercised, or
// left as it came) gets a framed reply that states its own length and fits
// the 4096-byte message buffer, or nothing for a header it cannot use.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fssim/faults.h"
#include "fssim/fsm_server.h"
#include "fssim/log.h"
#include "fssim/san.h"
#include "fssim/wire.h"

namespace {

struct World {
  World() {
    fssim::set_log_quiet(true);
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    dir = base + "/fssim-fsm-fuzz-" + std::to_string(::getpid());
    fssim::San::create(dir + "/san", {}, nullptr);
    fssim::VolumeMeta v;
    v.name = "Media";
    v.quotas = true;
    fssim::StripeGroupMeta meta;
    meta.name = "Meta";
    meta.metadata = meta.exclusive = true;
    meta.total_blocks = 100;
    fssim::StripeGroupMeta data;
    data.name = "Data";
    data.total_blocks = 900;
    v.groups = {meta, data};
    fssim::San(dir + "/san").write_volume(v);
    fssim::FsmServer::Options o;
    o.san_dir = dir + "/san";
    o.volume = "Media";
    o.root = dir + "/root";
    server = std::make_unique<fssim::FsmServer>(o);
  }
  ~World() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<fssim::FsmServer> server;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::vector<std::uint8_t> request(data, data + std::min<std::size_t>(size, fssim::fsm::kMaxMessage));
  if (request.size() >= fssim::frame::kHeaderSize && (request[10] & 1) == 0) {
    fssim::put_be32(request, 0, fssim::frame::kMagic);
    fssim::put_be32(request, 4, (std::uint32_t{fssim::frame::kTag} << 24) | static_cast<std::uint32_t>(request.size()));
  }
  static const fssim::Faults faults[] = {fssim::Faults{}, fssim::Faults::parse("no_sg18\n")};
  auto reply = w.server->handle(request, faults[size % 2]);
  if (reply.empty()) {
    if (fssim::frame::decode_header(request)) std::abort();
    return 0;
  }
  auto h = fssim::frame::decode_header(reply);
  if (!h || h->length != reply.size() || reply.size() > fssim::fsm::kMaxMessage) std::abort();
  return 0;
}
