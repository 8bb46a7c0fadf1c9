// Cache files with a maximum age, the lock-guarded containers, and the
// process-wide containers that every module of the process shares.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/CacheVendor.h"
#include "common/ThreadSafeCache.h"
#include "common/talmo_caching.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Gives each test its own temporary root directory and a fake clock, so that cache paths, file
// ages and deletions stay inside the test. Both are handed to the platform layer through free
// functions and outlast the fixture unless undone, so TearDown has to take them back.
class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "caching-test-XXXXXX").string();
    // mkdtemp overwrites the trailing X's in place, so it needs the string's own writable buffer.
    // Afterwards pattern holds the real directory name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // A save does not create parent directories, as SaveOfNothingWritesNothing checks, so the
    // directory that the cache names resolve to has to exist first.
    fs::create_directories(root_ + "/var/run");
    platform::set_root(root_);
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    // clock_ is a member and dies with the fixture. A pointer left installed would dangle in the
    // next test.
    platform::set_clock(nullptr);
    platform::set_root("");
    fs::remove_all(root_);
  }

  // Sets the file's modification time to `age` before the clock's now.
  void age_file(const std::string& path, std::chrono::milliseconds age) {
    // A negative age gives a time after now, which is how the rows for files dated in the future
    // are made.
    auto when = clock_.now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Access and modification time get the same value, split into whole seconds and the remaining
    // nanoseconds: 1500000000 ns becomes 1 s and 500000000 ns.
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Only the permission bits are kept, without the file type. A failed stat gives 0, so a
    // missing file cannot pass for one with mode 0644 or 0600.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string path(const char* name) const { return talmo::cache_file_path(name); }

  platform::FakeClock clock_;
  std::string root_;
  const Value dict_ = Dictionary{{"properties", Dictionary{{"unprivilegedReply", "NO"}}}};
};

TEST_F(CacheFiles, NamesResolveUnderTheRoot) {
  EXPECT_EQ(path(talmo::kVersionsCache), root_ + "/var/run/vorn_versions_cache.plist");
}

// With a limit of 60 seconds the two ends differ: a file 59999 ms old is fresh and one of exactly
// 60 s is stale, while a file dated exactly 60 s ahead is still fresh and only 61 s ahead is
// stale.
TEST_F(CacheFiles, FileIsFreshUntilItReachesTheMaximumAge) {
  const std::string p = path(talmo::kUnprivilegedPropertiesCache);
  struct Case {
    std::chrono::milliseconds age;
    bool returned;
  } cases[] = {{std::chrono::seconds(59), true},
               {std::chrono::milliseconds(59999), true},
               {std::chrono::seconds(60), false},
               {std::chrono::seconds(600), false},
               // Dated in the future: a small skew stays fresh, a clock
               // stepped back by more than the maximum age makes it stale.
               {-std::chrono::seconds(5), true},
               {-std::chrono::seconds(60), true},
               {-std::chrono::seconds(61), false},
               {-std::chrono::seconds(3600), false}};
  for (const Case& c : cases) {
    // The file is saved anew for each row, because reading a stale one deletes it.
    ASSERT_TRUE(save_cached_data(p, dict_));
    age_file(p, c.age);
    auto got = get_cached_data(p, 60);
    EXPECT_EQ(got.has_value(), c.returned) << c.age.count();
    if (c.returned) {
      EXPECT_EQ(*got, dict_);
    } else {
      EXPECT_FALSE(fs::exists(p)) << "a stale file is deleted";
    }
  }
}

TEST_F(CacheFiles, AgeIsMeasuredAgainstTheClock) {
  const std::string p = path(talmo::kOwnedSystemsCache);
  ASSERT_TRUE(save_cached_data(p, Array{Value("a")}));
  // Dates the file at the fake clock's now, so that the 61 second step below makes up its whole
  // age.
  age_file(p, std::chrono::seconds(0));
  EXPECT_TRUE(get_cached_data(p, 60));
  clock_.advance(std::chrono::seconds(61));
  EXPECT_FALSE(get_cached_data(p, 60));
}

TEST_F(CacheFiles, OnlyArraysAndDictionariesAreData) {
  const std::string p = path(talmo::kSystemsCache);
  ASSERT_TRUE(save_cached_data(p, Array{Value(1), Value("two")}));
  // A limit of 1e9 seconds, more than 31 years, keeps age out of the result, so only the contents
  // decide.
  auto got = get_cached_data(p, 1e9);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_array());

  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"plain string", *plist::to_xml(Value("just text"))},
      {"damaged", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
      {"not xml", "\x01\x02garbage"},
  };
  // The first row is well-formed XML and is turned down for its type; the other two fail as XML.
  for (const Case& c : cases) {
    // The stream is a temporary that closes at the end of the statement, so the contents are
    // written out before the read.
    std::ofstream(p, std::ios::trunc) << c.contents;
    EXPECT_FALSE(get_cached_data(p, 1e9)) << c.name;
    EXPECT_TRUE(fs::exists(p)) << c.name << ": a damaged file stays";
  }
  fs::remove(p);
  EXPECT_FALSE(get_cached_data(p, 60));
}

TEST_F(CacheFiles, SaveWritesEveryoneReadableAndTheSecretHolderOwnerOnly) {
  // A mask of 0077 would strip the group and other bits from a newly created file. The mode must
  // come out as 0644 all the same.
  mode_t old = ::umask(0077);
  const std::string p = path(talmo::kVersionsCache);
  EXPECT_TRUE(save_cached_data(p, dict_));
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_EQ(plist::read_file(p), dict_);

  ::umask(0);
  // With a mask of 0 nothing is stripped by the process, so 0600 has to come from the save itself:
  // by default for this file, and through the mask argument for the next one.
  const std::string privileged = path(talmo::kPropertiesCache);
  EXPECT_TRUE(save_cached_data(privileged, dict_));
  EXPECT_EQ(mode_of(privileged), 0600u);
  const std::string other = path(talmo::kFibreStatsCache);
  EXPECT_TRUE(save_cached_data(other, dict_, talmo::kOwnerOnlyMask));
  EXPECT_EQ(mode_of(other), 0600u);
  // umask returns the mask it replaces, so this line restores the old one and also checks that no
  // save left a changed mask behind.
  EXPECT_EQ(::umask(old), 0u);
}

TEST_F(CacheFiles, SaveOfNothingWritesNothing) {
  const std::string p = path(talmo::kRecentFibreActivity);
  EXPECT_FALSE(save_cached_data(p, std::nullopt));
  // A default-constructed Value inside the optional is turned down just like an empty optional.
  EXPECT_FALSE(save_cached_data(p, Value()));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(save_cached_data(root_ + "/missing-dir/x.plist", dict_));
}

// Covers a builder that gathers its data, loses the race to a removal, and would then bring the
// outdated contents back. It takes a stamp before building, and a removal of that path in between
// makes the save refuse.
TEST_F(CacheFiles, ABuildBegunBeforeARemovalIsNotSaved) {
  const std::string p = path(talmo::kPropertiesCache);
  const std::string other = path(talmo::kVersionsCache);
  const std::uint64_t before = cached_data_stamp(p);
  const std::uint64_t other_before = cached_data_stamp(other);
  // No file exists at this path yet. The removal must outdate the stamp even so, since a builder
  // may be about to create the file.
  remove_cached_data(p);
  EXPECT_FALSE(save_cached_data_if_current(p, dict_, before));
  EXPECT_FALSE(fs::exists(p));
  // Other files keep their stamps; a stamp taken after the removal saves.
  EXPECT_TRUE(save_cached_data_if_current(other, dict_, other_before));
  EXPECT_TRUE(save_cached_data_if_current(p, dict_, cached_data_stamp(p)));
  age_file(p, std::chrono::seconds(0));
  EXPECT_EQ(get_cached_data(p, 60), dict_);
}

TEST_F(CacheFiles, RemoveDeletesAndToleratesAMissingFile) {
  const std::string p = path(talmo::kPropertiesCache);
  ASSERT_TRUE(save_cached_data(p, dict_));
  remove_cached_data(p);
  EXPECT_FALSE(fs::exists(p));
  remove_cached_data(p);
  EXPECT_FALSE(fs::exists(p));
}

// --- containers ---------------------------------------------------------------------

TEST(ThreadSafeArrayCache, SnapshotKeepsTheContentsOfItsMoment) {
  ThreadSafeArrayCache cache;
  EXPECT_TRUE(cache.snapshot().empty());
  cache.setArray(Array{Value("a"), Value("b")});
  // The snapshot has to own its contents, or the next setArray would change what the holder sees.
  Array before = cache.snapshot();
  cache.setArray(Array{Value("c")});
  EXPECT_EQ(before, (Array{Value("a"), Value("b")}));
  EXPECT_EQ(cache.snapshot(), Array{Value("c")});

  cache.lock();
  cache.lock();  // recursive
  // arrayForEditing gives a reference to the live array, so it is used only while the lock is
  // held.
  cache.arrayForEditing().push_back(Value("d"));
  // The snapshot is taken while this thread holds the lock twice, and must return "c" and "d"
  // without blocking. Two lock calls need two unlock calls.
  EXPECT_EQ(cache.snapshot().size(), 2u);
  cache.unlock();
  cache.unlock();
  cache.clear();
  EXPECT_TRUE(cache.snapshot().empty());
}

// Each writer adds its two elements under a single lock, with a yield between them to invite a
// switch at the worst moment. The size is odd only while the lock is held, so a reader that sees
// an odd size has seen half an edit.
TEST(ThreadSafeArrayCache, EditsUnderTheLockAreAtomicForReaders) {
  ThreadSafeArrayCache cache;
  std::atomic<bool> odd_seen{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        cache.lock();
        Array& a = cache.arrayForEditing();
        a.emplace_back(i);
        std::this_thread::yield();
        a.emplace_back(i);
        // Keeps the array small without upsetting the parity: 66 elements go back to 64.
        if (a.size() > 64) a.erase(a.begin(), a.begin() + 2);
        cache.unlock();
      }
    });
  }
  std::thread reader([&] {
    // The reader runs until done is set, which happens after the writers are joined, so it samples
    // throughout their work.
    while (!done) {
      if (cache.snapshot().size() % 2 != 0) odd_seen = true;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(odd_seen);
}

TEST(ThreadSafeDictionaryCache, EntriesAreLiveAndOutliveClear) {
  ThreadSafeDictionaryCache cache;
  EXPECT_FALSE(cache.objectForKey("10.0.0.1"));
  cache.lock();
  cache.dictionaryForEditing().set("10.0.0.1", Value("10.0.1.1"));
  cache.unlock();
  EXPECT_EQ(cache.objectForKey("10.0.0.1"), Value("10.0.1.1"));
  // In this container an entry can still be looked up after clear, unlike ThreadSafeArrayCache,
  // whose clear leaves an empty snapshot.
  cache.clear();
  EXPECT_EQ(cache.objectForKey("10.0.0.1"), Value("10.0.1.1"));
}

TEST(CacheVendor, ConcurrentFirstRequestsGetOneObject) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  // Sized before the threads start, so that each thread writes only its own slots and needs no
  // lock.
  std::vector<const void*> arrays(kThreads), dicts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Holds all 16 threads until the last has started, so that their first requests overlap. An
      // object created twice would show up as a second address in the sets below.
      while (ready < kThreads) {
      }
      arrays[i] = CacheVendor::discoveredVornSystemsCache();
      dicts[i] = CacheVendor::multiNICConnectionMappingCache();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(arrays.begin(), arrays.end()).size(), 1u);
  EXPECT_EQ(std::set<const void*>(dicts.begin(), dicts.end()).size(), 1u);
  EXPECT_NE(arrays[0], nullptr);
  EXPECT_NE(arrays[0], dicts[0]);
}

TEST(CacheVendor, ModulesLoadedSeparatelyShareTheContainers) {
  // RTLD_LOCAL keeps the symbols of one probe from being offered to the other, so sharing cannot
  // come about just because the first probe was loaded.
  void* a = ::dlopen(CACHE_PROBE_A, RTLD_NOW | RTLD_LOCAL);
  void* b = ::dlopen(CACHE_PROBE_B, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(a, nullptr) << ::dlerror();
  ASSERT_NE(b, nullptr) << ::dlerror();
  using Probe = void* (*)();
  // Both modules export the same function names, so each lookup has to go through its own handle.
  auto a_systems = reinterpret_cast<Probe>(::dlsym(a, "probe_discovered_systems"));
  auto b_systems = reinterpret_cast<Probe>(::dlsym(b, "probe_discovered_systems"));
  auto a_mapping = reinterpret_cast<Probe>(::dlsym(a, "probe_multi_nic_mapping"));
  auto b_mapping = reinterpret_cast<Probe>(::dlsym(b, "probe_multi_nic_mapping"));
  ASSERT_TRUE(a_systems && b_systems && a_mapping && b_mapping);
  // The probe returns void*, so the compiler cannot check this cast. It holds only while the probe
  // hands out a ThreadSafeArrayCache.
  auto* shared = static_cast<ThreadSafeArrayCache*>(a_systems());
  EXPECT_EQ(shared, b_systems());
  EXPECT_EQ(shared, CacheVendor::discoveredVornSystemsCache());
  EXPECT_EQ(a_mapping(), b_mapping());
  // Written through one module's pointer and read through the other's, so the contents are
  // compared as well as the address.
  shared->setArray(Array{Value("seen by every module")});
  EXPECT_EQ(static_cast<ThreadSafeArrayCache*>(b_systems())->snapshot(), Array{Value("seen by every module")});
  ::dlclose(a);
  ::dlclose(b);
}

}  // namespace
