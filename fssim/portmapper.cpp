// Port mapper requests and connections.
#include "fssim/portmapper.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "fssim/log.h"
#include "fssim/net.h"
#include "fssim/volcfg.h"

namespace fssim {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

std::uint32_t random_word() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

// A file that cannot be opened reads as empty text, so PortMapperConfig::read treats a missing
// fsmlist or fsnameservers as one without lines.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pm::Message reply_to(const pm::Message& request) {
  pm::Message r;
  r.type = request.type;
  r.name = request.name;
  return r;
}

}  // namespace

// Builds a whole new configuration each time and reports no errors: whatever cannot be read stays
// empty. Without a readable secret, key stays unset, and PortMapper then serves connections
// without authentication.
PortMapperConfig PortMapperConfig::read(const std::string& dir) {
  PortMapperConfig c;
  if (auto secret = auth::read_secret(dir + "/.auth_secret")) c.key = auth::derive_key(*secret);
  std::istringstream fsmlist(read_text(dir + "/fsmlist"));
  std::string line;
  while (std::getline(fsmlist, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (w.empty() || !valid_name(w[0])) continue;
    std::uint16_t priority = 0;
    if (w.size() >= 2) {
      try {
        // The priority is the last word, held to 15 bits because a list reply puts the active bit
        // in the same 16-bit field: 40000 becomes 32767, -3 becomes 0, and a word that is no
        // number throws and gives 0.
        priority = static_cast<std::uint16_t>(std::clamp(std::stol(w.back()), 0L, 0x7FFFL));
      } catch (...) {
        priority = 0;
      }
    }
    // A volume listed twice keeps the priority of its later line.
    c.fsmlist[w[0]] = priority;
  }
  std::istringstream servers(read_text(dir + "/fsnameservers"));
  while (std::getline(servers, line)) {
    if (!line.empty()) c.name_servers.push_back(line);
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The size test comes first so that the subtraction cannot wrap, and it leaves out a file
      // called just .cfg. For vol1.cfg the name stored is vol1.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cfg") == 0 && valid_name(n.substr(0, n.size() - 4))) {
        c.configured.insert(n.substr(0, n.size() - 4));
      }
    }
    ::closedir(d);
  }
  return c;
}

disks::Entry disk_entry(const Lun& l) {
  disks::Entry e;
  e.value_a = l.host;
  e.value_b = l.lun_id;
  e.path_state = 1;
  e.size = l.label_sectors;
  e.lun_id = static_cast<std::uint8_t>(l.lun_id);
  e.sector_size = l.sector_size;
  e.label = l.label;
  e.serial = l.serial;
  e.device = l.device;
  e.string4 = "host" + std::to_string(l.host);
  e.inquiry = l.inquiry;
  e.string8 = "fssim:" + l.serial;
  return e;
}

// o_ is declared before san_, so its san_dir is ready when san_ is built. The generation starts
// from the clock, so a restart normally gives a new number; the first scan adds one when it finds
// a labeled disk.
PortMapper::PortMapper(Options o, FsmControl& control)
    : o_(std::move(o)), control_(control), san_(o_.san_dir), generation_(static_cast<std::uint32_t>(now_seconds())) {
  reload_config();
  rescan_disks();
}

void PortMapper::reload_config() {
  PortMapperConfig c = PortMapperConfig::read(o_.config_dir);
  log_line("configuration read: %zu volumes in fsmlist, %zu configuration files, %s", c.fsmlist.size(),
           c.configured.size(), c.key ? "authentication on" : "no shared secret");
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(c);
}

void PortMapper::rescan_disks() {
  std::vector<Lun> all;
  {
    // The SAN lock is shared and held just for the read. mutex_ is taken after it is released, so
    // the two are not held together here.
    FileLock shared = san_.lock(false);
    std::string why;
    if (!san_.read_luns(&all, &why)) log_line("disk scan failed: %s", why.c_str());
  }
  std::vector<Lun> labeled;
  for (auto& l : all) {
    if (!l.label.empty()) labeled.push_back(std::move(l));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // These fields decide whether the generation rises; a changed host or lun_id is still stored
  // below, under the old number. The order of the list counts too, since std::equal compares by
  // position.
  auto same = [](const Lun& a, const Lun& b) {
    return a.serial == b.serial && a.label == b.label && a.label_sectors == b.label_sectors && a.device == b.device;
  };
  if (!std::equal(labeled.begin(), labeled.end(), disks_.begin(), disks_.end(), same)) {
    ++generation_;
    log_line("disk scan: %zu labeled disks, generation %u", labeled.size(), generation_);
  }
  disks_ = std::move(labeled);
}

std::uint32_t PortMapper::disk_generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

// Reads just o_, which no method changes after construction, so no lock is needed.
bool PortMapper::is_local(std::uint32_t a) const {
  if (a == kLoopback || a == o_.address) return true;
  return std::find(o_.local_addresses.begin(), o_.local_addresses.end(), a) != o_.local_addresses.end();
}

Bytes PortMapper::handle_plain(const pm::Message& req) {
  pm::Message r = reply_to(req);
  // An unterminated or invalid name does not reach san_ or control_; the request gets a failure
  // status instead.
  const bool named = req.name_terminated && valid_name(req.name);
  switch (req.type) {
    case pm::kList: {
      auto fsms = san_.live_fsms();
      // word30 of the request is an index into the sorted list of live FSMs: a client can count up
      // from 0 until status 1 marks the end. Each call reads the list afresh, so an FSM that comes
      // or goes in between shifts the later indexes.
      if (req.word30 < fsms.size()) {
        const FsmRecord& f = fsms[req.word30];
        r.port = f.port;
        r.word30 = static_cast<std::uint16_t>((f.active ? pm::kActiveBit : 0) | (f.priority & 0x7FFF));
        r.address = f.address;
        r.word36 = f.pid;
        r.name = f.volume;
      } else {
        r.status = 1;
        r.word30 = req.word30;
        r.name.clear();
      }
      break;
    }
    case pm::kLocate:
    case pm::kLocateWaiting: {
      // Status 1 means no live FSM, kStatusStandby that there are only standby ones, 0 that an
      // active one was found. A standby seen first sets its status and the search goes on, so a
      // later active one still wins.
      r.status = 1;
      if (!named) break;
      for (const auto& f : san_.live_fsms(req.name)) {
        if (f.active) {
          r.status = 0;
          r.port = f.port;
          r.address = f.address;
          r.word36 = f.pid;
          break;
        }
        r.status = pm::kStatusStandby;
      }
      break;
    }
    case pm::kStart: {
      if (!is_local(req.address)) {
        r.status = pm::kStatusNotLocal;
        break;
      }
      std::uint16_t priority = 0;
      bool configured = false;
      if (named) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = config_.fsmlist.find(req.name);
        configured = it != config_.fsmlist.end() && config_.configured.count(req.name) > 0;
        if (configured) priority = it->second;
      }
      if (!configured) {
        r.status = pm::kStatusNotConfigured;
      } else if (!san_.volume_exists(req.name)) {
        r.status = pm::kStatusNoFsm;
      } else if (control_.running(req.name)) {
        r.status = pm::kStatusExists;
      } else {
        r.status = control_.start(req.name, priority) ? pm::kStatusSuccess : pm::kStatusNoFsm;
      }
      log_line("start %s: status %u", req.name.c_str(), r.status);
      break;
    }
    case pm::kStop:
    case pm::kStopVariant: {
      if (!is_local(req.address)) {
        r.status = pm::kStatusNotLocal;
      } else {
        r.status = named && control_.stop(req.name) ? pm::kStatusSuccess : pm::kStatusNoFsm;
      }
      log_line("stop %s: status %u", req.name.c_str(), r.status);
      break;
    }
    case pm::kActivate:
      r.status = named && control_.activate(req.name) ? pm::kStatusSuccess : pm::kStatusNoFsm;
      log_line("activate %s: status %u", req.name.c_str(), r.status);
      break;
    default: r.status = pm::kStatusUnsupported; break;
  }
  return pm::encode(r);
}

Bytes PortMapper::handle_framed(std::span<const std::uint8_t> request, const Faults& faults) {
  auto h = frame::decode_header(request);
  if (!h) return {};
  disks::Request r = disks::decode_request(request);
  if (r.type == pm::kDiskList && !faults.has("refuse_type23")) return disk_list(*h, r, faults);
  if (r.type == pm::kDiskListSingle) return disk_single(*h, r, faults);
  return frame::error_reply(*h, 255, 1);
}

Bytes PortMapper::disk_list(const frame::Header& h, const disks::Request& r, const Faults& faults) {
  if (r.rescan) rescan_disks();
  std::vector<Lun> list;
  std::uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is copied under the lock together with its generation, so the two match even if
    // another thread rescans meanwhile.
    if (!faults.has("hide_luns")) list = disks_;
    generation = generation_;
  }
  Bytes entries;
  std::uint16_t count = 0;
  // Entries are packed whole until the client's capacity, its max_entries or the largest reply is
  // reached. The client can ask again from first_index plus count: with 5 disks and max_entries 2
  // the calls start at 0, 2 and 4.
  std::size_t room = std::min<std::size_t>(r.capacity, disks::kMaxReply - disks::kEntriesOffset);
  for (std::size_t i = r.first_index; i < list.size() && count < r.max_entries; ++i) {
    Bytes e = disks::encode_entry(disk_entry(list[i]));
    if (entries.size() + e.size() > room) break;
    entries.insert(entries.end(), e.begin(), e.end());
    ++count;
  }
  frame::Header out;
  out.request_class = h.request_class;
  out.code = h.code;
  out.message_number = h.message_number;
  Bytes reply = frame::make(out, disks::kEntriesOffset + entries.size());
  put_be16(reply, pm::kTypeOffset, pm::kDiskList);
  put_be16(reply, disks::kCountOffset, count);
  // Status 1 says that first_index lies past the end. A request for no entries from index 0 is
  // exempt: it gets status 0 and the generation even when there are no disks.
  bool none = r.first_index >= list.size() && !(r.max_entries == 0 && r.first_index == 0);
  put_be16(reply, pm::kStatusOffset, none ? 1 : 0);
  put_be32(reply, disks::kGenerationOffset, generation);
  std::copy(entries.begin(), entries.end(), reply.begin() + disks::kEntriesOffset);
  return reply;
}

Bytes PortMapper::disk_single(const frame::Header& h, const disks::Request& r, const Faults& faults) {
  if (r.rescan) rescan_disks();
  std::optional<Lun> lun;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!faults.has("hide_luns") && r.first_index < disks_.size()) lun = disks_[r.first_index];
  }
  frame::Header out;
  out.request_class = h.request_class;
  out.code = h.code;
  out.message_number = h.message_number;
  Bytes reply = frame::make(out, disks::kSingleReplySize);
  put_be16(reply, pm::kTypeOffset, pm::kDiskListSingle);
  put_be16(reply, pm::kStatusOffset, lun ? 0 : 1);
  if (lun) disks::encode_single(disk_entry(*lun), reply);
  return reply;
}

bool PortMapper::authenticate(int fd, const Faults& faults, bool* open) {
  pm::Message r;
  r.type = pm::kAuthenticate;
  std::optional<auth::Key> key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is copied, so a reload in the middle of the exchange cannot change it, and the lock
    // is not held during socket calls.
    key = config_.key;
  }
  if (faults.has("auth_refuse", pm::kAuthenticate)) {
    r.status = 1;
    return deliver_reply(fd, pm::encode(r), faults, "pm", pm::kAuthenticate, false);
  }
  if (!key) {
    r.status = pm::kStatusNoAuthNeeded;
    *open = true;
    return deliver_reply(fd, pm::encode(r), faults, "pm", pm::kAuthenticate, false);
  }
  // The order on the wire is reply, challenge, the peer's response, our answer. *open is set only
  // after the last write succeeds; a false return makes serve give up the connection.
  if (!deliver_reply(fd, pm::encode(r), faults, "pm", pm::kAuthenticate, false)) return false;
  auth::Block challenge = auth::make_challenge(static_cast<std::uint32_t>(now_seconds()), random_word(), random_word());
  auto bytes = auth::encode_block(challenge);
  if (!net::write_all(fd, bytes)) return false;
  std::array<std::uint8_t, auth::kBlockSize> answer{};
  if (!net::read_exact(fd, answer)) return false;
  auth::Block response = auth::decode_block(answer);
  if (!auth::response_valid(*key, challenge, response)) {
    log_line("authentication failed: the peer's signature does not match");
    return false;
  }
  auth::Block mine =
      auth::make_answer(*key, response, static_cast<std::uint32_t>(now_seconds()), faults.has("auth_bad_signature"));
  if (!net::write_all(fd, auth::encode_block(mine))) return false;
  *open = true;
  return true;
}

void PortMapper::serve(int fd) {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided once per connection: a secret that appears later does not close a connection already
    // open.
    open = !config_.key.has_value();
  }
  for (;;) {
    // Both kinds of message start with a read of kHeaderSize bytes; the first word then tells
    // which kind it is and so how much more to read.
    Bytes message(frame::kHeaderSize);
    if (!net::read_exact(fd, message)) return;
    // Switches are loaded for every message, so a change takes effect on connections that are
    // already open.
    Faults faults = Faults::load(Faults::path_for_root(o_.root));
    if (get_be32(message, 0) == frame::kMagic) {
      auto h = frame::decode_header(message);
      if (!h || h->length > disks::kMaxReply) {
        log_line("closing connection: malformed framed request");
        return;
      }
      message.resize(h->length);
      if (!net::read_exact(fd, std::span<std::uint8_t>(message).subspan(frame::kHeaderSize))) return;
      if (!open) {
        log_line("closing connection: request before authentication");
        return;
      }
      long type = get_be16(message, pm::kTypeOffset);
      if (!deliver_reply(fd, handle_framed(message, faults), faults, "pm", type, true)) return;
      continue;
    }
    message.resize(pm::kMessageSize);
    if (!net::read_exact(fd, std::span<std::uint8_t>(message).subspan(frame::kHeaderSize))) return;
    pm::Message request = pm::decode(message);
    if (request.type == pm::kAuthenticate) {
      if (!authenticate(fd, faults, &open)) return;
      continue;
    }
    if (!open) {
      log_line("closing connection: message type %u before authentication", request.type);
      return;
    }
    std::optional<Bytes> refused = refused_by_switch(request, faults);
    if (!deliver_reply(fd, refused ? std::move(*refused) : handle_plain(request), faults, "pm", request.type, false)) {
      return;
    }
  }
}

std::optional<Bytes> PortMapper::refused_by_switch(const pm::Message& request, const Faults& faults) {
  bool refuse = false;
  if (request.type == pm::kStop || request.type == pm::kStopVariant) {
    refuse = faults.has("refuse_stop");
  } else if (request.type == pm::kActivate) {
    if (std::optional<long> count = faults.number("refuse_activate")) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count is kept in the object and not in the switch: with refuse_activate 2 the first
      // two activations are refused and the third goes through, over all connections together. The
      // lock makes test and increment one step.
      refuse = refused_activations_ < *count;
      if (refuse) ++refused_activations_;
    }
  }
  if (!refuse) return std::nullopt;
  pm::Message r = reply_to(request);
  r.status = pm::kStatusNoFsm;
  log_line("%s %s refused by fault switch", request.type == pm::kActivate ? "activate" : "stop", request.name.c_str());
  return pm::encode(r);
}

}  // namespace fssim
