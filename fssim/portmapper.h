// The port mapper of one simulated computer: it answers the fixed-size port
// mapper messages (list, locate, start, stop, activate, authenticate) and the
// framed disk list, from the SAN directory and from this computer's
// configuration directory.
//
// A connection:
//
//   accepted --(no secret)--------------------------> open
//   accepted --type 19, challenge answered rightly--> open
//   accepted --any other message, or a bad answer---> closed
//   open     --plain or framed request--> reply --> open
//
// With a secret file on this computer every connection must authenticate
// before anything else is answered. The FSM processes themselves are
// started and stopped through an FsmControl, so tests can run the protocol
// without processes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fssim/auth.h"
#include "fssim/faults.h"
#include "fssim/san.h"
#include "fssim/wire.h"

namespace fssim {

class FsmControl {
 public:
  virtual ~FsmControl() = default;
  virtual bool running(const std::string& volume) = 0;
  // Brings an FSM of the volume up in standby; false when it did not start.
  virtual bool start(const std::string& volume, std::uint16_t priority) = 0;
  // Ends the local FSM of the volume and waits for it; false when none runs.
  virtual bool stop(const std::string& volume) = 0;
  // Tells the local FSM to contend for activity; false when none runs.
  virtual bool activate(const std::string& volume) = 0;
};

// What the port mapper reads from the configuration directory.
struct PortMapperConfig {
  std::optional<auth::Key> key;                  // from .auth_secret
  std::map<std::string, std::uint16_t> fsmlist;  // volume -> priority
  std::set<std::string> configured;              // volumes with a NAME.cfg
  std::vector<std::string> name_servers;         // fsnameservers lines

  static PortMapperConfig read(const std::string& config_dir);
};

class PortMapper {
 public:
  struct Options {
    std::string san_dir;
    std::string root;                            // fault switches
    std::string config_dir;                      // KZFSROOT/config
    std::uint32_t address = 0;                   // this computer's address
    std::vector<std::uint32_t> local_addresses;  // besides 127.0.0.1 and address
  };

  PortMapper(Options o, FsmControl& control);

  void reload_config();
  void rescan_disks();
  std::uint32_t disk_generation() const;

  // Serves one accepted connection until it closes.
  void serve(int fd);

  // One plain request (1024 bytes) to its reply; authentication excluded.
  Bytes handle_plain(const pm::Message& request);
  // One framed request (header checked) to its reply.
  Bytes handle_framed(std::span<const std::uint8_t> request, const Faults& faults);

 private:
  bool is_local(std::uint32_t address) const;
  // The reply of a stop or activation that a fault switch refuses
  // ("refuse_stop", "refuse_activate COUNT"), else none.
  std::optional<Bytes> refused_by_switch(const pm::Message& request, const Faults& faults);
  bool authenticate(int fd, const Faults& faults, bool* open);
  Bytes disk_list(const frame::Header& h, const disks::Request& r, const Faults& faults);
  Bytes disk_single(const frame::Header& h, const disks::Request& r, const Faults& faults);

  Options o_;
  FsmControl& control_;
  San san_;
  mutable std::mutex mutex_;
  PortMapperConfig config_;
  std::vector<Lun> disks_;
  std::uint32_t generation_;
  long refused_activations_ = 0;  // by "refuse_activate", over this process's life
};

// A disk-list entry for a LUN.
disks::Entry disk_entry(const Lun& l);

}  // namespace fssim
