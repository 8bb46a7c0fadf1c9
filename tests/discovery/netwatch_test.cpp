// The network configuration watcher: which changed keys lead to dropped
// property caches and a registration request, and the real rtnetlink and
// inotify sources in a private network namespace (a veth interface gains
// and loses an address; the host name file is rewritten).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/talmo_caching.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/run_loop.h"
#include "talmofss/SCPreferencesManager.h"
#include "talmofss/talmofss_handlers.h"
#include "tests/registry/registry_fixture.h"

namespace {

using talmofss::SCPreferencesManager;

// Starts each test with both property cache files present and counts registration requests through
// its own register_with_parley handler, so a change's two effects, dropped caches and a new
// request, can be checked separately.
class WatcherTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    write_caches();
  }
  void write_caches() {
    write(talmo::kPropertiesCache, "<plist version=\"1.0\"><dict/></plist>");
    write(talmo::kUnprivilegedPropertiesCache, "<plist version=\"1.0\"><dict/></plist>");
  }
  // Not the opposite of caches_kept(): with just one of the two files left, both return false.
  // Tests therefore check the one they mean.
  bool caches_gone() const {
    return !std::filesystem::exists(path(talmo::kPropertiesCache)) &&
           !std::filesystem::exists(path(talmo::kUnprivilegedPropertiesCache));
  }
  bool caches_kept() const {
    return std::filesystem::exists(path(talmo::kPropertiesCache)) &&
           std::filesystem::exists(path(talmo::kUnprivilegedPropertiesCache));
  }

  int requests_ = 0;
  talmofss::Registration<void()> publisher_{&talmofss::Handlers::register_with_parley, [this] { ++requests_; }};
};

// A changed key acts only if it bears on the advertisement: an interface that has an address now,
// or the host names. "lo" qualifies and "nosuch0" does not exist.
TEST_F(WatcherTest, ChangedKeysThatLeadToANewAdvertisement) {
  write("/etc/hostname", "mdc7\n");
  write("/etc/machine-info", "PRETTY_HOSTNAME=\"Render Node\"\n");
  const struct {
    const char* what;
    std::vector<std::string> keys;
    bool acts;
  } cases[] = {
      {"an interface with an address", {SCPreferencesManager::interfaceKey("lo")}, true},
      {"an interface without one", {SCPreferencesManager::interfaceKey("nosuch0")}, false},
      {"the host names", {talmofss::kHostNamesKey}, true},
      {"the computer name alone", {talmofss::kComputerNameKey}, false},
      {"a key of another area", {"State:/Network/Global/IPv4"}, false},
      {"one that counts among others", {talmofss::kComputerNameKey, SCPreferencesManager::interfaceKey("lo")}, true},
  };
  for (const auto& c : cases) {
    // An acting case deletes the files, so they are written again before each case; otherwise the
    // next one would find them already gone.
    write_caches();
    requests_ = 0;
    talmofss::SCPrefsChangedNotificationHandler(c.keys);
    // Requests are counted per call, not per key: the last row passes two keys and still expects a
    // single request.
    EXPECT_EQ(requests_, c.acts ? 1 : 0) << c.what;
    EXPECT_EQ(caches_gone(), c.acts) << c.what;
    EXPECT_EQ(caches_kept(), !c.acts) << c.what;
  }
  EXPECT_TRUE(logged("SCPrefsChangedNotificationHandler: 'Setup:/Network/HostNames'="));
}

// The same key acts in the table above, where the file exists. Here the file is gone when the
// handler runs, so the key alone is not enough.
TEST_F(WatcherTest, RemovedHostNameFileCausesNoAction) {
  write("/etc/hostname", "mdc7\n");
  std::filesystem::remove(path("/etc/hostname"));
  talmofss::SCPrefsChangedNotificationHandler({talmofss::kHostNamesKey});
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(caches_kept());
}

TEST_F(WatcherTest, StopIsSafeWhenNotWatching) {
  SCPreferencesManager watcher;
  EXPECT_FALSE(watcher.watching());
  watcher.stopNotifications();
  EXPECT_FALSE(watcher.watching());
}

// Real sources: needs the private network namespace of in_private_net.sh.
class LiveWatcherTest : public WatcherTest {
 protected:
  void SetUp() override {
    // Skips before anything is created, so no link is added outside the private namespace.
    if (!std::getenv("VORN_PRIVATE_NET")) GTEST_SKIP() << "needs a private network namespace (root)";
    WatcherTest::SetUp();
    // The pair is created and brought up before the watcher starts, so these link changes do not
    // count as requests in the tests.
    ASSERT_EQ(std::system("ip link add vw0 type veth peer name vw1 && ip link set vw1 up && ip link set vw0 up"), 0);
    std::filesystem::create_directories(path("/etc"));
    watcher_ = std::make_unique<SCPreferencesManager>(&loop_);
    ASSERT_TRUE(watcher_->startNotifications());
  }
  void TearDown() override {
    // Stops the watcher before the interface is deleted, so that the deletion is not handled as a
    // change.
    watcher_.reset();
    // googletest calls TearDown() after a skipped SetUp() too, hence the second look at the
    // variable.
    if (std::getenv("VORN_PRIVATE_NET")) std::system("ip link del vw0 2>/dev/null");
    WatcherTest::TearDown();
  }
  // Runs the loop until pred holds or two seconds passed.
  bool run_until(const std::function<bool()>& pred) {
    // 200 rounds of 10 ms make the two seconds. The predicate is tested before each round, so a
    // condition that already holds costs no time.
    for (int i = 0; i < 200 && !pred(); ++i) loop_.run_for(std::chrono::milliseconds(10));
    return pred();
  }
  // 30 rounds of 10 ms, about 300 ms, with no early exit: time for a surplus or unwanted request
  // to turn up before a test checks the count.
  void run_a_while() {
    for (int i = 0; i < 30; ++i) loop_.run_for(std::chrono::milliseconds(10));
  }

  platform::RunLoop loop_;
  std::unique_ptr<SCPreferencesManager> watcher_;
};

TEST_F(LiveWatcherTest, NewAddressDropsCachesRequestsOneAdvertisementAndIsSeenAsLocal) {
  // The local address list is read before the change.
  EXPECT_FALSE(is_same_host("10.98.0.5", "127.0.0.1", 0));
  ASSERT_EQ(std::system("ip addr add 10.98.0.5/24 dev vw0"), 0);
  ASSERT_TRUE(run_until([this] { return requests_ > 0; }));
  run_a_while();
  // Waiting for the first request would not reveal a second, so the loop runs on before the count
  // is compared.
  EXPECT_EQ(requests_, 1);
  EXPECT_TRUE(caches_gone());
  EXPECT_TRUE(logged("SCPrefsChangedNotificationHandler: changedKeys=("));
  // Refreshed by the event, not after the list's age runs out.
  EXPECT_TRUE(is_same_host("10.98.0.5", "127.0.0.1", 0));
}

TEST_F(LiveWatcherTest, InterfaceThatLosesItsAddressCausesNoAction) {
  ASSERT_EQ(std::system("ip addr add 10.98.0.6/24 dev vw0"), 0);
  ASSERT_TRUE(run_until([this] { return requests_ > 0; }));
  run_a_while();
  write_caches();
  // Adding the address was itself a change that acted. Its request is cleared and the caches
  // rewritten, so what follows measures the flush alone.
  requests_ = 0;
  ASSERT_EQ(std::system("ip addr flush dev vw0"), 0);
  run_a_while();
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(caches_kept());
  EXPECT_FALSE(is_same_host("10.98.0.6", "127.0.0.1", 0));
}

TEST_F(LiveWatcherTest, RewrittenHostNameFileRequestsAnAdvertisement) {
  write("/etc/hostname.tmp", "renamed\n");
  // Renaming puts a new file in place of the old one in a single step. An inotify watch tied to
  // the old file would not see later contents, so this exercises replacement as well as a plain
  // write.
  std::filesystem::rename(path("/etc/hostname.tmp"), path("/etc/hostname"));
  ASSERT_TRUE(run_until([this] { return requests_ > 0; }));
  EXPECT_TRUE(caches_gone());
  // The computer name file alone does not.
  write_caches();
  requests_ = 0;
  write("/etc/machine-info", "PRETTY_HOSTNAME=Other\n");
  run_a_while();
  EXPECT_EQ(requests_, 0);
}

}  // namespace
