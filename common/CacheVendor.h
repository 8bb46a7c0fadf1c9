// The two in-memory containers that are shared by every thread of both
// plug-ins in one host process. They live in the shared library talmocommon,
// which both plug-in bundles link, so there is exactly one of each per
// process. Each is created on its first request and never destroyed.
#pragma once

#include "common/ThreadSafeCache.h"

class CacheVendor {
 public:
  CacheVendor() = delete;

  // The registry of discovered SAN computers.
  static ThreadSafeArrayCache* discoveredVornSystemsCache();
  // Maps an address of a computer to another address of the same computer
  // that was reachable when the first was not.
  static ThreadSafeDictionaryCache* multiNICConnectionMappingCache();
};
