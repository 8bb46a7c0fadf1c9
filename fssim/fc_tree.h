// The Fibre Channel view of a simulated computer: a fake sysfs tree made from
// its SAN's LUNs, the way Linux shows an array reached through two host bus
// adapters, for the device monitor to read (KEELHUB_SYSFS, by default
// ROOT/sys).
//
//   class/fc_host/hostH/                       one per adapter (hosts 1 and 2)
//   class/fc_remote_ports/rport-H:0-T/         target T's port as seen from host H
//   class/fc_transport/targetH:0:T/            the SCSI target behind that port
//   class/scsi_device/H:0:T:L/device/block/sdX/stat
//
// The SAN's LUNs sit on one target, LUN number L being the LUN's lunID; LUNs
// that repeat a lunID go to a second target, and so on. Every computer of a
// SAN sees the same target node names, derived from the LUNs' serials.
//
// Fault switches, kept per computer in ROOT/var/fssim/fc.plist:
//   path HOST down     the port through HOST is "Blocked" (link lost, devices kept)
//   path HOST lost     the port through HOST is "Not Present" and its SCSI devices gone
//   path HOST up       back to "Online" with its devices
//   lun L remove       LUN L is unmapped: its SCSI devices go on every path
//   lun L restore      LUN L comes back
// The hide_luns switch of the computer's fault file hides every SCSI device.
//
// Every change replaces whole entries or single files with renames, so a
// reader scanning at any moment sees each entry either before or after.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fssim/san.h"

namespace fssim::fc {

struct Switches {
  std::set<std::uint32_t> down;     // hosts whose port is Blocked
  std::set<std::uint32_t> lost;     // hosts whose port is gone with its devices
  std::set<std::uint64_t> removed;  // LUN numbers unmapped
};

struct TreeSpec {
  std::vector<Lun> luns;
  std::array<std::uint32_t, 2> hosts{1, 2};
  Switches switches;
  bool hide_luns = false;
};

// One directory of the tree with its files (paths relative to it); files in
// `counters` are kept as they are when present (block statistics).
struct Entry {
  std::string dir;  // relative to the sysfs root, e.g. "class/scsi_device/1:0:0:3"
  std::vector<std::pair<std::string, std::string>> files;
  std::set<std::string> counters;
};

// The node name of target T ("0x" and 16 hexadecimal digits).
std::string target_node_name(const std::vector<Lun>& luns, std::uint32_t target);
// The entries of the tree that layout describes.
std::vector<Entry> tree_entries(const TreeSpec& layout);
// Makes the tree under sysfs hold exactly these entries (in the classes the
// tree is made of), keeping counters.
bool apply_tree(const std::string& sysfs, const std::vector<Entry>& entries, std::string* reason);
// Adds sectors to the block statistics of LUN L reached through host.
bool add_io(const std::string& sysfs, std::uint32_t host, std::uint64_t lun, std::uint64_t sectors_read,
            std::uint64_t sectors_written, std::string* reason);

// "fssim-fc ..." (also reachable as "fssim fc ..."): argv[0] is the command's
// name, argv[1] the subcommand. Returns the exit status.
int fc_main(int argc, char** argv);

}  // namespace fssim::fc
