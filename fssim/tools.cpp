// The file system tools.
#include "fssim/tools.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fssim/computer.h"
#include "fssim/faults.h"
#include "fssim/san.h"
#include "fssim/volcfg.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"

namespace fssim {
namespace {

// Runs the command-line tools of a simulated SAN file system inside the calling process. run_tool
// finds a tool by name, lets a configured "fail_NAME" fault stand in for it, and otherwise calls
// it with its arguments and a ToolContext; the tool prints to the context's streams and returns an
// exit status. State lives in the SAN directory and in files under the computer's root, not in
// memory, so tools that change the SAN reread it under the exclusive SAN lock and write it back.
// The tools build on each other: LUNs need labels before kzmkfs can plan a volume on them, and
// mounting needs an existing volume with an active FSM.
constexpr const char* kAffinityAttribute = "user.vorn.affinity";
constexpr const char* kRevision = "1.4.2";
constexpr const char* kBuild = "427";

// The volume name becomes part of a path as it stands, so kzmkfs and kzupdatefs check it with
// valid_name before they get here.
std::string config_path(const ToolContext& ctx, const std::string& volume) {
  return kzfs_root(ctx.root) + "/config/" + volume + ".cfg";
}

// --- kzversions -----------------------------------------------------------
int kzversions(const std::vector<std::string>&, ToolContext& ctx) {
  ctx.out << "Server Revision " << kRevision << " Build " << kBuild << " Branch fssim\n"
          << " Built for Linux x86_64 (simulated file system)\n"
          << "Client Revision " << kRevision << " Build " << kBuild << " Branch fssim\n"
          << " Built for Linux x86_64 (simulated file system)\n";
  return 0;
}

}  // namespace

// Writes the same revision and build constants that kzversions prints, so the installed bundle and
// the tool agree.
bool install_kernel_extension_version(const std::string& root, std::string* why) {
  const std::string dir = root + "/System/Library/Filesystems/hvfs.fs/Contents";
  if (!make_dirs(dir, why)) return false;
  plist::Dictionary version{{"CFBundleShortVersionString", kRevision}, {"ProductBuildVersion", kBuild}};
  return plist::write_file(dir + "/version.plist", plist::Value(std::move(version)), 022, why);
}

namespace {

// --- kzlabel --------------------------------------------------------------
// Labels that volumes use, with the volume that uses each.
std::map<std::string, std::string> labels_in_use(const San& san) {
  // Takes no lock itself. The label commands and kzmkfs call it while holding the exclusive SAN
  // lock, so the answer still holds when they write.
  std::map<std::string, std::string> used;
  for (const auto& name : san.volume_names()) {
    VolumeMeta v;
    if (!san.read_volume(name, &v)) continue;
    for (const auto& g : v.groups) {
      for (const auto& n : g.nodes) used[n] = name;
    }
  }
  return used;
}

// The LUN device of a raw device path: ".../rdiskN" names ".../diskN".
std::string cooked_device(const std::string& path) {
  // With "/dev/rdisk3" the last slash is at 4 and the name starts at 5; dropping the character at
  // 5 gives "/dev/disk3". A bare "rdisk3" has no slash, starts at 0 and becomes "disk3". Other
  // paths come back unchanged.
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.compare(start, 5, "rdisk") == 0) return path.substr(0, start) + path.substr(start + 1);
  return path;
}

bool read_luns_or_report(ToolContext& ctx, const San& san, std::vector<Lun>* luns) {
  std::string why;
  if (san.read_luns(luns, &why)) return true;
  ctx.err << "kzlabel: error: cannot read the LUNs: " << why << "\n";
  return false;
}

int kzlabel_list(ToolContext& ctx, const San& san, const Faults& faults) {
  std::vector<Lun> luns;
  {
    // The lock covers just the read. The list is a private copy, so the output below is built
    // without holding up writers.
    FileLock shared = san.lock(false);
    if (!read_luns_or_report(ctx, san, &luns)) return 1;
  }
  plist::Dictionary all;
  // With this fault the tool still succeeds but prints an empty dictionary, as if the computer saw
  // no LUNs.
  if (!faults.has("hide_luns")) {
    for (const auto& l : luns) {
      plist::Dictionary d{{"Host", l.host},
                          {"InquiryString", l.inquiry},
                          {"LUN", l.lun_id},
                          {"MaxSectors", l.max_sectors},
                          {"Sectors", l.label.empty() ? l.max_sectors : l.label_sectors},
                          {"SerialNumber", l.serial}};
      if (!l.label.empty()) d.set("Label", l.label);
      all.set(l.device, std::move(d));
    }
  }
  ctx.out << plist::to_xml(all).value_or("");
  return 0;
}

// Applies a label file as a whole or not at all: every line edits the in-memory list, and any
// error returns before write_luns. The success messages wait in `done` until the write has worked.
int kzlabel_apply(ToolContext& ctx, const San& san, const std::string& file) {
  std::string text;
  if (!platform::read_whole_file(file, &text)) {
    ctx.err << "kzlabel: error: cannot read label file " << file << "\n";
    return 1;
  }
  FileLock exclusive = san.lock(true);
  std::vector<Lun> luns;
  std::string why;
  if (!read_luns_or_report(ctx, san, &luns)) return 1;
  auto used = labels_in_use(san);
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<std::string> done;
  while (std::getline(lines, line)) {
    ++number;
    // Blank lines are skipped but already counted, so the number in an error message matches the
    // line in the file.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto fail = [&](const std::string& what) {
      ctx.err << "kzlabel: error: " << file << " line " << number << ": " << what << "\n";
      return 1;
    };
    // Extraction with >> skips leading blanks, so without this test an indented line would have
    // its device read as the label.
    if (line.front() == ' ' || line.front() == '\t') return fail("missing label");
    std::istringstream words(line);
    std::string label, device, count, extra;
    // Words that are missing stay empty: an empty device means too few words, and a filled `extra`
    // means too many.
    words >> label >> device >> count >> extra;
    if (!valid_name(label)) return fail("invalid label '" + label + "'");
    if (device.empty() || !extra.empty()) return fail("expected: LABEL DEVICE [SECTORS]");
    auto lun = std::find_if(luns.begin(), luns.end(), [&](const Lun& l) { return l.device == cooked_device(device); });
    if (lun == luns.end()) return fail("no LUN at " + device);
    std::uint64_t sectors = lun->max_sectors;
    if (!count.empty()) {
      auto n = parse_size(count);
      // The count must be plain decimal digits, whatever other notation parse_size may take, and
      // zero is refused. Without a count the label covers the whole LUN.
      if (!n || count.find_first_not_of("0123456789") != std::string::npos || *n == 0) {
        return fail("invalid sector count '" + count + "'");
      }
      if (*n > lun->max_sectors)
        return fail("sector count " + count + " exceeds the LUN's " + std::to_string(lun->max_sectors) + " sectors");
      sectors = *n;
    }
    // Volumes refer to LUNs by label, so a LUN in use may only be given the label and size it
    // already has. That lets the same label file be applied again.
    if (!lun->label.empty() && used.count(lun->label) && (lun->label != label || lun->label_sectors != sectors)) {
      return fail("LUN " + device + " is in use by volume " + used[lun->label]);
    }
    lun->label = label;
    lun->label_sectors = sectors;
    done.push_back(device + " labeled " + label + " (" + std::to_string(sectors) + " sectors)");
  }
  // Duplicates are looked for only after the last line, because a file may pass through a
  // duplicate on its way to a valid result. To swap unused labels A and B, the first line briefly
  // leaves B on two LUNs and the second line resolves it.
  std::set<std::string> seen;
  for (const auto& l : luns) {
    if (l.label.empty()) continue;
    if (!seen.insert(l.label).second) {
      ctx.err << "kzlabel: error: label " << l.label << " would be on two LUNs\n";
      return 1;
    }
  }
  if (!san.write_luns(luns, &why)) {
    ctx.err << "kzlabel: error: cannot write the labels: " << why << "\n";
    return 1;
  }
  for (const auto& d : done) ctx.out << d << "\n";
  return 0;
}

// Removes one label, under the same exclusive lock from the read to the write so that no volume
// can be made on the LUN in between.
int kzlabel_remove(ToolContext& ctx, const San& san, const std::string& label) {
  FileLock exclusive = san.lock(true);
  std::vector<Lun> luns;
  std::string why;
  if (!read_luns_or_report(ctx, san, &luns)) return 1;
  // An empty label would otherwise match the first unlabeled LUN.
  auto lun = std::find_if(luns.begin(), luns.end(), [&](const Lun& l) { return !label.empty() && l.label == label; });
  if (lun == luns.end()) {
    ctx.err << "kzlabel: error: no LUN is labeled " << label << "\n";
    return 1;
  }
  auto used = labels_in_use(san);
  if (used.count(label)) {
    ctx.err << "kzlabel: error: LUN " << label << " is in use by volume " << used[label] << "\n";
    return 1;
  }
  // The size goes with the label; kzlabel_list falls back to max_sectors once the label is empty.
  lun->label.clear();
  lun->label_sectors = 0;
  if (!san.write_luns(luns, &why)) {
    ctx.err << "kzlabel: error: cannot write the labels: " << why << "\n";
    return 1;
  }
  ctx.out << lun->device << " unlabeled\n";
  return 0;
}

// The argument count picks the form, so with two arguments the word after -f is taken as a file
// name, even "-u". Wrong usage returns 2, while a command that fails returns 1.
int kzlabel(const std::vector<std::string>& args, ToolContext& ctx) {
  San san(ctx.san_dir);
  Faults faults = Faults::load(Faults::path_for_root(ctx.root));
  if (args.size() == 1 && args[0] == "-x") return kzlabel_list(ctx, san, faults);
  if (args.size() == 2 && args[0] == "-f") return kzlabel_apply(ctx, san, args[1]);
  if (args.size() == 3 && args[0] == "-f" && args[1] == "-u") return kzlabel_remove(ctx, san, args[2]);
  ctx.err << "usage: kzlabel -x | -f FILE | -f -u LABEL\n";
  return 2;
}

// --- volume making and growing --------------------------------------------
struct Plan {
  // Fit to be written only when `problems` is empty; otherwise it is filled in as far as planning
  // got.
  VolumeMeta volume;
  // Messages for the user, beginning with those of the configuration parser. Callers print them
  // all and then give up.
  std::vector<std::string> problems;
};

// Builds the volume that a configuration describes, checked against the
// SAN's LUNs and the other volumes. Existing groups (when growing) keep
// their place; `existing` may be null.
Plan plan_volume(const std::string& name, const VolumeConfig& cfg, const San& san, const VolumeMeta* existing) {
  Plan p;
  // Planning collects problems instead of stopping at the first, so one run shows everything wrong
  // with a configuration.
  p.problems = cfg.problems;
  VolumeMeta& v = p.volume;
  v.name = name;
  v.block_size = static_cast<std::uint32_t>(cfg.block_size.value_or(4096));
  std::uint64_t bs = cfg.block_size.value_or(4096);
  // A power of two shares no bits with its predecessor: 4096 & 4095 is 0, while 5000 & 4999 is
  // 4992. The test uses the 64-bit value because the cast above could hide an oversized one:
  // 4294971392 would be cut to 4096 and pass.
  if (bs < 512 || bs > (1u << 20) || (bs & (bs - 1)) != 0) {
    p.problems.push_back("FsBlockSize " + std::to_string(bs) + " is not a power of two from 512 to 1M");
    v.block_size = 4096;
  }
  v.quotas = cfg.quotas;
  v.global_super_user = cfg.global_super_user;
  v.windows_security = cfg.windows_security;
  if (cfg.stripe_groups.empty()) p.problems.push_back("no stripe groups");

  // These maps point into `cfg`, which outlives them. If a name appears more than once, the last
  // section wins.
  std::map<std::string, const CfgDiskType*> types;
  for (const auto& t : cfg.disk_types) types[t.name] = &t;
  std::map<std::string, const CfgDisk*> disks;
  for (const auto& d : cfg.disks) disks[d.label] = &d;
  std::vector<Lun> luns;
  san.read_luns(&luns);
  auto used = labels_in_use(san);
  // Shared by all groups, so a disk is caught whether it repeats within one group or across two.
  std::set<std::string> taken;
  std::set<std::string> group_names;

  for (const auto& g : cfg.stripe_groups) {
    StripeGroupMeta m;
    m.name = g.name;
    m.affinity = g.affinity;
    m.multipath = g.multipath.empty() ? "Rotate" : g.multipath;
    m.metadata = g.metadata;
    m.journal = g.journal;
    m.exclusive = g.exclusive;
    m.up = g.up;
    m.read = g.read;
    m.write = g.write;
    // An oversized breadth is clamped to the largest 32-bit value instead of wrapping round to a
    // small one.
    m.breadth = static_cast<std::uint32_t>(std::min<std::uint64_t>(g.breadth, UINT32_MAX));
    if (!group_names.insert(g.name).second) p.problems.push_back("stripe group " + g.name + " appears twice");
    if (g.nodes.empty()) p.problems.push_back("stripe group " + g.name + " has no disks");
    for (const auto& n : g.nodes) {
      // The disk is recorded before it is checked, so the node list mirrors the configuration;
      // only disks that pass every check add to total_blocks.
      m.nodes.push_back(n.disk);
      if (!taken.insert(n.disk).second) {
        p.problems.push_back("disk " + n.disk + " is used twice");
        continue;
      }
      auto d = disks.find(n.disk);
      if (d == disks.end()) {
        p.problems.push_back("stripe group " + g.name + " names disk " + n.disk + ", which has no [Disk] section");
        continue;
      }
      auto t = types.find(d->second->type);
      if (t == types.end() || !t->second->sectors) {
        p.problems.push_back("disk " + n.disk + " has no usable disk type");
        continue;
      }
      auto lun = std::find_if(luns.begin(), luns.end(), [&](const Lun& l) { return l.label == n.disk; });
      if (lun == luns.end()) {
        p.problems.push_back("no LUN is labeled " + n.disk);
        continue;
      }
      // A LUN that belongs to this same volume is fine, since remaking or growing a volume uses
      // its own LUNs again.
      if (auto owner = used.find(n.disk); owner != used.end() && owner->second != name) {
        p.problems.push_back("LUN " + n.disk + " is in use by volume " + owner->second);
        continue;
      }
      std::uint64_t sector_size = t->second->sector_size.value_or(512);
      std::uint64_t bytes = *t->second->sectors * sector_size;
      // Capacity comes from the sectors the label grants, not from max_sectors, so a LUN labeled
      // smaller than it is counts as smaller. A disk type may use less than the LUN offers.
      std::uint64_t capacity = lun->label_sectors * lun->sector_size;
      if (sector_size == 0 || bytes > capacity) {
        p.problems.push_back("disk type " + t->first + " is larger than LUN " + n.disk);
        continue;
      }
      // Rounds down per disk, not per group. With 4096-byte blocks, a disk of 1004 sectors of 512
      // bytes holds 125.5 blocks and counts as 125, so two of them give 250, not 251.
      m.total_blocks += bytes / v.block_size;
    }
    v.groups.push_back(std::move(m));
  }
  // Growing must keep the creation time, because kzupdatefs compares it to tell whether the volume
  // was remade. For a new volume the caller sets it.
  if (existing) {
    v.created_us = existing->created_us;
    v.free_override = existing->free_override;
  }
  bool any_metadata = std::any_of(v.groups.begin(), v.groups.end(), [](const auto& g) { return g.metadata; });
  // A volume needs a place for metadata and journal. If no group is marked, the first takes the
  // metadata, and then the first metadata group takes the journal. This order matters: with two
  // unmarked groups the journal loop would find no candidate if it ran first.
  if (!any_metadata && !v.groups.empty()) v.groups.front().metadata = true;
  bool any_journal = std::any_of(v.groups.begin(), v.groups.end(), [](const auto& g) { return g.journal; });
  if (!any_journal) {
    for (auto& g : v.groups) {
      if (g.metadata) {
        g.journal = true;
        break;
      }
    }
  }
  return p;
}

// True means only that the file was read; mistakes in its contents travel in the result's
// `problems`. On failure `out` is left untouched.
bool read_config(const ToolContext& ctx, const std::string& volume, VolumeConfig* out, std::string* why) {
  std::string text;
  if (!platform::read_whole_file(config_path(ctx, volume), &text, why)) return false;
  *out = parse_volume_config(text);
  return true;
}

// A live FSM that is merely standing by does not count.
bool volume_active(const San& san, const std::string& volume) {
  auto fsms = san.live_fsms(volume);
  return std::any_of(fsms.begin(), fsms.end(), [](const FsmRecord& f) { return f.active; });
}

int kzmkfs(const std::vector<std::string>& args, ToolContext& ctx) {
  std::string volume;
  // -F is accepted and has no effect here. Of the other words the last one is the volume, so
  // anything else that looks like an option is taken as a name.
  for (const auto& a : args) {
    if (a != "-F") volume = a;
  }
  if (volume.empty()) {
    ctx.out << "usage: kzmkfs [-F] VOLUME\n";
    return 2;
  }
  if (!valid_name(volume)) {
    ctx.out << "kzmkfs: Fatal: invalid volume name '" << volume << "'\n";
    return 1;
  }
  VolumeConfig cfg;
  std::string why;
  if (!read_config(ctx, volume, &cfg, &why)) {
    ctx.out << "kzmkfs: Fatal: cannot read the configuration file of " << volume << ": " << why << "\n";
    return 1;
  }
  San san(ctx.san_dir);
  // Held until the function returns, so the LUN and label checks, the wipe and the write form one
  // step for everyone else who takes this lock.
  FileLock exclusive = san.lock(true);
  Plan plan = plan_volume(volume, cfg, san, nullptr);
  if (!plan.problems.empty()) {
    for (const auto& p : plan.problems) ctx.out << "kzmkfs: Fatal: configuration error: " << p << "\n";
    return 1;
  }
  if (volume_active(san, volume)) {
    ctx.out << "kzmkfs: Fatal: file system " << volume << " is active; stop it before remaking it\n";
    return 1;
  }
  // The new creation time is what tells a running kzupdatefs that the volume it planned for has
  // been replaced.
  plan.volume.created_us = now_microseconds();
  // The wipe comes first, and if it fails the new metadata is not written.
  if (!san.wipe_volume(volume, &why) || !san.write_volume(plan.volume, &why)) {
    ctx.out << "kzmkfs: Fatal: cannot write the file system: " << why << "\n";
    return 1;
  }
  ctx.out << "Created file system " << volume << ": " << plan.volume.groups.size() << " stripe groups, "
          << plan.volume.total_blocks() << " blocks of " << plan.volume.block_size << " bytes\n";
  return 0;
}

// Grows a volume in three phases: read it under a shared lock, plan and wait without the lock,
// then check again and write under the exclusive lock. The exit status is unusual: 1 means the
// volume was grown, 0 that nothing had to change, 2 that the request was refused, and 3 that the
// metadata could not be read or written.
int kzupdatefs(const std::vector<std::string>& args, ToolContext& ctx) {
  std::string volume;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      // Steps over the backup argument so that it is not mistaken for the volume. A trailing -c
      // just ends the loop.
      ++i;
    } else if (args[i] != "-S" && args[i] != "-F") {
      volume = args[i];
    }
  }
  if (!valid_name(volume)) {
    ctx.err << "usage: kzupdatefs [-S] [-F] [-c BACKUP] VOLUME\n";
    return 2;
  }
  Faults faults = Faults::load(Faults::path_for_root(ctx.root));
  const std::string status_path = ctx.root + "/var/run/kzupdatefs_status_" + volume + ".plist";
  make_dirs(ctx.root + "/var/run");
  // Publishes progress in a file that others can poll. The result is ignored, so trouble writing
  // it does not stop the update.
  auto progress = [&](int percent) {
    plist::write_file(status_path, plist::Dictionary{{"updateProgressionStatus", percent}}, 022);
  };
  San san(ctx.san_dir);
  VolumeMeta current;
  std::string why;
  {
    FileLock shared = san.lock(false);
    if (!san.volume_exists(volume)) {
      ctx.out << "kzupdatefs: file system " << volume << " does not exist\n";
      return 2;
    }
    if (!san.read_volume(volume, &current, &why)) {
      ctx.out << "kzupdatefs: invalid metadata: " << why << "\n";
      return 3;
    }
  }
  VolumeConfig cfg;
  if (!read_config(ctx, volume, &cfg, &why)) {
    ctx.out << "kzupdatefs: cannot read the configuration file: " << why << "\n";
    return 2;
  }
  progress(0);
  Plan plan = plan_volume(volume, cfg, san, &current);
  for (std::size_t i = 0; i < current.groups.size(); ++i) {
    const auto& old = current.groups[i];
    // Groups are compared by position, and the old disks must be the start of the new list: A,B
    // may become A,B,C but not A,C,B. The size test has to precede std::equal, which would
    // otherwise read past the end of a shorter new list.
    bool kept = i < plan.volume.groups.size() && plan.volume.groups[i].name == old.name &&
                plan.volume.groups[i].nodes.size() >= old.nodes.size() &&
                std::equal(old.nodes.begin(), old.nodes.end(), plan.volume.groups[i].nodes.begin());
    if (!kept)
      plan.problems.push_back("stripe group " + old.name + " was changed or removed; only additions are possible");
  }
  if (!plan.problems.empty()) {
    for (const auto& p : plan.problems) ctx.out << "kzupdatefs: configuration error: " << p << "\n";
    return 2;
  }
  // Only added groups or disks count as growth, so a configuration that changes nothing but
  // settings ends below without a write. Indexing by the old groups is valid because the loop
  // above has shown that each still exists at its place.
  bool grows = plan.volume.groups.size() > current.groups.size();
  for (std::size_t i = 0; i < current.groups.size() && !grows; ++i) {
    grows = plan.volume.groups[i].nodes.size() > current.groups[i].nodes.size();
  }
  if (!grows) {
    progress(100);
    ctx.out << "kzupdatefs: " << volume << " needs no changes\n";
    return 0;
  }
  // The fault sets the length of each of the three steps in milliseconds; the default of 50 makes
  // about 150 in all. A negative number counts as 0.
  long step = faults.number("kzupdatefs_step_ms").value_or(50);
  for (int percent : {25, 50, 75}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0L, step)));
    progress(percent);
  }
  {
    FileLock exclusive = san.lock(true);
    VolumeMeta latest;
    // No lock was held during the steps, so the volume may be gone or remade by now. A different
    // creation time means the plan describes a volume that no longer exists, and writing it would
    // overwrite the new one.
    if (!san.read_volume(volume, &latest, &why) || latest.created_us != current.created_us) {
      ctx.out << "kzupdatefs: file system " << volume << " changed during the update\n";
      return 2;
    }
    if (!san.write_volume(plan.volume, &why)) {
      ctx.out << "kzupdatefs: cannot write the metadata: " << why << "\n";
      return 3;
    }
  }
  // Reported only after the metadata is written, so a poller that sees 100 can read the new size.
  progress(100);
  ctx.out << "kzupdatefs: " << volume << " grown from " << current.total_blocks() << " to "
          << plan.volume.total_blocks() << " blocks\n";
  return 1;
}

// --- kzmkdir --------------------------------------------------------------
// The volume whose data directory holds path (through a mount or directly).
std::optional<std::string> volume_of(const San& san, const std::string& path) {
  // Data directories are recognized by device and inode, because a bind mount shows the same
  // directory under another path.
  std::map<std::pair<dev_t, ino_t>, std::string> tops;
  for (const auto& name : san.volume_names()) {
    struct stat st {};
    if (::stat(san.data_dir(name).c_str(), &st) == 0) tops[{st.st_dev, st.st_ino}] = name;
  }
  char resolved[PATH_MAX];
  // Resolving needs an existing path, which is why kzmkdir passes the parent of a directory it has
  // yet to make.
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  std::string p = resolved;
  // Climbs one level at a time. From /mnt/v/a it tries /mnt/v/a, then /mnt/v, which matches if a
  // volume is mounted there. The root directory is tested too before giving up.
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (auto it = tops.find({st.st_dev, st.st_ino}); it != tops.end()) return it->second;
    }
    if (p == "/" || p.empty()) return std::nullopt;
    std::size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Joins the keys of the written volume with those of its configuration file, so a key is accepted
// as soon as it is configured, before the volume has grown. A source that cannot be read adds no
// keys.
std::set<std::string> affinities_of(const ToolContext& ctx, const San& san, const std::string& volume) {
  std::set<std::string> keys;
  VolumeMeta v;
  if (san.read_volume(volume, &v)) {
    for (const auto& g : v.groups) {
      if (!g.affinity.empty()) keys.insert(g.affinity);
    }
  }
  VolumeConfig cfg;
  std::string why;
  if (read_config(ctx, volume, &cfg, &why)) {
    for (const auto& g : cfg.stripe_groups) {
      if (!g.affinity.empty()) keys.insert(g.affinity);
    }
  }
  return keys;
}

int kzmkdir(const std::vector<std::string>& args, ToolContext& ctx) {
  San san(ctx.san_dir);
  if (args.size() == 1) {
    const std::string& path = args[0];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ctx.err << "kzmkdir: " << path << ": Not a directory\n";
      return 1;
    }
    if (!volume_of(san, path)) {
      ctx.err << "kzmkdir: " << path << " is not on a Vorn file system\n";
      return 1;
    }
    char key[256];
    ssize_t n = ::getxattr(path.c_str(), kAffinityAttribute, key, sizeof key);
    if (n <= 0) {
      ctx.out << path << " has no affinity\n";
    } else {
      // The attribute holds the bare key without a terminating zero, so its length has to come
      // from getxattr.
      ctx.out << path << " is assigned affinity '" << std::string(key, static_cast<std::size_t>(n)) << "'\n";
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "-k") {
    const std::string& key = args[1];
    const std::string& path = args[2];
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) {
      ctx.err << "kzmkdir: " << path << ": Not a directory\n";
      return 1;
    }
    // Trailing slashes must go before the parent is cut off: "/v/a/" would otherwise yield "/v/a"
    // itself as the parent instead of "/v".
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    auto volume = volume_of(san, exists ? path : parent);
    if (!volume) {
      ctx.err << "kzmkdir: " << path << " is not on a Vorn file system\n";
      return 1;
    }
    // Checked before the directory is made, so a wrong key leaves nothing behind. An empty key is
    // allowed and means clearing the affinity.
    if (!key.empty() && (!valid_name(key) || affinities_of(ctx, san, *volume).count(key) == 0)) {
      ctx.err << "kzmkdir: affinity '" << key << "' is not defined on volume " << *volume << "\n";
      return 1;
    }
    if (!exists && ::mkdir(path.c_str(), 0755) != 0) {
      ctx.err << "kzmkdir: cannot make " << path << "\n";
      return 1;
    }
    int rc = key.empty() ? ::removexattr(path.c_str(), kAffinityAttribute)
                         : ::setxattr(path.c_str(), kAffinityAttribute, key.data(), key.size(), 0);
    // ENODATA when clearing means that there was no affinity to remove, which is the wanted
    // result.
    if (rc != 0 && !(key.empty() && errno == ENODATA)) {
      ctx.err << "kzmkdir: cannot assign the affinity of " << path << "\n";
      return 1;
    }
    return 0;
  }
  ctx.err << "usage: kzmkdir PATH | kzmkdir -k KEY PATH\n";
  return 2;
}

// --- mount and unmount ----------------------------------------------------
// /proc/self/mounts writes blanks and backslashes as \ooo.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash. In "/mnt/my\040disk", 040 is 32, a blank,
    // which gives "/mnt/my disk"; the loop then skips the digits. A backslash without such digits
    // is copied as it is.
    if (s[i] == '\\' && i + 4 <= s.size()) {
      std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string device, point;
    if (words >> device >> point) out.push_back(unescape_mount_field(point));
  }
  return out;
}

// Compares exact text, so the point must be spelled the way the kernel lists it.
bool is_mounted(const std::string& point) {
  auto all = mount_points();
  return std::find(all.begin(), all.end(), point) != all.end();
}

// Mount points of a simulated computer lie under its root.
bool inside_root(const std::string& root, const std::string& point) {
  if (root.empty()) return true;
  char real_root[PATH_MAX], real_point[PATH_MAX];
  // Both paths are resolved first, so neither ".." nor a symbolic link can lead out of the root
  // unnoticed. A path that does not exist counts as outside.
  if (!::realpath(root.c_str(), real_root) || !::realpath(point.c_str(), real_point)) return false;
  std::string r = real_root, p = real_point;
  // The slash test stops siblings from matching: for root /r/c1, the point /r/c10/x has a '0'
  // where the slash must be. The root itself is refused because the point must be longer.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Prefers the address in the computer's run information; if there is none or it does not parse,
// the default serves.
std::uint32_t computer_address(const std::string& root) {
  if (auto info = read_run_info(root)) {
    if (auto a = parse_ipv4(info->address)) return *a;
  }
  return default_address();
}

// Performs the checks, makes the bind mount, and registers it last, so a failed mount leaves no
// record in the volume's mounts.
int mount_helper(const std::vector<std::string>& args, ToolContext& ctx) {
  bool read_only = false;
  std::string type, options;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-r") {
      read_only = true;
    } else if ((args[i] == "-t" || args[i] == "-o") && i + 1 < args.size()) {
      (args[i] == "-t" ? type : options) = args[i + 1];
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() != 2) {
    ctx.err << "usage: mount [-r] -t hvfs [-o OPTIONS] VOLUME MOUNTPOINT\n";
    return 1;
  }
  if (type != "hvfs") {
    ctx.err << "mount: only hvfs volumes can be mounted here\n";
    return 1;
  }
  const std::string& volume = rest[0];
  const std::string point = resolve_under_root(ctx.root, rest[1]);
  San san(ctx.san_dir);
  if (!san.volume_exists(volume)) {
    ctx.err << "mount_hvfs: no volume " << volume << "\n";
    return 1;
  }
  if (!volume_active(san, volume)) {
    ctx.err << "mount_hvfs: cannot find an active FSM for " << volume << "\n";
    return 1;
  }
  struct stat st {};
  if (::stat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ctx.err << "mount_hvfs: " << point << " is not a directory\n";
    return 1;
  }
  // Comes after the directory check because inside_root can only resolve a path that exists.
  if (!inside_root(ctx.root, point)) {
    ctx.err << "mount_hvfs: " << point << " is outside this computer's root\n";
    return 1;
  }
  if (is_mounted(point)) {
    ctx.err << "mount_hvfs: " << point << " is already mounted\n";
    return 1;
  }
  const std::string data = san.data_dir(volume);
  if (::mount(data.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ctx.err << "mount_hvfs: cannot mount " << volume << " on " << point << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Linux does not apply MS_RDONLY while creating a bind mount, so read-only takes a second,
  // remounting call. If that fails the mount is undone, so a request for read-only never ends in a
  // writable mount.
  if (read_only && ::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ctx.err << "mount_hvfs: cannot make " << point << " read-only: " << std::strerror(errno) << "\n";
    ::umount2(point.c_str(), 0);
    return 1;
  }
  FileLock exclusive = san.lock(true);
  auto mounts = san.read_mounts(volume);
  const std::string id = computer_id(ctx.root);
  // An earlier record for this point may remain if it was unmounted by other means. Dropping it
  // first keeps one entry per computer and mount point.
  std::erase_if(mounts, [&](const MountEntry& m) { return m.computer == id && m.mount_point == point; });
  mounts.push_back(MountEntry{id, computer_address(ctx.root), point, read_only, now_seconds()});
  san.write_mounts(volume, mounts);
  return 0;
}

// Drops this computer's registrations of the mount point from every volume.
void forget_mount(const San& san, const std::string& id, const std::string& point) {
  // An unmount knows the mount point but not the volume, so every volume is searched, and only
  // lists that changed are written back.
  FileLock exclusive = san.lock(true);
  for (const auto& volume : san.volume_names()) {
    auto mounts = san.read_mounts(volume);
    auto before = mounts.size();
    std::erase_if(mounts, [&](const MountEntry& m) { return m.computer == id && m.mount_point == point; });
    if (mounts.size() != before) san.write_mounts(volume, mounts);
  }
}

int diskutil_helper(const std::vector<std::string>& args, ToolContext& ctx) {
  if (args.size() != 2 || args[0] != "unmount") {
    ctx.err << "usage: diskutil unmount MOUNTPOINT\n";
    return 1;
  }
  const std::string point = resolve_under_root(ctx.root, args[1]);
  if (!inside_root(ctx.root, point)) {
    ctx.err << "diskutil: " << point << " is outside this computer's root\n";
    return 1;
  }
  if (!is_mounted(point)) {
    ctx.err << "diskutil: " << point << " is not mounted\n";
    return 1;
  }
  // Without flags a busy mount makes the call fail instead of being detached. The record is
  // dropped only after success, so a mount that stays also stays registered.
  if (::umount2(point.c_str(), 0) != 0) {
    ctx.err << "diskutil: cannot unmount " << point << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  forget_mount(San(ctx.san_dir), computer_id(ctx.root), point);
  ctx.out << "Volume on " << point << " unmounted\n";
  return 0;
}

using Tool = int (*)(const std::vector<std::string>&, ToolContext&);
// Built on first use. Adding a tool here is enough to make it callable, listed by tool_names and
// open to a "fail_" fault.
const std::map<std::string, Tool>& tools() {
  static const std::map<std::string, Tool> all = {
      {"kzversions", kzversions}, {"kzlabel", kzlabel},    {"kzmkfs", kzmkfs},           {"kzupdatefs", kzupdatefs},
      {"kzmkdir", kzmkdir},       {"mount", mount_helper}, {"diskutil", diskutil_helper}};
  return all;
}

}  // namespace

// Works on the text alone; inside_root does the real check later. With root "/c1", "/Volumes/X"
// and "Volumes/X" both become "/c1/Volumes/X", and "/c1/Volumes/X" stays as it is. "/c10/x" is not
// under the root, so it becomes "/c1/c10/x".
std::string resolve_under_root(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') return path;
  return root + (path.empty() || path.front() != '/' ? "/" : "") + path;
}

// Sorted by name, since it follows the order of the map.
const std::vector<std::string>& tool_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, tool] : tools()) n.push_back(name);
    return n;
  }();
  return names;
}

int run_tool(const std::string& name, const std::vector<std::string>& args, ToolContext& ctx) {
  auto it = tools().find(name);
  if (it == tools().end()) {
    ctx.err << "fssim: no tool " << name << "\n";
    return 2;
  }
  // Loaded anew for each run, so an edited fault applies from the next call on.
  Faults faults = Faults::load(Faults::path_for_root(ctx.root));
  // The first value is the exit status and the rest, joined by blanks, the output. For kzmkfs, the
  // values 3, disk, full print "disk full" and return 3 without running the tool. A fault with no
  // values returns 1 silently.
  if (const Fault* f = faults.find("fail_" + name)) {
    int status = f->values.empty() ? 1 : std::atoi(f->values[0].c_str());
    std::string message;
    for (std::size_t i = 1; i < f->values.size(); ++i) message += (i > 1 ? " " : "") + f->values[i];
    if (!message.empty()) ctx.out << message << "\n";
    return status;
  }
  return it->second(args, ctx);
}

}  // namespace fssim
