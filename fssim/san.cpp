// The shared SAN directory: files, records and locks.
#include "fssim/san.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>

#include "fssim/volcfg.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"

namespace fssim {
namespace {

constexpr mode_t kMask = 022;

std::string reason_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Returns false so that a caller can fail and give its reason in one return statement; a caller
// that wants no text passes a null reason.
bool fail(std::string* reason, const std::string& text) {
  if (reason) *reason = text;
  return false;
}

// These four readers take the null that find gives for an absent key and turn it into an empty
// string, 0 or false, so the functions below need no test for each key. Values that do not convert
// to a number also become 0.
std::string str(const plist::Value* v) { return v ? v->string_or() : std::string(); }
std::uint64_t u64(const plist::Value* v) { return v ? v->as_uint64().value_or(0) : 0; }
std::int64_t i64(const plist::Value* v) { return v ? v->as_int64().value_or(0) : 0; }
bool flag(const plist::Value* v) { return v != nullptr && v->truth(); }

// The dictionary is returned by copy, because the value it lives in ends with this call. A file
// that cannot be read and one that holds something else both give nullopt, with different reasons.
std::optional<plist::Dictionary> read_dict(const std::string& path, std::string* reason) {
  std::string why;
  auto v = plist::read_file(path, &why);
  if (!v) {
    fail(reason, why);
    return std::nullopt;
  }
  if (!v->dict_if()) {
    fail(reason, path + " does not hold a dictionary");
    return std::nullopt;
  }
  return *v->dict_if();
}

bool write_value(const std::string& path, const plist::Value& v, std::string* reason) {
  return plist::write_file(path, v, kMask, reason);
}

// --- LUNs ---------------------------------------------------------------
plist::Value lun_to_value(const Lun& l) {
  plist::Dictionary d{{"serial", l.serial},         {"inquiry", l.inquiry}, {"device", l.device},
                      {"lunID", l.lun_id},          {"host", l.host},       {"maxSectors", l.max_sectors},
                      {"sectorSize", l.sector_size}};
  // An unlabeled LUN gets neither key; lun_from_value reads the missing label as empty and then
  // sets label_sectors to 0, so a size without a label cannot come back.
  if (!l.label.empty()) {
    d.set("label", l.label);
    d.set("labelSectors", l.label_sectors);
  }
  return d;
}

Lun lun_from_value(const plist::Dictionary& d) {
  Lun l;
  l.serial = str(d.find("serial"));
  l.inquiry = str(d.find("inquiry"));
  l.device = str(d.find("device"));
  l.lun_id = static_cast<std::uint32_t>(u64(d.find("lunID")));
  l.host = static_cast<std::uint32_t>(u64(d.find("host")));
  l.max_sectors = u64(d.find("maxSectors"));
  l.sector_size = static_cast<std::uint32_t>(u64(d.find("sectorSize")));
  // A missing or zero size becomes 512, so a LUN read here does not have a sector size of 0.
  if (l.sector_size == 0) l.sector_size = 512;
  l.label = str(d.find("label"));
  l.label_sectors = l.label.empty() ? 0 : u64(d.find("labelSectors"));
  return l;
}

// --- Volumes ------------------------------------------------------------
plist::Value group_to_value(const StripeGroupMeta& g) {
  plist::Array nodes;
  for (const auto& n : g.nodes) nodes.emplace_back(n);
  return plist::Dictionary{{"name", g.name},
                           {"affinity", g.affinity},
                           {"multipath", g.multipath},
                           {"metadata", g.metadata},
                           {"journal", g.journal},
                           {"exclusive", g.exclusive},
                           {"up", g.up},
                           {"read", g.read},
                           {"write", g.write},
                           {"breadth", g.breadth},
                           {"nodes", std::move(nodes)},
                           {"totalBlocks", g.total_blocks}};
}

StripeGroupMeta group_from_value(const plist::Dictionary& d) {
  StripeGroupMeta g;
  g.name = str(d.find("name"));
  g.affinity = str(d.find("affinity"));
  g.multipath = str(d.find("multipath"));
  g.metadata = flag(d.find("metadata"));
  g.journal = flag(d.find("journal"));
  g.exclusive = flag(d.find("exclusive"));
  g.up = flag(d.find("up"));
  g.read = flag(d.find("read"));
  g.write = flag(d.find("write"));
  g.breadth = static_cast<std::uint32_t>(u64(d.find("breadth")));
  if (const auto* nodes = d.find("nodes"); nodes && nodes->array_if()) {
    for (const auto& n : *nodes->array_if()) g.nodes.push_back(n.string_or());
  }
  g.total_blocks = u64(d.find("totalBlocks"));
  return g;
}

// --- Quotas -------------------------------------------------------------
plist::Value quota_list_to_value(const std::vector<QuotaEntry>& list) {
  plist::Array out;
  for (const auto& q : list) {
    plist::Dictionary d{{"name", q.name}, {"hard", q.hard}, {"soft", q.soft}, {"timeLimit", q.time_limit}};
    // Both keys are written only when set, so that reading can tell an unset value from a set 0.
    if (q.grace_start) d.set("graceStart", *q.grace_start);
    if (q.used_override) d.set("usedOverride", *q.used_override);
    out.emplace_back(std::move(d));
  }
  return out;
}

std::vector<QuotaEntry> quota_list_from_value(const plist::Value* v) {
  std::vector<QuotaEntry> out;
  if (!v || !v->array_if()) return out;
  for (const auto& item : *v->array_if()) {
    const auto* d = item.dict_if();
    if (!d) continue;
    QuotaEntry q;
    q.name = str(d->find("name"));
    if (q.name.empty()) continue;
    q.hard = u64(d->find("hard"));
    q.soft = u64(d->find("soft"));
    q.time_limit = static_cast<std::uint32_t>(u64(d->find("timeLimit")));
    if (const auto* g = d->find("graceStart"); g && g->as_int64()) q.grace_start = *g->as_int64();
    if (const auto* u = d->find("usedOverride"); u && u->as_uint64()) q.used_override = *u->as_uint64();
    out.push_back(std::move(q));
  }
  std::sort(out.begin(), out.end(), [](const QuotaEntry& a, const QuotaEntry& b) { return a.name < b.name; });
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// readdir gives no set order, so the names are sorted to make results repeatable. A directory that
// cannot be opened counts as empty.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // The lock held so far is given up before the other is taken over; o is left with -1, so that
  // one object alone closes the descriptor. Without this test, moving an object to itself would
  // drop its lock.
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Waits until the lock is free; a signal merely restarts the wait. flock counts each open of a
// file separately, even in one process, so a thread that already holds path exclusively would wait
// for itself here. On failure *out keeps the lock it had.
bool FileLock::acquire(const std::string& path, bool exclusive, FileLock* out) {
  // O_CLOEXEC matters: a program started by exec with the descriptor inherited would keep the lock
  // after the owner has closed it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  out->release();
  out->fd_ = fd;
  return true;
}

bool FileLock::try_acquire(const std::string& path, FileLock* out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  out->release();
  out->fd_ = fd;
  return true;
}

bool FileLock::held_by_other(const std::string& path) {
  // Opened without O_CREAT, so asking leaves no file behind, and a missing file counts as not
  // held.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared probe is blocked only by an exclusive holder, so several probes at once do not
  // mistake each other for one. A holder in this same process counts as well, because the probe is
  // a separate open.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------
std::uint64_t VolumeMeta::total_blocks() const {
  std::uint64_t t = 0;
  for (const auto& g : groups) t += g.total_blocks;
  return t;
}

std::uint32_t VolumeMeta::devices() const {
  std::uint32_t n = 0;
  for (const auto& g : groups) n += static_cast<std::uint32_t>(g.nodes.size());
  return n;
}

// Trailing slashes are cut, so /san// becomes /san, but a lone / stays.
San::San(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

bool San::create(const std::string& dir, const std::vector<Lun>& luns, std::string* reason) {
  San san(dir);
  if (san.exists()) return fail(reason, dir + " already holds a SAN");
  if (!make_dirs(dir + "/volumes", reason) || !make_dirs(dir + "/computers", reason)) return false;
  if (!san.write_luns(luns, reason)) return false;
  // The marker is written last. Since exists tests just for it, a create that stops halfway does
  // not count as a SAN, and the call can be repeated.
  plist::Dictionary marker{{"format", 1}, {"created", plist::Date::now()}};
  return write_value(dir + "/fssim-san.plist", std::move(marker), reason);
}

bool San::exists() const {
  struct stat st {};
  return ::stat((dir_ + "/fssim-san.plist").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The lock is advisory and the other methods of San do not take it: a caller that reads, changes
// and writes back must hold the returned object, exclusively, for the whole of it.
FileLock San::lock(bool exclusive) const {
  FileLock l;
  FileLock::acquire(dir_ + "/.lock", exclusive, &l);
  return l;
}

bool San::read_luns(std::vector<Lun>* out, std::string* reason) const {
  auto d = read_dict(dir_ + "/luns.plist", reason);
  if (!d) return false;
  const auto* list = d->find("luns");
  if (!list || !list->array_if()) return fail(reason, "luns.plist holds no LUN list");
  // Collected apart, so *out stays untouched on failure. Items that are no dictionary are skipped.
  std::vector<Lun> luns;
  for (const auto& item : *list->array_if()) {
    if (const auto* ld = item.dict_if()) luns.push_back(lun_from_value(*ld));
  }
  *out = std::move(luns);
  return true;
}

bool San::write_luns(const std::vector<Lun>& luns, std::string* reason) const {
  plist::Array list;
  for (const auto& l : luns) list.push_back(lun_to_value(l));
  return write_value(dir_ + "/luns.plist", plist::Dictionary{{"luns", std::move(list)}}, reason);
}

std::string San::volume_dir(const std::string& name) const { return dir_ + "/volumes/" + name; }
std::string San::data_dir(const std::string& name) const { return volume_dir(name) + "/data"; }
std::string San::fsm_dir(const std::string& name) const { return volume_dir(name) + "/fsm"; }
std::string San::arbitration_path(const std::string& name) const { return volume_dir(name) + "/arbitration.lock"; }
std::string San::active_path(const std::string& name) const { return volume_dir(name) + "/active.plist"; }
std::string San::computer_lock_path(const std::string& id) const { return dir_ + "/computers/" + id + ".lock"; }
std::string San::fsm_lock_path(const std::string& volume, const std::string& id) const {
  return fsm_dir(volume) + "/" + id + ".lock";
}

std::vector<std::string> San::volume_names() const {
  std::vector<std::string> out;
  for (const auto& n : list_dir(dir_ + "/volumes")) {
    if (valid_name(n) && volume_exists(n)) out.push_back(n);
  }
  return out;
}

bool San::volume_exists(const std::string& name) const {
  if (!valid_name(name)) return false;
  struct stat st {};
  return ::stat((volume_dir(name) + "/volume.plist").c_str(), &st) == 0;
}

bool San::read_volume(const std::string& name, VolumeMeta* out, std::string* reason) const {
  if (!valid_name(name)) return fail(reason, "invalid volume name");
  auto d = read_dict(volume_dir(name) + "/volume.plist", reason);
  if (!d) return false;
  VolumeMeta v;
  v.name = str(d->find("name"));
  v.block_size = static_cast<std::uint32_t>(u64(d->find("blockSize")));
  v.created_us = u64(d->find("createdMicroseconds"));
  v.quotas = flag(d->find("quotas"));
  v.global_super_user = flag(d->find("globalSuperUser"));
  v.windows_security = flag(d->find("windowsSecurity"));
  if (const auto* f = d->find("freeBlocksOverride"); f && f->as_uint64()) v.free_override = *f->as_uint64();
  const auto* groups = d->find("stripeGroups");
  // A power of two has one bit set, so 4096 & 4095 is 0, while 6000 & 5999 is not. The stored name
  // must match the directory's, so a copied or renamed directory is refused, and a volume needs at
  // least one stripe group.
  if (v.name != name || v.block_size == 0 || (v.block_size & (v.block_size - 1)) != 0 || !groups ||
      !groups->array_if() || groups->array_if()->empty()) {
    return fail(reason, "volume metadata of " + name + " is damaged");
  }
  for (const auto& g : *groups->array_if()) {
    // One bad group fails the whole volume, unlike read_luns, which skips bad items: dropping a
    // group would change total_blocks and devices unnoticed.
    if (!g.dict_if()) return fail(reason, "volume metadata of " + name + " is damaged");
    v.groups.push_back(group_from_value(*g.dict_if()));
  }
  *out = std::move(v);
  return true;
}

bool San::write_volume(const VolumeMeta& v, std::string* reason) const {
  if (!valid_name(v.name)) return fail(reason, "invalid volume name");
  // make_dirs also makes the volume directory on the way. volume.plist follows last, so
  // volume_exists turns true for a new volume only when its directories are there.
  if (!make_dirs(data_dir(v.name), reason) || !make_dirs(fsm_dir(v.name), reason)) return false;
  plist::Array groups;
  for (const auto& g : v.groups) groups.push_back(group_to_value(g));
  plist::Dictionary d{{"name", v.name},
                      {"blockSize", v.block_size},
                      {"createdMicroseconds", v.created_us},
                      {"quotas", v.quotas},
                      {"globalSuperUser", v.global_super_user},
                      {"windowsSecurity", v.windows_security},
                      {"stripeGroups", std::move(groups)}};
  if (v.free_override) d.set("freeBlocksOverride", *v.free_override);
  return write_value(volume_dir(v.name) + "/volume.plist", std::move(d), reason);
}

bool San::wipe_volume(const std::string& name, std::string* reason) const {
  if (!valid_name(name)) return fail(reason, "invalid volume name");
  if (!make_dirs(data_dir(name), reason)) return false;
  // Only the contents of data go, along with the quota and mount files below; volume.plist and the
  // fsm directory stay, so the volume still exists afterwards.
  if (!remove_tree(data_dir(name), true, reason)) return false;
  ::unlink((volume_dir(name) + "/quotas.plist").c_str());
  ::unlink((volume_dir(name) + "/mounts.plist").c_str());
  return true;
}

// A missing or unreadable file gives empty quotas and still returns true, so the result says
// nothing about whether the file was there.
bool San::read_quotas(const std::string& volume, Quotas* out) const {
  Quotas q;
  auto d = read_dict(volume_dir(volume) + "/quotas.plist", nullptr);
  if (d) {
    q.users = quota_list_from_value(d->find("users"));
    q.groups = quota_list_from_value(d->find("groups"));
  }
  *out = std::move(q);
  return true;
}

bool San::write_quotas(const std::string& volume, const Quotas& q, std::string* reason) const {
  plist::Dictionary d{{"users", quota_list_to_value(q.users)}, {"groups", quota_list_to_value(q.groups)}};
  return write_value(volume_dir(volume) + "/quotas.plist", std::move(d), reason);
}

std::vector<MountEntry> San::read_mounts(const std::string& volume) const {
  std::vector<MountEntry> out;
  auto d = read_dict(volume_dir(volume) + "/mounts.plist", nullptr);
  if (!d) return out;
  const auto* list = d->find("mounts");
  if (!list || !list->array_if()) return out;
  for (const auto& item : *list->array_if()) {
    const auto* m = item.dict_if();
    if (!m) continue;
    MountEntry e;
    e.computer = str(m->find("computer"));
    e.address = static_cast<std::uint32_t>(u64(m->find("address")));
    e.mount_point = str(m->find("mountPoint"));
    e.read_only = flag(m->find("readOnly"));
    e.since = i64(m->find("since"));
    out.push_back(std::move(e));
  }
  return out;
}

bool San::write_mounts(const std::string& volume, const std::vector<MountEntry>& mounts, std::string* reason) const {
  plist::Array list;
  for (const auto& m : mounts) {
    list.emplace_back(plist::Dictionary{{"computer", m.computer},
                                        {"address", m.address},
                                        {"mountPoint", m.mount_point},
                                        {"readOnly", m.read_only},
                                        {"since", m.since}});
  }
  return write_value(volume_dir(volume) + "/mounts.plist", plist::Dictionary{{"mounts", std::move(list)}}, reason);
}

// A record counts as live while its process holds the lock file beside it, so a crash needs no
// clean-up of its own: the kernel drops the lock, and the next call here deletes the leftovers. An
// FSM must therefore hold its lock before it writes its record, or the record is removed as dead.
std::vector<FsmRecord> San::live_fsms(const std::string& only) const {
  std::vector<FsmRecord> out;
  std::vector<std::string> volumes;
  if (only.empty()) {
    volumes = list_dir(dir_ + "/volumes");
  } else {
    volumes.push_back(only);
  }
  for (const auto& volume : volumes) {
    if (!valid_name(volume)) continue;
    for (const auto& file : list_dir(fsm_dir(volume))) {
      if (!ends_with(file, ".plist") || file.front() == '.') continue;
      // Cuts the 6 characters of .plist: a1.plist gives the id a1 and the lock file a1.lock.
      std::string id = file.substr(0, file.size() - 6);
      std::string lock_path = fsm_lock_path(volume, id);
      FileLock probe;
      if (FileLock::try_acquire(lock_path, &probe)) {
        // Nobody holds it: the process is gone.
        ::unlink((fsm_dir(volume) + "/" + file).c_str());
        ::unlink(lock_path.c_str());
        continue;
      }
      auto d = read_dict(fsm_dir(volume) + "/" + file, nullptr);
      // The process may have ended and removed its record since the probe; it is then left out.
      if (!d) continue;
      FsmRecord r;
      r.id = id;
      r.volume = volume;
      r.computer = str(d->find("computer"));
      r.address = static_cast<std::uint32_t>(u64(d->find("address")));
      r.port = static_cast<std::uint16_t>(u64(d->find("port")));
      r.pid = static_cast<std::uint32_t>(u64(d->find("pid")));
      r.priority = static_cast<std::uint16_t>(u64(d->find("priority")));
      r.active = flag(d->find("active"));
      r.since = i64(d->find("since"));
      out.push_back(std::move(r));
    }
  }
  // A fixed order matters because PortMapper's list request walks this result by index, one call
  // per entry. id comes last to settle ties.
  std::sort(out.begin(), out.end(), [](const FsmRecord& a, const FsmRecord& b) {
    return std::tie(a.volume, a.address, a.port, a.id) < std::tie(b.volume, b.address, b.port, b.id);
  });
  return out;
}

// id and volume are not stored in the record, since live_fsms takes them back from the file name
// and directory.
bool San::write_fsm(const FsmRecord& r, std::string* reason) const {
  plist::Dictionary d{{"computer", r.computer}, {"address", r.address}, {"port", r.port},  {"pid", r.pid},
                      {"priority", r.priority}, {"active", r.active},   {"since", r.since}};
  return write_value(fsm_dir(r.volume) + "/" + r.id + ".plist", std::move(d), reason);
}

void San::remove_fsm(const std::string& volume, const std::string& id) const {
  ::unlink((fsm_dir(volume) + "/" + id + ".plist").c_str());
  ::unlink(fsm_lock_path(volume, id).c_str());
}

std::optional<San::ActiveRecord> San::read_active(const std::string& volume) const {
  auto d = read_dict(active_path(volume), nullptr);
  if (!d) return std::nullopt;
  ActiveRecord r;
  r.id = str(d->find("id"));
  r.computer = str(d->find("computer"));
  r.address = static_cast<std::uint32_t>(u64(d->find("address")));
  r.since = i64(d->find("since"));
  return r;
}

bool San::write_active(const std::string& volume, const ActiveRecord& r) const {
  plist::Dictionary d{{"id", r.id}, {"computer", r.computer}, {"address", r.address}, {"since", r.since}};
  return write_value(active_path(volume), std::move(d), nullptr);
}

void San::remove_active(const std::string& volume) const { ::unlink(active_path(volume).c_str()); }

bool San::computer_alive(const std::string& id) const {
  // valid_name is tested first because id becomes part of a path. A computer is alive while some
  // process holds its lock file exclusively; no lock file means not alive.
  return valid_name(id) && FileLock::held_by_other(computer_lock_path(id));
}

// ---------------------------------------------------------------------------
namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
  // Level 0 is the top directory itself, left for remove_tree to decide on.
  if (ftw->level == 0) return 0;
  // An entry that is already gone is fine; any other failure returns -1, which stops the walk.
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}
}  // namespace

bool remove_tree(const std::string& path, bool keep_top, std::string* reason) {
  struct stat st {};
  // lstat looks at a link itself, so a path that is a symbolic link is not taken for the directory
  // it points to. A missing path counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? true : fail(reason, reason_errno(path));
  if (S_ISDIR(st.st_mode)) {
    // FTW_DEPTH visits contents before their directory, as remove needs directories empty;
    // FTW_PHYS does not follow links out of the tree, and FTW_MOUNT stays on one file system. The
    // walk keeps at most 32 directories open at once.
    if (::nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) {
      return fail(reason, reason_errno("remove " + path));
    }
  }
  if (!keep_top && ::remove(path.c_str()) != 0) return fail(reason, reason_errno("remove " + path));
  return true;
}

bool make_dirs(const std::string& path, std::string* reason) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: for /a/b the steps are /a and then /a/b, where
    // find returns npos and the loop ends. A directory that exists already is accepted at each
    // step. An empty path makes nothing and succeeds.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return fail(reason, reason_errno("mkdir " + partial));
  }
  return true;
}

// Wall-clock time, so values from different processes can be compared, but it may jump when the
// clock is set.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t now_microseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace fssim
