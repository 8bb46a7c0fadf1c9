// History, logs and the record queries on the test bed, as a console would
// use them through keelhubctl: the history of this computer and of another
// one through its host daemon, the tail of a peer's system log and what is
// refused, LUN records of forty LUNs sixteen at a time with a label filter,
// and a user added to a computer's /etc/passwd found with its groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

namespace {

using plist::Value;
using namespace std::chrono_literals;

class HistoryOnTestbed : public testbed::TestbedSuite<HistoryOnTestbed> {
 public:
  static testbed::Options options() {
    return {.computers = 2, .controllers = 1, .luns = 40, .keelhubd_args = {"--idle-interval", "0.2"}};
  }

 protected:
  void SetUp() override {
    TestbedSuite::SetUp();
    TESTBED_REQUIRE("keelhubd");
  }
  // keelhubctl's reply from the console to target (or from `from`), or null.
  Value ctl(const std::string& target, const std::vector<std::string>& args, const std::string& from = {}) {
    // The exit status must agree with the reply: ctl_status_for works out the expected status from
    // the parsed property list, so a refusal is checked here too. The checks are EXPECT because
    // ASSERT can only be used in a function returning void. Output that does not parse fails the
    // test and yields a null Value.
    testbed::Result r = bed().ctl(target, args, from);
    auto parsed = plist::parse_xml(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    if (parsed) {
      EXPECT_EQ(r.status, test_support::ctl_status_for(*parsed)) << r.err;
    }
    return parsed ? *parsed : Value();
  }
  Value san(const std::string& target, std::vector<std::string> args) {
    // The plug-in's name has to come before the command, so args is taken by value and changed
    // here. Volume requests go to another plug-in and therefore call ctl directly.
    args.insert(args.begin(), "keelhub_talmofss");
    return ctl(target, args);
  }
  // Saves on client1 a proxied session for mdc1, as a console's
  // getRemoteProperties with a password does.
  void session_from_client_to_controller() {
    // This covers one direction only, client1 reading mdc1. A test in which mdc1 reads client1 has
    // to save its own session on mdc1.
    const std::string mdc1 = bed().computer("mdc1").address;
    Value r = san("client1", {"getRemoteProperties", "ipAddress=" + mdc1, "userName=" + bed().admin_user(),
                              "password=" + bed().admin_password()});
    ASSERT_TRUE(r.get("properties")) << r.describe();
  }
  void append(const std::string& computer, const std::string& absolute, const std::string& text) {
    // The root and the path are simply joined, so absolute must begin with a slash. The temporary
    // stream is closed at the end of the statement, which puts the text in the file before the
    // next request reads it.
    std::ofstream(bed().computer(computer).root + absolute, std::ios::app) << text;
  }
};

TEST_F(HistoryOnTestbed, SamplesHereAndFromAnotherComputerWithLegendsAndFactors) {
  // Thirty idle calls at 0.2 s: one point a second in the store.
  Value local;
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        // The reply is kept outside the lambda so that the checks below use the one that ended the
        // wait. A reply without nbSamples counts as not ready yet and is asked for again.
        local = san("mdc1", {"getHistory", "variant=v1+v2+v3", "timeScale=0"});
        const Value* n = local.get("nbSamples");
        return n && n->int_or(0) >= 6;
      },
      std::chrono::seconds(30), std::chrono::seconds(1)))
      << local.describe();
  EXPECT_EQ(*local.get("v1Legend"), Value("CPU_USAGE"));
  EXPECT_EQ(*local.get("v2Legend"), Value("NETWORK_THROUGHPUT"));
  EXPECT_EQ(*local.get("v3Legend"), Value("FIBRE_THROUGHPUT"));
  EXPECT_EQ(*local.get("v1Factor"), Value(0.01));
  const plist::Array& samples = *local.get_array("samplesArray");
  // A point is its time followed by one value for each series asked for: 1 + 3 = 4 for v1+v2+v3.
  EXPECT_EQ(samples.back().array_if()->size(), 4u);

  session_from_client_to_controller();
  const std::string mdc1 = bed().computer("mdc1").address;
  // The address is repeated before each series name, since the parts joined by plus signs are
  // separate references.
  const std::string variant = "file://" + mdc1 + "/v1+file://" + mdc1 + "/v2+file://" + mdc1 + "/v3";
  Value remote = san("client1", {"getHistory", "variant=" + variant, "timeScale=0"});
  ASSERT_TRUE(remote.get("nbSamples")) << remote.describe();
  // No polling is needed: mdc1 already held at least six points when the local wait ended.
  EXPECT_GE(remote.get("nbSamples")->int_or(0), 6) << remote.describe();
  EXPECT_EQ(*remote.get("v3Legend"), Value("FIBRE_THROUGHPUT"));
  // The keys name the controller through its address on the client.
  Value keys = san("client1", {"getHistoryKeys"});
  EXPECT_TRUE(keys.is_dictionary()) << keys.describe();
}

TEST_F(HistoryOnTestbed, TailOfAPeersSystemLogThenOnlyItsNewLines) {
  session_from_client_to_controller();
  const std::string mdc1 = bed().computer("mdc1").address;
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "mdc1 line " + std::to_string(i) + "\n";
  append("mdc1", "/var/log/syslog", lines);

  const std::string path = "file://" + mdc1 + "/var/log/syslog";
  // An offset of -1 asks for the end of the file, and the reply's own offset tells where to go on
  // reading.
  Value end = san("client1", {"tailFile", "path=" + path, "offset=-1", "amount=100"});
  const std::string* text = end.get_string("tailContents");
  ASSERT_TRUE(text) << end.describe();
  EXPECT_TRUE(text->ends_with("mdc1 line 199\nmdc1 line 200\n")) << *text;
  EXPECT_LE(text->size(), 100u);
  // This points into end, which must stay alive and unchanged until the next request has been
  // built from it.
  const Value* offset = end.get("offset");
  ASSERT_TRUE(offset && offset->is_number()) << end.describe();

  append("mdc1", "/var/log/syslog", "new one\nnew two\n");
  // The amount is much larger than the 16 bytes just appended, so a wrong starting offset would
  // bring back older lines and break the exact comparison.
  Value next =
      san("client1", {"tailFile", "path=" + path, "offset=" + std::to_string(offset->int_or(0)), "amount=100000"});
  EXPECT_EQ(next.get_string("tailContents") ? *next.get_string("tailContents") : "", "new one\nnew two\n")
      << next.describe();

  // Only the listed logs: the same peer's password file is refused.
  Value refused = san("client1", {"tailFile", "path=file://" + mdc1 + "/etc/passwd", "offset=0", "amount=100"});
  EXPECT_EQ(*refused.get("error"), Value("FILE_NOT_FOUND_ERR")) << refused.describe();
  // The path begins with /var/log but resolves to /etc/passwd, so comparing the beginning of the
  // path would not be enough to refuse it. The error is the same as for the peer's file above.
  refused = san("mdc1", {"tailFile", "path=/var/log/../../etc/passwd", "offset=0", "amount=100"});
  EXPECT_EQ(*refused.get("error"), Value("FILE_NOT_FOUND_ERR")) << refused.describe();
  Value paths = san("client1", {"getLogPaths"});
  ASSERT_TRUE(paths.is_dictionary()) << paths.describe();
  // The name getLogPaths gives every computer's system log reads mdc1's,
  // kept in /var/log/syslog there.
  const std::string listed = "file://" + mdc1 + "/var/log/system.log";
  Value through_listed = san("client1", {"tailFile", "path=" + listed, "offset=-1", "amount=100"});
  const std::string* listed_text = through_listed.get_string("tailContents");
  ASSERT_TRUE(listed_text) << through_listed.describe();
  EXPECT_TRUE(listed_text->ends_with("new one\nnew two\n")) << *listed_text;
}

// client1 has no syslog daemon: its system log is keelhubd's own log file,
// and once journald runs there, the journal, read by positions in it.
TEST_F(HistoryOnTestbed, TheSystemLogOfAComputerWithoutSyslogIsKeelhubdsLogThenTheJournal) {
  const std::string log = "file://localhost/var/log/system.log";
  Value own = san("client1", {"tailFile", "path=" + log, "offset=-1", "amount=4000"});
  const std::string* own_text = own.get_string("tailContents");
  ASSERT_TRUE(own_text) << own.describe();
  EXPECT_NE(own_text->find("keelhubd"), std::string::npos) << *own_text;
  Value listed = san("client1", {"tailFile", "path=file://localhost/var/log/keelhubd.log", "offset=-1", "amount=4000"});
  EXPECT_TRUE(listed.get_string("tailContents")) << listed.describe();

  // Skipping returns from the test here, before anything is mounted or started, so there is
  // nothing to undo. The checks above have already run.
  if (!std::filesystem::exists("/lib/systemd/systemd-journald")) GTEST_SKIP() << "no systemd-journald";
  // journald of client1 only: its runtime journal in client1's /run, and a
  // private /var/log/journal so that nothing reaches the machine's; it needs
  // the cgroup file system, which client1's fresh /sys lacks.
  ASSERT_TRUE(bed().exec("client1", {"mount", "-t", "tmpfs", "tmpfs", "/var/log/journal"}).ok());
  ASSERT_TRUE(bed().exec("client1", {"mount", "-t", "cgroup2", "none", "/sys/fs/cgroup"}).ok());
  // With its streams redirected, journald does not hold the shell's output open, and the only
  // thing printed is its process number from $!. Success here means only that the shell ran; the
  // wait for the socket below shows that journald is ready.
  testbed::Result started =
      bed().exec("client1", {"sh", "-c", "/lib/systemd/systemd-journald </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(started.ok()) << started.err;
  // kill needs the bare number, so the newline that echo adds is cut off.
  const std::string journald = started.out.substr(0, started.out.find('\n'));
  auto cleanup = [&] {
    bed().exec("client1", {"kill", journald});
    // A file system still in use cannot be unmounted, hence the pause that gives journald time to
    // exit after the kill.
    bed().exec("client1", {"sh", "-c", "sleep 0.5; umount /var/log/journal; umount /sys/fs/cgroup"});
  };
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        return bed().exec("client1", {"test", "-S", "/run/systemd/journal/socket"}).ok();
      },
      10s));
  bed().exec("client1", {"sh", "-c", "echo 'vorn journal line one' | systemd-cat -t vorntest"});
  Value first;
  const bool seen = testbed::wait_until(
      [&] {
        first = san("client1", {"tailFile", "path=" + log, "offset=-1", "amount=8000"});
        const std::string* t = first.get_string("tailContents");
        // A journal entry reads as the tag, a process number in brackets, then the message. The
        // number is not known beforehand, so the text on either side of it is looked for
        // separately.
        return t && t->find("vorntest[") != std::string::npos &&
               t->find("]: vorn journal line one\n") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(seen) << first.describe();
  const Value* offset = first.get("offset");
  ASSERT_TRUE(offset && offset->is_number()) << first.describe();

  bed().exec("client1", {"sh", "-c", "echo 'vorn journal line two' | systemd-cat -t vorntest"});
  Value next;
  const bool newer = testbed::wait_until(
      [&] {
        // The offset stays the one from the first read through all the tries, so asking before the
        // entry has arrived loses nothing.
        next =
            san("client1", {"tailFile", "path=" + log, "offset=" + std::to_string(offset->int_or(0)), "amount=8000"});
        const std::string* t = next.get_string("tailContents");
        return t && t->find("vorn journal line two") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(newer) << next.describe();
  const std::string* next_text = next.get_string("tailContents");
  if (next_text) {
    // Line one lies before the offset, so its absence shows that reading went on from that
    // position and did not start over.
    EXPECT_EQ(next_text->find("vorn journal line one"), std::string::npos) << *next_text;
  }

  // The same journal through a peer: mdc1 reads client1's system log by the
  // name getLogPaths gives every computer's.
  const std::string client1 = bed().computer("client1").address;
  Value session = san("mdc1", {"getRemoteProperties", "ipAddress=" + client1, "userName=" + bed().admin_user(),
                               "password=" + bed().admin_password()});
  EXPECT_TRUE(session.get("properties")) << session.describe();
  Value remote =
      san("mdc1", {"tailFile", "path=file://" + client1 + "/var/log/system.log", "offset=-1", "amount=8000"});
  const std::string* remote_text = remote.get_string("tailContents");
  EXPECT_TRUE(remote_text && remote_text->find("]: vorn journal line two\n") != std::string::npos) << remote.describe();
  cleanup();
}

TEST_F(HistoryOnTestbed, AVolumesHistoryAndLogFromItsController) {
  // A volume on the controller whose FSM is not started: its samples are zeros.
  const std::string mdc1 = bed().computer("mdc1").address;
  const std::string root = bed().computer("mdc1").root;
  std::ofstream(root + "/Library/Filesystems/Vorn/config/vol7.cfg")
      << "GlobalSuperUser Yes\nFsBlockSize 4K\n\n[DiskType DataType]\nSectors 64K\nSectorSize 512\n\n"
         "[Disk LUN1]\nStatus Up\nType DataType\n\n[StripeGroup data]\nStatus Up\nRead Enabled\nWrite Enabled\n"
         "StripeBreadth 16\nNode LUN1 0\n";
  // An output stream does not create directories, so the log directory has to exist before kzlog
  // is written into it.
  testbed::Result made =
      bed().exec("mdc1", {"sh", "-c", "mkdir -p $KEELHUB_ROOT/Library/Filesystems/Vorn/data/vol7/log"});
  ASSERT_TRUE(made.ok()) << made.err;
  std::ofstream(root + "/Library/Filesystems/Vorn/data/vol7/log/kzlog") << "vol7 started\n";
  session_from_client_to_controller();

  const std::string variant = "file://" + mdc1 + "/v1+file://" + mdc1 + "/v2";
  Value history;
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        // Two points are enough here, as the test looks only at the legend and the last point.
        history = ctl("client1", {"keelhub_talmovol", "getHistory", "name=vol7", "variant=" + variant, "timeScale=0"});
        const Value* n = history.get("nbSamples");
        return n && n->int_or(0) >= 2;
      },
      std::chrono::seconds(30), std::chrono::seconds(1)))
      << history.describe();
  EXPECT_EQ(*history.get("v2Legend"), Value("RSIZE_USAGE"));
  const plist::Array& last = *history.get_array("samplesArray")->back().array_if();
  // Time, v1 and v2 make three elements. This has to hold before last[1], the v1 value, is read.
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[1], Value(0));

  Value tail = ctl(
      "client1", {"keelhub_talmovol", "tailFile", "name=vol7",
                  "path=file://" + mdc1 + "/Library/Filesystems/Vorn/data/vol7/log/kzlog", "offset=-1", "amount=1000"});
  // The file's 13 bytes are fewer than the 1000 asked for, so the whole file comes back.
  EXPECT_EQ(tail.get_string("tailContents") ? *tail.get_string("tailContents") : "", "vol7 started\n")
      << tail.describe();
}

TEST_F(HistoryOnTestbed, FortyLunsSixteenAtATimeWithALabelFilter) {
  // Thirty LUNs labeled data*, ten meta*.
  std::string labels;
  // Disk numbers run one ahead of label numbers: data1 goes on /dev/rdisk2, data30 on /dev/rdisk31
  // and meta40 on /dev/rdisk41.
  for (int i = 1; i <= 40; ++i)
    labels += (i <= 30 ? "data" : "meta") + std::to_string(i) + " /dev/rdisk" + std::to_string(i + 1) + "\n";
  const std::string root = bed().computer("mdc1").root;
  std::ofstream(root + "/labels") << labels;
  testbed::Result labeled = bed().exec("mdc1", {"sh", "-c",
                                                "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f "
                                                "$KEELHUB_ROOT/labels"});
  ASSERT_TRUE(labeled.ok()) << labeled.out << labeled.err;

  Value page = san("mdc1", {"getLUNRecords", "maxRecords=16"});
  EXPECT_EQ(*page.get("nbRecords"), Value(std::uint64_t{16})) << page.describe();
  EXPECT_EQ(*page.get("moreRecords"), Value(true));
  // The pattern is in capitals while the labels are not, so this also checks that case is ignored.
  // Thirty LUNs match and sixteen fit, so more remain.
  page = san("mdc1", {"getLUNRecords", "maxRecords=16", "patternKey=nameStartsWith", "patternText=DATA"});
  ASSERT_EQ(*page.get("nbRecords"), Value(std::uint64_t{16})) << page.describe();
  EXPECT_EQ(*page.get("moreRecords"), Value(true));
  for (const Value& r : *page.get_array("recordsArray")) EXPECT_TRUE(r.get_string("name")->starts_with("data"));
  // The limit of 40 would let every LUN through, so a count of 30 shows that the filter left out
  // the ten meta labels.
  page = san("mdc1", {"getLUNRecords", "maxRecords=40", "patternKey=nameStartsWith", "patternText=data"});
  EXPECT_EQ(*page.get("nbRecords"), Value(std::uint64_t{30})) << page.describe();
  EXPECT_EQ(*page.get("moreRecords"), Value(false));
  // The meta labels are numbered 31 to 40 and so contain ta3 or ta4, never ta1. The eleven matches
  // fit within sixteen, and no more remain.
  page = san("mdc1", {"getLUNRecords", "maxRecords=16", "patternKey=nameContains", "patternText=TA1"});
  EXPECT_EQ(*page.get("nbRecords"), Value(std::uint64_t{11})) << page.describe();  // data1, data10 to data19
  EXPECT_EQ(*page.get("moreRecords"), Value(false));
}

TEST_F(HistoryOnTestbed, AUserOfTheComputersPasswdFileWithItsGroups) {
  // The computer's own /etc/passwd and /etc/group, bound over the machine's
  // inside its mount namespace.
  testbed::Result bound = bed().exec(
      "mdc1", {"sh", "-c",
               "cp /etc/passwd $KEELHUB_ROOT/passwd && cp /etc/group $KEELHUB_ROOT/group && "
               "echo 'vornuser:x:54321:54321:Vorn User:/home/vornuser:/bin/sh' >> $KEELHUB_ROOT/passwd && "
               "echo 'vorngroup:x:54321:' >> $KEELHUB_ROOT/group && "
               "echo 'vornedit:x:54322:vornuser' >> $KEELHUB_ROOT/group && "
               "mount --bind $KEELHUB_ROOT/passwd /etc/passwd && mount --bind $KEELHUB_ROOT/group /etc/group"});
  ASSERT_TRUE(bound.ok()) << bound.out << bound.err;
  // Giving the full name as both beginning and end narrows the search to this one user.
  Value found = san("mdc1", {"getRosterRecords", "startsWithName=vornuser", "endsWithName=vornuser"});
  ASSERT_EQ(*found.get("nbRecords"), Value(std::uint64_t{1})) << found.describe();
  const Value& user = found.get_array("recordsArray")->at(0);
  EXPECT_EQ(*user.get("UniqueID"), Value(54321));
  EXPECT_EQ(*user.get("RealName"), Value("Vorn User"));
  // vorngroup lists no members and is found through the user's group number 54321, while vornedit
  // names the user as a member. The primary group comes first.
  EXPECT_EQ(*user.get("GroupMembership"), Value(plist::Array{Value("vorngroup"), Value("vornedit")}));
  Value groups = san("mdc1", {"getRosterRecords", "containsName=vorn", "recordTypesArray=Groups"});
  // At least two, because the group file began as a copy of the existing one, which may hold other
  // names containing vorn.
  EXPECT_GE(groups.get("nbRecords")->int_or(0), 2) << groups.describe();
  // The machine itself knows no such user.
  Value elsewhere = san("client1", {"getRosterRecords", "startsWithName=vornuser", "endsWithName=vornuser"});
  EXPECT_EQ(*elsewhere.get("nbRecords"), Value(std::uint64_t{0})) << elsewhere.describe();
}

}  // namespace
