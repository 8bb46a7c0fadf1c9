// Answers of one FSM.
#include "fssim/fsm_server.h"

#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

#include "fssim/log.h"
#include "fssim/net.h"
#include "platform/atomic_file.h"

namespace fssim {
namespace {

// Answers the framed administrative requests made to one volume's FSM. serve() reads a message,
// handle() picks the method for its code, and each reply is built afresh from a VolumeSource,
// which stands between the server and the SAN directory. Block usage is measured by walking the
// volume's data directory and then spread over the stripe groups by calculation. Settings from the
// volume's configuration file, when it was readable at construction, override those stored in the
// SAN. Quota requests can change stored records, even when they only ask for one, because grace
// periods start and end while a reply is filled.
thread_local Usage* t_usage = nullptr;

// Called by nftw for each entry; returning 0 keeps the walk going. Entries that couldn't be
// examined have other types and are left out, as their stat data can't be relied on.
int count_entry(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F || type == FTW_SL || type == FTW_D || type == FTW_DP) {
    // st_blocks counts units of 512 bytes whatever the file system's block size, so sparse files
    // count only for what they occupy.
    std::uint64_t bytes = static_cast<std::uint64_t>(st->st_blocks) * 512;
    t_usage->bytes += bytes;
    t_usage->by_uid[st->st_uid] += bytes;
    t_usage->by_gid[st->st_gid] += bytes;
  }
  return 0;
}

// Rounds up: 4097 bytes in blocks of 4096 give (4097 + 4095) / 4096 = 2. A block size of 0 gives 0
// instead of a division by zero.
std::uint64_t blocks_for(std::uint64_t bytes, std::uint32_t block_size) {
  return block_size == 0 ? 0 : (bytes + block_size - 1) / block_size;
}

// Case is ignored, and any name other than these two, an empty one included, is sent as 0.
std::uint16_t multipath_wire(const std::string& name) {
  if (strcasecmp(name.c_str(), "Static") == 0) return 1;
  if (strcasecmp(name.c_str(), "Sticky") == 0) return 2;
  return 0;
}

// Copies class, code and message number from the request so the client can match the reply to it.
// The length includes the frame header.
Bytes reply_for(const frame::Header& request, std::size_t length) {
  frame::Header h;
  h.request_class = request.request_class;
  h.code = request.code;
  h.message_number = request.message_number;
  return frame::make(h, length);
}

}  // namespace

Usage measure_usage(const std::string& data_dir) {
  Usage u;
  // nftw passes no user argument to its callback, so the target goes through a thread-local
  // pointer, which keeps walks on different threads apart. The walk doesn't follow symbolic links
  // or enter other mounted file systems.
  t_usage = &u;
  ::nftw(data_dir.c_str(), count_entry, 32, FTW_PHYS | FTW_MOUNT);
  t_usage = nullptr;
  return u;
}

// Returns one value per group, in the order of v.groups. A volume without blocks gets all zeros,
// which also avoids dividing by zero.
std::vector<std::uint64_t> free_blocks_per_group(const VolumeMeta& v, const Usage& usage) {
  std::vector<std::uint64_t> free(v.groups.size(), 0);
  std::uint64_t total = v.total_blocks();
  if (total == 0) return free;
  if (v.free_override) {
    std::uint64_t volume_free = std::min(*v.free_override, total);
    for (std::size_t i = 0; i < v.groups.size(); ++i) {
      // Each group gets its share by size: with 400 blocks in total and 200 free, a group of 100
      // gets 100 * 200 / 400 = 50. The long double keeps the product from overflowing 64 bits;
      // fractions are dropped, so the sum may fall slightly short.
      free[i] = static_cast<std::uint64_t>(static_cast<long double>(v.groups[i].total_blocks) * volume_free / total);
    }
    return free;
  }
  // The first metadata group bears the metadata cost, or group 0 if none is marked.
  std::size_t meta = 0;
  for (std::size_t i = 0; i < v.groups.size(); ++i) {
    if (v.groups[i].metadata) {
      meta = i;
      break;
    }
  }
  // File data is charged only to groups that aren't exclusive, so only their blocks count as
  // capacity.
  std::uint64_t data_capacity = 0;
  for (const auto& g : v.groups) {
    if (!g.exclusive) data_capacity += g.total_blocks;
  }
  std::uint64_t data = blocks_for(usage.bytes, v.block_size);
  for (std::size_t i = 0; i < v.groups.size(); ++i) {
    const auto& g = v.groups[i];
    std::uint64_t used = 0;
    // Metadata takes a 200th of the group but at least one block: 1000 blocks give 5, 100 give 1,
    // and an empty group gives 0.
    if (i == meta) used += std::max<std::uint64_t>(g.total_blocks / 200, g.total_blocks > 0 ? 1 : 0);
    if (!g.exclusive && data_capacity > 0) {
      // With 100 blocks of data, groups of 300 and 100 blocks are charged 75 and 25.
      used += static_cast<std::uint64_t>(static_cast<long double>(data) * g.total_blocks / data_capacity);
    }
    // Usage comes from the host's directory and can exceed the simulated size; stopping at 0 keeps
    // the unsigned subtraction from wrapping.
    free[i] = g.total_blocks > used ? g.total_blocks - used : 0;
  }
  return free;
}

namespace {

// The VolumeSource backed by the SAN directory. Metadata and mounts are read under the shared lock
// and quotas edited under the exclusive one, while usage() walks the data without a lock.
class SanVolumeSource : public VolumeSource {
 public:
  SanVolumeSource(const std::string& san_dir, std::string volume) : san_(san_dir), volume_(std::move(volume)) {}

  bool read_volume(VolumeMeta* out) override {
    FileLock shared = san_.lock(false);
    return san_.read_volume(volume_, out);
  }
  Usage usage() override { return measure_usage(san_.data_dir(volume_)); }
  std::vector<MountEntry> live_mounts() override {
    FileLock shared = san_.lock(false);
    std::vector<MountEntry> live;
    for (auto& m : san_.read_mounts(volume_)) {
      // A mount record can outlast its computer, so those of computers no longer alive are
      // dropped.
      if (san_.computer_alive(m.computer)) live.push_back(std::move(m));
    }
    return live;
  }
  QuotaAccess edit_quotas(const std::function<bool(Quotas&)>& edit) override {
    // Held across read, edit and write, so two FSMs editing at once can't overwrite each other's
    // change. The edit may call usage(), which takes no SAN lock itself.
    FileLock exclusive = san_.lock(true);
    if (!san_.volume_exists(volume_)) return QuotaAccess::kNoVolume;
    Quotas all;
    san_.read_quotas(volume_, &all);
    // False from the edit means nothing changed, so the write is skipped and the call still
    // succeeds.
    if (!edit(all)) return QuotaAccess::kOk;
    std::string why;
    if (san_.write_quotas(volume_, all, &why)) return QuotaAccess::kOk;
    log_line("cannot write quotas of %s: %s", volume_.c_str(), why.c_str());
    return QuotaAccess::kNotWritten;
  }

 private:
  San san_;
  std::string volume_;
};

}  // namespace

std::unique_ptr<VolumeSource> san_volume_source(const std::string& san_dir, const std::string& volume) {
  return std::make_unique<SanVolumeSource>(san_dir, volume);
}

FsmServer::FsmServer(const Options& o) : FsmServer(o, san_volume_source(o.san_dir, o.volume)) {}

FsmServer::FsmServer(Options o, std::unique_ptr<VolumeSource> source) : o_(std::move(o)), source_(std::move(source)) {
  std::string text;
  // Read once, at construction: later edits to the file don't reach this server. Without a
  // readable file config_ isn't set here and read_volume() passes the SAN's values on.
  if (!o_.config_path.empty() && platform::read_whole_file(o_.config_path, &text)) {
    config_ = parse_volume_config(text);
  }
}

bool FsmServer::read_volume(VolumeMeta* out) {
  if (!source_->read_volume(out)) return false;
  if (!config_) return true;
  out->quotas = config_->quotas;
  out->global_super_user = config_->global_super_user;
  out->windows_security = config_->windows_security;
  for (auto& g : out->groups) {
    for (const auto& c : config_->stripe_groups) {
      // Groups are matched by name, not position. A group the configuration doesn't mention keeps
      // its SAN settings, and if a name occurs twice there the later entry wins.
      if (c.name != g.name) continue;
      g.up = c.up;
      g.exclusive = c.exclusive;
      g.metadata = c.metadata;
      g.journal = c.journal;
      g.affinity = c.affinity;
      if (!c.multipath.empty()) g.multipath = c.multipath;
      g.breadth = static_cast<std::uint32_t>(c.breadth);
    }
  }
  return true;
}

Bytes FsmServer::handle(std::span<const std::uint8_t> request, const Faults& faults) {
  auto header = frame::decode_header(request);
  // Without a header there is nothing to address an error reply to, so the result is empty.
  if (!header) return {};
  if (header->request_class != fsm::kClass) return frame::error_reply(*header, 1, EINVAL);
  switch (header->code) {
    case fsm::kAdminConnection: return reply_for(*header, frame::kHeaderSize);
    case fsm::kVolumeStatus: return volume_status(*header, faults);
    case fsm::kStripeGroupStatus64:
      // The same switch clears kFlagStripeGroup64 in volume_status(), so the advertised ability
      // and this refusal agree.
      if (faults.has("no_sg18")) return frame::error_reply(*header, 1, EINVAL);
      return stripe_group(*header, request, true);
    case fsm::kStripeGroupStatus32: return stripe_group(*header, request, false);
    case fsm::kClient: return client(*header, request);
    case fsm::kQuota: return quota(*header, request);
    default: return frame::error_reply(*header, 1, EINVAL);
  }
}

Bytes FsmServer::volume_status(const frame::Header& h, const Faults& faults) {
  VolumeMeta v;
  if (!read_volume(&v)) return frame::error_reply(h, 1, EIO);
  auto free = free_blocks_per_group(v, source_->usage());
  fsm::VolumeStatus s;
  if (v.global_super_user) s.flags |= fsm::kFlagGlobalSuperUser;
  if (v.windows_security) s.flags |= fsm::kFlagWindowsSecurity;
  if (v.quotas) s.flags |= fsm::kFlagQuotas;
  if (!faults.has("no_sg18")) s.flags |= fsm::kFlagStripeGroup64;
  // The extra one is the volume's own connection, which client() lists at index 0.
  std::size_t clients = 1 + source_->live_mounts().size();
  // The field has 16 bits; larger counts are sent as 65535 instead of wrapping.
  s.clients = static_cast<std::uint16_t>(std::min<std::size_t>(clients, 0xFFFF));
  s.stripe_groups = static_cast<std::uint16_t>(v.groups.size());
  s.devices = static_cast<std::uint16_t>(v.devices());
  s.block_size = v.block_size;
  s.message_buffer_size = static_cast<std::uint32_t>(fsm::kMaxMessage);
  s.creation_us = v.created_us;
  s.total_blocks = v.total_blocks();
  for (auto f : free) s.free_blocks += f;
  Bytes out = reply_for(h, fsm::kVolumeStatusSize);
  fsm::encode_volume_status(s, out);
  return out;
}

Bytes FsmServer::stripe_group(const frame::Header& h, std::span<const std::uint8_t> req, bool wide) {
  // The zero-based group index is a big-endian number at byte 24 of the message; client() reads
  // its index from the same place.
  std::uint32_t index = get_be32(req, 24);
  VolumeMeta v;
  if (!read_volume(&v)) return frame::error_reply(h, 1, EIO);
  if (index >= v.groups.size()) return frame::error_reply(h, 1, EINVAL);
  auto free = free_blocks_per_group(v, source_->usage());
  const auto& g = v.groups[index];
  fsm::StripeGroupStatus s;
  s.flags = (g.up ? fsm::kSgEnabled : fsm::kSgDown) | (g.metadata ? fsm::kSgMetadata : 0) |
            (g.journal ? fsm::kSgJournal : 0) | (g.exclusive ? fsm::kSgExclusive : 0);
  s.total_blocks = g.total_blocks;
  s.free_blocks = free[index];
  // The blocks not free: 1000 in total with 940 free give 60.
  s.third_count = g.total_blocks - free[index];
  s.devices = static_cast<std::uint32_t>(g.nodes.size());
  s.modify_value = index;
  s.multipath = multipath_wire(g.multipath);
  s.breadth = g.breadth;
  // Counts from 1, while modify_value repeats the index counted from 0.
  s.native_key = index + 1;
  s.name = g.name;
  Bytes out = reply_for(h, wide ? fsm::kStripeGroup64Size : fsm::kStripeGroup32Size);
  fsm::encode_stripe_group(s, wide, out);
  return out;
}

Bytes FsmServer::client(const frame::Header& h, std::span<const std::uint8_t> req) {
  std::uint32_t index = get_be32(req, 24);
  std::int64_t now = now_seconds();
  std::vector<fsm::Client> clients;
  fsm::Client volume_connection;
  volume_connection.slot_flags = 1;
  volume_connection.type = 2;
  // Without an active_since callback the connection counts as opened just now, giving an uptime of
  // 0.
  std::int64_t since = o_.active_since ? o_.active_since() : now;
  // A start time later than now, as after the clock was set back, gives 0 instead of a negative
  // uptime.
  volume_connection.uptime = static_cast<std::int32_t>(std::clamp<std::int64_t>(now - since, 0, INT32_MAX));
  volume_connection.address = o_.address;
  clients.push_back(volume_connection);
  for (const auto& m : source_->live_mounts()) {
    fsm::Client c;
    c.slot_flags = m.read_only ? 3 : 1;
    c.type = 3;
    c.uptime = static_cast<std::int32_t>(std::clamp<std::int64_t>(now - m.since, 0, INT32_MAX));
    c.address = m.address;
    clients.push_back(c);
  }
  // ENOENT marks the end for a client that asks for index 0, 1, 2 and so on. The list is rebuilt
  // for each request, so an index can mean another client once mounts change.
  if (index >= clients.size()) return frame::error_reply(h, 1, ENOENT);
  Bytes out = reply_for(h, fsm::kClientReplySize);
  fsm::encode_client(clients[index], out);
  return out;
}

// One quota request applied to the records all; fills the reply r and
// answers whether the records changed.
bool FsmServer::edit_quota_records(const fsm::QuotaRequest& q, bool group, const VolumeMeta& v, Quotas& all,
                                   fsm::QuotaReply& r) {
  // A reference, so inserting and erasing below change the records the caller writes back.
  auto& list = group ? all.groups : all.users;
  auto find = [&](const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const QuotaEntry& e) { return e.name == name; });
  };
  bool changed = false;
  // Fills the reply from an entry: usage from the volume source, grace
  // time counted from when the soft limit was first passed.
  auto fill = [&](QuotaEntry& e) {
    std::uint64_t used = 0;
    // A fixed usage in the record takes precedence and spares the walk over the volume's data.
    if (e.used_override) {
      used = *e.used_override;
    } else {
      Usage u = source_->usage();
      if (group) {
        // A name the host doesn't know has no id to look up, so its usage stays 0.
        if (struct group* gr = ::getgrnam(e.name.c_str()); gr) used = blocks_for(u.by_gid[gr->gr_gid], v.block_size);
      } else if (passwd* pw = ::getpwnam(e.name.c_str()); pw) {
        used = blocks_for(u.by_uid[pw->pw_uid], v.block_size);
      }
    }
    std::int64_t remaining = e.time_limit;
    // A soft limit of 0 means none, and usage exactly at the limit isn't over it.
    if (e.soft > 0 && used > e.soft) {
      if (!e.grace_start) {
        e.grace_start = now_seconds();
        // The start of the grace period must be stored, or each request would begin a new one; so
        // even a get request can cause a write.
        changed = true;
      }
      // Limits are in minutes and clock times in seconds: a limit of 60 passed 600 seconds ago
      // leaves 60 - 600 / 60 = 50. The value turns negative once the period has run out.
      remaining = static_cast<std::int64_t>(e.time_limit) - (now_seconds() - *e.grace_start) / 60;
    } else if (e.grace_start) {
      // Back within the limit, the period is forgotten, so passing it again later starts a full
      // one.
      e.grace_start.reset();
      changed = true;
    }
    r.result = 1;
    r.time_limit = e.time_limit;
    r.hard_blocks = e.hard;
    r.soft_blocks = e.soft;
    r.used_blocks = used;
    r.time_remaining = static_cast<std::int32_t>(std::clamp<std::int64_t>(remaining, INT32_MIN, INT32_MAX));
    r.name = e.name;
  };

  switch (q.operation) {
    case fsm::kQuotaGetUser:
    case fsm::kQuotaGetGroup: {
      // An empty name is treated like an unknown one and answered with EINVAL.
      auto it = q.name.empty() ? list.end() : find(q.name);
      if (it == list.end()) {
        r.status = EINVAL;
        r.name = q.name;
      } else {
        fill(*it);
      }
      break;
    }
    case fsm::kQuotaSetUser:
    case fsm::kQuotaSetGroup: {
      if (q.name.empty()) {
        r.status = EINVAL;
        break;
      }
      auto it = find(q.name);
      // Setting all three limits to 0 deletes the record, and succeeds even if there was none.
      if (q.hard_blocks == 0 && q.soft_blocks == 0 && q.time_limit == 0) {
        if (it != list.end()) list.erase(it);
        changed = true;
        r.result = 1;
        r.name = q.name;
        break;
      }
      if (it == list.end()) {
        // The records stay sorted by name.
        auto at = std::lower_bound(list.begin(), list.end(), q.name,
                                   [](const QuotaEntry& e, const std::string& name) { return e.name < name; });
        it = list.insert(at, QuotaEntry{q.name, 0, 0, 0, std::nullopt, std::nullopt});
      }
      // Only the limits are replaced; an existing record keeps its fixed usage and running grace
      // period. They are set before fill() so that it judges usage by the new soft limit.
      it->hard = q.hard_blocks;
      it->soft = q.soft_blocks;
      it->time_limit = q.time_limit;
      changed = true;
      fill(*it);
      break;
    }
    default: {  // next user or group
      // Relies on the records being sorted by name. An empty name starts the listing, and sending
      // back each returned name continues it: with adam and bert stored, adam gives bert and bert
      // gives status 2. The name sent needn't exist any more.
      auto it = std::find_if(list.begin(), list.end(), [&](const QuotaEntry& e) { return e.name > q.name; });
      if (it == list.end()) {
        r.status = 2;
      } else {
        fill(*it);
      }
      break;
    }
  }
  return changed;
}

Bytes FsmServer::quota(const frame::Header& h, std::span<const std::uint8_t> req) {
  if (req.size() < 48) return frame::error_reply(h, 1, EINVAL);
  fsm::QuotaRequest q = fsm::decode_quota_request(req);
  Bytes out = reply_for(h, fsm::kQuotaSize);
  fsm::QuotaReply r;
  // Encodes r as it stands when called, so each early return only has to set the status first.
  auto finish = [&]() {
    fsm::encode_quota_reply(r, out);
    return out;
  };
  if (!q.name_ok || q.operation > fsm::kQuotaNextGroup) {
    r.status = EINVAL;
    return finish();
  }
  // User and group operations alternate, the odd codes being those for groups.
  bool group = q.operation % 2 == 1;
  VolumeMeta v;
  // Done before edit_quotas(), because reading takes the shared SAN lock and the edit runs with
  // the exclusive one held.
  if (!read_volume(&v)) {
    r.status = EIO;
    return finish();
  }
  const VolumeSource::QuotaAccess access = source_->edit_quotas([&](Quotas& all) {
    // Returning false here leaves the stored records untouched when the volume has quotas switched
    // off.
    if (!v.quotas) {
      r.status = EOPNOTSUPP;
      return false;
    }
    return edit_quota_records(q, group, v, all, r);
  });
  if (access != VolumeSource::QuotaAccess::kOk) {
    // The edit may already have filled in a success before the write failed, so the reply is
    // cleared; otherwise the client would take an unsaved change as done.
    r = fsm::QuotaReply{};
    r.status = EIO;
  }
  return finish();
}

void FsmServer::serve(int fd) {
  for (;;) {
    Bytes message(frame::kHeaderSize);
    if (!net::read_exact(fd, message)) return;
    frame::HeaderError why{};
    auto header = frame::decode_header(message, &why);
    // Checked before the buffer grows, so a length field can't ask for more memory than the
    // largest message allowed. The connection is closed because the start of the next message
    // can't be found.
    if (!header || header->length > fsm::kMaxMessage) {
      log_line("closing FSM connection: %s", !header ? "not a framed message" : "message too long");
      return;
    }
    message.resize(header->length);
    // The length includes the header already read, so only the rest is fetched, behind it in the
    // same buffer.
    if (!net::read_exact(fd, std::span<std::uint8_t>(message).subspan(frame::kHeaderSize))) return;
    // Loaded anew for each request, so a changed fault switch also takes effect on connections
    // already open.
    Faults faults = Faults::load(Faults::path_for_root(o_.root));
    Bytes reply = handle(message, faults);
    if (!deliver_reply(fd, std::move(reply), faults, "fsm", header->code, true)) return;
  }
}

}  // namespace fssim
