// The fake sysfs tree of a simulated computer's Fibre Channel view, and the
// fssim-fc command that writes it and flips its fault switches.
#include "fssim/fc_tree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "fssim/computer.h"
#include "fssim/faults.h"
#include "platform/atomic_file.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"

namespace fssim::fc {

namespace fsys = std::filesystem;

namespace {

// Builds a directory tree shaped like the kernel's Fibre Channel entries in sysfs and keeps it in
// step with a saved set of switches. tree_entries computes the wanted entries without touching the
// disk, and apply_tree changes just what differs. fc_main holds one lock while it loads the state,
// alters it, writes the tree and saves the state, so two commands on a root cannot mix. The I/O
// counts live in the tree's stat files and nowhere else, which is why apply_tree leaves existing
// ones alone and add_io edits them directly.
constexpr const char* kClasses[] = {"fc_host", "fc_remote_ports", "fc_transport", "scsi_device"};

std::string hex_name(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Same serials, same names on every computer of the SAN.
std::uint32_t san_seed(const std::vector<Lun>& luns) {
  std::vector<std::string> serials;
  for (const Lun& l : luns) serials.push_back(l.serial);
  // Sorting keeps the order of the LUN list out of the result.
  std::sort(serials.begin(), serials.end());
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::string& s : serials) {
    // The newline closes each serial, so "ab", "c" and "a", "bc" hash differently.
    for (unsigned char c : s + "\n") {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  }
  // Folded to 24 bits, the part node_value leaves clear in its constant.
  return static_cast<std::uint32_t>((h ^ (h >> 24) ^ (h >> 48)) & 0xffffff);
}

// The target number fills bits 48 to 55 and the seed the low 24 bits: target 1 with seed 0x123456
// gives 0x200100a0b8123456. tree_entries adds the path number from bit 56 up, so these fields must
// not overlap.
std::uint64_t node_value(const std::vector<Lun>& luns, std::uint32_t target) {
  return 0x200000a0b8000000ull | (static_cast<std::uint64_t>(target & 0xff) << 48) | san_seed(luns);
}

// "sdb", "sdc", ... "sdz", "sdaa", ...: the kernel's naming, sda left to the system disk.
std::string disk_name(std::size_t ordinal) {
  std::string letters;
  // The - 1 is needed because this numbering has no zero digit. Ordinal 24 gives n = 25 and "sdz";
  // ordinal 25 gives n = 26, which writes 'a', goes on with 26 / 26 - 1 = 0 and writes another
  // 'a', so "sdaa".
  for (std::size_t n = ordinal + 1;; n = n / 26 - 1) {
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  return "sd" + letters;
}

// Sectors read are the third field and sectors written the seventh. add_io finds them by these
// positions, so both must change together.
std::string stat_line(std::uint64_t sectors_read, std::uint64_t sectors_written) {
  char text[160];
  std::snprintf(text, sizeof text, "%8u %8u %8llu %8u %8u %8u %8llu %8u %8u %8u %8u\n", 0u, 0u,
                static_cast<unsigned long long>(sectors_read), 0u, 0u, 0u,
                static_cast<unsigned long long>(sectors_written), 0u, 0u, 0u, 0u);
  return text;
}

// The target of each LUN: the first LUN with a number goes to target 0, the
// next one with the same number to target 1, and so on.
std::vector<std::uint32_t> target_of_luns(const std::vector<Lun>& luns) {
  std::map<std::uint32_t, std::uint32_t> seen;
  std::vector<std::uint32_t> targets;
  // Counters start at 0 and step after use: LUN numbers 0, 1, 0 get targets 0, 0, 1.
  for (const Lun& l : luns) targets.push_back(seen[l.lun_id]++);
  return targets;
}

bool fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

// Makes a fresh empty directory inside `in`, so that a rename between the two stays on one file
// system. mkdtemp writes the chosen name into tmpl; an empty result means failure.
std::string temp_dir(const fsys::path& in, const char* stem) {
  std::string tmpl = (in / (std::string(stem) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

bool write_file(const fsys::path& path, const std::string& text, std::string* reason) {
  std::error_code ec;
  // An error here is not reported by itself: without the directory the write below fails and gives
  // the reason.
  fsys::create_directories(path.parent_path(), ec);
  return platform::replace_file_atomically(path.string(), text, 022, reason);
}

}  // namespace

std::string target_node_name(const std::vector<Lun>& luns, std::uint32_t target) {
  return hex_name(node_value(luns, target));
}

std::vector<Entry> tree_entries(const TreeSpec& layout) {
  std::vector<Entry> entries;
  const std::uint32_t seed = san_seed(layout.luns);
  const std::vector<std::uint32_t> target_of = target_of_luns(layout.luns);
  // Targets 0, 0, 1 make two. With no LUNs there is still one, so each host keeps a remote port.
  const std::uint32_t targets = layout.luns.empty() ? 1 : *std::max_element(target_of.begin(), target_of.end()) + 1;

  for (std::size_t p = 0; p < layout.hosts.size(); ++p) {
    const std::uint32_t host = layout.hosts[p];
    const std::string h = std::to_string(host);
    // The host number goes into bits 16 to 23, above the low half of the seed: host 3 with seed
    // 0x123456 gives 0x2000001b32033456. The port name differs from it in bit 56.
    const std::uint64_t adapter =
        0x2000001b32000000ull | (static_cast<std::uint64_t>(host & 0xff) << 16) | (seed & 0xffff);
    entries.push_back(Entry{"class/fc_host/host" + h,
                            {{"node_name", hex_name(adapter) + "\n"},
                             {"port_name", hex_name(adapter | (1ull << 56)) + "\n"},
                             {"port_state", "Online\n"}},
                            {}});

    const bool lost = layout.switches.lost.count(host) != 0;
    const bool down = layout.switches.down.count(host) != 0;
    // A host in both sets counts as lost.
    const char* state = lost ? "Not Present" : down ? "Blocked" : "Online";
    for (std::uint32_t t = 0; t < targets; ++t) {
      const std::string node = hex_name(node_value(layout.luns, t)) + "\n";
      // Both paths show the same node name for a target but different port names, with top bytes
      // 0x21 and 0x22. The node name is thus what ties the two paths together.
      const std::string port = hex_name(node_value(layout.luns, t) | (static_cast<std::uint64_t>(p + 1) << 56)) + "\n";
      const std::string tn = std::to_string(t);
      char port_id[16];
      std::snprintf(port_id, sizeof port_id, "0x%02x%02x00", static_cast<unsigned>((p + 1) & 0xff), t & 0xff);
      entries.push_back(Entry{"class/fc_remote_ports/rport-" + h + ":0-" + tn,
                              {{"node_name", node},
                               {"port_name", port},
                               {"port_id", std::string(port_id) + "\n"},
                               {"port_state", std::string(state) + "\n"},
                               {"roles", "FCP Target\n"},
                               {"scsi_target_id", (lost ? std::string("-1") : tn) + "\n"}},
                              {}});
      // A lost path keeps its remote port, with target id -1, but has no transport or device
      // entries. A path that is down keeps them all and differs just in its port state.
      if (lost) continue;
      entries.push_back(Entry{"class/fc_transport/target" + h + ":0:" + tn,
                              {{"node_name", node}, {"port_name", port}, {"port_id", std::string(port_id) + "\n"}},
                              {}});
    }
    // Hiding the LUNs leaves the ports and targets in place.
    if (lost || layout.hide_luns) continue;
    for (std::size_t i = 0; i < layout.luns.size(); ++i) {
      const Lun& lun = layout.luns[i];
      // The switch goes by LUN number, so it takes the LUN away on both hosts and on every target
      // that has that number.
      if (layout.switches.removed.count(lun.lun_id) != 0) continue;
      // The ordinal counts all LUNs of the list, removed ones too, so removing one does not rename
      // the others. With two LUNs, the first LUN through the second host has ordinal 1 * 2 + 0 + 1
      // = 3, "sde".
      const std::string disk = disk_name(p * layout.luns.size() + i + 1);
      const std::string block = "device/block/" + disk + "/";
      // The wwid comes from the serial alone, so the two disks that show one LUN through two hosts
      // can be matched. Listing stat as a counter keeps apply_tree from resetting it to these
      // zeros.
      entries.push_back(
          Entry{"class/scsi_device/" + h + ":0:" + std::to_string(target_of[i]) + ":" + std::to_string(lun.lun_id),
                {{"device/model", lun.inquiry + "\n"},
                 {"device/wwid", "fssim." + lun.serial + "\n"},
                 {block + "size", std::to_string(lun.max_sectors) + "\n"},
                 {block + "stat", stat_line(0, 0)}},
                {block + "stat"}});
    }
  }
  return entries;
}

// Brings the tree to the given entries: first the surplus ones go, then missing ones are added and
// changed files rewritten. Each entry appears or leaves in one step, but the tree as a whole does
// not, and a failure leaves the steps already done in place. Running it again with the same
// entries picks up from there.
bool apply_tree(const std::string& sysfs, const std::vector<Entry>& entries, std::string* reason) {
  const fsys::path root(sysfs);
  std::error_code ec;
  fsys::create_directories(root / "class", ec);
  if (ec) return fail(reason, "cannot create " + (root / "class").string() + ": " + ec.message());

  std::set<std::string> wanted;
  for (const Entry& e : entries) wanted.insert(e.dir);

  // What should no longer be there leaves in one rename.
  for (const char* cls : kClasses) {
    const fsys::path dir = root / "class" / cls;
    std::vector<fsys::path> extra;
    // A class directory that does not exist yet sets ec, and the loop ends without a pass.
    for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = (fsys::path("class") / cls / it->path().filename()).string();
      // rel must have the same form as Entry::dir, such as "class/fc_host/host1". The paths are
      // collected first so that the directory is not changed while it is being read.
      if (wanted.count(rel) == 0) extra.push_back(it->path());
    }
    for (const fsys::path& p : extra) {
      const std::string grave = temp_dir(root, ".fssim-old-");
      // rename may replace a directory only if it is empty, which the fresh one is. The slower
      // deletion then happens outside the class directories.
      if (grave.empty() || ::rename(p.c_str(), grave.c_str()) != 0) {
        return fail(reason, "cannot remove " + p.string());
      }
      fsys::remove_all(grave, ec);
    }
  }

  for (const Entry& e : entries) {
    const fsys::path dest = root / e.dir;
    if (!fsys::exists(dest)) {
      // A new entry appears whole.
      const std::string staging = temp_dir(root, ".fssim-new-");
      if (staging.empty()) return fail(reason, "cannot stage " + dest.string());
      // Files are written and the mode is raised from mkdtemp's 0700 before the rename, so readers
      // find a complete entry they can open.
      for (const auto& [name, text] : e.files) {
        if (!write_file(fsys::path(staging) / name, text, reason)) return false;
      }
      ::chmod(staging.c_str(), 0755);
      fsys::create_directories(dest.parent_path(), ec);
      if (::rename(staging.c_str(), dest.c_str()) != 0) {
        fsys::remove_all(staging, ec);
        return fail(reason, "cannot create " + dest.string());
      }
      continue;
    }
    for (const auto& [name, text] : e.files) {
      const fsys::path file = dest / name;
      std::string present;
      const bool exists = platform::read_whole_file(file.string(), &present);
      // An existing counter file stays whatever its text, since rewriting it would throw away what
      // add_io has counted. Other files are rewritten just when their text differs.
      if (exists && (present == text || e.counters.count(name) != 0)) continue;
      if (!write_file(file, text, reason)) return false;
    }
  }
  return true;
}

// Adds sectors to the stat file of each block device that shows this LUN number through this host.
// If the number is present on two targets, both are counted. Finding no such device is an error,
// as for a lost path or a removed LUN.
bool add_io(const std::string& sysfs, std::uint32_t host, std::uint64_t lun, std::uint64_t sectors_read,
            std::uint64_t sectors_written, std::string* reason) {
  const fsys::path devices = fsys::path(sysfs) / "class/scsi_device";
  std::error_code ec;
  bool found = false;
  for (fsys::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = std::to_string(host) + ":";
    const std::string suffix = ":" + std::to_string(lun);
    // Names have the form host:channel:target:lun. The colons in prefix and suffix keep numbers
    // whole: host 1, LUN 2 matches "1:0:0:2" but neither "11:0:0:2" nor "1:0:0:12".
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || std::count(name.begin(), name.end(), ':') != 3)
      continue;
    for (fsys::directory_iterator b(it->path() / "device/block", ec), bend; !ec && b != bend; b.increment(ec)) {
      const fsys::path stat = b->path() / "stat";
      std::string text;
      if (!platform::read_whole_file(stat.string(), &text)) continue;
      std::istringstream in(text);
      std::vector<std::uint64_t> fields;
      for (std::uint64_t v; fields.size() < 7 && in >> v;) fields.push_back(v);
      // A stat text with fewer than seven numbers starts again from zero.
      if (fields.size() < 7) fields.assign(7, 0);
      if (!write_file(stat, stat_line(fields[2] + sectors_read, fields[6] + sectors_written), reason)) return false;
      found = true;
    }
  }
  if (!found)
    return fail(reason, "no block device of LUN " + std::to_string(lun) + " through host " + std::to_string(host));
  return true;
}

// --- the command -------------------------------------------------------------------

namespace {

// What the command remembers between runs, kept in fc.plist. The tree can be worked out again from
// it together with the SAN's LUN list and the faults file, except for the I/O counts.
struct State {
  std::string sysfs;
  std::string san;
  std::array<std::uint32_t, 2> hosts{1, 2};
  Switches switches;
};

std::string state_path(const std::string& root) { return root + "/var/fssim/fc.plist"; }

template <typename N>
plist::Array numbers(const std::set<N>& s) {
  plist::Array a;
  for (N n : s) a.emplace_back(n);
  return a;
}

template <typename N>
std::set<N> number_set(const plist::Value* v) {
  std::set<N> out;
  if (!v || !v->array_if()) return out;
  for (const plist::Value& item : *v->array_if()) {
    // Items that are not unsigned numbers are skipped, and a missing or differently typed value
    // gives an empty set.
    if (auto n = item.as_uint64()) out.insert(static_cast<N>(*n));
  }
  return out;
}

std::optional<State> load_state(const std::string& root) {
  auto v = plist::read_file(state_path(root));
  if (!v || !v->dict_if()) return std::nullopt;
  State s;
  s.sysfs = v->get("sysfs") ? v->get("sysfs")->string_or() : "";
  s.san = v->get("san") ? v->get("san")->string_or() : "";
  // The host list is taken only with exactly two items; otherwise the defaults 1 and 2 stand.
  if (const plist::Array* list = v->get("hosts") ? v->get("hosts")->array_if() : nullptr; list && list->size() == 2) {
    s.hosts = {static_cast<std::uint32_t>(list->at(0).int_or(1)), static_cast<std::uint32_t>(list->at(1).int_or(2))};
  }
  s.switches.down = number_set<std::uint32_t>(v->get("down"));
  s.switches.lost = number_set<std::uint32_t>(v->get("lost"));
  s.switches.removed = number_set<std::uint64_t>(v->get("removed"));
  return s;
}

bool save_state(const std::string& root, const State& s, std::string* reason) {
  std::error_code ec;
  fsys::create_directories(root + "/var/fssim", ec);
  plist::Dictionary d{{"sysfs", s.sysfs},
                      {"san", s.san},
                      {"hosts", plist::Array{s.hosts[0], s.hosts[1]}},
                      {"down", numbers(s.switches.down)},
                      {"lost", numbers(s.switches.lost)},
                      {"removed", numbers(s.switches.removed)}};
  return plist::write_file(state_path(root), d, 022, reason);
}

bool write_tree(const std::string& root, const State& s, std::string* reason) {
  San san(s.san);
  std::vector<Lun> luns;
  {
    // The SAN lock covers just the reading of the LUN list and is released before the tree is
    // written.
    FileLock lock = san.lock(false);
    if (!san.read_luns(&luns, reason)) return false;
  }
  TreeSpec layout;
  layout.luns = std::move(luns);
  layout.hosts = s.hosts;
  layout.switches = s.switches;
  // This switch comes from the faults file and not from the saved state, so a change to it reaches
  // the tree at the next command that writes the tree.
  layout.hide_luns = Faults::load(Faults::path_for_root(root)).has("hide_luns");
  return apply_tree(s.sysfs, tree_entries(layout), reason);
}

template <typename N>
std::optional<N> number_arg(const std::string& text) {
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range for N. from_chars takes no leading blank or plus
  // sign, and no minus for an unsigned type.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s write --root ROOT [--san DIR] [--sysfs DIR] [--hosts H1,H2]\n"
               "       %s path --root ROOT HOST down|lost|up\n"
               "       %s lun --root ROOT LUN remove|restore\n"
               "       %s io --root ROOT LUN --host HOST [--read SECTORS] [--write SECTORS]\n"
               "       %s reset --root ROOT\n"
               "       %s show --root ROOT\n",
               name, name, name, name, name, name);
  return 2;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "fssim-fc: %s\n", what.c_str());
  return 1;
}

}  // namespace

// Reads the options, which may stand anywhere among the plain words, then takes the lock and runs
// one command. show and io finish on their own; path, lun and reset alter a copy of the state and
// share the ending that writes the tree and saves. The result is 0 for success, 1 for a failure
// and 2 for wrong usage.
int fc_main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "fssim-fc";
  if (argc < 2) return usage(name);
  const std::string command = argv[1];
  std::string root = std::getenv("KEELHUB_ROOT") ? std::getenv("KEELHUB_ROOT") : "";
  std::optional<std::string> san, sysfs, hosts;
  std::uint64_t read = 0, written = 0;
  std::optional<std::uint32_t> io_host;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value fails the tests below and ends at the "--" case, which prints
    // the usage.
    const bool has_value = i + 1 < argc;
    if (a == "--root" && has_value) {
      root = argv[++i];
    } else if (a == "--san" && has_value) {
      san = argv[++i];
    } else if (a == "--sysfs" && has_value) {
      sysfs = argv[++i];
    } else if (a == "--hosts" && has_value) {
      hosts = argv[++i];
    } else if ((a == "--read" || a == "--write" || a == "--host") && has_value) {
      auto n = number_arg<std::uint64_t>(argv[++i]);
      if (!n) return usage(name);
      if (a == "--read") read = *n;
      else if (a == "--write") written = *n;
      else if (*n <= UINT32_MAX) io_host = static_cast<std::uint32_t>(*n);
      else return usage(name);
    } else if (a.starts_with("--")) {
      return usage(name);
    } else {
      words.push_back(a);
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty()) return failed("no --root (or KEELHUB_ROOT) given");

  std::error_code ec;
  fsys::create_directories(root + "/var/fssim", ec);
  FileLock lock;
  // Held until the function returns, so the state loaded below cannot be changed by another
  // command before it is saved.
  if (!FileLock::acquire(root + "/var/fssim/fc.lock", true, &lock))
    return failed("cannot lock " + root + "/var/fssim/fc.lock");

  std::optional<State> loaded = load_state(root);
  std::string reason;
  if (command == "write") {
    if (!words.empty()) return usage(name);
    // Starting from the saved state lets a plain "write" keep the earlier hosts and switches and
    // pick up a changed LUN list.
    State s = loaded.value_or(State{});
    if (s.sysfs.empty()) s.sysfs = root + "/sys";
    if (sysfs) s.sysfs = *sysfs;
    if (san) s.san = *san;
    // The SAN directory comes from --san, then the saved state, then the run record.
    if (s.san.empty()) {
      if (auto info = read_run_info(root)) s.san = info->san;
    }
    if (s.san.empty()) return failed("no --san given and none recorded for " + root);
    if (hosts) {
      auto comma = hosts->find(',');
      auto a = comma == std::string::npos ? std::nullopt : number_arg<std::uint32_t>(hosts->substr(0, comma));
      auto b = comma == std::string::npos ? std::nullopt : number_arg<std::uint32_t>(hosts->substr(comma + 1));
      // The hosts must differ, because entry names are built from the host number and would
      // collide.
      if (!a || !b || *a == *b) return usage(name);
      s.hosts = {*a, *b};
    }
    // The state is saved after the tree is written, so a tree that could not be written leaves the
    // earlier state on record.
    if (!write_tree(root, s, &reason) || !save_state(root, s, &reason)) return failed(reason);
    return 0;
  }

  if (!loaded) return failed("no tree for " + root + " yet (run write first)");
  State s = *loaded;
  if (command == "show") {
    std::printf("sysfs %s\nsan %s\nhosts %u %u\n", s.sysfs.c_str(), s.san.c_str(), s.hosts[0], s.hosts[1]);
    for (auto h : s.switches.down) std::printf("path %u down\n", h);
    for (auto h : s.switches.lost) std::printf("path %u lost\n", h);
    for (auto l : s.switches.removed) std::printf("lun %llu removed\n", static_cast<unsigned long long>(l));
    return 0;
  }
  if (command == "io") {
    if (words.size() != 1 || !io_host) return usage(name);
    auto lun = number_arg<std::uint64_t>(words[0]);
    if (!lun) return usage(name);
    // Neither the state nor the rest of the tree changes, so this command skips the shared ending.
    return add_io(s.sysfs, *io_host, *lun, read, written, &reason) ? 0 : failed(reason);
  }
  if (command == "path") {
    auto host = words.size() == 2 ? number_arg<std::uint32_t>(words[0]) : std::nullopt;
    if (!host || std::find(s.hosts.begin(), s.hosts.end(), *host) == s.hosts.end()) return usage(name);
    // Leaving both sets first keeps a host in at most one of them, and is all that "up" needs. A
    // wrong last word returns before saving, so the erasure is lost with the copy.
    s.switches.down.erase(*host);
    s.switches.lost.erase(*host);
    if (words[1] == "down") s.switches.down.insert(*host);
    else if (words[1] == "lost") s.switches.lost.insert(*host);
    else if (words[1] != "up") return usage(name);
  } else if (command == "lun") {
    auto lun = words.size() == 2 ? number_arg<std::uint64_t>(words[0]) : std::nullopt;
    if (!lun) return usage(name);
    // The number is not compared with the LUN list, so it also applies to a LUN added later.
    if (words[1] == "remove") s.switches.removed.insert(*lun);
    else if (words[1] == "restore") s.switches.removed.erase(*lun);
    else return usage(name);
  } else if (command == "reset") {
    if (!words.empty()) return usage(name);
    // Clears down, lost and removed but keeps the directories and hosts. Counts of devices still
    // in the tree survive; a device that comes back starts from zero, because its entry had been
    // deleted.
    s.switches = Switches{};
  } else {
    return usage(name);
  }
  if (!write_tree(root, s, &reason) || !save_state(root, s, &reason)) return failed(reason);
  return 0;
}

}  // namespace fssim::fc
