// The registry of discovered computers: counting advertisements in and out,
// replacing a computer's old advertisement, the diagnostic file written after
// each change, and the queries over hand-built registry contents.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

class Registry : public RegistryTest {
 protected:
  // The diagnostic file holds exactly what the registry holds.
  void expect_cache_file_matches() const {
    // Reads the file back and compares it as a whole, order and counts included. A failed
    // assertion ends just this helper, not the test that called it.
    auto file = plist::read_file(path(kSystemsCache));
    ASSERT_TRUE(file.has_value()) << "no " << kSystemsCache;
    EXPECT_EQ(*file, Value(registry()));
    struct stat st {};
    ASSERT_EQ(::stat(path(kSystemsCache).c_str(), &st), 0);
    // The mask removes the file type bits that stat puts in the same field. 0644 lets other users
    // read the file and its owner alone write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  bool cache_file_exists() const { return std::filesystem::exists(path(kSystemsCache)); }

  // An address of this computer, or none (the test then skips).
  static std::optional<std::string> local_address() {
    // The first address stands for this computer; a host without any gives no value, which callers
    // must check before use.
    auto ips = get_host_ips();
    if (ips.empty()) return std::nullopt;
    return ips.front();
  }
};

// Has two addresses so that tests can match it by the second, and no "Count", since the registry
// adds that itself.
const Value kAlpha = computer("alpha", "198.51.100.10", {"198.51.100.10", "203.0.113.10"}, disks({"A"}));

TEST_F(Registry, AdvertisementsAreCountedInAndOut) {
  add_computer_to_cached_list(kAlpha);
  EXPECT_EQ(count_of(registry(), "alpha"), 1);
  expect_cache_file_matches();

  // The same record again raises the count and adds no second entry. A computer can be advertised
  // more than once, and each advertisement is later withdrawn separately.
  add_computer_to_cached_list(kAlpha);
  EXPECT_EQ(count_of(registry(), "alpha"), 2);
  expect_cache_file_matches();

  // The first removal lowers the count from 2 to 1 and keeps the record; the second, at 1, takes
  // it out.
  remove_computer_from_cached_list("alpha");
  EXPECT_EQ(count_of(registry(), "alpha"), 1);
  expect_cache_file_matches();
  EXPECT_TRUE(logged("remove_computer_from_cached_list: Updated alpha"));
  EXPECT_TRUE(logged("with count=1"));

  remove_computer_from_cached_list("alpha");
  EXPECT_TRUE(registry().empty());
  expect_cache_file_matches();
}

TEST_F(Registry, ThisComputerIsNeverRemoved) {
  auto local = local_address();
  if (!local) GTEST_SKIP() << "this computer has no IPv4 address";
  // The main address is not a local one. The record is recognised as this computer through the
  // second entry of its address list.
  add_computer_to_cached_list(computer("self", "198.51.100.99", {"198.51.100.99", *local}, disks({"A"})));
  remove_computer_from_cached_list("self");
  // The count is 1, so already the first removal would drop another computer's record. After two
  // calls the count is still 1, not 0 or below.
  remove_computer_from_cached_list("self");
  ASSERT_EQ(registry().size(), 1u);
  EXPECT_EQ(count_of(registry(), "self"), 1);
  EXPECT_TRUE(logged("remove_computer_from_cached_list: Kept local self"));
}

TEST_F(Registry, KnownNameMovesToTheEndWithCompleteDataOrItsOldData) {
  const Value beta = computer("beta", "198.51.100.20", {"198.51.100.20"}, disks({"B"}));
  add_computer_to_cached_list(kAlpha);
  add_computer_to_cached_list(beta);

  // Incomplete: only the count changes.
  add_computer_to_cached_list(unreachable(computer("alpha", "198.51.100.11", {"198.51.100.11"})));
  Array now = registry();
  // Even an incomplete record moves its name to the end, so the order shows which computer was
  // heard from last.
  EXPECT_EQ(service_names(now), (std::vector<std::string>{"beta", "alpha"}));
  // The new address .11 is not taken over: without "properties" the record is not trusted to
  // replace complete data.
  EXPECT_EQ(*now[1].get("IPv4Address"), Value("198.51.100.10"));
  EXPECT_EQ(*now[1].get("properties"), *kAlpha.get("properties"));
  EXPECT_EQ(count_of(now, "alpha"), 2);
  expect_cache_file_matches();

  // Complete: the new data, with the count carried on.
  const Value renewed = computer("beta", "198.51.100.21", {"198.51.100.21"}, disks({"B", "C"}));
  add_computer_to_cached_list(renewed);
  now = registry();
  EXPECT_EQ(service_names(now), (std::vector<std::string>{"alpha", "beta"}));
  // The expected value is the new record plus a count of 2, compared whole, so leftovers of the
  // old address or disks would fail.
  Value expected = renewed;
  expected.dict_if()->set("Count", 2);
  EXPECT_EQ(now[1], expected);
  expect_cache_file_matches();
}

TEST_F(Registry, NewNameReplacesOldAdvertisementsOfTheSameComputer) {
  add_computer_to_cached_list(kAlpha);
  // "gamma" shares no address with the later records and has to survive both replacements.
  add_computer_to_cached_list(computer("gamma", "198.51.100.30", {"198.51.100.30"}));
  // No "IPv4Addresses": its one address stands for them.
  add_computer_to_cached_list(computer("delta", "198.51.100.40", {}));

  // An incomplete record for a new name changes nothing, overlap or not.
  add_computer_to_cached_list(unreachable(computer("alpha-2", "203.0.113.10", {"203.0.113.10"})));
  EXPECT_EQ(service_names(registry()), (std::vector<std::string>{"alpha", "gamma", "delta"}));

  add_computer_to_cached_list(computer("alpha-2", "203.0.113.10", {"203.0.113.10", "203.0.113.11"}));
  add_computer_to_cached_list(computer("delta-2", "198.51.100.41", {"198.51.100.40", "198.51.100.41"}));
  const Array now = registry();
  EXPECT_EQ(service_names(now), (std::vector<std::string>{"gamma", "alpha-2", "delta-2"}));
  // The replacement starts its own count at 1. It is a new advertisement, so the old name's count
  // is not carried over.
  EXPECT_EQ(count_of(now, "alpha-2"), 1);
  expect_cache_file_matches();
}

TEST_F(Registry, UnreachableUnknownComputerIsDiscarded) {
  add_computer_to_cached_list(unreachable(computer("ghost", "198.51.100.66", {"198.51.100.66"})));
  EXPECT_TRUE(registry().empty());
  // The diagnostic file is written after a change, and discarding a record changes nothing, so in
  // a fresh root no file appears.
  EXPECT_FALSE(cache_file_exists());
  EXPECT_TRUE(logged("add_computer_to_cached_list: Discarded ghost"));
  EXPECT_TRUE(logged("because unreachable"));
}

TEST_F(Registry, RecordsWithoutNameOrAddressAreIgnored) {
  add_computer_to_cached_list(kAlpha);
  // The rows are no record at all, a string, a record wrapped in an array, then a missing name, a
  // missing address, and a name and an address of the wrong type. Several say "alpha", so a check
  // of the name alone would raise the count.
  const Value cases[] = {
      Value(),
      Value("alpha"),
      Value(Array{kAlpha}),
      Dictionary{{"IPv4Address", "198.51.100.10"}, {"properties", Dictionary{}}},
      Dictionary{{"ServiceName", "alpha"}, {"properties", Dictionary{}}},
      Dictionary{{"ServiceName", 7}, {"IPv4Address", "198.51.100.10"}, {"properties", Dictionary{}}},
      Dictionary{{"ServiceName", "alpha"}, {"IPv4Address", Array{"198.51.100.10"}}, {"properties", Dictionary{}}},
  };
  for (const Value& c : cases) add_computer_to_cached_list(c);
  EXPECT_EQ(service_names(registry()), (std::vector<std::string>{"alpha"}));
  // Still 1: none of the bad records was counted as another advertisement of "alpha".
  EXPECT_EQ(count_of(registry(), "alpha"), 1);

  // Removing without a name, or with an unknown one, leaves the registry as it was; the unknown
  // name is logged.
  remove_computer_from_cached_list(std::nullopt);
  remove_computer_from_cached_list("nobody-knows");
  EXPECT_TRUE(logged("remove_computer_from_cached_list: Could not find nobody-knows"));
  EXPECT_EQ(count_of(registry(), "alpha"), 1);
}

// What a peer says of its addresses becomes a file name and a connection
// target: only dotted IPv4 addresses enter.
TEST_F(Registry, AddressesThatAreNotDottedIPv4AreRefused) {
  const struct {
    const char* what;
    const char* address;
    std::vector<std::string> addresses;
    bool added;
    std::vector<std::string> kept;
  } cases[] = {
      {"well formed", "198.51.100.10", {"198.51.100.10", "203.0.113.10"}, true, {"198.51.100.10", "203.0.113.10"}},
      {"path as its address", "../../../etc/passwd", {"../../../etc/passwd"}, false, {}},
      {"address with a path", "198.51.100.10/../x", {"198.51.100.10/../x"}, false, {}},
      {"host name", "alpha.example", {"alpha.example"}, false, {}},
      {"out of range", "198.51.100.300", {"198.51.100.300"}, false, {}},
      {"a path among its addresses", "198.51.100.10", {"198.51.100.10", "../../etc"}, true, {"198.51.100.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same name is used in each case, so without clearing, an earlier record would still be
    // there and the size check would mean nothing.
    CacheVendor::discoveredVornSystemsCache()->clear();
    add_computer_to_cached_list(computer("alpha", c.address, c.addresses, disks({"A"})));
    const Array records = registry();
    ASSERT_EQ(records.size(), c.added ? 1u : 0u);
    if (c.added) {
      std::vector<std::string> kept;
      for (const Value& a : *records.front().get("IPv4Addresses")->array_if()) kept.push_back(a.string_or());
      EXPECT_EQ(kept, c.kept);
    }
    // An error is expected whenever something was refused: the whole record, or one entry, as in
    // the last row where 1 of 2 addresses is kept.
    if (!c.added || c.kept.size() < c.addresses.size()) {
      EXPECT_TRUE(logged("ERROR: add_computer_to_cached_list: Refusing the address")) << log();
    }
  }
}

TEST_F(Registry, ClearingEmptiesRegistryAndFile) {
  add_computer_to_cached_list(kAlpha);
  remove_cached_list_of_computers();
  EXPECT_TRUE(registry().empty());
  // The file stays and holds an empty array after clearing; it is not deleted. A reader sees that
  // no computers are known, not an old list.
  expect_cache_file_matches();
}

TEST_F(Registry, ConcurrentAdvertisementsAreAllCounted) {
  // Four threads with 20 additions each make a count of 80. An update lost between reading and
  // writing the count would leave fewer.
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        // Reads of the list are mixed in with the additions so that readers and writers meet on
        // the same registry.
        add_computer_to_cached_list(kAlpha);
        (void)get_list_of_computers(false, false);
      }
    });
  // All threads are joined before the vector is cleared, because destroying a thread that is still
  // joinable ends the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_of(registry(), "alpha"), kThreads * kEach);

  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // The 80 removals match the 80 additions exactly, so the last one, whichever thread makes
      // it, takes the record out.
      for (int i = 0; i < kEach; ++i) remove_computer_from_cached_list("alpha");
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(registry().empty());
  // The file is compared after the threads are done; it must show the final state and not that of
  // a writer that finished late.
  expect_cache_file_matches();
}

// --- the computer list ------------------------------------------------------------------

class ComputerList : public Registry {
 protected:
  // The address is needed both to build this computer's record and in the expected lists. When
  // there is none the test is skipped and local_ stays empty.
  void SetUp() override {
    Registry::SetUp();
    auto local = local_address();
    if (!local) GTEST_SKIP() << "this computer has no IPv4 address";
    local_ = *local;
  }
  std::string local_;
};

TEST_F(ComputerList, FlagsChooseAmongRegisteredComputers) {
  // The null value leaves "visibleDisks" out, in contrast to "none", which reports an empty list.
  Value no_disk_key = computer("nokey", "198.51.100.50", {"198.51.100.50"}, Value());
  Value bad_props = computer("badprops", "198.51.100.70", {"198.51.100.70"});
  // These records have "properties", an address or a name that is of the wrong type or missing.
  // They must be passed over in all four flag combinations without disturbing the others.
  bad_props.dict_if()->set("properties", "not a dictionary");
  Value bad_address = computer("badaddr", "198.51.100.80", {});
  bad_address.dict_if()->set("IPv4Address", 80);
  Value no_name = computer("noname", "198.51.100.90", {});
  no_name.dict_if()->erase("ServiceName");
  // This computer's record stands last on purpose, since the result has to put it first.
  set_registry({
      computer("share", "198.51.100.20", {"198.51.100.20", "203.0.113.20"}, disks({"C", "A"})),
      computer("other", "198.51.100.30", {"198.51.100.30"}, disks({"C"})),
      computer("none", "198.51.100.40", {}, disks({})),
      no_disk_key,
      unreachable(computer("noprops", "198.51.100.60", {"198.51.100.60"})),
      bad_props,
      bad_address,
      no_name,
      computer("self", local_, {local_, "203.0.113.1"}, disks({"A", "B"})),
  });

  // This computer sees A and B. "share" sees C and A and so has A in common; "other" sees just C
  // and drops out when sharing is asked for.
  struct Case {
    bool with_disks, sharing;
    std::vector<std::string> computers;
  } cases[] = {
      {false, false, {local_, "198.51.100.20", "198.51.100.30", "198.51.100.40", "198.51.100.50"}},
      {true, false, {local_, "198.51.100.20", "198.51.100.30"}},
      // Sharing: "other" sees no LUN of ours; "none" sees none at all and
      // "nokey" does not say, both kept unless disks are required.
      {false, true, {local_, "198.51.100.20", "198.51.100.40", "198.51.100.50"}},
      {true, true, {local_, "198.51.100.20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "with disks " << c.with_disks << ", sharing " << c.sharing);
    // Filled with a false entry to show that the function replaces the contents and does not
    // append to them.
    std::vector<std::vector<std::string>> lists{{"stale"}};
    EXPECT_EQ(get_list_of_computers(c.with_disks, c.sharing, &lists), c.computers);
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.front(), (std::vector<std::string>{local_, "203.0.113.1"}));
    // The result must not depend on whether the caller asks for the address lists.
    EXPECT_EQ(get_list_of_computers(c.with_disks, c.sharing), c.computers);
  }
  std::vector<std::vector<std::string>> lists;
  get_list_of_computers(false, false, &lists);
  // "none" is among the five computers returned but has no address list, so there are four lists.
  // The two results therefore cannot be paired by index.
  EXPECT_EQ(lists,
            (std::vector<std::vector<std::string>>{
                {local_, "203.0.113.1"}, {"198.51.100.20", "203.0.113.20"}, {"198.51.100.30"}, {"198.51.100.50"}}))
      << "only records with an address list contribute one";
  EXPECT_TRUE(logged("get_list_of_computers: Localhost found 2 disks from cached computer list"));
}

// Where this computer's LUNs come from when its own record does not say.
class LocalLuns : public ComputerList {
 protected:
  // A skip in the base set-up returns from that function alone, so it has to be checked here
  // before going on. The registry gets no record for this computer, which forces the search for
  // its LUNs elsewhere.
  void SetUp() override {
    ComputerList::SetUp();
    if (IsSkipped()) return;
    // The two peers tell the sources apart: LUN A leads to "share" at .20 and LUN C to "other" at
    // .30.
    set_registry({
        computer("share", "198.51.100.20", {"198.51.100.20"}, disks({"A"})),
        computer("other", "198.51.100.30", {"198.51.100.30"}, disks({"C"})),
    });
  }
  // Writes the LUNs in the place where a computer record has them, under "properties" and
  // "visibleDisks".
  void properties_cache(const char* file, const Value& visible_disks) const {
    write(file, *plist::to_xml(Dictionary{{"properties", Dictionary{{"visibleDisks", visible_disks}}}}));
  }
  // A labeling tool that lists one LUN with serial number A.
  void label_tool() const {
    // The quotes around EOF stop the shell from expanding anything in the XML. The closing EOF
    // must stand alone on its line, so the XML before it has to end with a line break.
    write("/Library/Filesystems/Vorn/bin/kzlabel",
          "#!/bin/sh\ncat <<'EOF'\n" +
              *plist::to_xml(Dictionary{{"/dev/sdb", Dictionary{{"Label", "lun-A"}, {"SerialNumber", "A"}}}}) +
              "EOF\n");
    // A written file is not executable by default, and the tool has to be run.
    std::filesystem::permissions(path("/Library/Filesystems/Vorn/bin/kzlabel"), std::filesystem::perms::owner_all);
  }
};

TEST_F(LocalLuns, PropertiesCacheOfAnyAge) {
  properties_cache("/var/run/vorn_properties_cache.plist", disks({"A"}));
  const std::string cache = path("/var/run/vorn_properties_cache.plist");
  // Sets both the access and the modification time to one second after the epoch, so a limit on
  // the age of the cache would reject it.
  const timespec old[2] = {{1, 0}, {1, 0}};  // written long ago
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), old, 0), 0);
  // The second cache holds C and would lead to .30. The answer .20 shows that the first cache was
  // used despite its age.
  properties_cache("/var/run/vorn_unprivileged_properties_cache.plist", disks({"C"}));
  // This computer is absent from the result because the registry has no record for it, although
  // its LUNs are known.
  EXPECT_EQ(get_list_of_computers(false, true), (std::vector<std::string>{"198.51.100.20"}));
  // Reading an old cache must not delete it.
  EXPECT_TRUE(std::filesystem::exists(cache));
  EXPECT_TRUE(logged("Unable to find localhost"));
  EXPECT_TRUE(logged("get_list_of_computers: Localhost found 1 disks in properties cache"));
}

TEST_F(LocalLuns, UnprivilegedPropertiesCache) {
  // A cache that exists but lists no LUN does not end the search; the unprivileged one is asked
  // next.
  properties_cache("/var/run/vorn_properties_cache.plist", disks({}));
  properties_cache("/var/run/vorn_unprivileged_properties_cache.plist", disks({"C"}));
  EXPECT_EQ(get_list_of_computers(false, true), (std::vector<std::string>{"198.51.100.30"}));
  EXPECT_TRUE(logged("get_list_of_computers: Localhost found 1 disks in unprivileged properties cache"));
}

TEST_F(LocalLuns, LabelingTool) {
  // Neither cache file exists, so the tool is what remains. Its serial number A matches "share".
  label_tool();
  EXPECT_EQ(get_list_of_computers(false, true), (std::vector<std::string>{"198.51.100.20"}));
  EXPECT_TRUE(logged("get_list_of_computers: Localhost found 1 disks from kzlabel"));
}

TEST_F(LocalLuns, OwnRecordWithoutLunsDefersToTheCaches) {
  Array records = registry();
  records.push_back(computer("self", local_, {local_}, disks({})));
  // If this second record were used, LUN C would select "other" at .30. The search stops at the
  // first record of this computer, even though that one has no LUNs.
  records.push_back(computer("self-too", local_, {local_}, disks({"C"})));  // never looked at
  set_registry(records);
  properties_cache("/var/run/vorn_properties_cache.plist", disks({"A"}));
  // With disks required this computer drops out too, since its own record lists none; the cache
  // serves for matching the peers and does not change that record.
  EXPECT_EQ(get_list_of_computers(true, true), (std::vector<std::string>{"198.51.100.20"}));
  // The record was found, just without LUNs, so the log must give that reason and not a missing
  // record.
  EXPECT_FALSE(logged("Unable to find localhost"));
  EXPECT_TRUE(logged("entry did not see any disks, trying local property caches"));
}

TEST_F(LocalLuns, NoLunAnywhereGivesOnlyThisComputer) {
  std::vector<std::vector<std::string>> lists{{"stale"}};
  // Without LUNs nothing can be shared, yet the caller still gets this computer's address, though
  // the registry has no record of it.
  EXPECT_EQ(get_list_of_computers(false, true, &lists), (std::vector<std::string>{local_}));
  // The old contents are removed on this early way out as well.
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(logged("get_list_of_computers: Could not find any LUNs on localhost"));
}

// --- lookups ------------------------------------------------------------------------------

TEST_F(Registry, RegisteredComputerByAnyOfItsAddresses) {
  // "bare" has no address list and is found by its single address. "odd" has the two types
  // swapped, an array for the address and a string for the list, and stands first so that the
  // search must get past it.
  Value bare = computer("bare", "198.51.100.20", {});
  Value odd = computer("odd", "198.51.100.30", {});
  odd.dict_if()->set("IPv4Address", Array{"198.51.100.30"});
  odd.dict_if()->set("IPv4Addresses", "198.51.100.30");
  set_registry({odd, kAlpha, bare});
  struct Case {
    const char* address;
    const char* found;  // null: none
  } cases[] = {
      {"198.51.100.10", "alpha"}, {"203.0.113.10", "alpha"},  {"198.51.100.20", "bare"},
      {"198.51.100.30", nullptr}, {"198.51.100.99", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto record = get_registered_computer_by_ip(c.address);
    if (!c.found) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record->get("ServiceName"), Value(c.found));
  }
}

TEST_F(Registry, LoopbackFindsThisComputersRecord) {
  auto local = local_address();
  if (!local) GTEST_SKIP() << "this computer has no IPv4 address";
  set_registry({kAlpha, computer("self", *local, {*local})});
  auto record = get_registered_computer_by_ip("127.0.0.1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->get("ServiceName"), Value("self"));
}

TEST(CommonDisks, SameNonEmptySerialNumberOnBothSides) {
  // Of the four entries just the last has a usable serial number, B. The others have a number, are
  // no dictionary, or have no serial number; they are skipped and do not end the comparison.
  const Value with_odd = Array{Dictionary{{"serialNumber", 5}}, Value("x"), Dictionary{{"name", "A"}}, disk("B")};
  struct Case {
    Value a, b;
    bool common;
  } cases[] = {
      {disks({"A", "B"}), disks({"C", "B"}), true},
      {disks({"A"}), disks({"B"}), false},
      {disks({}), disks({"A"}), false},
      {with_odd, disks({"B"}), true},
      {with_odd, Array{Dictionary{{"serialNumber", 5}}}, false},  // only strings count
      {disks({""}), disks({""}), false},                          // an unknown serial number identifies nothing
      {Value("A"), disks({"A"}), false},
      {disks({"A"}), Value(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_common_disks(c.a, c.b), c.common) << c.a.describe() << " / " << c.b.describe();
    // Swapping the sides must give the same answer, which also puts each malformed value in both
    // positions.
    EXPECT_EQ(has_common_disks(c.b, c.a), c.common) << c.b.describe() << " / " << c.a.describe();
  }
}

TEST(AddressPool, FirstListHoldingTheAddress) {
  const std::vector<std::vector<std::string>> pool{{"10.0.0.1", "10.0.1.1"}, {"10.0.0.2"}, {"10.0.1.1", "10.0.2.1"}};
  EXPECT_EQ(get_ip_adddresses_of_computer_from_pool(pool, "10.0.1.1"), pool[0]);
  EXPECT_EQ(get_ip_adddresses_of_computer_from_pool(pool, "10.0.2.1"), pool[2]);
  // An address no list holds comes back as a list of its own, so the caller has at least that one
  // to try. An empty pool behaves the same.
  EXPECT_EQ(get_ip_adddresses_of_computer_from_pool(pool, "10.0.9.9"), (std::vector<std::string>{"10.0.9.9"}));
  EXPECT_EQ(get_ip_adddresses_of_computer_from_pool({}, "10.0.9.9"), (std::vector<std::string>{"10.0.9.9"}));
}

TEST(AddressesFromProperties, InterfaceAddressesElseTheAddressGiven) {
  auto with_props = [](Value props) { return Value(Dictionary{{"ipAddress", "10.0.0.1"}, {"properties", props}}); };
  const Value interfaces = Array{Dictionary{{"ipAddress", "10.0.0.1"}, {"name", "en0"}}, Value("junk"),
                                 Dictionary{{"ipAddress", 3}}, Dictionary{{"ipAddress", "10.0.1.1"}}};
  // Interface addresses win over the address given, which is not added to them. A "hostIPs" that
  // is empty or no array counts as absent. Without interfaces and without an address there is no
  // value at all, rather than an empty list.
  struct Case {
    Value record;
    std::optional<std::string> address;
    std::optional<std::vector<std::string>> addresses;
  } cases[] = {
      {with_props(Dictionary{{"hostIPs", interfaces}}), "10.9.9.9", std::vector<std::string>{"10.0.0.1", "10.0.1.1"}},
      {with_props(Dictionary{{"hostIPs", interfaces}}), std::nullopt, std::vector<std::string>{"10.0.0.1", "10.0.1.1"}},
      {with_props(Dictionary{{"hostIPs", "10.0.0.1"}}), "10.9.9.9", std::vector<std::string>{"10.9.9.9"}},
      {with_props(Dictionary{{"hostIPs", Array{}}}), "10.9.9.9", std::vector<std::string>{"10.9.9.9"}},
      {with_props(Value("props")), "10.9.9.9", std::vector<std::string>{"10.9.9.9"}},
      {Dictionary{}, "10.9.9.9", std::vector<std::string>{"10.9.9.9"}},
      {Dictionary{}, std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_ip_adddresses_of_computer_from_its_properties(c.record, c.address), c.addresses)
        << c.record.describe();
}

}  // namespace
}  // namespace registry_test
