// The shared SAN directory: what every simulated computer of one SAN sees.
//
//   DIR/fssim-san.plist            marker and format version
//   DIR/.lock                      flock: exclusive for changes, shared for reads
//   DIR/luns.plist                 the LUNs (serial, inquiry, size, device, label)
//   DIR/computers/ID.lock          held by the fsmpm of computer ID while it runs
//   DIR/volumes/NAME/volume.plist  volume metadata (stripe groups, sizes, creation)
//   DIR/volumes/NAME/data/         the volume's files, bind-mounted by clients
//   DIR/volumes/NAME/quotas.plist  quota records, in blocks
//   DIR/volumes/NAME/mounts.plist  the computers that have the volume mounted
//   DIR/volumes/NAME/fsm/ID.plist  one FSM process (address, port, pid, state) ...
//   DIR/volumes/NAME/fsm/ID.lock   ... held by that process while it lives
//   DIR/volumes/NAME/arbitration.lock  held by the active FSM of the volume
//   DIR/volumes/NAME/active.plist      the last active FSM, once one was active
//
// Liveness never depends on process ids (the computers may live in PID
// namespaces of their own): a record counts while its lock is held, so a
// killed process drops out at once and its files are cleaned up by the next
// reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fssim {

struct Lun {
  std::string serial;
  std::string inquiry;
  std::string device;  // "/dev/diskN"
  std::uint32_t lun_id = 0;
  std::uint32_t host = 0;
  std::uint64_t max_sectors = 0;
  std::uint32_t sector_size = 512;
  std::string label;                // empty: unlabeled
  std::uint64_t label_sectors = 0;  // sectors the label gives the LUN
};

struct StripeGroupMeta {
  std::string name;
  std::string affinity;
  std::string multipath = "Rotate";
  bool metadata = false;
  bool journal = false;
  bool exclusive = false;
  bool up = true;
  bool read = true;
  bool write = true;
  std::uint32_t breadth = 0;
  std::vector<std::string> nodes;  // LUN labels
  std::uint64_t total_blocks = 0;
};

struct VolumeMeta {
  std::string name;
  std::uint32_t block_size = 4096;
  std::uint64_t created_us = 0;
  bool quotas = false;
  bool global_super_user = false;
  bool windows_security = false;
  std::vector<StripeGroupMeta> groups;
  std::optional<std::uint64_t> free_override;  // set with "fssim san set-free"

  std::uint64_t total_blocks() const;
  std::uint32_t devices() const;
};

struct QuotaEntry {
  std::string name;
  std::uint64_t hard = 0;                      // blocks
  std::uint64_t soft = 0;                      // blocks
  std::uint32_t time_limit = 0;                // minutes
  std::optional<std::int64_t> grace_start;     // seconds since 1970, set while over the soft limit
  std::optional<std::uint64_t> used_override;  // blocks; set with "fssim san set-usage"
};

struct Quotas {
  std::vector<QuotaEntry> users;   // sorted by name
  std::vector<QuotaEntry> groups;  // sorted by name
};

struct MountEntry {
  std::string computer;  // computer id
  std::uint32_t address = 0;
  std::string mount_point;
  bool read_only = false;
  std::int64_t since = 0;  // seconds since 1970
};

struct FsmRecord {
  std::string id;
  std::string volume;
  std::string computer;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::uint16_t priority = 0;
  bool active = false;
  std::int64_t since = 0;
};

// An flock held on a file until destruction (or release()).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocks until held; false when the file cannot be opened or created.
  static bool acquire(const std::string& path, bool exclusive, FileLock* out);
  // Does not block; false when another holder has it (or on error).
  static bool try_acquire(const std::string& path, FileLock* out);
  // Whether some process holds an exclusive lock on path (false when the
  // file does not exist).
  static bool held_by_other(const std::string& path);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

class San {
 public:
  explicit San(std::string dir);
  const std::string& dir() const { return dir_; }

  // Makes a new SAN directory holding these LUNs; fails when DIR already
  // holds a SAN.
  static bool create(const std::string& dir, const std::vector<Lun>& luns, std::string* reason);
  bool exists() const;

  // The SAN-wide lock for consistent changes across computers.
  FileLock lock(bool exclusive) const;

  bool read_luns(std::vector<Lun>* out, std::string* reason = nullptr) const;
  bool write_luns(const std::vector<Lun>& luns, std::string* reason = nullptr) const;

  std::string volume_dir(const std::string& name) const;
  std::string data_dir(const std::string& name) const;
  std::string fsm_dir(const std::string& name) const;
  std::string arbitration_path(const std::string& name) const;
  std::string active_path(const std::string& name) const;
  std::string computer_lock_path(const std::string& id) const;

  std::vector<std::string> volume_names() const;
  bool volume_exists(const std::string& name) const;
  bool read_volume(const std::string& name, VolumeMeta* out, std::string* reason = nullptr) const;
  bool write_volume(const VolumeMeta& v, std::string* reason = nullptr) const;
  // Empties the volume's data, quotas and mounts (the FSM records stay).
  bool wipe_volume(const std::string& name, std::string* reason = nullptr) const;

  bool read_quotas(const std::string& volume, Quotas* out) const;  // missing file: empty
  bool write_quotas(const std::string& volume, const Quotas& q, std::string* reason = nullptr) const;
  std::vector<MountEntry> read_mounts(const std::string& volume) const;
  bool write_mounts(const std::string& volume, const std::vector<MountEntry>& m, std::string* reason = nullptr) const;

  // FSM processes that are alive, sorted by volume, address and port;
  // stale records are removed on the way. An empty volume means all.
  std::vector<FsmRecord> live_fsms(const std::string& volume = {}) const;
  bool write_fsm(const FsmRecord& r, std::string* reason = nullptr) const;
  void remove_fsm(const std::string& volume, const std::string& id) const;
  std::string fsm_lock_path(const std::string& volume, const std::string& id) const;

  // The record of the last active FSM of a volume.
  struct ActiveRecord {
    std::string id;
    std::string computer;
    std::uint32_t address = 0;
    std::int64_t since = 0;
  };
  std::optional<ActiveRecord> read_active(const std::string& volume) const;
  bool write_active(const std::string& volume, const ActiveRecord& r) const;
  void remove_active(const std::string& volume) const;

  bool computer_alive(const std::string& id) const;

 private:
  std::string dir_;
};

// Removes a directory tree (or only what is inside it), never following
// symbolic links or crossing mounts.
bool remove_tree(const std::string& path, bool keep_top, std::string* reason = nullptr);
// mkdir -p.
bool make_dirs(const std::string& path, std::string* reason = nullptr);
std::int64_t now_seconds();
std::uint64_t now_microseconds();

}  // namespace fssim
