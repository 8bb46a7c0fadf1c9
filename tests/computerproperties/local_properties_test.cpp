// get_local_properties on a simulated computer: what it gathers, what a
// caller who is not an administrator sees, and when the two cache files are
// used, rebuilt and not written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/talmo_caching.h"

#include "keelhub/gauges.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_gauges.h"
#include "talmofss/talmofss_sharedsecret.h"
#include "tests/computerproperties/simulated_computer.h"
#include "tests/support/threads.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The tests read these two files and also plant their own at these paths, so both names have to
// match the ones get_local_properties uses, one for administrators and one for every other caller.
// Both are paths inside the simulated computer and go through computer_->path() before they are
// opened.
const char kAdminCache[] = "/var/run/vorn_properties_cache.plist";
const char kOtherCache[] = "/var/run/vorn_unprivileged_properties_cache.plist";
const char kMediaCfg[] = "[Global]\nFileLocks Yes\n[Disk LUN1]\n";

// Every test starts from a newly built computer with no cache file, so the first ask() of each
// kind of caller gathers everything and writes that caller's file, unless the test planted one
// beforehand.
class LocalProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    // The label and the count show up again in the expected disks: three LUNs give LUN1, LUN2 and
    // LUN3. The computer has to exist before anything below can write its configuration.
    computer_ = std::make_unique<cptest::SimulatedComputer>("--luns 3 --size 2097152 --label LUN");
    interfaces_ = get_interfaces_info(0);
    // A name server line that is one of this computer's addresses (the last
    // one listed, so that it is not simply the first).
    if (!interfaces_.empty()) san_address_ = interfaces_.back().get("ipAddress")->string_or();
    // The first address is there to match no interface, so the expected hostInterface can only
    // come from the second line. When no interface is listed, san_address_ stays empty and the
    // file ends in a blank line, which the assertions on the contents still allow for.
    computer_->write("/Library/Filesystems/Vorn/config/fsnameservers", "10.255.0.9\n" + san_address_ + "\n");
    ASSERT_TRUE(plist::write_file(computer_->config("role.plist"),
                                  Dictionary{{"role", "CONTROLLER"}, {"failoverPriority", 3}}, 022));
    computer_->write("/Library/Filesystems/Vorn/config/fsmlist", "Media\n");
    computer_->write("/Library/Filesystems/Vorn/config/Media.cfg", kMediaCfg);
    // This file and the next one are decoys: configurationFiles must list Media.cfg alone, so the
    // suffix has to be exactly .cfg, in lower case and at the end of the name.
    computer_->write("/Library/Filesystems/Vorn/config/Upper.CFG", "no\n");
    computer_->write("/Library/Filesystems/Vorn/config/Media.cfg.bak", "no\n");
    ASSERT_TRUE(plist::write_file(computer_->config("saninfo.plist"), san_info_, 022));
    ASSERT_TRUE(plist::write_file(computer_->config("notifications.plist"), notifications_, 022));
    // The secret differs on each run, so it is kept in secret_ for comparison with the reply.
    secret_ = generate_shared_secret("/dev/urandom").value_or("");
    ASSERT_TRUE(write_shared_secret(computer_->config(".auth_secret"), secret_));
    // The quotes belong to the file's syntax and must not reach the reply, where computerName is
    // expected as Render Node 1.
    computer_->write("/etc/machine-info", "PRETTY_HOSTNAME=\"Render Node 1\"\n");
  }

  // Returns only the inner properties dictionary, after checking that the call reported no error
  // and left no connection open. If the dictionary is missing, the failure is recorded and a null
  // Value comes back. Leaving out remote makes the call log its caller as "?".
  Value ask(bool admin, const Value* remote = nullptr) {
    Value reply;
    EXPECT_EQ(get_local_properties(admin, remote, &reply), std::nullopt);
    EXPECT_TRUE(cptest::no_open_connections());
    const Value* props = reply.get("properties");
    EXPECT_TRUE(props && props->is_dictionary()) << reply.describe();
    return props ? *props : Value();
  }

  // An empty optional means that no property list could be read at that path, which is how the
  // tests notice that nothing was saved.
  std::optional<Value> cache_file(const char* path) { return plist::read_file(computer_->path(path)); }
  // properties as a cache file holds them: without the figures of the present.
  static Value cached(Value properties) {
    // The parameter is taken by value, so the caller's reply keeps its key. The argument must be a
    // dictionary, because the pointer from dict_if() is used unchecked.
    properties.dict_if()->erase("failingNotifications");
    return properties;
  }

  // A file that cannot be examined gives 0, which matches none of the expected modes, so a missing
  // file fails the comparison too.
  mode_t mode_of(const char* path) {
    struct stat st {};
    return ::stat(computer_->path(path).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // Held by pointer because it is built in SetUp, after the fixture itself has been constructed.
  std::unique_ptr<cptest::SimulatedComputer> computer_;
  Array interfaces_;
  std::string san_address_;
  std::string secret_;
  const Value san_info_ = Dictionary{{"name", "Studio SAN"}, {"description", "edit suites"}};
  const Value notifications_ = Dictionary{{"emailAddresses", Array{"ops@example.com"}}};
};

// The administrator's reply is checked field by field first. It then serves as the pattern for the
// other caller's reply, and both are compared with the cache files and with the answers given from
// those files.
TEST_F(LocalProperties, AdministratorAndOtherCallerGetTheirOwnRepliesFromTheirOwnCacheFiles) {
  const Value remote("10.0.0.9");
  const Value admin = ask(true, &remote);

  Array keys;
  // The keys are collected in the order the dictionary yields them and compared as an array, so a
  // key that is added, dropped or moved fails the test.
  for (const auto& [key, v] : *admin.dict_if()) keys.emplace_back(key);
  EXPECT_EQ(keys, (Array{"fsnameserversContents",
                         "fsnameserversContentsArray",
                         "computerName",
                         "parleyName",
                         "hostName",
                         "systemVersion",
                         "vornVersion",
                         "role",
                         "hardwareDescription",
                         "hostInterface",
                         "clientFileSystemVersion",
                         "serverFileSystemVersion",
                         "fsmpmRunning",
                         "hostIPs",
                         "failoverPriority",
                         "visibleDisks",
                         "sanInfoDictionary",
                         "notificationsDictionary",
                         "fsmlistContents",
                         "configurationFiles",
                         "sharedSecret",
                         "unprivilegedReply",
                         "failingNotifications"}));
  // The buffer starts out zeroed and its last byte is withheld from gethostname, so even a
  // truncated name ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // A name such as node1.example gives node1, and so a parleyName of node1.local. Without a dot,
  // find returns npos and substr keeps the whole name.
  const std::string short_host = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(*admin.get("fsnameserversContents"), Value("10.255.0.9\n" + san_address_ + "\n"));
  // Splitting at each newline keeps the empty piece after the last one, so two lines give three
  // elements.
  EXPECT_EQ(*admin.get("fsnameserversContentsArray"), (Array{"10.255.0.9", san_address_, ""}));
  EXPECT_EQ(*admin.get("computerName"), Value("Render Node 1"));
  EXPECT_EQ(*admin.get("parleyName"), Value(short_host + ".local"));
  EXPECT_EQ(*admin.get("hostName"), Value(host));
  EXPECT_NE(admin.get("systemVersion")->string_or(), "");
  EXPECT_EQ(*admin.get("vornVersion"), Value("Vorn 1.4.2 (Build 427)"));
  EXPECT_EQ(*admin.get("role"), Value("CONTROLLER"));
  const Value& hw = *admin.get("hardwareDescription");
  EXPECT_GT(hw.get("ramBytes")->int_or(), 0);
  EXPECT_GT(hw.get("cpuCount")->int_or(), 0);
  // For the clock rate and the processor kind only the type is checked, because the values depend
  // on the machine that runs the test.
  EXPECT_TRUE(hw.get("cpuHz")->is_integer());
  EXPECT_TRUE(hw.get("cpuKind")->is_string());
  // back() on an empty array would be undefined, so a machine that lists no interface skips this
  // check.
  if (!interfaces_.empty()) {
    EXPECT_EQ(*admin.get("hostInterface"), interfaces_.back());
  }
  EXPECT_EQ(*admin.get("clientFileSystemVersion"), Value("1.4.2 Build 427 Branch fssim"));
  EXPECT_EQ(*admin.get("serverFileSystemVersion"), Value("1.4.2 Build 427 Branch fssim"));
  EXPECT_EQ(*admin.get("fsmpmRunning"), Value(true));
  EXPECT_EQ(*admin.get("hostIPs"), Value(interfaces_));
  EXPECT_EQ(*admin.get("failoverPriority"), Value(3));
  EXPECT_EQ(*admin.get("visibleDisks"), (Array{Dictionary{{"name", "LUN1"}, {"serialNumber", "FSSIM00000001"}},
                                               Dictionary{{"name", "LUN2"}, {"serialNumber", "FSSIM00000002"}},
                                               Dictionary{{"name", "LUN3"}, {"serialNumber", "FSSIM00000003"}}}));
  EXPECT_EQ(*admin.get("sanInfoDictionary"), san_info_);
  EXPECT_EQ(*admin.get("notificationsDictionary"), notifications_);
  EXPECT_EQ(*admin.get("fsmlistContents"), Value("Media\n"));
  EXPECT_EQ(*admin.get("configurationFiles"),
            (Array{Dictionary{{"path", "/Library/Filesystems/Vorn/config/Media.cfg"}, {"contents", kMediaCfg}}}));
  EXPECT_EQ(*admin.get("sharedSecret"), Value(secret_));
  EXPECT_EQ(*admin.get("unprivilegedReply"), Value(false));
  EXPECT_EQ(computer_->logged("get_local_properties from 10.0.0.9: Entering..."), 1);

  // The administrator's file already exists by now, and this caller must not be answered from it.
  const Value other = ask(false);
  // Starting from a copy of the administrator's reply means that every field not overwritten
  // below, such as role, visibleDisks or sanInfoDictionary, must be the same for both callers.
  // Hidden fields keep their key and get an empty value. For hardwareDescription that is an empty
  // string, although an administrator gets a dictionary there.
  Dictionary masked = *admin.dict_if();
  masked.set("parleyName", "");
  masked.set("hostName", "");
  masked.set("systemVersion", "");
  masked.set("vornVersion", "");
  masked.set("hardwareDescription", "");
  masked.set("notificationsDictionary", Dictionary{});
  masked.set("fsmlistContents", "");
  masked.set("configurationFiles", Array{});
  masked.set("sharedSecret", "");
  masked.set("unprivilegedReply", true);
  masked.set("failingNotifications", Dictionary{});
  EXPECT_EQ(other, Value(masked)) << other.describe();
  EXPECT_EQ(computer_->logged("get_local_properties from ?: Entering..."), 1);

  // Each kind of caller has its file; the administrators' one, which holds
  // the secret, is for its owner only.
  EXPECT_EQ(cache_file(kAdminCache), Value(Dictionary{{"properties", cached(admin)}}));
  EXPECT_EQ(cache_file(kOtherCache), Value(Dictionary{{"properties", cached(other)}}));
  EXPECT_EQ(mode_of(kAdminCache), 0600u);
  EXPECT_EQ(mode_of(kOtherCache), 0644u);

  // Within the minute both are answered from their files.
  ASSERT_TRUE(plist::write_file(computer_->config("role.plist"), Dictionary{{"role", "CLIENT"}}, 022));
  // The role file now says CLIENT, yet both replies must equal the earlier ones, which still say
  // CONTROLLER. Reading the sources again would show up here.
  EXPECT_EQ(ask(false), other);
  EXPECT_EQ(ask(true), admin);
  EXPECT_EQ(computer_->logged("get_local_properties: Cache hit (unprivileged)"), 1);
  // The count of 2 takes in the unprivileged line as well, since that line contains this text: one
  // hit for each caller.
  EXPECT_EQ(computer_->logged("get_local_properties: Cache hit"), 2);

  // A file a minute old is deleted and rebuilt.
  fs::last_write_time(computer_->path(kAdminCache), fs::file_time_type::clock::now() - std::chrono::seconds(61));
  // Only the administrators' file was aged, so this call reads the role file again while the other
  // caller still gets the old role. That one answer from a file raises the total from 2 to 3.
  EXPECT_EQ(*ask(true).get("role"), Value("CLIENT"));
  EXPECT_EQ(*ask(false).get("role"), Value("CONTROLLER"));
  EXPECT_EQ(computer_->logged("get_local_properties: Cache hit"), 3);
}

// The messages that reached nobody are those the SAN plug-in last published
// for /metrics, read afresh for every reply (a cached one too), shown to
// administrators only and never stored in a cache file.
TEST_F(LocalProperties, FailingNotificationsAreTheLastPublishedOnesInEveryReplyAndNoCache) {
  using keelhub::gauges::Family;
  // Published gauges belong to the process and not to the fixture, so they are cleared here and
  // again at the end to keep the tests independent of each other.
  keelhub::gauges::clear();
  // Without any publication the key is still present and holds an empty dictionary. This call also
  // writes the administrators' cache file, which the later administrator calls are answered from.
  EXPECT_EQ(*ask(true).get("failingNotifications"), Value(Dictionary{})) << "nothing published yet";
  // Each call publishes the source's families anew with other counts. The vorn_volume_running
  // family is there to be ignored, and the condition with a count of 0 must still be reported.
  auto publish = [](int space, int fibre) {
    keelhub::gauges::publish(talmofss::kGaugeSource, {Family{"vorn_volume_running", "", {{{{"volume", "Media"}}, 1}}},
                                                      Family{"vorn_notification_failing_messages",
                                                             "",
                                                             {{{{"condition", "FreeSpaceThreshold"}}, double(space)},
                                                              {{{"condition", "ExceededSoftQuota"}}, 0},
                                                              {{{"condition", "FibreFailure"}}, double(fibre)}}}});
  };
  publish(2, 0);
  // Another source's family of the same name is not the SAN plug-in's.
  keelhub::gauges::publish("other", {Family{"vorn_notification_failing_messages", "", {{{{"condition", "X"}}, 9}}}});
  // Each condition label becomes a key with its count as the value. The condition X, published by
  // the other source, must not appear.
  EXPECT_EQ(*ask(true).get("failingNotifications"),
            Value(Dictionary{{"FreeSpaceThreshold", 2}, {"ExceededSoftQuota", 0}, {"FibreFailure", 0}}));
  EXPECT_EQ(*ask(false).get("failingNotifications"), Value(Dictionary{}));
  publish(0, 1);
  EXPECT_EQ(*ask(true).get("failingNotifications"),
            Value(Dictionary{{"FreeSpaceThreshold", 0}, {"ExceededSoftQuota", 0}, {"FibreFailure", 1}}));
  // Of the four calls, the first administrator call and the only unprivileged one found no file.
  // The two administrator calls after a publication were hits, and yet they showed different
  // counts.
  EXPECT_EQ(computer_->logged("get_local_properties: Cache hit"), 2) << "both from the cache file";
  for (const char* path : {kAdminCache, kOtherCache}) {
    auto stored = cache_file(path);
    ASSERT_TRUE(stored) << path;
    // get() gives a null pointer for an absent key, so this demands that the key is missing and
    // not merely empty.
    EXPECT_EQ(stored->get("properties")->get("failingNotifications"), nullptr) << path;
  }
  keelhub::gauges::clear();
}

// Whether thread tid of this process waits in the kernel for a lock.
// LUNs that come or go while a reply is gathered remove the cache (as the
// Fibre Channel monitor does); the reply gathered from before the change is
// answered but not saved, so the next caller sees the change.
TEST_F(LocalProperties, ACacheRemovedWhileTheReplyIsGatheredIsNotSavedOverTheRemoval) {
  Value reply;
  // Zero means that the thread has not started yet. It is atomic because the building thread
  // writes it while this one polls it.
  std::atomic<pid_t> tid{0};
  std::thread building;
  {
    // The build waits for the admin library's lock, past its start.
    TQAdminLock held("test");
    // The lock is already held when the thread starts, so the build cannot run to its end before
    // the cache is removed below.
    building = std::thread([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      get_local_properties(true, nullptr, &reply);
    });
    bool waiting = false;
    // Waits at most 500 times 20 ms, about ten seconds. The thread id is tested first, so the
    // futex check is never made with 0, and the log line shows that the call has been entered
    // before its waiting counts.
    for (int i = 0; i < 500 && !waiting; ++i) {
      waiting = tid != 0 && computer_->logged("get_local_properties from ?: Entering...") == 1 &&
                test_support::waits_in_futex(tid);
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(waiting);
    // Nothing has been saved yet, so the build cannot learn of the change from a file that has
    // vanished. It has to notice the removal itself.
    remove_cached_data(talmo::cache_file_path(talmo::kPropertiesCache));
  }
  // The join has to come after the block that holds the lock, because the building thread needs
  // that lock to finish and joining inside the block would wait for ever. The reply may be read
  // only once the thread has ended.
  building.join();
  EXPECT_TRUE(reply.get("properties")) << reply.describe();
  EXPECT_FALSE(cache_file(kAdminCache)) << "the reply from before the change was saved";
  ask(true);
  EXPECT_TRUE(cache_file(kAdminCache)) << "a build begun after the removal saves";
}

// The stored flag decides whether a file fits the caller. True, YES and numbers other than zero,
// even 0.5, count as unprivileged, while false, NO and zero count as administrator. Anything else,
// such as a lower-case yes, an array or no flag at all, fits neither and forces a rebuild.
TEST_F(LocalProperties, ACachedReplyIsUsedOnlyWhenBuiltForTheSameKindOfCaller) {
  struct Case {
    const char* name;
    Value flag;  // null: no "unprivilegedReply"
    bool admin_hit;
    bool other_hit;
  } cases[] = {
      {"true", Value(true), false, true},      {"YES", Value("YES"), false, true},   {"one", Value(1), false, true},
      {"real", Value(0.5), false, true},       {"false", Value(false), true, false}, {"NO", Value("NO"), true, false},
      {"zero", Value(0), true, false},         {"yes", Value("yes"), false, false},  {"missing", Value(), false, false},
      {"array", Value(Array{}), false, false},
  };
  for (const Case& c : cases) {
    for (bool admin : {true, false}) {
      const char* path = admin ? kAdminCache : kOtherCache;
      // The role file says CONTROLLER, so a reply with FROM_CACHE can only have come from the
      // planted file.
      Dictionary props{{"role", "FROM_CACHE"}};
      if (!c.flag.is_null()) props.set("unprivilegedReply", c.flag);
      // The file is planted anew on every pass, so what an earlier case rebuilt has no influence
      // on this one.
      ASSERT_TRUE(plist::write_file(computer_->path(path), Dictionary{{"properties", props}}, 022));
      const bool hit = admin ? c.admin_hit : c.other_hit;
      const Value got = ask(admin);
      EXPECT_EQ(*got.get("role"), Value(hit ? "FROM_CACHE" : "CONTROLLER")) << c.name << (admin ? " admin" : " other");
      if (!hit) {
        // Rebuilt and stored for this kind of caller.
        auto stored = cache_file(path);
        ASSERT_TRUE(stored) << c.name;
        // The rebuilt file must carry a proper boolean for its own kind of caller, whatever odd
        // value was planted before.
        EXPECT_EQ(*stored->get("properties")->get("unprivilegedReply"), Value(!admin)) << c.name;
      }
    }
  }
  // Files whose contents are not a reply are misses too.
  for (const Value& damaged : {Value(Array{1, 2}), Value(Dictionary{{"properties", "text"}})}) {
    // The first damaged file is not a dictionary at all; the second is one, but its properties
    // entry is a string.
    ASSERT_TRUE(plist::write_file(computer_->path(kAdminCache), damaged, 022));
    EXPECT_EQ(*ask(true).get("role"), Value("CONTROLLER")) << damaged.describe();
  }
}

// A file dated ahead of the clock by a small skew is fresh; one dated further
// ahead than the maximum age (the clock was stepped back since it was
// written) has an unknown age and is rebuilt, for both kinds of caller.
TEST_F(LocalProperties, ACacheDatedFarAheadOfTheClockIsRebuilt) {
  // The cases lie on both sides of the one-minute limit: 59 seconds ahead is still used, 120
  // seconds is not. The exact boundary is left untested.
  struct Case {
    std::chrono::seconds ahead;
    bool hit;
  } cases[] = {{std::chrono::seconds(5), true},
               {std::chrono::seconds(59), true},
               {std::chrono::seconds(120), false},
               {std::chrono::hours(1), false}};
  for (const Case& c : cases) {
    for (bool admin : {true, false}) {
      SCOPED_TRACE(std::to_string(c.ahead.count()) + (admin ? " s ahead, admin" : " s ahead, other"));
      const char* path = admin ? kAdminCache : kOtherCache;
      // The flag suits the caller in both passes, so only the date can decide between a hit and a
      // rebuild.
      const Value cached =
          Dictionary{{"properties", Dictionary{{"role", "FROM_CACHE"}, {"unprivilegedReply", !admin}}}};
      ASSERT_TRUE(plist::write_file(computer_->path(path), cached, 022));
      // The date has to be set after the file is written, since writing it stamps it with the
      // present time.
      fs::last_write_time(computer_->path(path), fs::file_time_type::clock::now() + c.ahead);
      EXPECT_EQ(*ask(admin).get("role"), Value(c.hit ? "FROM_CACHE" : "CONTROLLER"));
      auto stored = cache_file(path);
      ASSERT_TRUE(stored);
      // After a hit the planted file is still in place; after a miss the rebuilt reply has taken
      // its place.
      EXPECT_EQ(*stored->get("properties")->get("role"), Value(c.hit ? "FROM_CACHE" : "CONTROLLER"));
    }
  }
}

TEST_F(LocalProperties, AComputerWithoutLunsRebuildsEveryTimeAndNeverWritesACache) {
  computer_->faults("hide_luns\n");
  // The administrator asks twice because the second call would be a hit if the first had saved
  // anything. The three calls account for the three refusals to save and the three completed
  // replies counted below.
  for (bool admin : {true, true, false}) EXPECT_EQ(*ask(admin).get("visibleDisks"), Value(Array{}));
  EXPECT_FALSE(fs::exists(computer_->path(kAdminCache)));
  EXPECT_FALSE(fs::exists(computer_->path(kOtherCache)));
  EXPECT_EQ(computer_->logged("ERROR: get_local_properties: Did not save"), 3);
  EXPECT_EQ(computer_->logged("get_local_properties: Cache hit"), 0);
  EXPECT_EQ(computer_->logged("get_local_properties: Done"), 3);

  // Without a port mapper there is no disk list either.
  computer_->faults("");
  // The hidden LUNs were brought back just before, so the empty disk list now comes from the
  // missing connection alone.
  computer_->stop_fsmpm();
  const Value props = ask(true);
  EXPECT_EQ(*props.get("visibleDisks"), Value(Array{}));
  // Losing the connection costs the reply its disks, but what is read from files is still filled
  // in.
  EXPECT_EQ(*props.get("role"), Value("CONTROLLER"));
  EXPECT_EQ(computer_->logged("ERROR: get_local_properties: Could not connect to FS (-3)"), 1);
  // Log counts run over the whole test: three refusals from the hidden LUNs and one from this
  // call.
  EXPECT_EQ(computer_->logged("ERROR: get_local_properties: Did not save"), 4);
  EXPECT_FALSE(fs::exists(computer_->path(kAdminCache)));
}

TEST_F(LocalProperties, MissingSourcesGiveTheirEmptyValues) {
  // Everything is removed before the first call, so no cache file can supply the old values.
  // Upper.CFG and Media.cfg.bak stay behind, and configurationFiles must be empty all the same.
  for (const char* name :
       {"fsnameservers", "role.plist", "fsmlist", "Media.cfg", "saninfo.plist", "notifications.plist", ".auth_secret"})
    fs::remove(computer_->config(name));
  fs::remove(computer_->path("/System/Library/Filesystems/hvfs.fs/Contents/version.plist"));
  const Value props = ask(true);
  EXPECT_EQ(*props.get("fsnameserversContents"), Value(""));
  // A missing file gives an array with no elements, unlike an existing file, whose last newline
  // leaves an empty string at the end.
  EXPECT_EQ(*props.get("fsnameserversContentsArray"), Value(Array{}));
  // Without a role file the computer counts as a CLIENT with priority 0.
  EXPECT_EQ(*props.get("role"), Value("CLIENT"));
  EXPECT_EQ(*props.get("failoverPriority"), Value(0));
  EXPECT_EQ(*props.get("vornVersion"), Value(""));
  EXPECT_EQ(*props.get("fsmlistContents"), Value(""));
  EXPECT_EQ(*props.get("configurationFiles"), Value(Array{}));
  EXPECT_EQ(*props.get("sanInfoDictionary"), Value(Dictionary{}));
  EXPECT_EQ(*props.get("notificationsDictionary"), Value(Dictionary{}));
  EXPECT_EQ(*props.get("sharedSecret"), Value(""));
  // Without name servers the SAN interface is the primary one.
  Value primary = Dictionary{};
  // If no interface is marked as primary, the expected value remains an empty dictionary.
  for (const Value& i : interfaces_)
    if (truth_of(i.get("isPrimaryIPv4Interface"))) primary = i;
  EXPECT_EQ(*props.get("hostInterface"), primary);
}

}  // namespace

namespace {

// This cache holds the tool's two version strings in one file shared by all callers, and the
// properties reply takes its client and server versions from it.
TEST_F(LocalProperties, VersionsCacheIsBuiltOnceFromTheToolAndKeptWhileItExists) {
  const char kVersions[] = "/var/run/vorn_versions_cache.plist";
  const Value fssim_versions =
      Dictionary{{"ServerVersion", "1.4.2 Build 427 Branch fssim"}, {"ClientVersion", "1.4.2 Build 427 Branch fssim"}};
  EXPECT_EQ(get_kzversions_cache(), fssim_versions);
  EXPECT_EQ(computer_->logged("get_kzversions_cache: Cache miss.  Updating kzversions cache"), 1);
  EXPECT_EQ(cache_file(kVersions), fssim_versions);
  EXPECT_EQ(mode_of(kVersions), 0644u);
  // The second call must give the same dictionary and log a hit, which shows that the file was
  // used this time.
  EXPECT_EQ(get_kzversions_cache(), fssim_versions);
  EXPECT_EQ(computer_->logged("get_kzversions_cache: Cache hit"), 1);

  // The start-up refresh runs the tool again; a tool that fails leaves an
  // empty dictionary, which stays the cache until it is removed.
  computer_->faults("fail_kzversions 3 broken\n");
  // The refresh does not stop at the existing file: it replaces the good versions with the empty
  // dictionary of the failed run. The status 3 set in the fault line reappears in the logged
  // error.
  EXPECT_EQ(update_all_var_run_cache(), Value(Dictionary{}));
  EXPECT_EQ(computer_->logged("update_all_var_run_cache: Updating kzversions cache"), 1);
  EXPECT_EQ(computer_->logged("ERROR: update_kzversions_cache: Could not launch "
                              "/Library/Filesystems/Vorn/bin/kzversions, status 3"),
            1);
  EXPECT_EQ(cache_file(kVersions), Value(Dictionary{}));
  computer_->faults("");
  // The tool works again by now, so empty versions in this reply can only come from the stored
  // empty dictionary.
  const Value props = ask(true);
  EXPECT_EQ(*props.get("serverFileSystemVersion"), Value(""));
  EXPECT_EQ(*props.get("clientFileSystemVersion"), Value(""));
}

}  // namespace
