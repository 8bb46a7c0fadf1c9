// A stand-in plug-in bundle: hands out the process-wide containers it sees.
#include "common/CacheVendor.h"

extern "C" void* probe_discovered_systems() { return CacheVendor::discoveredVornSystemsCache(); }
extern "C" void* probe_multi_nic_mapping() { return CacheVendor::multiNICConnectionMappingCache(); }
