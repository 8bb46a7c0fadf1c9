// check_computers_configurations over fan-out results: the reference, the
// LUN filter, the marks of controllers whose configurations differ and the
// owned systems cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/CacheVendor.h"
#include "common/talmo_caching.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "platform/plist/xml.h"
#include "platform/run_loop.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmo_configuration.h"
#include "tests/fcmonitor/fake_sysfs.h"
#include "tests/support/temp_dir.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Each serial gives one entry, so "A" becomes the name lun-A with serialNumber A. Lists built from
// different serials therefore share no entry, which the LUN filter cases below depend on.
Value luns(std::initializer_list<const char*> serials) {
  Array a;
  for (const char* s : serials) a.push_back(Dictionary{{"name", std::string("lun-") + s}, {"serialNumber", s}});
  return a;
}

// The contents follow from the name alone, so two lists naming the same files hold equal entries
// and can differ only in order or number.
Value files(std::initializer_list<const char*> names) {
  Array a;
  for (const char* n : names) a.push_back(Dictionary{{"path", n}, {"contents", std::string("cfg of ") + n}});
  return a;
}

// Wraps properties in the shape of one fan-out result. The dictionary is taken by value and moved
// on, so a caller that passes a named one can go on changing and reusing it.
Value computer(const char* address, Dictionary properties) {
  return Dictionary{{"ipAddress", address}, {"type", "Tarn"}, {"properties", Value(std::move(properties))}};
}

class ConsistencyCheck : public ::testing::Test {
 protected:
  // The directories come first because an ofstream does not create missing parents. The log goes
  // to a file under root_, which is where log() looks for it.
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/var/run");
    std::filesystem::create_directories(root_.path() + "/var/keelhubd/proxied_sessions");
    // Opening the stream is enough to create the switch file; it stays empty.
    std::ofstream switch_file(root_.path() + "/var/keelhubd/enable_vorn_logging");
    talmo::logging::reset_for_tests();
    platform::set_log_file(root_.path() + "/log");
  }
  // Runs before the fixture's members are destroyed, so the log file setting is replaced while
  // root_ still exists.
  void TearDown() override { platform::set_log_file(""); }

  // Reads the file anew at each call. An empty optional means that there is no such file to read,
  // which the tests use to tell "not written" from "written with no entries".
  std::optional<Value> owned() const { return plist::read_file(talmo::cache_file_path(talmo::kOwnedSystemsCache)); }
  // Gives everything logged so far in the test, so counts taken from it add up over several calls.
  // A file that cannot be opened gives an empty string.
  std::string log() const {
    std::ifstream in(root_.path() + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempRoot root_;
};

// The baseline that the tests copy and then change in one or more places. It is returned by value,
// so a change to one computer's properties cannot reach another's.
Dictionary reference_properties() {
  return Dictionary{{"role", "CONTROLLER"},
                    {"visibleDisks", luns({"A", "B"})},
                    {"fsnameserversContents", "10.0.0.1\n"},
                    {"configurationFiles", files({"Media.cfg", "Lab.cfg"})},
                    {"sharedSecret", "0123456789abcdef0123456789abcdef"}};
}

// Seven results go through one call: the reference, an equal controller, two that differ, a
// client, a controller on another LUN and a result without properties. The marks, the cache and
// the log are then checked separately, because a computer can be in the cache without being
// compared.
TEST_F(ConsistencyCheck, ControllersThatShareLunsAreComparedWithTheLocalComputer) {
  std::ofstream(root_.path() + "/var/keelhubd/proxied_sessions/10.0.0.2") << "sess-of-mdc2-0123456789abcdef";
  Dictionary same = reference_properties();
  same.set("hostName", "mdc2");
  // Holds the same two files as the reference in the other order, and is still expected to be
  // marked: the order counts. The secret and the name servers differ as well, and those
  // differences are looked for in the log.
  Dictionary reordered = reference_properties();
  reordered.set("configurationFiles", files({"Lab.cfg", "Media.cfg"}));
  reordered.set("sharedSecret", "another secret of another length");
  reordered.set("fsnameserversContents", "10.9.9.9\n");
  Dictionary fewer = reference_properties();
  fewer.set("configurationFiles", files({"Media.cfg"}));
  // Shares LUN B with the reference, so it belongs in the cache, but as a client it is not
  // compared and stays unmarked although it has no configuration files.
  Dictionary client{{"role", "CLIENT"}, {"visibleDisks", luns({"B"})}, {"computerName", "Client One"}};
  // Its empty file list would differ from the reference, but LUN Z is not among A and B, so it is
  // neither marked nor listed.
  Dictionary elsewhere = reference_properties();
  elsewhere.set("visibleDisks", luns({"Z"}));
  elsewhere.set("configurationFiles", files({}));

  Array results{computer("10.0.0.1", reference_properties()),
                computer("10.0.0.2", same),
                computer("10.0.0.3", reordered),
                computer("10.0.0.4", fewer),
                computer("10.0.0.5", client),
                computer("10.0.0.6", elsewhere),
                Dictionary{{"ipAddress", "10.0.0.7"}, {"type", "Tarn"}}};
  // The call edits results in place; this copy is what the unmarked entries must still equal.
  const Array before = results;
  // The second argument holds the local computer's addresses. The result carrying one of them,
  // here the first, becomes the reference.
  check_computers_configurations(results, {"10.0.0.1"});

  struct Expect {
    size_t index;
    bool marked;
  } expects[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {5, false}, {6, false}};
  for (const Expect& e : expects) {
    // This is null for index 6, which has no properties. That entry is unmarked, so the loop
    // continues before the pointer is used.
    const Value* props = results[e.index].get("properties");
    if (!e.marked) {
      EXPECT_EQ(results[e.index], before[e.index]) << e.index;
      continue;
    }
    EXPECT_EQ(props->get("errorCode")->int_or(), 100030) << e.index;
    EXPECT_NE(props->get("errorMessage")
                  ->string_or()
                  .find("volume configuration mismatch: 10.0.0.1 (reference) sees 2 volumes"),
              std::string::npos);
  }
  // The number after the peer's address is the peer's own: one file against the reference's two.
  EXPECT_NE(results[3].get("properties")->get("errorMessage")->string_or().find("10.0.0.4 sees 1 volumes"),
            std::string::npos);

  const Array expected_owned{
      Dictionary{{"ipAddress", "10.0.0.2"},
                 {"role", "CONTROLLER"},
                 {"hostName", "mdc2"},
                 {"computerName", "10.0.0.2"},
                 {"proxiedSessionID", "sess-of-mdc2-0123456789abcdef"}},
      Dictionary{
          {"ipAddress", "10.0.0.3"}, {"role", "CONTROLLER"}, {"hostName", "10.0.0.3"}, {"computerName", "10.0.0.3"}},
      Dictionary{
          {"ipAddress", "10.0.0.4"}, {"role", "CONTROLLER"}, {"hostName", "10.0.0.4"}, {"computerName", "10.0.0.4"}},
      Dictionary{
          {"ipAddress", "10.0.0.5"}, {"role", "CLIENT"}, {"hostName", "10.0.0.5"}, {"computerName", "Client One"}}};
  // Stops the test here if there is no file, since the next line dereferences the optional.
  ASSERT_TRUE(owned());
  EXPECT_EQ(*owned(), Value(expected_owned));

  // Secrets only by their lengths.
  const std::string text = log();
  // Both secrets are 32 characters long, so equal lengths do not hide the mismatch: the texts are
  // compared, and the lengths are what gets logged.
  EXPECT_NE(text.find(".authsecret mismatch: 10.0.0.1 (reference) sees 32 chars while 10.0.0.3 sees 32"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("fsnameservers mismatch: 10.0.0.1 (reference)"), std::string::npos);
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("another secret"), std::string::npos);
}

// Two separate early ends. With no result from the local address there is no reference, so nothing
// is marked and no cache is written. With a reference that has no LUNs the comparison is left out,
// but the cache is still written.
TEST_F(ConsistencyCheck, WithoutTheLocalComputerNothingChangesAndWithoutLunsNothingIsCompared) {
  Dictionary other = reference_properties();
  other.set("configurationFiles", files({"Other.cfg"}));
  Array results{computer("10.0.0.2", other)};
  const Array before = results;
  check_computers_configurations(results, {"10.0.0.1"});
  EXPECT_EQ(results, before);
  EXPECT_FALSE(owned());

  Dictionary no_luns = reference_properties();
  // The peer still has Other.cfg and would be marked if it were compared. With no LUNs on the
  // reference, the filter does not drop the peer from the cache either.
  no_luns.erase("visibleDisks");
  results = Array{computer("10.0.0.1", no_luns), computer("10.0.0.2", other)};
  const Array unchanged = results;
  check_computers_configurations(results, {"10.0.0.1"});
  EXPECT_EQ(results, unchanged);
  ASSERT_TRUE(owned());
  EXPECT_EQ(owned()->array_if()->size(), 1u);
  // No session file was saved in this test, and then the key is absent, not present with an empty
  // value.
  EXPECT_EQ(owned()->array_if()->front().get("proxiedSessionID"), nullptr);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The same computers again leave the file as it was (no rewrite, which
// waits for the disk); any change rewrites it.
TEST_F(ConsistencyCheck, TheOwnedSystemsFileIsRewrittenOnlyWhenItsComputersChange) {
  const std::string path = talmo::cache_file_path(talmo::kOwnedSystemsCache);
  // Zero stands for a missing file. A file rewritten in place would keep its inode, so these
  // checks rely on the writer replacing the file with a new one.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  Dictionary mdc2 = reference_properties();
  mdc2.set("hostName", "mdc2");
  // Kept constant and copied for each call, because the call may mark the array it is given.
  const Array results{computer("10.0.0.1", reference_properties()), computer("10.0.0.2", mdc2)};
  Array first = results;
  check_computers_configurations(first, {"10.0.0.1"});
  const ino_t written = inode();
  // Without this, a file that was never written would give zero both times and pass as unchanged.
  ASSERT_NE(written, ino_t{0});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds proxied session IDs";

  Array again = results;
  check_computers_configurations(again, {"10.0.0.1"});
  EXPECT_EQ(inode(), written) << "rewritten although nothing changed";
  EXPECT_EQ(again, first);
  // The first call wrote the file and the second found it equal, hence one such line. It counts
  // one computer because the local one is not listed.
  EXPECT_EQ(count_of(log(), "unchanged with 1 computers"), 1) << log();

  // The host name is part of the cached entry, so this change alone has to cause a write even
  // though the configurations still agree.
  mdc2.set("hostName", "mdc2-renamed");
  Array renamed{computer("10.0.0.1", reference_properties()), computer("10.0.0.2", mdc2)};
  check_computers_configurations(renamed, {"10.0.0.1"});
  EXPECT_NE(inode(), written);
  ASSERT_TRUE(owned());
  EXPECT_EQ(owned()->array_if()->front().get("hostName")->string_or(), "mdc2-renamed");
}

// Discovery events coalesce on the main run loop: one synchronisation, two
// seconds after the last event of a burst.
TEST_F(ConsistencyCheck, DiscoveryEventsHalfASecondApartCauseOneSynchronisationTwoSecondsAfterTheLast) {
  // A controller's synchronisation ends at once, so its thread outlives
  // nothing of the test.
  std::filesystem::create_directories(root_.path() + "/Library/Filesystems/Vorn/config");
  plist::write_file(root_.path() + "/Library/Filesystems/Vorn/config/role.plist", Dictionary{{"role", "CONTROLLER"}},
                    022);
  // The loop is declared after the clock and its installation, so it is destroyed first, while the
  // clock it runs on is still there.
  platform::FakeClock clock;
  platform::ScopedClock installed(&clock);
  platform::RunLoop loop;
  platform::set_main_run_loop(&loop);
  const std::string spawned = "synchronizeNowIfClient: Spawning thread to synchronize";
  // The events come at 0, 0.5 and 1.0 s and the loop ends at 1.5 s, so the one synchronisation is
  // due at 3.0 s.
  for (int event = 0; event < 3; ++event) {
    synchronize_configuration_if_client();
    loop.run_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(count_of(log(), spawned), 0);
  EXPECT_EQ(count_of(log(), "will synchronize configuration in 2 seconds (coalescing)"), 3);
  // Now at 2.9 s. Timers left over from the first two events would have fired at 2.0 and 2.5 s, so
  // a count of zero shows that each new event replaced the earlier wait.
  loop.run_for(std::chrono::milliseconds(1400));  // 1.9 s after the third
  EXPECT_EQ(count_of(log(), spawned), 0);
  // Now at 3.1 s, just past the due time.
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count_of(log(), spawned), 1);
  loop.run_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(count_of(log(), spawned), 1);
  // The loop is a local of this test, so the global pointer to it has to go before the scope ends.
  platform::set_main_run_loop(nullptr);
  // The spawned thread runs in real time, not on the fake clock, so its log line is polled for: at
  // most 200 waits of 10 ms, about two seconds.
  for (int i = 0; i < 200 && count_of(log(), "Exiting immediately, this machine is not a client") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_of(log(), "threadedSynchronize: Exiting immediately, this machine is not a client"), 1);
}

// A peer's address that names itself as a path, in every place where an
// address of a fan-out's result could become the name of a proxied session
// file: the owned systems cache never holds what such a file would give.
TEST_F(ConsistencyCheck, AResultWhoseAddressIsNotDottedIPv4IsRefusedAndReadsNoFile) {
  std::filesystem::create_directories(root_.path() + "/etc");
  std::ofstream(root_.path() + "/etc/secret-file") << "private text";
  std::ofstream(root_.path() + "/var/keelhubd/proxied_sessions/10.0.0.2") << "session-of-mdc2";
  const struct {
    const char* address;
    bool kept;
  } cases[] = {
      {"10.0.0.2", true},
      {"../../../etc/secret-file", false},
      {"10.0.0.2/../../../../etc/secret-file", false},
      {"mdc2.example", false},
      {"10.0.0.256", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Dictionary peer = reference_properties();
    // The peer's properties equal the reference's, so it passes the LUN filter and its address
    // alone decides whether it is listed.
    Array results{computer("10.0.0.1", reference_properties()), computer(c.address, peer)};
    check_computers_configurations(results, {"10.0.0.1"});
    // Held in a local because entries below refers into it.
    const std::optional<Value> file = owned();
    ASSERT_TRUE(file && file->array_if());
    const Array& entries = *file->array_if();
    if (c.kept) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries.front().string_at("proxiedSessionID"), "session-of-mdc2");
    } else {
      // The first case left one entry in the file, so an empty list also shows that a refusal
      // replaces the old contents.
      EXPECT_TRUE(entries.empty()) << plist::to_xml(Value(entries)).value_or("");
      // The quotes are part of the searched text, which lets the empty address be found as well.
      EXPECT_NE(log().find(std::string("Refusing the address '") + c.address + "'"), std::string::npos) << log();
    }
    EXPECT_EQ(plist::to_xml(Value(entries)).value_or("").find("private text"), std::string::npos);
  }
}

// The synchronisation run of a client that sees a LUN (a fake Fibre Channel
// tree) with a controller in its registry. How the controller answers is
// the fixture's: member_ (its properties once it proved itself a member, or
// none) and secret_ (what its administrator's session gives), and each call
// notes whether setPropsLock was free meanwhile.
class ClientSynchronisation : public ConsistencyCheck {
 protected:
  struct Asked {
    std::string address;
    std::string session_id;  // read_member only
    bool lock_was_free;
  };
  // The attempt is made on another thread because a try from the thread that already holds the
  // lock proves nothing: a recursive mutex would grant it, and for a plain one it is undefined.
  // The helper thread releases what it took and is joined before the result is read.
  static bool props_lock_is_free() {
    bool free = false;
    std::thread([&free] {
      free = talmofss::setPropsLock().try_lock();
      if (free) talmofss::setPropsLock().unlock();
    }).join();
    return free;
  }
  void SetUp() override {
    ConsistencyCheck::SetUp();
    // Both functions capture this fixture, so TearDown has to remove them before it is destroyed.
    // Each notes the call first and then answers from secret_ or member_ as they stand at that
    // moment, so a test can change the answer between runs.
    VornConfiguration::setPeersForTesting(
        {[this](const std::string& address, std::string* why) -> std::optional<std::string> {
           secret_asked_.push_back({address, "", props_lock_is_free()});
           if (!secret_) *why = "refused";
           return secret_;
         },
         [this](const std::string& address, const std::string& session, std::string* why) -> std::optional<Value> {
           member_asked_.push_back({address, session, props_lock_is_free()});
           if (!member_) *why = "the proof does not match this SAN's secret";
           return member_;
         }});
    // The client's registry record below needs an address of this very computer. A skip here
    // leaves the test body out, but TearDown still runs.
    const std::vector<std::string> local = get_host_ips();
    if (local.empty()) GTEST_SKIP() << "this computer has no IPv4 address";
    fctest::FakeSysfs sys(root_.path() + "/sys");
    sys.add_port(1, 0, "0x200000a0b8112233");
    sys.add_lun(1, 0, 0, "0x200000a0b8112233", "sdb");
    // Set before the monitor is started, so that its first look already finds the fake tree.
    setenv("KEELHUB_SYSFS", (root_.path() + "/sys").c_str(), 1);
    static platform::RunLoop* loop = new platform::RunLoop;  // outlives the shared monitor
    platform::set_main_run_loop(loop);
    ASSERT_TRUE(talmofss::DeviceManager::defaultManager().startNotifications());
    ASSERT_FALSE(talmofss::DeviceManager::defaultManager().LUNs().empty());

    const Value disks = luns({"A"});
    // Both records carry the same disk, so the client and the controller share a LUN. The third
    // field of the controller's service name, tok, comes back in the session "nobody@tok" that a
    // test expects.
    CacheVendor::discoveredVornSystemsCache()->setArray(Array{
        Dictionary{{"ServiceName", "C:47:me:1:"},
                   {"IPv4Address", local.front()},
                   {"properties", Dictionary{{"role", "CLIENT"}, {"visibleDisks", disks}}}},
        Dictionary{
            {"ServiceName", "S:47:tok:1:"},
            {"IPv4Address", "10.123.0.2"},
            {"properties",
             Dictionary{{"role", "CONTROLLER"}, {"visibleDisks", disks}, {"fsnameserversContents", "10.123.0.2\n"}}}}});
    std::filesystem::create_directories(config(""));
    std::filesystem::create_directories(root_.path() + "/Library/Filesystems/Vorn/data/Media");
  }
  // The peer functions go first, while the fixture they point to is alive; the base class ends the
  // logging last.
  void TearDown() override {
    VornConfiguration::setPeersForTesting({});
    CacheVendor::discoveredVornSystemsCache()->clear();
    ConsistencyCheck::TearDown();
  }
  std::optional<Value> member_ = Value(Dictionary{{"role", "CONTROLLER"}, {"fsnameserversContents", "10.123.0.2\n"}});
  std::optional<std::string> secret_;
  std::vector<Asked> member_asked_;
  std::vector<Asked> secret_asked_;
  std::string config(const std::string& name) const {
    return root_.path() + "/Library/Filesystems/Vorn/config/" + name;
  }
  void write(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }
  // A missing file reads as empty text, so comparing it with expected contents fails instead of
  // throwing.
  std::string read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The client starts with a secret, a differing name-server list and a volume of its own, so one
// run has to replace the list, delete the volume's files and data directory, and drop the cached
// properties.
TEST_F(ClientSynchronisation, AClientTakesTheControllersNameServersAndDropsItsOwnVolumeFiles) {
  write(config(".auth_secret"), "secret");
  write(config("fsnameservers"), "10.9.9.9\n");
  write(config("Media.cfg"), "[Global]\n");
  write(config("fsmlist"), "Media 10.9.9.9 2\n");
  write(root_.path() + "/var/run/vorn_properties_cache.plist", "<plist/>");
  // Called directly and not through a spawned thread, so its effects are complete when it returns
  // and can be checked without waiting.
  VornConfiguration::threadedSynchronize();
  EXPECT_EQ(read(config("fsnameservers")), "10.123.0.2\n");
  EXPECT_FALSE(std::filesystem::exists(config("Media.cfg")));
  EXPECT_FALSE(std::filesystem::exists(config("fsmlist")));
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/Filesystems/Vorn/data/Media"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/var/run/vorn_properties_cache.plist"));
  const std::string text = log();
  EXPECT_NE(text.find("Wrote new fsnameservers file obtained from 10.123.0.2"), std::string::npos) << text;
  // No port mapper runs here: the signal cannot be sent, and that is said.
  EXPECT_NE(text.find("ERROR: threadedSynchronize: Failed to sigHUP fsmpm of"), std::string::npos) << text;
  EXPECT_NE(text.find("threadedSynchronize: Leaving"), std::string::npos);
}

// The list is the one the controller gives once it proved itself a member,
// not the one its discovery record carries; the lock is free meanwhile.
TEST_F(ClientSynchronisation, NameServersComeOnlyFromAControllerProvenAMember) {
  // Two addresses, while the discovery record lists one. The proven case can therefore succeed
  // only with the list from the controller's answer.
  const std::string good = "10.123.0.2\n10.123.0.3\n";
  // One bad line refuses the whole list: in the third case the valid first address is not taken
  // either, and the old file stays.
  const struct {
    const char* name;
    bool proven;
    std::string offered;
    std::string expected;
    const char* logged;
  } cases[] = {
      {"proven", true, good, good, "Wrote new fsnameservers file obtained from 10.123.0.2"},
      {"not proven", false, good, "10.9.9.9\n", "not proven a member of this SAN"},
      {"a path for an address", true, "10.123.0.2\n../../etc/passwd\n", "10.9.9.9\n",
       "Refusing the fsnameservers of 10.123.0.2"},
      {"a host name", true, "mdc.example\n", "10.9.9.9\n", "Refusing the fsnameservers of 10.123.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(config(".auth_secret"), "secret");
    write(config("fsnameservers"), "10.9.9.9\n");
    member_.reset();
    if (c.proven) member_ = Value(Dictionary{{"role", "CONTROLLER"}, {"fsnameserversContents", c.offered}});
    // Cleared for each case so that the size checked below counts the questions of one run.
    member_asked_.clear();
    VornConfiguration::threadedSynchronize();
    EXPECT_EQ(read(config("fsnameservers")), c.expected);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    ASSERT_EQ(member_asked_.size(), 1u);
    EXPECT_EQ(member_asked_[0].address, "10.123.0.2");
    EXPECT_EQ(member_asked_[0].session_id, "nobody@tok") << "the session its registration name advertises";
    EXPECT_TRUE(member_asked_[0].lock_was_free) << "a controller was asked under setPropsLock";
  }
}

// A client without the secret asks for it only a controller of its own
// name-server list, never under the lock, and keeps only a well-formed one
// (owner-only).
TEST_F(ClientSynchronisation, TheSharedSecretComesOnlyFromAControllerOfTheNameServerList) {
  // Sixty-four characters, which is accepted as well formed; the five of "short" are not.
  const std::string secret(64, 'k');
  const struct {
    const char* name;
    std::optional<std::string> nameservers;
    std::optional<std::string> given;
    bool asked;
    bool written;
  } cases[] = {
      {"listed", std::string("10.123.0.2\n"), secret, true, true},
      {"listed among others", std::string("10.5.5.5\n10.123.0.2\n"), secret, true, true},
      {"not listed", std::string("10.9.9.9\n"), secret, false, false},
      {"a prefix of the address only", std::string("10.123.0.20\n"), secret, false, false},
      {"no list", std::nullopt, secret, false, false},
      {"listed, malformed secret", std::string("10.123.0.2\n"), std::string("short"), true, false},
      {"listed, refused", std::string("10.123.0.2\n"), std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left both files, and a secret still in place would mean that no
    // controller is asked.
    std::filesystem::remove(config(".auth_secret"));
    std::filesystem::remove(config("fsnameservers"));
    if (c.nameservers) write(config("fsnameservers"), *c.nameservers);
    secret_ = c.given;
    secret_asked_.clear();
    VornConfiguration::threadedSynchronize();
    ASSERT_EQ(secret_asked_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(secret_asked_[0].address, "10.123.0.2");
      EXPECT_TRUE(secret_asked_[0].lock_was_free) << "a controller was asked under setPropsLock";
    }
    EXPECT_EQ(std::filesystem::exists(config(".auth_secret")), c.written);
    if (c.written) {
      EXPECT_EQ(read(config(".auth_secret")), secret);
      struct stat st {};
      ASSERT_EQ(::stat(config(".auth_secret").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(ClientSynchronisation, AClientInSyncWithNothingOfItsOwnLeavesThePortMapperAlone) {
  // The data directory made in SetUp is still there, so this also shows that such a directory
  // without a volume file is no reason to signal the port mapper.
  write(config(".auth_secret"), "secret");
  write(config("fsnameservers"), "10.123.0.2\n");
  VornConfiguration::threadedSynchronize();
  EXPECT_EQ(read(config("fsnameservers")), "10.123.0.2\n");
  EXPECT_NE(log().find("which is in sync with MDC (10.123.0.2)"), std::string::npos) << log();
  EXPECT_NE(log().find("Done trying to synchronize, no need to HUP fsmpm"), std::string::npos);

  // Without the shared secret a differing list is not taken.
  std::filesystem::remove(config(".auth_secret"));
  write(config("fsnameservers"), "10.9.9.9\n");
  VornConfiguration::threadedSynchronize();
  EXPECT_EQ(read(config("fsnameservers")), "10.9.9.9\n");
  EXPECT_NE(log().find("Will not write fsnameservers because no auth_secret"), std::string::npos);
  // The one question dates from the first run, which asks for proof even when the lists agree; the
  // second run added none.
  EXPECT_EQ(member_asked_.size(), 1u) << "a controller was asked to prove itself without a secret to check it with";
}

}  // namespace
