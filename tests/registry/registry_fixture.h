// A fresh root for each registry test: the configuration directory, /var/run,
// the proxied session directory and a copy of the log, with tracing on. The
// process-wide registry and address mapping start empty.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/CacheVendor.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "platform/log_sink.h"
#include "platform/plist/value.h"
#include "tests/support/temp_dir.h"

namespace registry_test {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// These paths are joined to the root by plain concatenation, so they start with a slash. The two
// directories also end with one, so a file name can be added directly.
inline constexpr const char kConfigDir[] = "/Library/Filesystems/Vorn/config/";
inline constexpr const char kProxiedSessions[] = "/var/keelhubd/proxied_sessions/";
inline constexpr const char kSystemsCache[] = "/var/run/vorn_systems_cache.plist";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories are made up front so that code under test can create files in them, such as
    // the systems cache in /var/run.
    for (const char* dir : {kConfigDir, kProxiedSessions, "/var/run/", "/Library/Filesystems/Vorn/bin/"})
      std::filesystem::create_directories(path(dir));
    // The flag file is in place before the logging state is reset, and the log then goes to a file
    // under the root, from which log() reads it back.
    write("/var/keelhubd/enable_vorn_logging", "");
    talmo::logging::reset_for_tests();
    platform::set_log_file(path("/log"));
    reset_process_state();
  }
  // The caches and the log target belong to the process and outlive the fixture. They are put back
  // here, while root_ still exists, so the next test inherits neither records nor a log file in an
  // old root.
  void TearDown() override {
    reset_process_state();
    platform::set_log_file("");
  }

  // The registry is cleared through its own call, while the mapping is edited in place and
  // therefore needs the lock around the edit.
  static void reset_process_state() {
    CacheVendor::discoveredVornSystemsCache()->clear();
    ThreadSafeDictionaryCache* mapping = CacheVendor::multiNICConnectionMappingCache();
    mapping->lock();
    mapping->dictionaryForEditing().clear();
    mapping->unlock();
  }

  // Strings are joined here because the path operator of std::filesystem would drop the root when
  // the right side is absolute. The argument must begin with a slash.
  std::string path(const std::string& absolute) const { return root_.path() + absolute; }

  // Missing parent directories are created and an existing file is replaced. The stream closes at
  // the end of the statement, so the contents can be read as soon as this returns.
  void write(const std::string& absolute, const std::string& contents) const {
    std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
    std::ofstream(path(absolute), std::ios::binary) << contents;
  }
  // The file is named after the address and holds the session ID; saving one ID under several
  // addresses makes them one machine.
  void save_session(const std::string& address, const std::string& id) const {
    write(std::string(kProxiedSessions) + address, id);
  }

  // Reads the whole log on every call, so it includes the latest lines. A log that does not exist
  // yet gives an empty string.
  std::string log() const {
    std::ifstream in(path("/log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Searches everything logged since SetUp, not just the last call, so the text should be specific
  // to the event a test is after.
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Returns the array by value, so a test can keep one state and compare it after further changes.
  static Array registry() { return CacheVendor::discoveredVornSystemsCache()->snapshot(); }
  static void set_registry(Array records) { CacheVendor::discoveredVornSystemsCache()->setArray(std::move(records)); }
  static std::optional<Value> mapped(const std::string& address) {
    return CacheVendor::multiNICConnectionMappingCache()->objectForKey(address);
  }

  // A member of the fixture is built before SetUp and destroyed after TearDown, so the root covers
  // both.
  TempRoot root_;
};

inline Value strings(const std::vector<std::string>& list) {
  Array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// The name follows from the serial number: disk("A") is called "lun-A". Records are compared by
// serial number, so tests pass just that.
inline Value disk(const std::string& serial) { return Dictionary{{"name", "lun-" + serial}, {"serialNumber", serial}}; }

inline Value disks(const std::vector<std::string>& serials) {
  Array out;
  for (const auto& s : serials) out.push_back(disk(s));
  return out;
}

// A complete discovered computer record.
inline Value computer(const std::string& name, const std::string& address, const std::vector<std::string>& addresses,
                      Value visible_disks = Value(Array{})) {
  // A null visible_disks leaves the key out, which differs from the default empty array: the first
  // computer does not say what it sees, the second says it sees nothing. An empty address list
  // likewise leaves "IPv4Addresses" out.
  Dictionary props{{"role", "CLIENT"}, {"computerName", name}};
  if (!visible_disks.is_null()) props.set("visibleDisks", std::move(visible_disks));
  Dictionary record{{"ServiceName", name}, {"IPv4Address", address}, {"properties", std::move(props)}};
  if (!addresses.empty()) record.set("IPv4Addresses", strings(addresses));
  return record;
}

// The same record without "properties": a computer that could not be asked.
inline Value unreachable(Value record) {
  // The record is taken by value, so the caller's own stays complete. It must be a dictionary,
  // since the pointer is followed unchecked.
  record.dict_if()->erase("properties");
  return record;
}

inline std::vector<std::string> service_names(const Array& records) {
  std::vector<std::string> names;
  // A record without a name still takes a place, as "?", so positions match those of the records.
  for (const Value& r : records) names.push_back(r.get("ServiceName") ? r.get("ServiceName")->string_or("?") : "?");
  return names;
}

// Zero means that no record has this name, and -1 that one exists without an integer count. Only
// the first record with the name is looked at.
inline std::int64_t count_of(const Array& records, const std::string& name) {
  for (const Value& r : records)
    if (r.get("ServiceName") && *r.get("ServiceName") == Value(name))
      return r.get("Count") ? r.get("Count")->int_or(-1) : -1;
  return 0;
}

}  // namespace registry_test
