// The file system tools: their output formats, effects and exit statuses.
#include "fssim/tools.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fssim/faults.h"
#include "fssim/san.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/fssim/fssim_test_util.h"

namespace {

// Holds what one tool run left behind. run() fills it by position, so the fields have to stay in
// the order status, standard output, error output.
struct Result {
  int status;
  std::string out, err;
};

// Gives each test its own root directory and a SAN of four LUNs inside one temporary directory.
// The tools run in-process through run(), and the tests then check the printed text and read the
// SAN directory back through san().
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    san_dir_ = tmp_.path() + "/san";
    config_ = root_ + "/Library/Filesystems/Vorn/config";
    std::vector<fssim::Lun> luns;
    // Sizes are in sectors. The third needs more than 32 bits, and the fourth is half of the first
    // two, exactly the 1024K sectors that the larger disk type of the test configuration asks for.
    std::uint64_t sizes[] = {2097152, 2097152, 5000000000ull, 1048576};
    for (std::size_t i = 0; i < 4; ++i) {
      fssim::Lun l;
      l.serial = "SN" + std::to_string(i);
      l.inquiry = "FSSIM LUN";
      // Device numbers are offset by two from the LUN index, so LUN 0 is /dev/disk2 and LUN 3 is
      // /dev/disk5, while the serial and lun_id keep the plain index.
      l.device = "/dev/disk" + std::to_string(i + 2);
      l.lun_id = static_cast<std::uint32_t>(i);
      l.max_sectors = sizes[i];
      luns.push_back(l);
    }
    ASSERT_TRUE(fssim::San::create(san_dir_, luns, nullptr));
    fssim::make_dirs(config_);
  }

  void TearDown() override {
    std::string point = root_ + "/Volumes/Media";
    // Mounts can stack on one point, so this detaches until the call fails; a test that mounted
    // nothing leaves at the first call. It has to happen here because tmp_ is only destroyed
    // later, together with the fixture.
    while (::umount2(point.c_str(), MNT_DETACH) == 0) {
    }
  }

  Result run(const std::string& tool, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    // The tool writes into these two local streams, so their text is taken only after run_tool
    // returns.
    fssim::ToolContext ctx{root_, san_dir_, out, err};
    int status = fssim::run_tool(tool, args, ctx);
    return {status, out.str(), err.str()};
  }

  // Labels LUNs the way a user would, through a file given to kzlabel -f. Each line is a label, a
  // device and an optional sector count.
  Result label(const std::string& lines) {
    std::string file = tmp_.path() + "/kzlabels";
    fssim_test::write_file(file, lines);
    return run("kzlabel", {"-f", file});
  }

  // Parses the XML listing into a dictionary keyed by device path. It uses EXPECT because gtest's
  // fatal ASSERT macros work only in functions returning void; the result is therefore tested
  // again at the return, and a bad listing comes back as an empty dictionary.
  plist::Dictionary listing() {
    Result r = run("kzlabel", {"-x"});
    EXPECT_EQ(r.status, 0);
    auto v = plist::parse_xml(r.out);
    EXPECT_TRUE(v && v->dict_if());
    return v && v->dict_if() ? *v->dict_if() : plist::Dictionary{};
  }

  // Labels LUN1 and LUN2 and makes the two-group volume Media on them.
  void make_media() {
    // Labels come first because kzmkfs refuses a configuration that names an unlabeled LUN. A
    // failed ASSERT in this helper ends only the helper, not the test that called it.
    ASSERT_EQ(label("LUN1 /dev/rdisk2\nLUN2 /dev/rdisk3\n").status, 0);
    fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
    Result r = run("kzmkfs", {"-F", "Media"});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Puts one fault line where runs with this root look for it, so it applies to the runs that
  // follow in the same test.
  void set_fault(const std::string& line) { fssim_test::write_file(fssim::Faults::path_for_root(root_), line + "\n"); }

  // Opens the SAN directory anew on each call, so a check does not go through an object made
  // before the tool ran.
  fssim::San san() const { return fssim::San(san_dir_); }

  // A live, active FSM record for Media; the lock keeps it alive.
  fssim::FileLock active_fsm() {
    fssim::FsmRecord r;
    r.id = "factive";
    r.volume = "Media";
    r.active = true;
    fssim::make_dirs(san().fsm_dir("Media"));
    fssim::FileLock alive;
    // The directory must exist before the lock file can be made in it, and the lock is taken
    // before the record is written, so the record never appears without a live holder.
    EXPECT_TRUE(fssim::FileLock::try_acquire(san().fsm_lock_path("Media", r.id), &alive));
    EXPECT_TRUE(san().write_fsm(r));
    // The caller must keep this in a variable for as long as Media should count as active; a
    // discarded result would drop the lock at once.
    return alive;
  }

  fssim_test::TempDir tmp_;
  std::string root_, san_dir_, config_;
};

TEST_F(ToolsTest, VersionsCarryServerAndClientRevisionsBeforeBuilt) {
  Result r = run("kzversions", {});
  EXPECT_EQ(r.status, 0);
  auto server = r.out.find("Server Revision");
  // Each search starts at the previous match, which checks the order as well as the presence of
  // the words. The asserts below must stop the test on a miss, since the offset arithmetic at the
  // end means nothing with npos.
  auto built = r.out.find("Built", server);
  auto client = r.out.find("Client Revision", built);
  ASSERT_NE(server, std::string::npos);
  ASSERT_NE(built, std::string::npos);
  ASSERT_NE(client, std::string::npos);
  EXPECT_NE(r.out.find("Built", client), std::string::npos);
  // "Server Revision" is 15 characters and one separator follows, hence 16. The slice runs up to
  // "Built", so it includes the line break and the one-space indent before that word.
  EXPECT_EQ(r.out.substr(server + 16, built - server - 16), "1.4.2 Build 427 Branch fssim\n ");
}

TEST_F(ToolsTest, ListingHasEveryLunKeyedByDevice) {
  auto all = listing();
  ASSERT_EQ(all.size(), 4u);
  const plist::Value* big = all.find("/dev/disk4");
  ASSERT_TRUE(big && big->dict_if());
  // Cut to 32 bits, this count would read 705032704. An unlabeled LUN reports its full size both
  // as Sectors and as MaxSectors.
  EXPECT_EQ(big->get("MaxSectors")->as_uint64(), 5000000000ull);
  EXPECT_EQ(big->get("Sectors")->as_uint64(), 5000000000ull);
  EXPECT_EQ(big->get("SerialNumber")->string_or(), "SN2");
  EXPECT_EQ(big->get("InquiryString")->string_or(), "FSSIM LUN");
  EXPECT_EQ(big->get("LUN")->as_int64(), 2);
  EXPECT_TRUE(big->get("Host")->is_integer());
  EXPECT_EQ(big->get("Label"), nullptr);
  // With this fault the listing is still well-formed and exits with 0, as listing() checks; it
  // just has no entries.
  set_fault("hide_luns");
  EXPECT_TRUE(listing().empty());
}

TEST_F(ToolsTest, LabelFileLabelsAndCapsLuns) {
  // Without a count a label covers the whole LUN, and a count caps Sectors while MaxSectors keeps
  // the real size. Both rdisk and disk paths reach the same LUN, and the blank last line is
  // ignored. The cap on BIG lies 2049 below 2^32, on a LUN that is larger than that.
  Result r = label("LUN1 /dev/rdisk2\nLUN2 /dev/disk3 1000\nBIG /dev/rdisk4 4294965247\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto all = listing();
  EXPECT_EQ(all.find("/dev/disk2")->get("Label")->string_or(), "LUN1");
  EXPECT_EQ(all.find("/dev/disk2")->get("Sectors")->as_uint64(), 2097152u);
  EXPECT_EQ(all.find("/dev/disk3")->get("Sectors")->as_uint64(), 1000u);
  EXPECT_EQ(all.find("/dev/disk3")->get("MaxSectors")->as_uint64(), 2097152u);
  EXPECT_EQ(all.find("/dev/disk4")->get("Sectors")->as_uint64(), 4294965247u);
  EXPECT_EQ(all.find("/dev/disk5")->get("Label"), nullptr);
}

TEST_F(ToolsTest, BadLabelFilesChangeNothing) {
  // Puts KEEP on another LUN first, so that the row reusing it below has something to collide
  // with.
  ASSERT_EQ(label("KEEP /dev/rdisk5\n").status, 0);
  const char* bad[] = {
      " /dev/rdisk2\n",              // empty label
      "LUN1 /dev/rdisk9\n",          // no such LUN
      "LUN1 /dev/rdisk2 3000000\n",  // more sectors than the LUN has
      "LUN1 /dev/rdisk2 0\n",
      "LUN1 /dev/rdisk2 12x\n",
      "LUN1 /dev/rdisk2\nLUN1 /dev/rdisk3\n",  // one label on two LUNs
      "KEEP /dev/rdisk2\n",                    // already on another LUN
      "bad/label /dev/rdisk2\n",
      "LUN1 /dev/rdisk2 10 extra\n",
  };
  for (const char* text : bad) {
    Result r = label(text);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find("error"), std::string::npos) << text;
    // Matters most for the row that gives LUN1 to two LUNs: its first line would be valid alone,
    // yet /dev/disk2 stays unlabeled, so the whole file is checked before any label is written.
    EXPECT_EQ(listing().find("/dev/disk2")->get("Label"), nullptr) << text;
  }
  EXPECT_EQ(run("kzlabel", {"-f", tmp_.path() + "/missing"}).status, 1);
  // An unknown switch exits with 2, apart from the 1 used for work that failed.
  EXPECT_EQ(run("kzlabel", {"-q"}).status, 2);
}

TEST_F(ToolsTest, RemovingALabel) {
  ASSERT_EQ(label("LUN4 /dev/rdisk5\n").status, 0);
  EXPECT_EQ(run("kzlabel", {"-f", "-u", "LUN4"}).status, 0);
  EXPECT_EQ(listing().find("/dev/disk5")->get("Label"), nullptr);
  // The label is already gone, so a second removal is an error and not a silent success.
  EXPECT_EQ(run("kzlabel", {"-f", "-u", "LUN4"}).status, 1);
}

TEST_F(ToolsTest, LabelsOfAVolumeCannotBeTakenAway) {
  make_media();
  // While Media uses LUN1, its label can neither be removed nor replaced; writing the same label
  // to the same LUN again is accepted.
  EXPECT_EQ(run("kzlabel", {"-f", "-u", "LUN1"}).status, 1);
  EXPECT_EQ(label("OTHER /dev/rdisk2\n").status, 1);
  EXPECT_EQ(label("LUN1 /dev/rdisk2\n").status, 0);  // unchanged
}

TEST_F(ToolsTest, MakingAVolume) {
  make_media();
  fssim::VolumeMeta v;
  ASSERT_TRUE(san().read_volume("Media", &v));
  EXPECT_EQ(v.block_size, 4096u);
  ASSERT_EQ(v.groups.size(), 2u);
  // Group size follows the sectors of the disk type, not the larger LUN behind it: 524288 sectors
  // of 512 bytes make 65536 blocks of 4096, and the second group gets 131072.
  EXPECT_EQ(v.groups[0].total_blocks, 512u * 1024 * 512 / 4096);
  EXPECT_EQ(v.groups[1].total_blocks, 1024u * 1024 * 512 / 4096);
  EXPECT_EQ(v.groups[1].affinity, "fast");
  EXPECT_TRUE(v.quotas);
  EXPECT_GT(v.created_us, 0u);
  // Remaking an idle volume under its own name is allowed.
  Result again = run("kzmkfs", {"-F", "Media"});
  EXPECT_EQ(again.status, 0);
  for (const char* word : {"error", "fatal", "critical"}) {
    std::string lower = again.out;
    // The cast to unsigned char is needed because tolower has undefined behavior for negative
    // values other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find(word), std::string::npos) << again.out;
  }
}

TEST_F(ToolsTest, BadConfigurationsArePrintedAndFail) {
  // SMALL is capped at 100 sectors on purpose. Its LUN has 1048576, which would just hold the
  // larger disk type, so the cap is what makes that row fail.
  ASSERT_EQ(label("LUN1 /dev/rdisk2\nLUN2 /dev/rdisk3\nSMALL /dev/rdisk5 100\n").status, 0);
  std::string good = fssim_test::two_group_config("LUN1", "LUN2");
  // Returns a copy of the good text with the first occurrence of from replaced. The fragment must
  // occur in the text, or replace throws out_of_range on npos.
  auto with = [&](std::string from, const std::string& to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Row {
    const char* what;
    std::string text;
  } rows[] = {
      {"unlabeled LUN", fssim_test::two_group_config("LUN1", "NOPE")},
      {"disk type larger than the LUN", fssim_test::two_group_config("LUN1", "SMALL")},
      {"disk used twice", fssim_test::two_group_config("LUN1", "LUN1")},
      {"no stripe groups", good.substr(0, good.find("[StripeGroup"))},
      {"group without nodes", with("Node LUN2 0\n", "")},
      {"unknown disk type", with("Type DataType", "Type Missing")},
      {"bad block size", with("FsBlockSize\t\t4K", "FsBlockSize 3000")},
      {"malformed node", with("Node LUN2 0", "Node")},
  };
  for (const auto& r : rows) {
    fssim_test::write_file(config_ + "/Bad.cfg", r.text);
    Result res = run("kzmkfs", {"-F", "Bad"});
    EXPECT_EQ(res.status, 1) << r.what;
    EXPECT_NE(res.out.find("Fatal"), std::string::npos) << r.what;
    // No row may leave a half-made volume behind, which also keeps the rows independent, as they
    // all share the name Bad.
    EXPECT_FALSE(san().volume_exists("Bad")) << r.what;
  }
  EXPECT_EQ(run("kzmkfs", {"-F", "Absent"}).status, 1);
  EXPECT_EQ(run("kzmkfs", {"-F", "../etc"}).status, 1);
}

TEST_F(ToolsTest, AVolumeInUseElsewhereOrActiveIsNotRemade) {
  make_media();
  fssim_test::write_file(config_ + "/Other.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
  // The configuration itself is valid and its labels exist; only their ownership by Media makes it
  // fail, and the message names that owner.
  Result other = run("kzmkfs", {"-F", "Other"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("in use by volume Media"), std::string::npos);
  // The held lock is the only difference from MakingAVolume, where the same remake succeeds.
  auto active = active_fsm();
  Result busy = run("kzmkfs", {"-F", "Media"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find("Fatal"), std::string::npos);
}

TEST_F(ToolsTest, GrowingAVolume) {
  make_media();
  const std::string status_file = root_ + "/var/run/kzupdatefs_status_Media.plist";
  // With an unchanged configuration there is nothing to grow: the tool exits with 0 and still
  // writes a status file that reads 100.
  Result same = run("kzupdatefs", {"-S", "-F", "Media"});
  EXPECT_EQ(same.status, 0);
  auto status = plist::read_file(status_file);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get("updateProgressionStatus")->as_int64(), 100);

  ASSERT_EQ(label("LUN4 /dev/rdisk5\n").status, 0);
  std::string grown = fssim_test::two_group_config("LUN1", "LUN2");
  grown.insert(grown.find("[Disk LUN2]"), "[Disk LUN4]\nStatus Up\nType MetaType\n");
  // The appended node line lands in the last section, the second stripe group, so LUN4 joins LUN2
  // there.
  grown += "Node LUN4 1\n";
  fssim_test::write_file(config_ + "/Media.cfg", grown);
  set_fault("kzupdatefs_step_ms 0");
  Result r = run("kzupdatefs", {"-S", "-F", "Media"});
  // Here 1 means that the volume was grown, not that the run failed; failures use 2 and 3, as the
  // next test shows.
  EXPECT_EQ(r.status, 1) << r.out;
  fssim::VolumeMeta v;
  ASSERT_TRUE(san().read_volume("Media", &v));
  EXPECT_EQ(v.groups[1].nodes, (std::vector<std::string>{"LUN2", "LUN4"}));
  // LUN4 has the smaller disk type and adds 524288 sectors, which takes the group from 131072 to
  // 196608 blocks.
  EXPECT_EQ(v.groups[1].total_blocks, (1024u + 512u) * 1024 * 512 / 4096);
  EXPECT_EQ(plist::read_file(status_file)->get("updateProgressionStatus")->as_int64(), 100);
}

TEST_F(ToolsTest, GrowingFailures) {
  make_media();
  std::string removed = fssim_test::two_group_config("LUN1", "LUN2");
  // Drops the second stripe group from the configuration. A volume can grow but not lose a group,
  // so this exits with 2, like an unknown volume.
  removed = removed.substr(0, removed.find("[StripeGroup Data]"));
  fssim_test::write_file(config_ + "/Media.cfg", removed);
  EXPECT_EQ(run("kzupdatefs", {"-S", "-F", "Media"}).status, 2);
  EXPECT_EQ(run("kzupdatefs", {"-S", "-F", "Nothing"}).status, 2);
  // Cuts the stored metadata off inside the dictionary. The configuration still lacks a group, so
  // getting 3 and not 2 shows that unreadable metadata is reported ahead of that mismatch.
  fssim_test::write_file(san().volume_dir("Media") + "/volume.plist", "<plist><dict><key>name</key>");
  EXPECT_EQ(run("kzupdatefs", {"-S", "-F", "Media"}).status, 3);
}

TEST_F(ToolsTest, DirectoryAffinities) {
  make_media();
  std::string dir = san().data_dir("Media") + "/Projects";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Result none = run("kzmkdir", {dir});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, dir + " has no affinity\n");
  Result set = run("kzmkdir", {"-k", "fast", dir});
  EXPECT_EQ(set.status, 0);
  EXPECT_TRUE(set.out.empty());
  EXPECT_TRUE(set.err.empty());
  EXPECT_EQ(run("kzmkdir", {dir}).out, dir + " is assigned affinity 'fast'\n");
  // No stripe group has the affinity slow, so the change is refused and the earlier assignment
  // stays.
  EXPECT_EQ(run("kzmkdir", {"-k", "slow", dir}).status, 1);
  EXPECT_EQ(run("kzmkdir", {dir}).out, dir + " is assigned affinity 'fast'\n");
  EXPECT_EQ(run("kzmkdir", {"-k", "", dir}).status, 0);
  EXPECT_EQ(run("kzmkdir", {dir}).out, dir + " has no affinity\n");

  std::string fresh = san().data_dir("Media") + "/New";
  // With -k a missing directory is created and assigned in one step; without it, asking about a
  // missing path fails, as the last check shows.
  EXPECT_EQ(run("kzmkdir", {"-k", "fast", fresh}).status, 0);
  EXPECT_EQ(run("kzmkdir", {fresh}).out, fresh + " is assigned affinity 'fast'\n");
  EXPECT_EQ(run("kzmkdir", {tmp_.path()}).status, 1);  // not on a volume
  EXPECT_EQ(run("kzmkdir", {dir + "/missing"}).status, 1);
}

TEST_F(ToolsTest, FailSwitchPrintsAndExitsWithoutActing) {
  ASSERT_EQ(label("LUN1 /dev/rdisk2\nLUN2 /dev/rdisk3\n").status, 0);
  fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
  // The line holds the exit status and then the text to print. Status 0 with an error text lets a
  // test cover callers that must read the output and not only the status.
  set_fault("fail_kzmkfs 0 ERROR: the simulated disk is gone");
  Result r = run("kzmkfs", {"-F", "Media"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ERROR: the simulated disk is gone\n");
  EXPECT_FALSE(san().volume_exists("Media"));
  set_fault("fail_kzlabel 3");
  // Calls run directly because listing() expects status 0.
  EXPECT_EQ(run("kzlabel", {"-x"}).status, 3);
}

TEST_F(ToolsTest, MountAndUnmountBindTheVolumeAndRegisterTheClient) {
  if (::getuid() != 0) GTEST_SKIP() << "mounting needs root";
  make_media();
  std::string point = root_ + "/Volumes/Media";
  fssim::make_dirs(point);
  // Without an active FSM the mount is refused. Once the lock is held, the nfs attempt can fail
  // only because of its type.
  Result inactive = run("mount", {"-t", "hvfs", "Media", "/Volumes/Media"});
  EXPECT_EQ(inactive.status, 1);
  auto active = active_fsm();
  EXPECT_EQ(run("mount", {"-t", "nfs", "Media", "/Volumes/Media"}).status, 1);
  Result mounted = run("mount", {"-t", "hvfs", "-o", "a=1", "Media", "/Volumes/Media"});
  // Being root is not enough where the process lacks the right to mount, as in many containers, so
  // that one error skips the test.
  if (mounted.status != 0 && mounted.err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "this machine does not allow bind mounts";
  }
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // looked up through the mount.
  std::ofstream(san().data_dir("Media") + "/seen") << "x";
  struct stat st {};
  EXPECT_EQ(::stat((point + "/seen").c_str(), &st), 0);
  auto mounts = san().read_mounts("Media");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, point);
  EXPECT_FALSE(mounts[0].read_only);
  EXPECT_EQ(run("mount", {"-t", "hvfs", "Media", point}).status, 1);       // already mounted
  EXPECT_EQ(run("kzmkdir", {"-k", "fast", point + "/Shared"}).status, 0);  // through the mount
  EXPECT_EQ(run("kzmkdir", {san().data_dir("Media") + "/Shared"}).out,
            san().data_dir("Media") + "/Shared is assigned affinity 'fast'\n");
  fssim::make_dirs(tmp_.path() + "/outside");
  // Under the root this path resolves to the outside directory just made next to it. Since the
  // directory exists, the refusal comes from leaving the root and not from a missing mount point.
  EXPECT_EQ(run("mount", {"-t", "hvfs", "Media", "/Volumes/../../outside"}).status, 1);
  EXPECT_EQ(run("diskutil", {"unmount", "/Volumes/../../outside"}).status, 1);

  Result unmounted = run("diskutil", {"unmount", "/Volumes/Media"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  // Only the view through the mount point is gone; the file stays in the volume's data directory.
  EXPECT_NE(::stat((point + "/seen").c_str(), &st), 0);
  EXPECT_TRUE(san().read_mounts("Media").empty());
  EXPECT_EQ(run("diskutil", {"unmount", "/Volumes/Media"}).status, 1);

  ASSERT_EQ(run("mount", {"-r", "-t", "hvfs", "Media", "/Volumes/Media"}).status, 0);
  // Root ignores permission bits but not a read-only mount, so a failed open proves that the mount
  // itself is read-only.
  EXPECT_FALSE(std::ofstream(point + "/denied").good());
  EXPECT_TRUE(san().read_mounts("Media").at(0).read_only);
  std::ifstream table("/proc/self/mounts");
  std::string line, found;
  while (std::getline(table, line)) {
    // The spaces around the path keep longer paths from matching, and the last match wins, which
    // is the latest mount if several are stacked.
    if (line.find(" " + point + " ") != std::string::npos) found = line;
  }
  EXPECT_NE(found.find(" ro"), std::string::npos) << found;
  EXPECT_EQ(run("diskutil", {"unmount", point}).status, 0);
}

}  // namespace
