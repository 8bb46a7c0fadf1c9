// The requests one FSM answers about its volume: volume status, stripe group
// status (64-bit and 32-bit forms), connected clients, quota records and the
// administrative connection. The answers come from the volume's records in
// the shared SAN directory and from the files in its data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fssim/faults.h"
#include "fssim/san.h"
#include "fssim/volcfg.h"
#include "fssim/wire.h"

namespace fssim {

// Space in use in a data directory, in bytes, in total and per owner.
struct Usage {
  std::uint64_t bytes = 0;
  std::map<std::uint32_t, std::uint64_t> by_uid;
  std::map<std::uint32_t, std::uint64_t> by_gid;
};
Usage measure_usage(const std::string& data_dir);

// Free blocks of each stripe group: the volume's reserve is charged to its
// first metadata group, the data to the groups that take data, in
// proportion to their size; an override of the volume's free blocks is
// spread over the groups by size.
std::vector<std::uint64_t> free_blocks_per_group(const VolumeMeta& v, const Usage& usage);

class FsmServer {
 public:
  struct Options {
    std::string san_dir;
    std::string volume;
    std::string root;  // for the fault switches
    std::uint32_t address = 0;
    // The volume's configuration file as it was when the FSM started: its
    // stripe group attributes and global switches apply until a restart.
    std::string config_path;
    // When this FSM became active (seconds since 1970); uptime of the
    // volume-level connection.
    std::function<std::int64_t()> active_since;
  };

  explicit FsmServer(Options o);

  // One framed request in, one framed reply out. The request's header must
  // already have been checked (magic, tag, length equal to the span).
  Bytes handle(std::span<const std::uint8_t> request, const Faults& faults);

  // Serves one connection until the peer closes it or sends a message that
  // is not a framed FSM message.
  void serve(int fd);

 private:
  Bytes volume_status(const frame::Header& h, const Faults& faults);
  Bytes stripe_group(const frame::Header& h, std::span<const std::uint8_t> req, bool wide);
  Bytes client(const frame::Header& h, std::span<const std::uint8_t> req);
  Bytes quota(const frame::Header& h, std::span<const std::uint8_t> req);

  bool read_volume(VolumeMeta* out);

  Options o_;
  San san_;
  std::optional<VolumeConfig> config_;
};

}  // namespace fssim
