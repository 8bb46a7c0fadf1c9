// Tolerant volume configuration reader.
#include "fssim/volcfg.h"

#include <cctype>
#include <sstream>
#include <strings.h>

namespace fssim {
namespace {

// Compares sizes first, so the loop can index both strings with one counter. Each char goes
// through unsigned char because tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits on runs of whitespace, so indentation and tabs don't matter. A blank line gives an empty
// vector, which the parser uses to skip it.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Other covers unknown and malformed sections, so that their keys are dropped instead of landing
// in the section before.
enum class Section { Global, DiskType, Disk, StripeGroup, Other };

}  // namespace

// Reads digits, then at most one size letter, and ignores whatever follows: "4K" and "4KB" both
// give 4 << 10 = 4096, "4KM" gives nothing. A word without leading digits, or a value that doesn't
// fit 64 bits, also gives nothing.
std::optional<std::uint64_t> parse_size(std::string_view w) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) {
    std::uint64_t d = static_cast<std::uint64_t>(w[i] - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently: passing
    // means v * 10 + d still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  int shift = -1;
  int letters = 0;
  // Goes on past the first size letter only to count adjacent ones; the first other character ends
  // the scan, so the B of "KB" does no harm.
  while (i < w.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(w[i])));
    int s = c == 'K' ? 10 : c == 'M' ? 20 : c == 'G' ? 30 : c == 'T' ? 40 : -1;
    if (s < 0) break;
    shift = s;
    ++letters;
    ++i;
  }
  if (letters > 1) return std::nullopt;
  if (shift > 0) {
    // Refuses a shift that would push set bits out: 16777215T fits, 16777216T would be 2^24 * 2^40
    // = 2^64 and is rejected.
    if (v > (UINT64_MAX >> shift)) return std::nullopt;
    v <<= shift;
  }
  return v;
}

// An empty result means the word is neither form, which callers must keep apart from false.
std::optional<bool> parse_switch(std::string_view w) {
  for (auto t : {"yes", "enabled", "up"}) {
    if (iequals(w, t)) return true;
  }
  for (auto f : {"no", "disabled", "down"}) {
    if (iequals(w, f)) return false;
  }
  return std::nullopt;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Walks the text once, with section deciding how a key is read. It never fails as a whole: bad
// lines go to problems and reading continues, so a caller must look at problems before relying on
// the result.
VolumeConfig parse_volume_config(std::string_view text) {
  VolumeConfig cfg;
  Section section = Section::Global;
  int line_number = 0;
  std::size_t pos = 0;
  // The <= gives empty text, and text ending in a line break, one last empty line; pos then
  // becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    // A '#' starts a comment anywhere in the line, so no value can contain one.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = words_of(line);
    if (words.empty()) continue;
    auto problem = [&](const std::string& what) {
      cfg.problems.push_back("line " + std::to_string(line_number) + ": " + what);
    };

    if (words[0].front() == '[') {
      // "[Kind Name]"; a comment may have cut the closing bracket.
      bool shaped = words.size() == 2 || (words.size() == 3 && words[2] == "]");
      std::string name = shaped ? words[1] : std::string();
      // "[Disk d1]" splits into "[Disk" and "d1]", so the bracket is still attached to the name
      // here. In "[Disk d1 ]" it is a word of its own and the name is already bare.
      if (!name.empty() && name.back() == ']') name.pop_back();
      std::string kind = words[0].substr(1);
      if (!valid_name(name)) {
        problem("malformed section tag '" + words[0] + (words.size() > 1 ? " " + words[1] : "") + "'");
        // Leaving the old section active would apply the keys below the bad tag to the previous
        // entry.
        section = Section::Other;
        continue;
      }
      // Each recognised tag appends a new entry, even for a repeated name; the keys that follow
      // reach it through back(). Pushing and setting section must therefore stay together, or
      // back() could hit an empty vector.
      if (iequals(kind, "DiskType")) {
        section = Section::DiskType;
        cfg.disk_types.push_back(CfgDiskType{name, std::nullopt, std::nullopt});
      } else if (iequals(kind, "Disk")) {
        section = Section::Disk;
        cfg.disks.push_back(CfgDisk{name, true, ""});
      } else if (iequals(kind, "StripeGroup")) {
        section = Section::StripeGroup;
        CfgStripeGroup g;
        g.name = name;
        cfg.stripe_groups.push_back(std::move(g));
      } else {
        section = Section::Other;
      }
      continue;
    }

    const std::string& key = words[0];
    // A key without a value gets an empty string, which parse_size, parse_switch and valid_name
    // all refuse, so it is reported like any bad value.
    const std::string value = words.size() > 1 ? words[1] : std::string();
    // Leaves the target as it was when the word is bad, so the default or an earlier good line
    // still holds.
    auto want_switch = [&](bool& out) {
      auto v = parse_switch(value);
      if (v) {
        out = *v;
      } else {
        problem("bad value '" + value + "' for " + key);
      }
    };
    switch (section) {
      case Section::Global:
        if (iequals(key, "FsBlockSize")) {
          // Unlike the switches, a bad value here clears a block size set by an earlier line.
          cfg.block_size = parse_size(value);
          if (!cfg.block_size) problem("bad FsBlockSize '" + value + "'");
        } else if (iequals(key, "Quotas")) {
          want_switch(cfg.quotas);
        } else if (iequals(key, "GlobalSuperUser")) {
          want_switch(cfg.global_super_user);
        } else if (iequals(key, "WindowsSecurity")) {
          want_switch(cfg.windows_security);
        }
        break;
      case Section::DiskType: {
        auto& t = cfg.disk_types.back();
        if (iequals(key, "Sectors") || iequals(key, "SectorSize")) {
          auto n = parse_size(value);
          if (!n) {
            problem("bad value '" + value + "' for " + key);
          } else if (iequals(key, "Sectors")) {
            t.sectors = n;
          } else {
            t.sector_size = n;
          }
        }
        break;
      }
      case Section::Disk: {
        auto& d = cfg.disks.back();
        if (iequals(key, "Status")) {
          want_switch(d.up);
        } else if (iequals(key, "Type")) {
          if (valid_name(value)) {
            d.type = value;
          } else {
            problem("bad disk type '" + value + "'");
          }
        }
        break;
      }
      case Section::StripeGroup: {
        auto& g = cfg.stripe_groups.back();
        // Needs a disk name and a number, as in "Node d1 0"; further words are ignored. Nodes keep
        // their file order.
        if (iequals(key, "Node")) {
          std::int64_t rotation = 0;
          bool ok = words.size() >= 3 && valid_name(words[1]);
          if (ok) {
            auto r = parse_size(words[2]);
            // parse_size yields unsigned 64-bit values while rotation is signed, so the upper half
            // of the range is refused before the cast.
            ok = r.has_value() && *r <= static_cast<std::uint64_t>(INT64_MAX);
            if (ok) rotation = static_cast<std::int64_t>(*r);
          }
          if (ok) {
            g.nodes.push_back(CfgNode{words[1], rotation});
          } else {
            problem("malformed Node line in stripe group " + g.name);
          }
        } else if (iequals(key, "Status")) {
          want_switch(g.up);
        } else if (iequals(key, "Exclusive")) {
          want_switch(g.exclusive);
        } else if (iequals(key, "Metadata")) {
          want_switch(g.metadata);
        } else if (iequals(key, "Journal")) {
          want_switch(g.journal);
        } else if (iequals(key, "Read")) {
          want_switch(g.read);
        } else if (iequals(key, "Write")) {
          want_switch(g.write);
        } else if (iequals(key, "Affinity")) {
          if (valid_name(value)) {
            g.affinity = value;
          } else {
            problem("bad affinity '" + value + "'");
          }
        } else if (iequals(key, "MultiPathMethod")) {
          // Stored unchecked, so whoever uses it must handle unknown words.
          g.multipath = value;
        } else if (iequals(key, "StripeBreadth")) {
          auto n = parse_size(value);
          if (n) {
            g.breadth = *n;
          } else {
            problem("bad StripeBreadth '" + value + "'");
          }
        }
        break;
      }
      case Section::Other: break;
    }
  }
  return cfg;
}

}  // namespace fssim
