// The simulated port mapper's request decoding and answers: any byte stream,
// cut into plain 1024-byte messages and framed disk-list requests, gets a
// well-formed reply or a refusal, never a crash. Plain replies are exactly
// 1024 bytes; framed replies state their own length truthfully.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fssim/auth.h"
#include "fssim/faults.h"
#include "fssim/log.h"
#include "fssim/portmapper.h"
#include "fssim/san.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"

namespace {

// Keeps FSM state as a set of volume names: a volume counts as running while its name is in the
// set, and no process is started.
class MemoryControl : public fssim::FsmControl {
 public:
  bool running(const std::string& v) override { return up_.count(v) > 0; }
  // Gives false for a name already in the set, since insert reports whether it added anything; the
  // port is ignored.
  bool start(const std::string& v, std::uint16_t) override { return up_.insert(v).second; }
  bool stop(const std::string& v) override { return up_.erase(v) > 0; }
  bool activate(const std::string& v) override { return up_.count(v) > 0; }

 private:
  std::set<std::string> up_;
};

struct World {
  // Lays out one small SAN on disk before the mapper is built. The name Media ties together the
  // volume record, the fsmlist line and Media.cfg, and the label LUN1 ties the first LUN to the
  // config's disk section.
  World() {
    fssim::set_log_quiet(true);
    std::string base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    // The process id keeps fuzzers running in parallel out of each other's directories.
    dir = base + "/fssim-pm-fuzz-" + std::to_string(::getpid());
    std::vector<fssim::Lun> luns(2);
    luns[0] = {"S0", "INQ", "/dev/disk2", 0, 0, 1000, 512, "LUN1", 1000};
    luns[1] = {"S1", "INQ", "/dev/disk3", 1, 0, 2000, 512, "", 0};
    fssim::San::create(dir + "/san", luns, nullptr);
    fssim::VolumeMeta v;
    v.name = "Media";
    v.groups.push_back(fssim::StripeGroupMeta{});
    fssim::San(dir + "/san").write_volume(v);
    std::string config = dir + "/root/Library/Filesystems/Vorn/config";
    fssim::make_dirs(config);
    platform::replace_file_atomically(config + "/fsmlist", "Media 127.0.0.1 2\n", 022);
    platform::replace_file_atomically(config + "/Media.cfg", "[Disk LUN1]\n", 022);
    fssim::PortMapper::Options o;
    o.san_dir = dir + "/san";
    o.root = dir + "/root";
    o.config_dir = config;
    o.address = 0x7F000001;
    mapper = std::make_unique<fssim::PortMapper>(o, control);
  }
  ~World() {
    // The mapper goes first, while its files and control still exist. The error_code overload then
    // keeps a failed removal from throwing out of the destructor.
    mapper.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  MemoryControl control;
  std::unique_ptr<fssim::PortMapper> mapper;
};

// Built on the first call and shared by all later inputs, so a volume started by one input is
// still up for the next. An abort skips the destructor and leaves the directory behind.
World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const fssim::Faults no_faults;
  std::vector<std::uint8_t> input(data, data + size);
  // A block needs 40 bytes. The key comes from the whole input, while words 2 and 3 of the block
  // (bytes 8 to 15) go into the challenge; the verdict is ignored, as only completing matters.
  if (size >= fssim::auth::kBlockSize) {
    auto key = fssim::auth::derive_key(std::string(reinterpret_cast<const char*>(data), size));
    auto block = fssim::auth::decode_block(input);
    fssim::auth::response_valid(key, fssim::auth::make_challenge(0, block[2], block[3]), block);
  }
  std::size_t at = 0;
  int messages = 0;
  while (at < input.size() && ++messages <= 16) {
    std::span<const std::uint8_t> rest(input.data() + at, input.size() - at);
    if (rest.size() >= fssim::frame::kHeaderSize && fssim::get_be32(rest, 0) == fssim::frame::kMagic) {
      auto h = fssim::frame::decode_header(rest);
      // Without a usable length there is no next message boundary, so the input ends here.
      // Accepted lengths are at least 24, so the loop always advances.
      if (!h || h->length > fssim::disks::kMaxReply || h->length > rest.size()) break;
      auto reply = w.mapper->handle_framed(rest.subspan(0, h->length), no_faults);
      auto rh = fssim::frame::decode_header(reply);
      if (!rh || rh->length != reply.size() || reply.size() > fssim::disks::kMaxReply) std::abort();
      at += h->length;
      continue;
    }
    std::vector<std::uint8_t> message(rest.begin(), rest.begin() + std::min(rest.size(), fssim::pm::kMessageSize));
    // Zero-pads a short tail: 1500 input bytes give one full message, then 476 bytes plus 548
    // zeros.
    message.resize(fssim::pm::kMessageSize, 0);
    auto request = fssim::pm::decode(message);
    if (request.type != fssim::pm::kAuthenticate) {
      auto reply = w.mapper->handle_plain(request);
      if (reply.size() != fssim::pm::kMessageSize) std::abort();
      if (fssim::pm::decode(reply).type != request.type) std::abort();
    }
    at += fssim::pm::kMessageSize;
  }
  return 0;
}
