// The registry's costs over registries of 8 to 512 computers: the computer
// list filtered by shared LUNs (a snapshot and a walk), the lookup of a
// computer by its last address (host comparisons with every record before
// it), and one advertisement counted in and out (two whole-registry
// diagnostic writes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/CacheVendor.h"
#include "common/talmo_common.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// The first and second address of computer i.
std::string address_of(int i, int net = 77) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A registry of n computers that see four LUNs each, every other one
// sharing a LUN with this computer, whose own record comes last.
void fill_registry(int n) {
  Array records;
  for (int i = 0; i < n; ++i) {
    Array disks;
    for (int d = 0; d < 4; ++d) {
      const std::string serial = (i % 2 == 0 && d == 0) ? "SHARED" : "SN" + std::to_string(i) + "-" + std::to_string(d);
      disks.emplace_back(Dictionary{{"name", "lun" + std::to_string(d)}, {"serialNumber", serial}});
    }
    const std::string ip = address_of(i);
    records.emplace_back(Dictionary{{"ServiceName", "C:47:token" + std::to_string(i) + ":4:"},
                                    {"IPv4Address", ip},
                                    {"IPv4Addresses", Array{ip, address_of(i, 78)}},
                                    {"properties", Dictionary{{"visibleDisks", disks}, {"role", "CLIENT"}}},
                                    {"Count", 1}});
  }
  auto local = get_host_ips();
  const std::string self = local.empty() ? "10.79.0.1" : local.front();
  records.emplace_back(Dictionary{
      {"ServiceName", "S:47:self:1:"},
      {"IPv4Address", self},
      {"properties", Dictionary{{"visibleDisks", Array{Dictionary{{"name", "lun"}, {"serialNumber", "SHARED"}}}}}},
      {"Count", 1}});
  CacheVendor::discoveredVornSystemsCache()->setArray(std::move(records));
}

class Root {
 public:
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "registry-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(path_ + "/var/run");
    platform::set_root(path_);
  }
  ~Root() {
    platform::set_root("");
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
};

void BM_ComputerListSharingLuns(benchmark::State& state) {
  Root root;
  fill_registry(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(get_list_of_computers(false, true));
  state.SetComplexityN(state.range(0));
}

void BM_RegisteredComputerByLastAddress(benchmark::State& state) {
  Root root;
  const int n = static_cast<int>(state.range(0));
  fill_registry(n);
  const std::string last = address_of(n - 1, 78);
  for (auto _ : state) benchmark::DoNotOptimize(get_registered_computer_by_ip(last));
  state.SetComplexityN(state.range(0));
}

void BM_AdvertisementInAndOut(benchmark::State& state) {
  Root root;
  fill_registry(static_cast<int>(state.range(0)));
  const Value record = CacheVendor::discoveredVornSystemsCache()->snapshot().front();
  const std::string name = record.get("ServiceName")->string_or();
  for (auto _ : state) {
    add_computer_to_cached_list(record);
    remove_computer_from_cached_list(name);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ComputerListSharingLuns)->RangeMultiplier(8)->Range(8, 512)->Complexity();
BENCHMARK(BM_RegisteredComputerByLastAddress)->RangeMultiplier(8)->Range(8, 512)->Complexity();
BENCHMARK(BM_AdvertisementInAndOut)->RangeMultiplier(8)->Range(8, 512)->Complexity();

}  // namespace

BENCHMARK_MAIN();
