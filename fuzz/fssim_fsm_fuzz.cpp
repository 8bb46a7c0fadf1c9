// The simulated FSM's request decoding and answers: any framed request (the
// header made valid, so the payload decoders are what gets exercised, or
// left as it came) gets a framed reply that states its own length and fits
// the 4096-byte message buffer, or nothing for a header it cannot use.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fssim/faults.h"
#include "fssim/fsm_server.h"
#include "fssim/log.h"
#include "fssim/san.h"
#include "fssim/wire.h"

namespace {

// One volume held in memory: a metadata group, a data group, a mount and
// quota records for users and groups, so every request kind finds something.
// Each input starts from these records, so what one input changed (a quota
// set) does not pile up over the run.
std::unique_ptr<fssim::MemoryVolumeSource> volume() {
  auto source = std::make_unique<fssim::MemoryVolumeSource>();
  fssim::VolumeMeta& v = source->volume;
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
  source->used.bytes = 1 << 20;
  source->used.by_uid[0] = 1 << 20;
  source->mounts.push_back(fssim::MountEntry{"c1", 0x0100007F, "/Volumes/Media", false, 0});
  source->quotas.users.push_back(fssim::QuotaEntry{"root", 10, 5, 60, std::nullopt, std::nullopt});
  source->quotas.groups.push_back(fssim::QuotaEntry{"root", 10, 5, 60, std::nullopt, std::uint64_t{7}});
  return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    fssim::set_log_quiet(true);
    return true;
  }();
  (void)quiet;
  fssim::FsmServer::Options o;
  o.volume = "Media";
  fssim::FsmServer server(o, volume());
  std::vector<std::uint8_t> request(data, data + std::min<std::size_t>(size, fssim::fsm::kMaxMessage));
  if (request.size() >= fssim::frame::kHeaderSize && (request[10] & 1) == 0) {
    fssim::put_be32(request, 0, fssim::frame::kMagic);
    fssim::put_be32(request, 4, (std::uint32_t{fssim::frame::kTag} << 24) | static_cast<std::uint32_t>(request.size()));
  }
  static const fssim::Faults faults[] = {fssim::Faults{}, fssim::Faults::parse("no_sg18\n")};
  auto reply = server.handle(request, faults[size % 2]);
  if (reply.empty()) {
    if (fssim::frame::decode_header(request)) std::abort();
    return 0;
  }
  auto h = fssim::frame::decode_header(reply);
  if (!h || h->length != reply.size() || reply.size() > fssim::fsm::kMaxMessage) std::abort();
  return 0;
}
