// /metrics on the test bed, as Prometheus would scrape a controller: a
// running and a stopped volume with their sizes, the client while it answers
// and once it is cut off, the registry's size, and the page promtool accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

namespace {

using plist::Dictionary;
using plist::Value;
using namespace std::chrono_literals;

// Builds a volume of two stripe groups from two disk labels: meta goes to an exclusive group for
// metadata and journal, data to the other. The labels must already be on the LUNs when kzmkfs
// runs, because the configuration names disks by label alone.
std::string volume_config(const std::string& meta, const std::string& data) {
  return "GlobalSuperUser Yes\nQuotas No\nFsBlockSize 4K\n\n"
         "[DiskType MetaType]\nSectors 64K\nSectorSize 512\n"
         "[DiskType DataType]\nSectors 64K\nSectorSize 512\n\n"
         "[Disk " +
         meta + "]\nStatus Up\nType MetaType\n[Disk " + data +
         "]\nStatus Up\nType DataType\n\n"
         "[StripeGroup MetadataAndJournal]\nStatus Up\nExclusive Yes\nMetadata Yes\nJournal Yes\n"
         "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode " +
         meta +
         " 0\n"
         "[StripeGroup Data]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode " +
         data + " 0\n";
}

class MetricsOnTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override {
    return {.computers = 2,
            .controllers = 1,
            .luns = 4,
            .keelhubd_args = {"--idle-interval", "0.5", "--metrics-on-loopback"}};
  }
  void SetUp() override {
    TestbedTest::SetUp();
    // A skip or fatal failure in the base class returns from its SetUp alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    TESTBED_REQUIRE("fsmpm");
  }
  // Runs a control command and parses its output as an XML property list. Output that does not
  // parse is recorded as a failure and gives an empty Value, so the caller can go on to its own
  // checks.
  Value ctl(const std::string& target, const std::vector<std::string>& args) {
    testbed::Result r = bed().ctl(target, args);
    auto parsed = plist::parse_xml(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    return parsed ? *parsed : Value();
  }
  // The shell on the computer expands $KEELHUB_ROOT and $(...), so commands are passed as plain
  // text. A failure ends this helper but not its caller, which is why the test checks
  // HasFatalFailure() after make_volumes().
  void run_ok(const std::string& computer, const std::string& command) {
    testbed::Result r = bed().exec(computer, {"sh", "-c", command});
    ASSERT_TRUE(r.ok()) << command << ": " << r.err << r.out;
  }
  // vol1 and vol2 configured and made on mdc1; vol1 started, vol2 stopped.
  void make_volumes() {
    const testbed::Computer& mdc1 = bed().computer("mdc1");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // kzlabel reads it. The configuration files below depend on the same thing.
    std::ofstream(mdc1.root + "/labels") << "LUN1 /dev/disk2\nLUN2 /dev/disk3\nLUN3 /dev/disk4\nLUN4 /dev/disk5\n";
    run_ok("mdc1", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f $KEELHUB_ROOT/labels");
    const std::string config = mdc1.root + "/Library/Filesystems/Vorn/config/";
    std::ofstream(config + "vol1.cfg") << volume_config("LUN1", "LUN2");
    std::ofstream(config + "vol2.cfg") << volume_config("LUN3", "LUN4");
    std::ofstream(config + "fsmlist") << "vol1\nvol2\n";
    run_ok("mdc1", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol1");
    run_ok("mdc1", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol2");
    // fsmpm is already running at this point and has to reread its configuration before it can
    // start the volumes just listed.
    run_ok("mdc1", "kill -HUP $(cat $KEELHUB_ROOT/var/run/fsmpm.pid)");
    const Value started = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=START"});
    ASSERT_EQ(started.optional_string("state"), "RUNNING") << started.describe();
    // Any reply with a status will do here; that vol2 is really down is checked later on the
    // metrics page.
    const Value stopped = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol2", "state=STOP"});
    ASSERT_TRUE(stopped.get("status")) << stopped.describe();
  }
  // The page as a local Prometheus agent on mdc1 gets it.
  std::string page() {
    // -k accepts the server's certificate without verifying it. A failed fetch gives an empty
    // page, which holds no series, so a polling caller simply tries again.
    testbed::Result r = bed().exec("mdc1", {"curl", "-sk", "--max-time", "10", "https://127.0.0.1:311/metrics"});
    return r.ok() ? r.out : std::string();
  }
  // The value of the line name{labels} on the page, or none.
  static std::optional<double> value_of(const std::string& text, const std::string& series) {
    // The added space keeps a name from matching a longer one that begins with it. Labels are
    // compared as text, so their order and quoting must be those of the page.
    const std::string start = series + " ";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
      // A match counts only at the start of a line, which passes over the "# TYPE" lines. From
      // "vorn_registry_computers 2" stod reads the 2 and stops at the line end.
      if (at != 0 && text[at - 1] != '\n') continue;
      return std::stod(text.substr(at + start.size()));
    }
    return std::nullopt;
  }
  // Waits until every series has its value on the page.
  std::string page_with(const std::vector<std::pair<std::string, double>>& wanted, std::chrono::seconds limit) {
    std::string text;
    testbed::wait_until(
        [&] {
          // All the values must hold on one and the same page. A series that is absent compares
          // unequal to any number, so it keeps the wait going just as a wrong value does.
          text = page();
          for (const auto& [series, value] : wanted) {
            if (value_of(text, series) != value) return false;
          }
          return true;
        },
        limit, 500ms);
    // After a timeout this is the last page fetched, so callers must still check it.
    return text;
  }
};

TEST_F(MetricsOnTestbed, ARunningAndAStoppedVolumeAndAClientThatStopsAnswering) {
  make_volumes();
  if (HasFatalFailure()) return;
  const testbed::Computer& client = bed().computer("client1");
  // address comes before computer, as on the page; value_of() would not find the series with the
  // labels swapped.
  const std::string labels = "{address=\"" + client.address + "\",computer=\"client1\"}";

  // client1 is discovered (its properties read), so it answered.
  std::string text = page_with({{"vorn_volume_running{volume=\"vol1\"}", 1},
                                {"vorn_volume_stopped{volume=\"vol1\"}", 0},
                                {"vorn_volume_running{volume=\"vol2\"}", 0},
                                {"vorn_volume_stopped{volume=\"vol2\"}", 1},
                                {"vorn_volume_standby_fsms{volume=\"vol2\"}", 0},
                                {"vorn_registry_computers", 2},
                                {"vorn_computer_reachable" + labels, 1}},
                               60s);
  ASSERT_EQ(value_of(text, "vorn_computer_reachable" + labels), 1) << text;
  // Sizes of the running volume only: the stopped one's FSM cannot say.
  const std::optional<double> size = value_of(text, "vorn_volume_size_bytes{volume=\"vol1\"}");
  const std::optional<double> free = value_of(text, "vorn_volume_free_bytes{volume=\"vol1\"}");
  ASSERT_TRUE(size && free) << text;
  EXPECT_GT(*size, 0) << text;
  EXPECT_GT(*free, 0) << text;
  EXPECT_LE(*free, *size) << text;
  // The series has to be absent: a size of 0 would read as a measured value.
  EXPECT_FALSE(value_of(text, "vorn_volume_size_bytes{volume=\"vol2\"}")) << text;
  EXPECT_EQ(value_of(text, "vorn_notification_failing_messages{condition=\"FreeSpaceThreshold\"}"), 0) << text;
  EXPECT_TRUE(value_of(text, "vorn_computer_last_answer_age_seconds" + labels)) << text;
  EXPECT_TRUE(value_of(text, "vorn_gauges_timestamp_seconds{source=\"keelhub_talmofss\"}")) << text;
  // Searched for directly, because value_of() finds nothing on comment lines.
  EXPECT_NE(text.find("# TYPE vorn_volume_running gauge\n"), std::string::npos) << text;

  // Cut off, client1 fails the next call mdc1 makes to it (a console's read
  // through mdc1), and the page says so; its last answer grows older.
  bed().cut("client1");
  const Value reply = ctl("mdc1", {"keelhub_talmofss", "getRemoteProperties", "ipAddress=" + client.address,
                                   "userName=" + bed().admin_user(), "password=" + bed().admin_password()});
  EXPECT_EQ(reply.optional_string("sessionStatus"), "UNREACHABLE_HOST") << reply.describe();
  text = page_with({{"vorn_computer_reachable" + labels, 0}}, 30s);
  ASSERT_EQ(value_of(text, "vorn_computer_reachable" + labels), 0) << text;
  const std::optional<double> age = value_of(text, "vorn_computer_last_answer_age_seconds" + labels);
  ASSERT_TRUE(age) << text;
  // Being cut off must not erase the series or reset it to 0, since the age is what tells how long
  // the client has been silent.
  EXPECT_GT(*age, 0) << text;

  // promtool is optional: without it the format check is left out and the test still passes. It
  // reads the page from standard input, hence the file and the shell redirection.
  if (std::filesystem::exists("/usr/bin/promtool")) {
    const std::string file = bed().dir() + "/metrics.txt";
    std::ofstream(file) << text;
    testbed::Result check = testbed::run({"sh", "-c", "/usr/bin/promtool check metrics < " + file});
    EXPECT_TRUE(check.ok()) << check.out << check.err << text;
  }
  bed().reconnect("client1");
}

}  // namespace
