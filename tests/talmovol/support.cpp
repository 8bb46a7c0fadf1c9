/*
 * Builds a volume's configuration as text, a fixed head followed by one stripe group per pool, and
 * writes it as the volume's .cfg file. Every pool uses LUN1, the only disk declared.
 */
#include "support.h"

namespace talmovol_test {

void Sandbox::add_volume(const std::string& name, const std::vector<std::pair<std::string, std::string>>& pools) const {
  std::string text =
      "GlobalSuperUser Yes\nFsBlockSize 4K\n\n[DiskType DataType]\nSectors 1M\nSectorSize 512\n\n"
      "[Disk LUN1]\nStatus Up\nType DataType\n\n";
  for (const auto& [pool, affinity] : pools) {
    text += "[StripeGroup " + pool + "]\nStatus Up\n";
    if (!affinity.empty()) text += "Affinity " + affinity + "\n";
    text += "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode LUN1 0\n\n";
  }
  write("/Library/Filesystems/Vorn/config/" + name + ".cfg", text);
}

}  // namespace talmovol_test
