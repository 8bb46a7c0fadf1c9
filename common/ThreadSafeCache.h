// Lock-guarded containers shared between threads. Every operation takes the
// container's own recursive lock, so a caller may hold lock() across several
// operations (and nest them) to make a read-modify-write atomic for the other
// users:
//
//   cache->lock();
//   cache->arrayForEditing().push_back(record);
//   cache->unlock();
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/plist/value.h"

class ThreadSafeCache {
 public:
  ThreadSafeCache();
  virtual ~ThreadSafeCache();
  ThreadSafeCache(const ThreadSafeCache&) = delete;
  ThreadSafeCache& operator=(const ThreadSafeCache&) = delete;

  // Creates the process-wide creation lock (once; later calls do nothing).
  static void initialize();
  // The process-wide plain lock that guards the creation of shared containers.
  static std::mutex& creationLock();

  // Empties the container; the base class holds nothing.
  virtual void clear() {}
  void lock() { _lock.lock(); }
  void unlock() { _lock.unlock(); }

 protected:
  std::recursive_mutex _lock;
};

class ThreadSafeDictionaryCache : public ThreadSafeCache {
 public:
  // The live dictionary (created empty on first use). Hold lock() while
  // changing it.
  plist::Dictionary& dictionaryForEditing();
  // A copy of the entry for key, or none.
  std::optional<plist::Value> objectForKey(std::string_view key);

 private:
  std::optional<plist::Dictionary> _dict;
};

class ThreadSafeArrayCache : public ThreadSafeCache {
 public:
  void clear() override;
  // Replaces the contents; the cache takes the array over.
  void setArray(plist::Array array);
  // The live array. Hold lock() while changing it.
  plist::Array& arrayForEditing();
  // A copy of the current contents, usable without any lock.
  plist::Array snapshot();

 private:
  plist::Array _array;
};
