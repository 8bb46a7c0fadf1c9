// The simulated file system's tolerant volume configuration reader and its
// fault switch file: any text reads without a crash, and every name the
// reader keeps is one that is safe to use in a path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fssim/faults.h"
#include "fssim/volcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fssim::VolumeConfig cfg = fssim::parse_volume_config(text);
  for (const auto& t : cfg.disk_types) {
    if (!fssim::valid_name(t.name)) std::abort();
  }
  for (const auto& d : cfg.disks) {
    if (!fssim::valid_name(d.label)) std::abort();
  }
  for (const auto& g : cfg.stripe_groups) {
    if (!fssim::valid_name(g.name)) std::abort();
    for (const auto& n : g.nodes) {
      if (!fssim::valid_name(n.disk) || n.rotation < 0) std::abort();
    }
  }
  fssim::parse_size(text);
  fssim::Faults faults = fssim::Faults::parse(text);
  for (const auto& f : faults.all()) faults.number(f.name, 3);
  return 0;
}
