// Reading the fault switch file.
#include "fssim/faults.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <chrono>
#include <thread>

#include "fssim/net.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"

namespace fssim {

// Parses the fault switch file into a list and applies the reply switches to a daemon's outgoing
// bytes. find is the one lookup, and has and number rest on it; deliver_reply asks them for each
// switch in a fixed order. A Faults object is a snapshot of the text, so a later change of the
// file shows up after another load.
Faults Faults::load(const std::string& path) {
  std::string text;
  if (!platform::read_whole_file(path, &text)) return Faults{};
  return parse(text);
}

Faults Faults::parse(std::string_view text) {
  Faults f;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    Fault fault;
    if (!(words >> fault.name)) continue;
    std::string w;
    while (words >> w) {
      if (w.rfind("types=", 0) == 0) {
        std::istringstream list(w.substr(6));
        std::string item;
        while (std::getline(list, item, ',')) {
          long t = 0;
          auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), t);
          // An item must be a number to its last character: "19,x,23" gives 19 and 23.
          if (ec == std::errc() && p == item.data() + item.size()) fault.types.push_back(t);
        }
      } else {
        fault.values.push_back(w);
      }
    }
    f.faults_.push_back(std::move(fault));
  }
  return f;
}

std::string Faults::path_for_root(const std::string& root) { return root + "/var/fssim/faults"; }

const Fault* Faults::find(std::string_view name, long type) const {
  for (const auto& f : faults_) {
    if (f.name != name) continue;
    // The first fitting line wins, but a line limited to other types is passed over, so two lines
    // of one name can serve different types. A negative type skips this test.
    if (type >= 0 && !f.types.empty()) {
      bool listed = false;
      for (long t : f.types) listed = listed || t == type;
      if (!listed) continue;
    }
    return &f;
  }
  return nullptr;
}

std::optional<long> Faults::number(std::string_view name, long type) const {
  const Fault* f = find(name, type);
  if (f == nullptr || f->values.empty()) return std::nullopt;
  long v = 0;
  const std::string& s = f->values.front();
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters spoil the number: "12ms" gives none.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool deliver_reply(int fd, std::vector<std::uint8_t> reply, const Faults& faults, std::string_view prefix, long type,
                   bool framed) {
  std::string p(prefix);
  // The delay comes first and combines with the switches below. Of those, a drop wins over a short
  // reply, and both win over padding.
  if (auto ms = faults.number(p + "_delay_ms", type); ms && *ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  }
  if (faults.has(p + "_drop_mid_reply", type)) {
    net::write_all(fd, std::span<const std::uint8_t>(reply.data(), reply.size() / 2));
    return false;
  }
  if (auto n = faults.number(p + "_short_reply", type); n && *n >= 0) {
    std::size_t cut = std::min(reply.size(), static_cast<std::size_t>(*n));
    net::write_all(fd, std::span<const std::uint8_t>(reply.data(), cut));
    return false;
  }
  // A BYTES value no larger than the reply changes nothing.
  if (auto n = faults.number(p + "_oversized_reply", type); n && static_cast<std::size_t>(*n) > reply.size()) {
    std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(*n), frame::kMaxLength);
    reply.resize(size, 0);
    if (framed) {
      // The header word at offset 4 must state the padded size, or a reader would stop at the old
      // end.
      put_be32(reply, 4, (std::uint32_t{frame::kTag} << 24) | static_cast<std::uint32_t>(size));
    }
  }
  return net::write_all(fd, reply);
}

}  // namespace fssim
