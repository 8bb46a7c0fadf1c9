// Process-wide containers, created under the creation lock so that
// concurrent first requests get the same object.
#include "common/CacheVendor.h"

#include <mutex>

namespace {

template <typename Cache>
Cache* vend(Cache*& slot) {
  std::lock_guard guard(ThreadSafeCache::creationLock());
  if (slot == nullptr) slot = new Cache;
  return slot;
}

ThreadSafeArrayCache* g_discovered_systems = nullptr;
ThreadSafeDictionaryCache* g_multi_nic_mapping = nullptr;

}  // namespace

ThreadSafeArrayCache* CacheVendor::discoveredVornSystemsCache() { return vend(g_discovered_systems); }

ThreadSafeDictionaryCache* CacheVendor::multiNICConnectionMappingCache() { return vend(g_multi_nic_mapping); }
