// Lock-guarded containers. The lock is recursive so that a caller holding it
// across a sequence of operations does not block itself.
#include "common/ThreadSafeCache.h"

ThreadSafeCache::ThreadSafeCache() { initialize(); }

ThreadSafeCache::~ThreadSafeCache() {
  // Derived parts are gone by now; the base clear() is what runs here.
  clear();
}

void ThreadSafeCache::initialize() { (void)creationLock(); }

std::mutex& ThreadSafeCache::creationLock() {
  // Never destroyed: shared containers may be asked for during exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

plist::Dictionary& ThreadSafeDictionaryCache::dictionaryForEditing() {
  std::lock_guard guard(_lock);
  if (!_dict) _dict.emplace();
  return *_dict;
}

std::optional<plist::Value> ThreadSafeDictionaryCache::objectForKey(std::string_view key) {
  std::lock_guard guard(_lock);
  if (!_dict) return std::nullopt;
  const plist::Value* value = _dict->find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void ThreadSafeArrayCache::clear() {
  std::lock_guard guard(_lock);
  _array = plist::Array();
}

void ThreadSafeArrayCache::setArray(plist::Array array) {
  std::lock_guard guard(_lock);
  _array = std::move(array);
}

plist::Array& ThreadSafeArrayCache::arrayForEditing() {
  std::lock_guard guard(_lock);
  return _array;
}

plist::Array ThreadSafeArrayCache::snapshot() {
  std::lock_guard guard(_lock);
  return _array;
}
