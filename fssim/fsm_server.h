// The requests one FSM answers about its volume: volume status, stripe group
// status (64-bit and 32-bit forms), connected clients, quota records and the
// administrative connection. The answers come from the volume's records in
// the shared SAN directory and from the files in its data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Where an FSM's answers come from: the records of one volume.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual bool read_volume(VolumeMeta* out) = 0;
  virtual Usage usage() = 0;
  // The mounts of computers that are alive.
  virtual std::vector<MountEntry> live_mounts() = 0;
  enum class QuotaAccess { kOk, kNoVolume, kNotWritten };
  // Runs edit on the quota records, alone; edit answers whether it changed
  // them, and changed records are stored.
  virtual QuotaAccess edit_quotas(const std::function<bool(Quotas&)>& edit) = 0;
};

// The volume's records in the shared SAN directory, under its locks.
std::unique_ptr<VolumeSource> san_volume_source(const std::string& san_dir, const std::string& volume);

// Records held in memory (no files, no locks), for one process's own use.
class MemoryVolumeSource : public VolumeSource {
 public:
  VolumeMeta volume;
  Usage used;
  std::vector<MountEntry> mounts;
  Quotas quotas;

  bool read_volume(VolumeMeta* out) override {
    *out = volume;
    return true;
  }
  Usage usage() override { return used; }
  std::vector<MountEntry> live_mounts() override { return mounts; }
  QuotaAccess edit_quotas(const std::function<bool(Quotas&)>& edit) override {
    edit(quotas);
    return QuotaAccess::kOk;
  }
};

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

  // Answers from the SAN directory o.san_dir.
  explicit FsmServer(const Options& o);
  // Answers from source (o.san_dir is not used).
  FsmServer(Options o, std::unique_ptr<VolumeSource> source);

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
  bool edit_quota_records(const fsm::QuotaRequest& q, bool group, const VolumeMeta& v, Quotas& all, fsm::QuotaReply& r);

  bool read_volume(VolumeMeta* out);

  Options o_;
  std::unique_ptr<VolumeSource> source_;
  std::optional<VolumeConfig> config_;
};

}  // namespace fssim
