// Mounting, unmounting and the automounter against stand-ins: the mount
// table is a file of the test, and the mount and disk programs under the
// test's root are scripts that record their arguments and add or drop the
// table's line. The file system's answers come from a fake query table;
// every wait runs on the fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/plist/xml.h"
#include "support.h"
#include "talmovol/talmovol_mounting.h"
#include "tests/support/eventually.h"

namespace fs = std::filesystem;
using plist::Dictionary;
using plist::Value;

namespace {

// Members of the fixture steer the fake file system: known_ lists its volumes, connection_ok_
// decides whether it can be reached, and fsmpm_ whether it is running. Marker files steer the two
// scripts instead. Tests then judge by return values, the recorded calls, the mount table and the
// log.
class Mounting : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.enable_tracing();
    table_ = sandbox_.path("/mounts");
    // An unrelated entry, so the table starts with a line that has to be passed over.
    sandbox_.write("/mounts", "proc /proc proc rw,nosuid 0 0\n");
    talmovol::set_mount_table_path(table_);
    fs::create_directories(sandbox_.path("/Volumes"));
    // Mount: records its arguments; the last two are volume and mount
    // point. "mount.status" makes it fail, "mount.silent" succeed without
    // mounting.
    sandbox_.write_script("/sbin/mount",
                          "r=" + sandbox_.root() +
                              "\n"
                              "printf '%s\\n' \"$*\" >> $r/mount.calls\n"
                              "[ -f $r/mount.status ] && { echo no luck >&2; exit $(cat $r/mount.status); }\n"
                              "[ -f $r/mount.silent ] && exit 0\n"
                              "for a; do point=$a; done\n"
                              "o=rw; [ \"$1\" = -r ] && o=ro\n"
                              "echo \"hvfs $point hvfs $o,relatime 0 0\" >> " +
                              table_ + "\n");
    // Disk utility: "diskutil.status" makes it fail, "diskutil.stuck"
    // succeed while the volume stays mounted.
    sandbox_.write_script("/usr/sbin/diskutil", "r=" + sandbox_.root() +
                                                    "\n"
                                                    "printf '%s\\n' \"$*\" >> $r/diskutil.calls\n"
                                                    "[ -f $r/diskutil.status ] && exit $(cat $r/diskutil.status)\n"
                                                    "[ -f $r/diskutil.stuck ] && exit 0\n"
                                                    "grep -v \" $2 \" " +
                                                    table_ + " > $r/mounts.new; mv $r/mounts.new " + table_ + "\n");
    // The query table and the mount table path belong to the whole process, so the old queries are
    // kept here and put back in TearDown for later tests.
    saved_ = talmovol::file_system_queries();
    talmovol::file_system_queries() = talmovol::FileSystemQueries{
        .open_connection = [this] { return connection_ok_ ? 5 : -1; },
        .close_connection = [this](int) { ++closed_; },
        .volume_named = [this](int handle, const std::string& name) -> std::optional<Value> {
          // 5 is the handle open_connection gives out. A query with any other handle finds
          // nothing, so using a failed connection shows up as an unknown volume.
          if (handle != 5 || known_.count(name) == 0) return std::nullopt;
          // Counts down the misses: with 3, the first three lookups fail and the fourth finds the
          // volume. A name not listed starts at 0 and is found at once.
          if (appears_after_[name] > 0) {
            --appears_after_[name];
            return std::nullopt;
          }
          return Value(Dictionary{{"VolumeStats", Dictionary{{"Name", name}}}});
        },
        .volume_at_index = [this](int handle, int) -> std::optional<Value> {
          // The index is ignored: as soon as known_ has a name, the file system appears to have
          // volumes.
          if (handle != 5 || known_.empty()) return std::nullopt;
          return Value(Dictionary{});
        },
        .fss_enabled = [this] { return fsmpm_; },
    };
  }
  void TearDown() override {
    talmovol::file_system_queries() = saved_;
    talmovol::set_mount_table_path("");
  }

  // A file that does not exist gives an empty list, so a program that never ran reads as no calls,
  // and removing the file resets the record.
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    std::ifstream in(sandbox_.path(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> mount_calls() const { return lines("/mount.calls"); }
  std::vector<std::string> diskutil_calls() const { return lines("/diskutil.calls"); }
  std::string point(const std::string& volume) const { return sandbox_.path("/Volumes/" + volume); }
  // Adds only the table line and makes no directory, which lets a test have a mounted volume whose
  // mount point is gone.
  void mounted(const std::string& volume, const char* options = "rw") {
    std::ofstream(table_, std::ios::app) << "hvfs " << point(volume) << " hvfs " << options << " 0 0\n";
  }
  void automount_file(const Value& stanzas) {
    fs::create_directories(sandbox_.path("/Library/Filesystems/Vorn/config"));
    ASSERT_TRUE(plist::write_file(sandbox_.path("/Library/Filesystems/Vorn/config/automount.plist"), stanzas, 022));
  }
  bool logged_error(const std::string& text) const { return sandbox_.logged("ERROR: " + text); }

  talmovol_test::Sandbox sandbox_;
  std::string table_;
  talmovol::FileSystemQueries saved_;
  bool connection_ok_ = true;
  bool fsmpm_ = true;
  std::set<std::string> known_ = {"vol1"};
  std::map<std::string, int> appears_after_;
  int closed_ = 0;
};

TEST_F(Mounting, MountStateFromTheTable) {
  struct Row {
    const char* name;
    std::string table;
    // 0 is not mounted, 1 mounted read-only, 2 mounted read-write.
    int state;
  } rows[] = {
      {"absent", "tmpfs /tmp tmpfs rw 0 0\n", 0},
      {"read-write", "hvfs " + point("vol1") + " hvfs rw,relatime 0 0\n", 2},
      {"read-only", "hvfs " + point("vol1") + " hvfs ro,relatime 0 0\n", 1},
      {"ro not first", "hvfs " + point("vol1") + " hvfs nosuid,ro 0 0\n", 1},
      {"ro in the device name only", "ro " + point("vol1") + " hvfs rw 0 0\n", 2},
      {"first entry wins", "hvfs " + point("vol1") + " hvfs ro 0 0\nhvfs " + point("vol1") + " hvfs rw 0 0\n", 1},
      {"outside the root", "hvfs /Volumes/vol1 hvfs rw 0 0\n", 0},
      {"a longer path", "hvfs " + point("vol10") + " hvfs rw 0 0\n", 0},
      {"a mount below", "hvfs " + point("vol1") + "/sub hvfs rw 0 0\n", 0},
      {"short line", "hvfs " + point("vol1") + "\n", 0},
  };
  // Mount points must match in full and lie under the sandbox root, so "vol10" and "vol1/sub" do
  // not count as "vol1". "ro" counts only as an entry of the options field, in any place, and
  // lines with too few fields are skipped.
  for (const Row& r : rows) {
    sandbox_.write("/mounts", r.table);
    EXPECT_EQ(talmovol::is_volume_mounted("/Volumes/vol1"), r.state) << r.name;
  }
  // Blanks in mount points are escaped in the table.
  sandbox_.write("/mounts", "hvfs " + point("my\\040vol") + " hvfs ro 0 0\n");
  // The table writes a blank as a backslash and octal 040, which is 32, the code of a space. It
  // has to be decoded before the names are compared.
  EXPECT_EQ(talmovol::is_volume_mounted("/Volumes/my vol"), 1);
  EXPECT_TRUE(sandbox_.logged("is_volume_mounted: /Volumes/my vol is mounted read only"));
}

// "AutoMount" must be exactly the string "ro" or "rw"; "no", other letter case, a number or no key
// at all give 100007 without running the program. Options keep the order of their dictionary, x
// before b, and an empty dictionary adds no "-o".
TEST_F(Mounting, ArgumentsOfTheMountProgram) {
  struct Row {
    const char* name;
    Value info;
    std::string args;  // "" when the program must not run
    int status;
    const char* log;
  } rows[] = {
      {"ro with one option", Dictionary{{"AutoMount", "ro"}, {"MountOptions", Dictionary{{"a", 1}}}},
       "-r -t hvfs -o a=1 vol1 " + point("vol1"), 0, nullptr},
      {"rw", Dictionary{{"AutoMount", "rw"}}, "-t hvfs vol1 " + point("vol1"), 0, nullptr},
      {"empty options", Dictionary{{"AutoMount", "rw"}, {"MountOptions", Dictionary{}}},
       "-t hvfs vol1 " + point("vol1"), 0, nullptr},
      {"options in order", Dictionary{{"AutoMount", "rw"}, {"MountOptions", Dictionary{{"x", "on"}, {"b", 2}}}},
       "-t hvfs -o x=on,b=2 vol1 " + point("vol1"), 0, nullptr},
      {"missing AutoMount", Dictionary{{"MountOptions", Dictionary{}}}, "", 100007,
       "ERROR: mount_volume_named(vol1): Missing 'AutoMount' property"},
      {"no", Dictionary{{"AutoMount", "no"}}, "", 100007,
       "mount_volume_named(vol1): 'AutoMount' property set to 'no', huh?"},
      {"bogus", Dictionary{{"AutoMount", "RW"}}, "", 100007,
       "ERROR: mount_volume_named(vol1): Bogus 'AutoMount' property"},
      {"a number", Dictionary{{"AutoMount", 1}}, "", 100007,
       "ERROR: mount_volume_named(vol1): Bogus 'AutoMount' property"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(sandbox_.path("/mount.calls"));
    // Without an empty table, the line left by the row before would make vol1 look mounted
    // already, and the program would not run.
    sandbox_.write("/mounts", "");
    EXPECT_EQ(talmovol::mount_volume_named("vol1", r.info), r.status);
    EXPECT_EQ(mount_calls(), r.args.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.args});
    if (r.log) {
      EXPECT_TRUE(sandbox_.logged(r.log));
    }
    // The second character of the arguments is 'r' for "-r ..." and 't' for "-t ...", so this
    // expects 2 - 1 = 1 for read-only and 2 - 0 = 2 for read-write. It is read only when status is
    // 0, where args is not empty.
    EXPECT_EQ(talmovol::is_volume_mounted("/Volumes/vol1"), r.status == 0 ? 2 - (r.args[1] == 'r') : 0);
    // The mount point stays after a refusal of the information.
    EXPECT_TRUE(fs::is_directory(point("vol1")));
  }
}

TEST_F(Mounting, MountPointPreparation) {
  const Value rw = Dictionary{{"AutoMount", "rw"}};
  // An empty directory is removed and made again.
  fs::create_directories(point("vol1"));
  EXPECT_EQ(talmovol::mount_volume_named("vol1", rw), 0);
  EXPECT_TRUE(sandbox_.logged("mount_volume_named(vol1): Unlinked /Volumes/vol1"));
  EXPECT_EQ(talmovol::is_volume_mounted("/Volumes/vol1"), 2);

  // Already mounted: nothing runs.
  EXPECT_EQ(talmovol::mount_volume_named("vol1", rw), 0);
  // Still the one call of the first mount: the second returned 0 because the volume was already in
  // the table.
  EXPECT_EQ(mount_calls().size(), 1u);
  EXPECT_TRUE(sandbox_.logged("mount_volume_named(vol1): Trying to mount.  Oddly, it is already mounted"));

  // A directory with something in it is left alone.
  known_ = {"full", "file", "link"};
  sandbox_.write("/Volumes/full/keep", "data");
  EXPECT_EQ(talmovol::mount_volume_named("full", rw), 100007);
  EXPECT_TRUE(fs::exists(point("full") + "/keep"));
  EXPECT_TRUE(
      logged_error("mount_volume_named(full): Folder /Volumes/full already exists.  We are NOT mounting over it."));
  // A file, or a symbolic link to a directory elsewhere, is not a mount point.
  sandbox_.write("/Volumes/file", "x");
  EXPECT_EQ(talmovol::mount_volume_named("file", rw), 100007);
  EXPECT_TRUE(logged_error("mount_volume_named(file): A file exists at /Volumes/file that is not a folder!?"));
  fs::create_directories(sandbox_.path("/elsewhere"));
  // The link leads to an empty directory, the kind that is removed and made again when it is the
  // mount point itself. The target must survive, so the link may not be followed.
  fs::create_directory_symlink(sandbox_.path("/elsewhere"), point("link"));
  EXPECT_EQ(talmovol::mount_volume_named("link", rw), 100007);
  EXPECT_TRUE(fs::is_directory(sandbox_.path("/elsewhere")));
  EXPECT_EQ(mount_calls().size(), 1u);
}

TEST_F(Mounting, FailedMountsCleanUpTheMountPoint) {
  const Value rw = Dictionary{{"AutoMount", "rw"}};
  // The script prints "no luck" to its error output and exits with this number.
  sandbox_.write("/mount.status", "32");
  EXPECT_EQ(talmovol::mount_volume_named("vol1", rw), 100007);
  // The script's echo ends its text with a newline, so the message is checked in two halves, one
  // on each side of it.
  EXPECT_EQ(sandbox_.count("mount_volume_named(vol1): Mount attempt failed?  output: '' error: 'no luck"), 1);
  EXPECT_TRUE(sandbox_.logged("'.  Status 32"));
  // Once the program has run and failed, the mount point is removed again, unlike after a refusal
  // of the information, where it stays.
  EXPECT_FALSE(fs::exists(point("vol1")));

  // The script looks at "mount.status" first, so that file must go before "mount.silent" can take
  // effect.
  fs::remove(sandbox_.path("/mount.status"));
  sandbox_.write("/mount.silent", "");
  EXPECT_EQ(talmovol::mount_volume_named("vol1", rw), 100007);
  // The program exited with 0 but added no table line. Success is judged by the table, not by the
  // exit status alone.
  EXPECT_TRUE(logged_error("mount_volume_named(vol1): the volume did not mount."));
  EXPECT_FALSE(fs::exists(point("vol1")));
  EXPECT_EQ(mount_calls().size(), 2u);
}

TEST_F(Mounting, TheFileSystemMustKnowTheVolume) {
  const Value rw = Dictionary{{"AutoMount", "rw"}};
  EXPECT_EQ(talmovol::mount_volume_named("other", rw), 100007);
  EXPECT_TRUE(logged_error("mount_volume_named(other): Cannot mount volume, file system does not know about it."));
  connection_ok_ = false;
  EXPECT_EQ(talmovol::mount_volume_named("vol1", rw), 100007);
  EXPECT_TRUE(logged_error(
      "mount_volume_named(vol1): Cannot mount volume, can't connect to file system to query it for volume existence."));
  EXPECT_TRUE(mount_calls().empty());
  // One close for two attempts: the first connection opened and was closed again, the second never
  // opened and so must not be closed.
  EXPECT_EQ(closed_, 1);
}

TEST_F(Mounting, NamesThatAreNoPlainNamesNeverReachAMountPoint) {
  const Value rw = Dictionary{{"AutoMount", "rw"}};
  // "/Volumes/../etc" leads to this directory, so the name "../etc" would reach it if it were
  // joined to the path unchecked.
  fs::create_directories(sandbox_.path("/etc"));
  for (const char* name : {"", ".", "..", "../etc", "a/b", "-r", "-o"}) {
    SCOPED_TRACE(name);
    // Makes the file system know the name, so that only the check of the name itself can refuse
    // it. A leading dash matters because the mount program could take such a name for an option.
    known_ = {name};
    EXPECT_EQ(talmovol::mount_volume_named(name, rw), 100007);
    // None of these is mounted, and a plain name that is not mounted gives 0. The 100008 therefore
    // shows that the name is refused before that shortcut applies.
    EXPECT_EQ(talmovol::unmount_volume_named(name), 100008);
  }
  EXPECT_TRUE(mount_calls().empty());
  EXPECT_TRUE(diskutil_calls().empty());
  EXPECT_TRUE(fs::is_directory(sandbox_.path("/etc")));
}

TEST_F(Mounting, Unmounting) {
  // Not mounted: nothing to do.
  EXPECT_EQ(talmovol::unmount_volume_named("vol1"), 0);
  EXPECT_TRUE(diskutil_calls().empty());

  fs::create_directories(point("vol1"));
  mounted("vol1");
  EXPECT_EQ(talmovol::unmount_volume_named("vol1"), 0);
  // The mount point is the second argument, which is what the script takes to drop the line from
  // the table.
  EXPECT_EQ(diskutil_calls(), std::vector<std::string>{"unmount " + point("vol1")});
  EXPECT_EQ(talmovol::is_volume_mounted("/Volumes/vol1"), 0);

  // Unmounted by the tool yet still in the table: ten tries, no pause.
  mounted("vol1");
  sandbox_.write("/diskutil.stuck", "");
  // Clears the call of the successful unmount above, which would make the count 11 instead of 10.
  fs::remove(sandbox_.path("/diskutil.calls"));
  EXPECT_EQ(talmovol::unmount_volume_named("vol1"), 100008);
  EXPECT_EQ(diskutil_calls().size(), 10u);
  EXPECT_TRUE(logged_error("unmount_volume_named(vol1): the volume is still mounted?"));
  EXPECT_TRUE(sandbox_.logged("unmount_volume_named(vol1): U(n)mount attempt 10. output: '' error: ''"));

  // The tool's failure ends it at once.
  sandbox_.write("/diskutil.status", "16");
  fs::remove(sandbox_.path("/diskutil.calls"));
  EXPECT_EQ(talmovol::unmount_volume_named("vol1"), 100008);
  // A non-zero exit is not retried; only a success that leaves the volume in the table leads to
  // more tries. The script checks "diskutil.status" before "diskutil.stuck", so the marker left
  // from above has no effect.
  EXPECT_EQ(diskutil_calls().size(), 1u);
  EXPECT_TRUE(logged_error("unmount_volume_named(vol1): Could not unmount /Volumes/vol1, status 16"));

  // A mount point that is gone, or not a directory.
  fs::remove(sandbox_.path("/diskutil.calls"));
  // The table has the entry but no directory exists, so the call gets past the check for a mounted
  // volume and fails on the mount point.
  mounted("gone");
  EXPECT_EQ(talmovol::unmount_volume_named("gone"), 100008);
  EXPECT_TRUE(logged_error("unmount_volume_named(gone): Mount point /Volumes/gone does not exist"));
  mounted("plain");
  sandbox_.write("/Volumes/plain", "");
  EXPECT_EQ(talmovol::unmount_volume_named("plain"), 100008);
  EXPECT_TRUE(logged_error("unmount_volume_named(plain): Mount point /Volumes/plain is not a directory!?"));
  EXPECT_TRUE(diskutil_calls().empty());
}

// --- the automounter ---------------------------------------------------------------

class Automount : public Mounting {
 protected:
  // Runs the whole pass on the test's own thread, so the log, the calls and the clock are final
  // when it returns.
  void pass() { talmovol::VornAutomounter::sharedAutomounter().threadedAutomount(nullptr); }
  platform::FakeClock clock_;
};

TEST_F(Automount, NothingToMountEndsAtOnce) {
  platform::ScopedClock installed(&clock_);
  // Four files that ask for no mount: a stanza of 0, one set to "no", an array in place of a
  // dictionary, and null, which stands for no file at all.
  for (const Value& file :
       {Value(Dictionary{{"vol1", 0}}), Value(Dictionary{{"vol1", Dictionary{{"AutoMount", "no"}}}}),
        Value(plist::Array{1}), Value()}) {
    if (file.is_null()) {
      fs::remove(sandbox_.path("/Library/Filesystems/Vorn/config/automount.plist"));
    } else {
      automount_file(file);
    }
    pass();
  }
  EXPECT_EQ(sandbox_.count("threadedAutomount: No automounts, bailing"), 4);
  // No time passes, so the stanzas are looked at before any waiting for fsmpm or the volumes.
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(0));
  EXPECT_TRUE(mount_calls().empty());
}

TEST_F(Automount, BothStanzaStyles) {
  platform::ScopedClock installed(&clock_);
  // "off" and "zero" are known too, so their absence from the calls comes from their stanzas and
  // not from a failed lookup.
  known_ = {"one", "two", "five", "opts", "off", "nokey", "zero"};
  automount_file(Dictionary{{"one", 1},
                            {"two", 2},
                            {"zero", 0},
                            {"five", 5.0},
                            {"opts", Dictionary{{"AutoMount", "ro"}, {"MountOptions", Dictionary{{"sync", 1}}}}},
                            {"off", Dictionary{{"AutoMount", "no"}}},
                            {"bad", "rw"},
                            {"nokey", Dictionary{{"MountOptions", Dictionary{}}}}});
  pass();
  // An old-style 1 mounts read-only, while 2 and 5.0 mount read-write. Calls follow the order of
  // the file. "nokey" is missing because its information is refused before the program runs.
  EXPECT_EQ(mount_calls(),
            (std::vector<std::string>{"-r -t hvfs one " + point("one"), "-t hvfs two " + point("two"),
                                      "-t hvfs five " + point("five"), "-r -t hvfs -o sync=1 opts " + point("opts")}));
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: 'one' is an old-style automount stanza"));
  EXPECT_TRUE(logged_error("threadedAutomount: 'bad' is an invalid automount stanza"));
  EXPECT_TRUE(logged_error("threadedAutomount: 'nokey' is missing the 'AutoMount' key"));
  // The stanza without "AutoMount" is tried and fails every time.
  EXPECT_EQ(sandbox_.count("mount_volume_named(nokey): Missing 'AutoMount' property"), 20);
  EXPECT_TRUE(logged_error("threadedAutomount: Error automounting 'nokey' (CANNOT_MOUNT_ERROR)"));
  // The figure equals the number of failed tries, 20 here, while the sleeps between them add up to
  // 19 seconds.
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: Took 20 seconds to attempt to automount 'nokey'"));
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: Took 0 seconds to attempt to automount 'one'"));
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: Done with automount"));
  // One second for the first look at the volumes, nineteen between the tries of "nokey".
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(20));
}

TEST_F(Automount, AVolumeThatAppearsLaterIsMountedInTheSamePass) {
  platform::ScopedClock installed(&clock_);
  automount_file(Dictionary{{"vol1", 2}});
  appears_after_["vol1"] = 3;
  pass();
  EXPECT_EQ(mount_calls(), std::vector<std::string>{"-t hvfs vol1 " + point("vol1")});
  EXPECT_EQ(sandbox_.count("threadedAutomount: Couldn't find volume 'vol1' in the fsm, will try again"), 3);
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: Took 3 seconds to attempt to automount 'vol1'"));
  // One second for the first look at the volumes and one after each of the three misses: 1 + 3 =
  // 4. The fourth try mounts.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(4));

  // A volume already mounted is done at once.
  pass();
  // The count stays at 1 because the second pass finds vol1 in the table and does not run the
  // program.
  EXPECT_EQ(mount_calls().size(), 1u);
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: 'vol1' is mounted, moving on to next volume"));
}

TEST_F(Automount, WaitsForFsmpmAndVolumesButGoesOn) {
  platform::ScopedClock installed(&clock_);
  automount_file(Dictionary{{"vol1", 1}});
  fsmpm_ = false;
  known_.clear();
  // With fsmpm down and no volumes known, each wait runs to its limit, and the pass still goes on
  // to try the mounts.
  pass();
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: fsmpm isn't there? Slept for 1/20 seconds waiting for it"));
  EXPECT_TRUE(sandbox_.logged("threadedAutomount: fsmpm isn't there? Slept for 20/20 seconds waiting for it"));
  EXPECT_TRUE(
      logged_error("threadedAutomount: fsmpm never showed up after 20 seconds! Can we even automount? "
                   "Attempting anyways, but they'll probably fail a whole bunch of times and never mount..."));
  EXPECT_TRUE(logged_error("threadedAutomount: After 20 seconds, we still don't see any volumes"));
  EXPECT_EQ(sandbox_.count("Couldn't find volume 'vol1' in the fsm"), 20);
  // No mount ran, so there is no mount error to report.
  EXPECT_EQ(sandbox_.count("Error automounting"), 0);
  // 19 s for fsmpm, 20 s for the volumes, 19 s between the tries.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(58));

  // A failed connection is reported differently from an empty list of volumes: the pass cannot
  // tell whether any exist.
  connection_ok_ = false;
  pass();
  EXPECT_TRUE(logged_error("threadedAutomount: Cannot check if volumes even exist"));
}

TEST_F(Automount, TheEntryPointReturnsAtOnceAndPassesDoNotOverlap) {
  platform::ScopedClock installed(&clock_);
  automount_file(Dictionary{{"vol1", 0}, {"vol2", 1}});
  std::atomic<int> inside{0}, most{0}, calls{0};
  // Replaced before the passes start, since they call it from their own threads. It answers true
  // at once, so each pass asks only once and calls ends at 2.
  talmovol::file_system_queries().fss_enabled = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    // A real pause, not one on the fake clock: it holds the pass inside long enough for an
    // overlapping second pass to raise the counter to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    ++calls;
    return true;
  };
  attempt_volume_automounts();
  attempt_volume_automounts();
  // The passes run in the background, so the test waits for both closing lines before it reads the
  // counters, which the query refers to on this test's stack.
  ASSERT_TRUE(test_support::eventually([&] { return sandbox_.count("threadedAutomount: Done with automount") == 2; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
