// End to end on the test bed, as a console would use the system: quotas set
// and read through keelhubctl, the notification pass of mdc1's idle calls
// sending real mail (tests/email/real_mail_relay.h) for a user over its soft
// quota, low free space and a lost Fibre Channel path, the 24-hour rule kept
// across a keelhubd restart; and the volume view's computers, with a mount on
// a client made from there.
//
// Twenty-four hours pass by moving the dates of the saved idle context back
// while keelhubd is stopped: the host keeps that context on disk when
// "contextDirty" is set, so the restarted daemon finds its last messages a day
// older.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/email/real_mail_relay.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using namespace std::chrono_literals;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace plist {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace plist

namespace {

const char* kConfig =
    "GlobalSuperUser Yes\nQuotas Yes\nFsBlockSize 4K\n\n"
    "[DiskType MetaType]\nSectors 64K\nSectorSize 512\n"
    "[DiskType DataType]\nSectors 64K\nSectorSize 512\n\n"
    "[Disk LUN1]\nStatus Up\nType MetaType\n"
    "[Disk LUN2]\nStatus Up\nType DataType\n\n"
    "[StripeGroup MetadataAndJournal]\nStatus Up\nExclusive Yes\nMetadata Yes\nJournal Yes\n"
    "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode LUN1 0\n"
    "[StripeGroup Data]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode LUN2 0\n";

// What the tests of this file share: one volume, vol1, served by mdc1.
class SanWithVolume {
 public:
  explicit SanWithVolume(testbed::Testbed& bed) : bed_(bed) {}

  Value ctl(const std::string& target, const std::string& plugin, const std::vector<std::string>& args) {
    std::vector<std::string> all = {plugin};
    all.insert(all.end(), args.begin(), args.end());
    testbed::Result r = bed_.ctl(target, all);
    auto parsed = plist::parse_xml(r.out);
    EXPECT_TRUE(parsed) << r.err << r.out;
    if (parsed) {
      EXPECT_EQ(r.status, test_support::ctl_status_for(*parsed)) << r.err;
    }
    return parsed ? *parsed : Value();
  }
  Value request(const std::string& target, const std::string& plugin, const Value& request) {
    const std::string file = bed_.dir() + "/request.plist";
    EXPECT_TRUE(plist::write_file(file, request, 022));
    return ctl(target, plugin, {"--request", file});
  }
  void run_ok(const std::string& computer, const std::vector<std::string>& argv) {
    testbed::Result r = bed_.exec(computer, argv);
    ASSERT_TRUE(r.ok()) << r.err << r.out;
  }
  void write(const testbed::Computer& c, const std::string& absolute, const std::string& text) {
    std::ofstream(c.root + absolute) << text;
  }
  std::string san() const { return bed_.dir() + "/san"; }

  // vol1 labeled, configured on every computer, listed on the controllers,
  // made on mdc1 and started.
  void make_volume() {
    const testbed::Computer& mdc1 = bed_.computer("mdc1");
    write(mdc1, "/labels", "LUN1 /dev/disk2\nLUN2 /dev/disk3\n");
    run_ok("mdc1", {"sh", "-c", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f $KEELHUB_ROOT/labels"});
    for (const testbed::Computer& c : bed_.computers()) write(c, "/Library/Filesystems/Vorn/config/vol1.cfg", kConfig);
    for (const testbed::Computer& c : bed_.controllers())
      write(c, "/Library/Filesystems/Vorn/config/fsmlist", "vol1\n");
    run_ok("mdc1", {"sh", "-c", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol1"});
    for (const testbed::Computer& c : bed_.controllers())
      run_ok(c.name, {"sh", "-c", "kill -HUP $(cat $KEELHUB_ROOT/var/run/fsmpm.pid)"});
    const Value reply = ctl("mdc1", "keelhub_talmovol", {"setState", "name=vol1", "state=START"});
    ASSERT_EQ(reply, (Dictionary{{"state", "RUNNING"}, {"status", 0}, {"name", "vol1"}}));
  }

 private:
  testbed::Testbed& bed_;
};

// --- quotas and notifications ----------------------------------------------------------------

constexpr std::uint64_t kMiB = 1ull << 20;

class NotificationsOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override {
    return {.computers = 1, .controllers = 1, .luns = 2, .keelhubd_args = {"--idle-interval", "0.5"}};
  }
  void SetUp() override {
    if (const std::string missing = realmail::missing_program(); !missing.empty()) {
      GTEST_SKIP() << missing << " is not installed";
    }
    ::setenv("KEELHUB_FC_RESCAN_INTERVAL", "1", 1);
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    TESTBED_REQUIRE("fsmpm");
    relay_.start(bed(), "mdc1");
  }
  void TearDown() override {
    relay_.stop();
    TestbedTest::TearDown();
  }

  std::string context_file() { return bed().computer("mdc1").root + "/var/keelhubd/contexts/keelhub_talmofss.plist"; }
  Dictionary state() {
    const std::optional<Value> context = plist::read_file(context_file());
    const Dictionary* s = context ? context->get_dict("notificationStateLookup") : nullptr;
    return s ? *s : Dictionary{};
  }
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const realmail::Received& r : relay_.received()) out.push_back(realmail::header(r, "Subject"));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The messages, once count have arrived and several more idle passes ran.
  std::vector<std::string> settled(std::size_t count) {
    relay_.wait_for(count);
    return after_some_passes();
  }
  // The messages after ten idle passes or more.
  std::vector<std::string> after_some_passes() {
    std::this_thread::sleep_for(5s);
    return subjects();
  }
  void fssim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"fssim", "san"};
    argv.insert(argv.end(), args.begin(), args.end());
    testbed::Result r = bed().exec("mdc1", argv);
    ASSERT_TRUE(r.ok()) << r.err << r.out;
  }
  // keelhubd stopped, the dates of its last messages a day and an hour
  // earlier, keelhubd started again.
  void a_day_passes() {
    bed().stop("mdc1", "keelhubd");
    std::optional<Value> context = plist::read_file(context_file());
    ASSERT_TRUE(context && context->get_dict("notificationStateLookup"));
    for (auto& [key, date] : *context->get_dict("notificationStateLookup")) {
      ASSERT_TRUE(date.date_if()) << key;
      date = plist::Date{date.date_if()->seconds_since_1970 - 25 * 3600};
    }
    ASSERT_TRUE(plist::write_file(context_file(), *context, 077));
    bed().start("mdc1", "keelhubd");
  }

  realmail::Relay relay_;
};

const std::string kQuotaSubject = "root is over the soft quota";
const std::string kSpaceSubject = "Vorn volume vol1 is low on free space";

TEST_F(NotificationsOnTheTestbed, QuotaFreeSpaceAndFibreChannelMessages) {
  SanWithVolume san(bed());
  san.make_volume();
  if (HasFatalFailure()) return;

  // Quotas through the volume plug-in.
  const Value changes = Array{
      Dictionary{{"_id_", "user/root"},
                 {"_newid_", "YES"},
                 {"hardLimit", 8 * kMiB},
                 {"softLimit", 4 * kMiB},
                 {"timeLimit", 1}},
      Dictionary{{"_id_", "group/root"},
                 {"_newid_", "YES"},
                 {"hardLimit", 16 * kMiB},
                 {"softLimit", 12 * kMiB},
                 {"timeLimit", 2}},
  };
  Value reply = san.request("mdc1", "keelhub_talmovol",
                            Dictionary{{"command", "setQuotas"}, {"name", "vol1"}, {"quotas", changes}});
  ASSERT_EQ(reply.get("status") ? reply.get("status")->int_or(-1) : -1, 0) << reply.describe();
  reply = san.ctl("mdc1", "keelhub_talmovol", {"getQuotas", "name=vol1"});
  const Array* quotas = reply.get_array("quotas");
  ASSERT_TRUE(quotas && quotas->size() == 2) << reply.describe();
  EXPECT_EQ(*(*quotas)[0].get_string("_id_"), "user/root");
  EXPECT_EQ((*quotas)[0].get("softLimit")->as_uint64(), 4 * kMiB);
  EXPECT_EQ(*(*quotas)[1].get_string("_id_"), "group/root");
  EXPECT_EQ((*quotas)[1].get("hardLimit")->as_uint64(), 16 * kMiB);
  // An unknown user is refused, the other change applies.
  reply = san.request("mdc1", "keelhub_talmovol",
                      Dictionary{{"command", "setQuotas"},
                                 {"name", "vol1"},
                                 {"quotas", Array{Dictionary{{"_id_", "user/nobody-on-the-bed"},
                                                             {"_newid_", "YES"},
                                                             {"hardLimit", kMiB},
                                                             {"softLimit", kMiB},
                                                             {"timeLimit", 1}},
                                                  Dictionary{{"_id_", "group/root"}, {"softLimit", 10 * kMiB}}}}});
  EXPECT_EQ(reply.get("status") ? reply.get("status")->int_or(-1) : -1, 100028) << reply.describe();
  EXPECT_EQ((*reply.get_array("quotas"))[1].get("softLimit")->as_uint64(), 10 * kMiB);

  // The settings, then root past its soft limit with its grace time over,
  // and no free space.
  const Value settings = Dictionary{
      {"ServerSettings", Dictionary{{"ServerAddress", realmail::kSinkAddress}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", Array{Dictionary{{"email", "admin@example.com"}}}},
      {"Conditions",
       Dictionary{
           {"FreeSpaceThreshold", 20}, {"ExceededSoftQuota", 1}, {"FibreFailure", 1}, {"ControllerFailover", 0}}},
  };
  ASSERT_TRUE(plist::write_file(bed().computer("mdc1").root + "/Library/Filesystems/Vorn/config/notifications.plist",
                                settings, 022));
  fssim({"set-usage", san.san(), "vol1", "user", "root", std::to_string(6 * kMiB / 4096), "--grace-start",
         std::to_string(::time(nullptr) - 3600)});
  fssim({"set-free", san.san(), "vol1", "0"});
  EXPECT_EQ(settled(2), (std::vector<std::string>{kSpaceSubject, kQuotaSubject})) << relay_.maillog();
  EXPECT_EQ(relay_.received()[0].recipients, std::vector<std::string>{"admin@example.com"});
  EXPECT_TRUE(state().contains("vol1-user-root-ExceededSoftQuota"));
  EXPECT_TRUE(state().contains("vol1-FreeSpaceThreshold"));

  // A restart keeps the dates: nothing new within the 24 hours.
  bed().restart("mdc1", "keelhubd");
  EXPECT_EQ(after_some_passes().size(), 2u);

  // A day later both go out again.
  a_day_passes();
  if (HasFatalFailure()) return;
  EXPECT_EQ(settled(4), (std::vector<std::string>{kSpaceSubject, kSpaceSubject, kQuotaSubject, kQuotaSubject}));

  // Usage drops and space comes back: the conditions are forgotten.
  fssim({"set-usage", san.san(), "vol1", "user", "root", "0"});
  fssim({"set-free", san.san(), "vol1", "none"});
  EXPECT_TRUE(testbed::wait_until([&] { return state().empty(); }, 30s)) << Value(state()).describe();
  EXPECT_EQ(after_some_passes().size(), 4u);

  // A path lost in mdc1's Fibre Channel tree: one message, and the recent
  // fibre log is emptied.
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const std::string recent = mdc1.root + "/var/run/vorn_recent_fibre_activity.plist";
  san.run_ok("mdc1", {"fssim-fc", "write", "--root", mdc1.root});
  std::this_thread::sleep_for(3s);  // the monitor takes the tree in
  san.run_ok("mdc1", {"fssim-fc", "path", "--root", mdc1.root, "1", "down"});
  const std::vector<realmail::Received> all = relay_.wait_for(5);
  ASSERT_EQ(all.size(), 5u) << relay_.maillog();
  EXPECT_EQ(realmail::header(all[4], "Subject").rfind("Fibre Channel events on ", 0), 0u)
      << realmail::header(all[4], "Subject");
  EXPECT_NE(all[4].body.find("Paths to target"), std::string::npos) << all[4].body;
  EXPECT_TRUE(testbed::wait_until(
      [&] {
        const std::optional<Value> log = plist::read_file(recent);
        return !log || (log->array_if() && log->array_if()->empty());
      },
      10s));
  EXPECT_EQ(after_some_passes().size(), 5u);
}

// A message that reached someone is not sent again on the next passes; one
// that reached nobody is tried again after a minute, then two.
TEST_F(NotificationsOnTheTestbed, PartialFailuresSendOnceAndAMailSystemThatTakesNothingIsTriedLessAndLessOften) {
  SanWithVolume san(bed());
  san.make_volume();
  if (HasFatalFailure()) return;
  const std::string settings_file =
      bed().computer("mdc1").root + "/Library/Filesystems/Vorn/config/notifications.plist";
  const Value settings = Dictionary{
      {"ServerSettings", Dictionary{{"ServerAddress", realmail::kSinkAddress}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", Array{Dictionary{{"email", "-oQ/tmp/refused"}}, Dictionary{{"email", "admin@example.com"}}}},
      {"Conditions",
       Dictionary{
           {"FreeSpaceThreshold", 20}, {"ExceededSoftQuota", 0}, {"FibreFailure", 0}, {"ControllerFailover", 0}}},
  };
  ASSERT_TRUE(plist::write_file(settings_file, settings, 022));
  fssim({"set-free", san.san(), "vol1", "0"});
  // A refused recipient beside a good one: one message in ten passes and more.
  EXPECT_EQ(settled(1), std::vector<std::string>{kSpaceSubject}) << relay_.maillog();
  EXPECT_EQ(relay_.received()[0].recipients, std::vector<std::string>{"admin@example.com"});
  EXPECT_EQ(relay_.runs_of("mail").size(), 1u);

  // The mail system can take nothing (its configuration is gone): mail
  // fails, and the attempts come a minute, then two minutes apart.
  const std::string main_cf = relay_.dir() + "/etc/main.cf";
  std::filesystem::rename(main_cf, main_cf + ".away");
  fssim({"set-free", san.san(), "vol1", "none"});
  ASSERT_TRUE(testbed::wait_until([&] { return state().empty(); }, 30s)) << Value(state()).describe();
  fssim({"set-free", san.san(), "vol1", "0"});
  ASSERT_TRUE(testbed::wait_until([&] { return relay_.runs_of("mail").size() == 2; }, 30s));
  std::this_thread::sleep_for(200s);
  const std::vector<std::int64_t> runs = relay_.runs_of("mail");
  ASSERT_EQ(runs.size(), 4u) << "the first attempt and two more";
  EXPECT_NEAR(static_cast<double>(runs[2] - runs[1]), 60, 3);
  EXPECT_NEAR(static_cast<double>(runs[3] - runs[2]), 120, 3);
  EXPECT_FALSE(state().contains("vol1-FreeSpaceThreshold"));
  std::filesystem::rename(main_cf + ".away", main_cf);
}

// --- the volume view's computers --------------------------------------------------------------

class VolumeViewOnTheTestbed : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 4, .controllers = 2, .luns = 2}; }
};

TEST_F(VolumeViewOnTheTestbed, AllComputersWithTheirMountStatesAndAMountFromThere) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  SanWithVolume san(bed());
  san.make_volume();
  if (HasFatalFailure()) return;

  Array credentials;
  for (const testbed::Computer& c : bed().computers()) {
    credentials.push_back(
        Dictionary{{"ipAddress", c.address}, {"userName", bed().admin_user()}, {"password", bed().admin_password()}});
  }
  auto computers = [&](const std::string& command, const Array& entries) {
    const Value reply = san.request("mdc1", "keelhub_talmovol",
                                    Dictionary{{"command", command}, {"name", "vol1"}, {"computers", entries}});
    const Array* list = reply.get_array("computers");
    return list ? *list : Array{};
  };
  // The show state of each computer's result, by address ("?" without one).
  auto shown = [&](const Array& results) {
    std::map<std::string, std::string> out;
    for (const Value& r : results) {
      const std::string* ip = r.get_string("ipAddress");
      const Value* p = r.get("properties");
      const Value* show = p ? p->get("showVolume") : nullptr;
      if (ip) out[*ip] = show ? std::to_string(show->int_or(-1)) : "?";
    }
    return out;
  };
  std::map<std::string, std::string> none;
  for (const testbed::Computer& c : bed().computers()) none[c.address] = "0";
  // Discovery brings the computers in.
  Array results;
  EXPECT_TRUE(testbed::wait_until(
      [&] {
        results = computers("getComputersProperties", credentials);
        return shown(results) == none;
      },
      60s))
      << Value(results).describe();

  // Mount read-write on client1 from mdc1's view.
  const testbed::Computer& client = bed().computer("client1");
  Array mount = credentials;
  for (Value& entry : mount) {
    if (*entry.get_string("ipAddress") == client.address)
      entry.dict_if()->set("properties", Dictionary{{"showVolume", 2}});
  }
  results = computers("setComputersProperties", mount);
  bool found = false;
  for (const Value& r : results) {
    if (r.get_string("ipAddress") && *r.get_string("ipAddress") == client.address) {
      found = true;
      EXPECT_EQ(r.get("status") ? r.get("status")->int_or(-1) : -1, 0) << r.describe();
    }
  }
  EXPECT_TRUE(found) << Value(results).describe();

  std::map<std::string, std::string> mounted = none;
  mounted[client.address] = "2";
  results = computers("getComputersProperties", credentials);
  EXPECT_EQ(shown(results), mounted) << Value(results).describe();
  for (const Value& r : results) {
    const bool is_client = r.get_string("ipAddress") && *r.get_string("ipAddress") == client.address;
    EXPECT_EQ(r.get("Uptime") != nullptr, is_client) << r.describe();
  }
  const testbed::Result table = bed().exec("client1", {"cat", "/proc/self/mounts"});
  EXPECT_NE(table.out.find(client.root + "/Volumes/vol1"), std::string::npos) << table.out;
}

}  // namespace
