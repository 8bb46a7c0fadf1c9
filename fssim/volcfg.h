// A tolerant reader of the parts of a volume configuration file that the
// volume maker and updater need: the block size and a few global switches,
// the disk types, the disks by label, and the stripe groups with their
// nodes. Unknown keys and sections are ignored; what is malformed in the
// parts we need is reported as a problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fssim {

struct CfgDiskType {
  std::string name;
  std::optional<std::uint64_t> sectors;
  std::optional<std::uint64_t> sector_size;
};

struct CfgDisk {
  std::string label;
  bool up = true;
  std::string type;
};

struct CfgNode {
  std::string disk;
  std::int64_t rotation = 0;
};

struct CfgStripeGroup {
  std::string name;
  bool up = true;
  bool exclusive = false;
  bool metadata = false;
  bool journal = false;
  bool read = true;
  bool write = true;
  std::string affinity;
  std::string multipath;  // as written; empty when absent
  std::uint64_t breadth = 0;
  std::vector<CfgNode> nodes;
};

struct VolumeConfig {
  std::optional<std::uint64_t> block_size;
  bool quotas = false;
  bool global_super_user = false;
  bool windows_security = false;
  std::vector<CfgDiskType> disk_types;
  std::vector<CfgDisk> disks;
  std::vector<CfgStripeGroup> stripe_groups;
  std::vector<std::string> problems;  // malformed lines, in file order
};

VolumeConfig parse_volume_config(std::string_view text);

// A number with an optional size letter (K, M, G, T, either case) right
// after the digits; further letters after the size letter are ignored, two
// size letters make no number.
std::optional<std::uint64_t> parse_size(std::string_view word);
// Yes/Enabled/Up or No/Disabled/Down, ignoring case.
std::optional<bool> parse_switch(std::string_view word);
// Letters, digits, '_', '.', '-'; not empty, at most 255, not "." or "..".
bool valid_name(std::string_view name);

}  // namespace fssim
