// The SAN configured in one pass on the test bed, as a console does it with
// keelhubctl: two controllers and two clients on fresh LUNs, the example
// settings file (examples/settings/new-san.json) sent to mdc1 as
// "writeSettings", then what every computer holds, what "readSettings"
// shows, a growth, a change of one global, a deletion and a computer cut
// off during a write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Appended to a computer's root, so it starts with a slash, and ends with one so that a file name
// can follow directly.
const std::string kConfig = "/Library/Filesystems/Vorn/config/";

// A file that is missing or can't be opened reads as "", the same as an empty one. Tests that must
// tell these apart use exists or check for an empty string first.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The time stamp ("YYYY-MM-DD HH:MM:SS.mmm") of the last line of log that
// contains text, or "".
std::string last_time_of(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string found;
  for (std::string line; std::getline(in, line);) {
    // Later matches overwrite earlier ones, which leaves the last. The stamp takes the first 23
    // characters; shorter lines are passed over, so substr returns a full stamp.
    if (line.find(text) != std::string::npos && line.size() >= 23) found = line.substr(0, 23);
  }
  return found;
}

// Counts places where the text occurs, not lines or words. The search moves on by one character,
// so overlapping matches count too: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// keelhubctl's exit status for a reply it printed: 1 with an error or a
// non-zero "status", "readStatus" or "writeStatus".
int ctl_status(const Value& reply) {
  if (reply.get("error")) return 1;
  for (const char* key : {"status", "readStatus", "writeStatus"}) {
    // A status that is absent is no failure; a reply without any of the three keys and without
    // "error" gives 0.
    const Value* n = reply.get_number(key);
    if (n && n->int_or(0) != 0) return 1;
  }
  return 0;
}

// The helpers build on each other. send and send_json put a request into a file and hand it to
// ctl, which runs keelhubctl and parses the reply; write adds every computer's credentials and
// sends to mdc1, and read asks mdc1 for the settings. The tests then compare the replies with the
// files under each computer's root, which file and exists reach directly.
class SettingsOnTestbed : public testbed::TestbedSuite<SettingsOnTestbed> {
 public:
  // Four computers with two controllers leave two clients. The example labels four of the five
  // LUNs, and the fifth is kept for the growth.
  static testbed::Options options() { return {.computers = 4, .controllers = 2, .luns = 5, .timeout_seconds = 120}; }

 protected:
  // keelhubctl's reply from the console (XML), or null.
  Value ctl(const std::string& target, const std::vector<std::string>& args) {
    testbed::Result r = bed().ctl(target, args);
    auto parsed = plist::parse_xml(r.out);
    EXPECT_TRUE(parsed) << r.err << r.out;
    if (parsed) {
      // Each request made through ctl also checks that the exit status agrees with the reply.
      // Replies that report an error are therefore fine here, and the tests judge the status
      // themselves.
      EXPECT_EQ(r.status, ctl_status(*parsed)) << r.err;
    }
    return parsed ? *parsed : Value();
  }
  // A JSON request from a file, as an administrator would send it.
  Value send_json(const std::string& target, const std::string& plugin, const std::string& json) {
    const std::string file = bed().dir() + "/request.json";
    {
      // The inner block closes the stream, so the whole request is on disk before keelhubctl reads
      // it.
      std::ofstream out(file);
      out << json;
    }
    ::chmod(file.c_str(), 0600);
    return ctl(target, {"--request", file, plugin});
  }
  Value send(const std::string& target, const Value& request) {
    // The name is fixed, so each request overwrites the one before. Requests that run at the same
    // time need files of their own, as in TwoWritesAgainstOneVersionApplyExactlyOne.
    const std::string file = bed().dir() + "/request.plist";
    EXPECT_TRUE(plist::write_file(file, request, 077));
    return ctl(target, {"--request", file, "keelhub_talmofss"});
  }
  // The computer records of a write: credentials and the properties to set.
  Array computers() {
    // The records follow the order of bed().computers(). Only mdc2 gets failoverPriority 1; mdc1
    // and the clients get 0.
    Array all;
    for (const testbed::Computer& c : bed().computers()) {
      const bool controller = c.controller();
      all.push_back(Dictionary{
          {"ipAddress", c.address},
          {"userName", bed().admin_user()},
          {"password", bed().admin_password()},
          {"properties", Dictionary{{"role", controller ? "CONTROLLER" : "CLIENT"},
                                    {"failoverPriority", c.name == "mdc2" ? 1 : 0},
                                    {"hostInterface", Dictionary{{"name", "eth0"}, {"ipAddress", c.address}}}}}});
    }
    return all;
  }
  Value write(const Dictionary& configuration) {
    Dictionary full = configuration;
    // Replaces any "Computers" the caller has put in. A test that needs another list, or none, has
    // to build its request with send or the helpers of WritesOnTestbed.
    full.set("Computers", computers());
    return send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", full}});
  }
  Value read() { return ctl("mdc1", {"keelhub_talmofss", "readSettings"}); }

  std::string file(const testbed::Computer& c, const std::string& name) { return read_file(c.root + kConfig + name); }
  bool exists(const testbed::Computer& c, const std::string& absolute) { return fs::exists(c.root + absolute); }
  // The result points into reply, so the reply must be kept in a variable for as long as the
  // pointer is used. Null when the reply has no configuration, no volumes or none of that name.
  static const Value* volume_named(const Value& reply, const std::string& name) {
    const Value* configuration = reply.get("configuration");
    const Array* volumes = configuration ? configuration->get_array("Volumes") : nullptr;
    if (volumes) {
      for (const Value& v : *volumes) {
        if (v.get("Name") && v.get("Name")->string_or() == name) return &v;
      }
    }
    return nullptr;
  }
  // A missing number gives -1, so a reply without the field can't pass for status 0.
  static int number(const Value& v, const char* key) {
    const Value* n = v.get_number(key);
    return n ? static_cast<int>(n->int_or(-1)) : -1;
  }
  // Discovery first: mdc1 must know all four computers.
  void wait_for_discovery() {
    Value known_now;
    ASSERT_TRUE(testbed::wait_until(
        [&] {
          // Kept outside the lambda so that the failure message can show the last reply.
          known_now = read();
          const Value* configuration = known_now.get("configuration");
          const Array* known = configuration ? configuration->get_array("Computers") : nullptr;
          if (!known || known->size() != 4) return false;
          for (const Value& c : *known) {
            // Being listed is not enough: a computer counts as known only once its properties have
            // been read as well.
            if (!c.get_dict("properties")) return false;
          }
          return true;
        },
        std::chrono::seconds(60), std::chrono::seconds(1)))
        << known_now.describe();
  }
  std::string fsmpm_log(const testbed::Computer& c) { return read_file(c.root + "/var/log/fsmpm.log"); }
  // Once mdc1 knows all four computers, the example file written with this
  // test bed's administrator; the reply.
  Value configure_from_example() {
    wait_for_discovery();
    std::string json = read_file(std::string(EXAMPLES_DIR) + "/settings/new-san.json");
    EXPECT_FALSE(json.empty());
    // The match is on the exact text, including the one space after the colon. If the example file
    // is laid out differently, nothing is replaced and its placeholder credentials are sent.
    json = replaced(json, "\"userName\": \"admin\"", "\"userName\": \"" + bed().admin_user() + "\"");
    json = replaced(json, "\"password\": \"change-me\"", "\"password\": \"" + bed().admin_password() + "\"");
    return send_json("mdc1", "keelhub_talmofss", json);
  }
  // A growth of vol1: a stripe group on a fifth LUN labeled in the same write.
  static Dictionary growth(const std::string& group) {
    // The "Disks" entry at the top gives /dev/disk6 the label LUN5, and the volume's own disk and
    // node refer to it by that label. Volume_vol1 carries no "_newid_" because it exists already;
    // the entries added below it do. With group "More" the new id is "StripeGroup_More".
    const Value yes("YES");
    return Dictionary{
        {"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk6"}, {"name", "LUN5"}}}},
        {"Volumes",
         Array{Dictionary{
             {"_id_", "Volume_vol1"},
             {"Disks",
              Array{Dictionary{
                  {"_id_", "Disk_LUN5"}, {"_newid_", yes}, {"Disk", "LUN5"}, {"Status", true}, {"Type", "DataType"}}}},
             {"StripeGroups", Array{Dictionary{{"_id_", "StripeGroup_" + group},
                                               {"_newid_", yes},
                                               {"StripeGroup", group},
                                               {"Status", true},
                                               {"Read", true},
                                               {"Write", true},
                                               {"StripeBreadth", 64},
                                               {"Nodes", Array{Dictionary{{"_id_", "Node_LUN5"},
                                                                          {"_newid_", yes},
                                                                          {"NodeDiskDevice", "LUN5"},
                                                                          {"NodeRotationIndex", 0}}}}}}}}}},
    };
  }
};

// One long sequence in which each step starts from what the one before left: configure, start,
// stop, start again, read, grow, change a global, lose a client, leave out a controller, send back
// an edited read, delete. Steps can't be reordered or dropped without looking at the counts, names
// and files the later ones expect.
TEST_F(SettingsOnTestbed, OneWriteConfiguresTheWholeSan) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");

  // Discovery first: mdc1 must know all four computers; then the example file.
  const Value reply = configure_from_example();
  ASSERT_EQ(number(reply, "writeStatus"), 0) << reply.describe();
  const Array* results = reply.get_array("writeResults");
  // One result per computer, with the sending mdc1 among them. The check is fatal because the loop
  // below dereferences results.
  ASSERT_TRUE(results && results->size() == 4) << reply.describe();
  for (const Value& r : *results) {
    EXPECT_EQ(number(r, "status"), 0) << r.describe();
    // The credentials sent with the request must not come back in its results.
    EXPECT_EQ(r.get("password"), nullptr);
  }

  // Every computer's files.
  const std::string secret = file(mdc1, ".auth_secret");
  // The secret is the same on all computers, so mdc1's copy serves as the reference. Checking its
  // length first keeps a missing file, read as "", from matching other missing files below.
  ASSERT_EQ(secret.size(), 64u);
  for (const testbed::Computer& c : bed().computers()) {
    SCOPED_TRACE(c.name);
    // An unreadable plist becomes an empty Value here, so the checks below fail with a wrong value
    // and the loop still goes on to the other computers.
    const Value role = plist::read_file(c.root + kConfig + "role.plist").value_or(Value());
    EXPECT_EQ(role.get("role") ? role.get("role")->string_or() : "", c.role);
    EXPECT_EQ(role.get("interfaceIP") ? role.get("interfaceIP")->string_or() : "", c.address);
    EXPECT_EQ(role.get("failoverPriority") ? role.get("failoverPriority")->int_or(-1) : -1, c.name == "mdc2" ? 1 : 0);
    // Clients get the list too, and its order is the same everywhere: mdc1 first, then mdc2.
    EXPECT_EQ(file(c, "fsnameservers"), mdc1.address + "\n" + mdc2.address + "\n");
    EXPECT_EQ(file(c, ".auth_secret"), secret);
    struct stat st {};
    EXPECT_EQ(::stat((c.root + kConfig + ".auth_secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Value info = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    EXPECT_EQ(info.get("name") ? info.get("name")->string_or() : "", "Studio SAN");
    const Value notices = plist::read_file(c.root + kConfig + "notifications.plist").value_or(Value());
    EXPECT_TRUE(notices.get_dict("Conditions")) << notices.describe();
    if (c.controller()) {
      EXPECT_NE(file(c, "vol1.cfg").find("[StripeGroup Data]"), std::string::npos);
      // The last field is 2 on mdc1 and 1 on mdc2, while failoverPriority in role.plist is 0 and 1
      // for the same two. These are separate numbers and must not be taken for each other.
      EXPECT_EQ(file(c, "fsmlist"), "vol1 " + c.address + (c.name == "mdc1" ? " 2\n" : " 1\n"));
    } else {
      EXPECT_FALSE(exists(c, kConfig + "vol1.cfg"));
      EXPECT_FALSE(exists(c, kConfig + "fsmlist"));
    }
  }

  // The volume was made: it starts on both controllers, one active.
  Value state = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=START"});
  EXPECT_EQ(number(state, "status"), 0) << state.describe();
  // The start went to mdc1 and the question goes to mdc2, so the second controller must know the
  // state as well. Either of them may have become active; the test takes the address from the
  // reply and doesn't assume mdc1.
  state = ctl("mdc2", {"keelhub_talmovol", "getState", "name=vol1", "variant=withDetails"});
  const std::string active = state.get("hostIPAddress") ? state.get("hostIPAddress")->string_or() : "";
  EXPECT_TRUE(active == mdc1.address || active == mdc2.address) << state.describe();
  for (const testbed::Computer* c : {&mdc1, &mdc2}) {
    EXPECT_GE(count_of(fsmpm_log(*c), "vol1"), 1) << c->name << ": " << fsmpm_log(*c);
  }

  // Stop: the FSMs' own log lines show the standby stopped before the active.
  ASSERT_TRUE(active == mdc1.address || active == mdc2.address);
  // The check above has to be fatal: any address other than mdc1's, even an empty one, would make
  // mdc2 the primary here.
  const testbed::Computer& primary = active == mdc1.address ? mdc1 : mdc2;
  const testbed::Computer& standby = active == mdc1.address ? mdc2 : mdc1;
  state = ctl("mdc2", {"keelhub_talmovol", "setState", "name=vol1", "state=STOP"});
  EXPECT_EQ(number(state, "status"), 0) << state.describe();
  const std::string standby_stop = last_time_of(fsmpm_log(standby), "FSM of vol1 stopped");
  const std::string primary_stop = last_time_of(fsmpm_log(primary), "FSM of vol1 stopped");
  ASSERT_FALSE(standby_stop.empty()) << fsmpm_log(standby);
  ASSERT_FALSE(primary_stop.empty()) << fsmpm_log(primary);
  // The stamps have a fixed width and run from the year down to the milliseconds, so comparing
  // them as strings compares the times: "10:00:01.950" sorts before "10:00:02.010" on the same
  // day. Equal stamps fail, as the standby must be strictly earlier.
  EXPECT_LT(standby_stop, primary_stop);
  state = ctl("mdc1", {"keelhub_talmovol", "getState", "name=vol1"});
  EXPECT_EQ(state.get("state") ? state.get("state")->string_or() : "", "STOPPED") << state.describe();

  // Start again: an FSM on each controller, exactly one of them active.
  const int actives =
      count_of(fsmpm_log(mdc1), "FSM of vol1 is active") + count_of(fsmpm_log(mdc2), "FSM of vol1 is active");
  // The logs keep the lines of the first start, so the counts taken now are the base for the
  // second one.
  const int standbys1 = count_of(fsmpm_log(mdc1), "FSM of vol1 in standby");
  const int standbys2 = count_of(fsmpm_log(mdc2), "FSM of vol1 in standby");
  state = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=START", "variant=withDetails"});
  EXPECT_EQ(number(state, "status"), 0) << state.describe();
  EXPECT_EQ(state.get("state") ? state.get("state")->string_or() : "", "RUNNING") << state.describe();
  const std::string again = state.get("hostIPAddress") ? state.get("hostIPAddress")->string_or() : "";
  EXPECT_TRUE(again == mdc1.address || again == mdc2.address) << state.describe();
  // Both counts rise by one although one of the two FSMs ends up active: an FSM logs its standby
  // first and its activity afterwards.
  EXPECT_EQ(count_of(fsmpm_log(mdc1), "FSM of vol1 in standby"), standbys1 + 1) << fsmpm_log(mdc1);
  EXPECT_EQ(count_of(fsmpm_log(mdc2), "FSM of vol1 in standby"), standbys2 + 1) << fsmpm_log(mdc2);
  auto actives_now = [&] {
    return count_of(fsmpm_log(mdc1), "FSM of vol1 is active") + count_of(fsmpm_log(mdc2), "FSM of vol1 is active");
  };
  // The FSM logs its activity just after recording it.
  testbed::wait_until([&] { return actives_now() > actives; }, std::chrono::seconds(5), std::chrono::milliseconds(100));
  // The wait above only gives the line time to appear and its result is not used; this check
  // decides. A rise by two would mean that both FSMs became active.
  EXPECT_EQ(actives_now(), actives + 1) << fsmpm_log(mdc1) << fsmpm_log(mdc2);

  // Read back: the configuration, without secrets, files or FSM lists.
  Value after = read();
  EXPECT_EQ(number(after, "readStatus"), 0) << after.describe();
  ASSERT_TRUE(volume_named(after, "vol1")) << after.describe();
  // Searches the whole reply as text, so the secret is found under whatever key it might appear.
  EXPECT_EQ(after.describe().find(secret), std::string::npos);
  const Value* configuration = after.get("configuration");
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->get("SANInfo")->get("name")->string_or(), "Studio SAN");
  for (const Value& c : *configuration->get_array("Computers")) {
    const Value* properties = c.get("properties");
    ASSERT_TRUE(properties) << c.describe();
    for (const char* hidden : {"sharedSecret", "configurationFiles", "fsmlistContents"}) {
      EXPECT_EQ(properties->get(hidden), nullptr) << hidden << " in " << c.describe();
    }
  }
  int labeled = 0;
  for (const Value& d : *configuration->get_array("Disks")) {
    const std::string name = d.get("name") ? d.get("name")->string_or() : "";
    // With position 0, rfind looks at the start only, which makes this a test for the prefix. Four
    // labels are expected because the fifth LUN has none until the growth.
    if (name.rfind("LUN", 0) == 0) ++labeled;
  }
  EXPECT_EQ(labeled, 4) << configuration->get("Disks")->describe();

  // Growth: a stripe group added at the end, on a fifth LUN labeled in the
  // same write; the updater is slowed down so its progress can be read.
  ASSERT_TRUE(bed().exec("mdc1", {"fssim", "fault", "--root", mdc1.root, "set", "kzupdatefs_step_ms", "2000"}).ok());
  const Value yes("YES");
  const Dictionary grow = growth("More");
  const Value grown = write(grow);
  // Status 0 means that the growth was accepted and started. Whether it succeeded shows only
  // later, in the volume's "UpdateErrorStatus", which is why the test polls next.
  EXPECT_EQ(number(grown, "writeStatus"), 0) << grown.describe();
  bool progress_seen = false;
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        const Value now = read();
        const Value* vol = volume_named(now, "vol1");
        // The volume has "updateProgressionStatus" only while the updater runs. Seeing it is
        // noted, and the wait goes on until it is gone.
        if (vol && vol->get("updateProgressionStatus")) {
          progress_seen = true;
          return false;
        }
        // Without progress_seen, a 0 read before the updater had begun would end the wait too
        // early.
        return vol && number(*vol, "UpdateErrorStatus") == 0 && progress_seen;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(500)));
  EXPECT_TRUE(progress_seen);
  for (const testbed::Computer* c : {&mdc1, &mdc2}) {
    EXPECT_NE(file(*c, "vol1.cfg").find("[StripeGroup More]"), std::string::npos) << c->name;
  }
  // The delay must go before the later steps, which are not meant to run with a slowed updater.
  bed().exec("mdc1", {"fssim", "fault", "--root", mdc1.root, "clear"});

  // Only MaxLogs: the file is rewritten, no FSM is started or stopped.
  const int starts1 = count_of(fsmpm_log(mdc1), "start vol1"), starts2 = count_of(fsmpm_log(mdc2), "start vol1");
  const int stops1 = count_of(fsmpm_log(mdc1), "stop vol1"), stops2 = count_of(fsmpm_log(mdc2), "stop vol1");
  // Makes sure that the searched words do occur in the logs. Otherwise the equalities below could
  // hold as 0 == 0 and prove nothing.
  EXPECT_GE(starts1 + starts2, 2) << "the volume was started on both controllers";
  const Value logs = write(Dictionary{
      {"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"MaxLogs", 9}}}}}},
  });
  EXPECT_EQ(number(logs, "writeStatus"), 0) << logs.describe();
  for (const testbed::Computer* c : {&mdc1, &mdc2}) EXPECT_NE(file(*c, "vol1.cfg").find("MaxLogs"), std::string::npos);
  EXPECT_NE(file(mdc2, "vol1.cfg").find("9"), std::string::npos);
  EXPECT_EQ(count_of(fsmpm_log(mdc1), "start vol1"), starts1);
  EXPECT_EQ(count_of(fsmpm_log(mdc2), "start vol1"), starts2);
  EXPECT_EQ(count_of(fsmpm_log(mdc1), "stop vol1"), stops1);
  EXPECT_EQ(count_of(fsmpm_log(mdc2), "stop vol1"), stops2);

  // A computer cut off: reported with its session status, the others
  // written, its own files left whole.
  const testbed::Computer& client2 = bed().computer("client2");
  // Only this one write runs with client2 cut off. The link is restored before anything is
  // checked, so the steps that follow find all four computers again.
  bed().cut("client2");
  const Value cut = write(Dictionary{{"SANInfo", Dictionary{{"name", "Renamed SAN"}}}});
  bed().reconnect("client2");
  // One computer that can't be reached is enough to make the whole write non-zero, although the
  // other three were written.
  EXPECT_NE(number(cut, "writeStatus"), 0) << cut.describe();
  bool reported = false;
  for (const Value& r : *cut.get_array("writeResults")) {
    if (r.get("ipAddress")->string_or() == client2.address) {
      // client2 needs a session status that isn't empty, as this says why it was not written. If
      // its result is missing altogether, reported stays false and the check below fails.
      reported = r.get("sessionStatus") && !r.get("sessionStatus")->string_or().empty();
    } else {
      EXPECT_EQ(number(r, "status"), 0) << r.describe();
    }
  }
  EXPECT_TRUE(reported) << cut.describe();
  for (const testbed::Computer& c : bed().computers()) {
    const Value info = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    // client2 must still have the name from the first write, which shows that its file was neither
    // changed nor emptied.
    EXPECT_EQ(info.get("name") ? info.get("name")->string_or() : "", c.name == "client2" ? "Studio SAN" : "Renamed SAN")
        << c.name;
  }

  // A registered controller the console did not name still gets the change
  // (through the session its earlier write left).
  Array without_mdc2;
  for (const Value& c : computers()) {
    // mdc2 is left out of the list, so the request has no credentials for it.
    if (c.get("ipAddress")->string_or() != mdc2.address) without_mdc2.push_back(c);
  }
  const Value partial = send("mdc1", Dictionary{{"command", "writeSettings"},
                                                {"configuration", Dictionary{{"SANInfo", Dictionary{{"name", "Third"}}},
                                                                             {"Computers", without_mdc2}}}});
  EXPECT_EQ(number(partial, "writeStatus"), 0) << partial.describe();
  bool mdc2_written = false;
  // mdc2 must have a result of its own even though the request doesn't name it; without one,
  // mdc2_written stays false.
  for (const Value& r : *partial.get_array("writeResults")) {
    if (r.get("ipAddress")->string_or() == mdc2.address) mdc2_written = number(r, "status") == 0;
  }
  EXPECT_TRUE(mdc2_written) << partial.describe();
  EXPECT_EQ(plist::read_file(mdc2.root + kConfig + "saninfo.plist").value_or(Value()),
            Value(Dictionary{{"name", "Third"}}));
  // A write that leaves mdc2 out must not take vol1 off its FSM list either.
  EXPECT_EQ(file(mdc2, "fsmlist"), "vol1 " + mdc2.address + " 1\n");

  // readSettings --json edited back into a writeSettings: no volume or
  // label changes, the credentials added, the SAN renamed.
  testbed::Result json_read = bed().ctl("mdc1", {"--json", "keelhub_talmofss", "readSettings"});
  ASSERT_TRUE(json_read.ok()) << json_read.err;
  // ordered_json keeps the keys in the order they were read, so the request differs from the reply
  // only where it is edited here.
  nlohmann::ordered_json edited = nlohmann::ordered_json::parse(json_read.out);
  EXPECT_EQ(json_read.out.find(secret), std::string::npos);
  EXPECT_EQ(json_read.out.find(bed().admin_password()), std::string::npos);
  // "readStatus" belongs to the reply; the same object is turned into a request by dropping it and
  // putting in the command.
  edited.erase("readStatus");
  edited["command"] = "writeSettings";
  // Without these two keys the request asks for no change to volumes or labels. The comparison
  // with cfg_before further down checks that vol1.cfg indeed stays the same to the byte.
  edited["configuration"].erase("Volumes");
  edited["configuration"].erase("Disks");
  edited["configuration"]["SANInfo"]["name"] = "Edited SAN";
  for (auto& c : edited["configuration"]["Computers"]) {
    // A read shows no credentials, so they have to be added for every computer before the settings
    // can be written back.
    c["userName"] = bed().admin_user();
    c["password"] = bed().admin_password();
  }
  const std::string cfg_before = file(mdc1, "vol1.cfg");
  const Value edited_reply = send_json("mdc1", "keelhub_talmofss", edited.dump(2));
  EXPECT_EQ(number(edited_reply, "writeStatus"), 0) << edited_reply.describe();
  for (const testbed::Computer& c : bed().computers()) {
    const Value info = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    EXPECT_EQ(info.get("name") ? info.get("name")->string_or() : "", "Edited SAN") << c.name;
    const Value role = plist::read_file(c.root + kConfig + "role.plist").value_or(Value());
    EXPECT_EQ(role.get("role") ? role.get("role")->string_or() : "", c.role) << c.name;
  }
  EXPECT_EQ(file(mdc1, "vol1.cfg"), cfg_before);
  EXPECT_EQ(file(mdc2, "fsmlist"), "vol1 " + mdc2.address + " 1\n");

  // Deleting the volume: stopped first, then its file and data directory go.
  state = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=STOP"});
  // The stop has to succeed first, since a running volume is not deleted:
  // AVolumeThatRunsIsNeitherRemadeNorDeleted gets 100056 for that.
  EXPECT_EQ(number(state, "status"), 0) << state.describe();
  const Value gone = write(Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"_obsoleteid_", yes}}}}});
  EXPECT_EQ(number(gone, "writeStatus"), 0) << gone.describe();
  // The reply to the write carries the resulting configuration, so the volume must be missing
  // there already.
  EXPECT_EQ(volume_named(gone, "vol1"), nullptr);
  for (const testbed::Computer& c : bed().computers()) {
    EXPECT_FALSE(exists(c, kConfig + "vol1.cfg")) << c.name;
    EXPECT_FALSE(exists(c, "/Library/Filesystems/Vorn/data/vol1")) << c.name;
  }
}

// The request mixes a good change, the SAN name, with a volume that can't be made because its
// stripe group has no nodes. The good part must not be applied either, so the name "Never" and the
// file bad.cfg must appear on no computer.
TEST_F(SettingsOnTestbed, AConfigurationThatCannotBeAppliedIsRefusedBeforeAnyChange) {
  TESTBED_REQUIRE("keelhubd");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const std::string role_before = file(mdc2, "role.plist");
  const Value yes("YES");
  const Value reply = write(Dictionary{
      {"SANInfo", Dictionary{{"name", "Never"}}},
      {"Volumes",
       Array{Dictionary{{"_id_", "Volume_bad"},
                        {"_newid_", yes},
                        {"Name", "bad"},
                        {"StripeGroups", Array{Dictionary{{"_id_", "StripeGroup_Empty"}, {"Nodes", Array{}}}}}}}},
  });
  EXPECT_EQ(number(reply, "writeStatus"), 100004) << reply.describe();
  // Even a refused write answers with a configuration.
  EXPECT_TRUE(reply.get_dict("configuration")) << reply.describe();
  for (const testbed::Computer& c : bed().computers()) {
    const Value info = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    // Compares with the refused name and not with an expected one, so the test holds whether or
    // not a SAN had been configured before it.
    EXPECT_NE(info.get("name") ? info.get("name")->string_or() : "", "Never") << c.name;
    EXPECT_FALSE(exists(c, kConfig + "bad.cfg")) << c.name;
  }
  EXPECT_EQ(file(mdc2, "role.plist"), role_before);
}

// Labels that would break the label file or reach the labeling tool as an
// option are answered with their status, and no computer's labels change.
TEST_F(SettingsOnTestbed, UnusableLabelsAreAnsweredWithTheirStatusAndNoLabelChanges) {
  TESTBED_REQUIRE("keelhubd");
  // Kept per computer, and a missing label file counts as "". A file that is created by a refused
  // write is therefore noticed as well, unless it is empty.
  std::map<std::string, std::string> labels_before;
  for (const testbed::Computer& c : bed().computers()) labels_before[c.name] = file(c, "kzlabels");
  struct Case {
    const char* what;
    Dictionary disk;
    int status;
  } cases[] = {
      {"blank", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "two words"}}, 100021},
      {"line break", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", "A\nB /dev/rdisk4"}}, 100021},
      {"old name an option", Dictionary{{"_id_", "Disk_/dev/disk3"}, {"name", ""}, {"oldName", "-x"}}, 100022},
  };
  // Each request also labels /dev/disk2 as LUN1, which is fine by itself, so the loop shows that
  // one bad label stops the good one too. The blank and the line break in the new name give
  // 100021, the old name "-x" gives 100022.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value reply =
        write(Dictionary{{"Disks", Array{Dictionary{{"_id_", "Disk_/dev/disk2"}, {"name", "LUN1"}}, c.disk}}});
    EXPECT_EQ(number(reply, "writeStatus"), c.status) << reply.describe();
    for (const testbed::Computer& computer : bed().computers()) {
      EXPECT_EQ(file(computer, "kzlabels"), labels_before[computer.name]) << computer.name;
    }
  }
}

// A growth whose updater fails with exit status 2 is reported with
// "UpdateErrorStatus" 2 and leaves both controllers with the configuration
// they had before; while a growth runs, another of the same volume is
// refused with 100048.
TEST_F(SettingsOnTestbed, AFailedGrowthRestoresTheBackupOnBothControllersAndARunningOneRefusesAnother) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const Value configured = configure_from_example();
  ASSERT_EQ(number(configured, "writeStatus"), 0) << configured.describe();
  const std::string before = file(mdc1, "vol1.cfg");
  ASSERT_FALSE(before.empty());
  // Both controllers start with the same file, so one copy of the text serves for checking both
  // after the failure.
  ASSERT_EQ(file(mdc2, "vol1.cfg"), before);
  // Sets or clears a fault on mdc1, the computer that receives the writes. The assertion inside
  // leaves only the lambda; the test itself goes on.
  auto fault = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"fssim", "fault", "--root", mdc1.root};
    argv.insert(argv.end(), args.begin(), args.end());
    testbed::Result r = bed().exec("mdc1", argv);
    ASSERT_TRUE(r.ok()) << r.err;
  };
  // Gives -1 while a growth is in progress or vol1 is not in the reply. The waits below look for 2
  // or 0, so they can't end on a status read in the middle of a growth.
  auto error_status = [&] {
    const Value now = read();
    const Value* vol = volume_named(now, "vol1");
    return vol && !vol->get("updateProgressionStatus") ? number(*vol, "UpdateErrorStatus") : -1;
  };

  fault({"set", "fail_kzupdatefs", "2", "no room"});
  // The write still answers 0, because the updater fails only after the reply. The failure has to
  // be read from the volume.
  const Value failed = write(growth("More"));
  EXPECT_EQ(number(failed, "writeStatus"), 0) << failed.describe();
  EXPECT_TRUE(testbed::wait_until([&] { return error_status() == 2; }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(500)))
      << read().describe();
  for (const testbed::Computer* c : {&mdc1, &mdc2}) {
    // The old file may come back a little later than the status, and not at the same moment on
    // both controllers, so each gets its own wait.
    EXPECT_TRUE(testbed::wait_until([&] { return file(*c, "vol1.cfg") == before; }, std::chrono::seconds(30)))
        << c->name << ":\n"
        << file(*c, "vol1.cfg");
  }
  fault({"clear"});

  // A slow growth, and a second one asked for while it runs.
  fault({"set", "kzupdatefs_step_ms", "3000"});
  // The group has a new name, while it uses the same LUN as the growth that failed. The delay of
  // 3000 per step keeps this growth running until the second request arrives.
  const Value first = write(growth("Again"));
  EXPECT_EQ(number(first, "writeStatus"), 0) << first.describe();
  // The same request again: it is refused because vol1 is still growing, not because of its
  // contents.
  const Value second = write(growth("Again"));
  EXPECT_EQ(number(second, "writeStatus"), 100048) << second.describe();
  // The first growth must end with 0 in spite of the refused request. Waiting for that also keeps
  // the fault from being cleared while the updater is still at work.
  EXPECT_TRUE(testbed::wait_until([&] { return error_status() == 0; }, std::chrono::seconds(90),
                                  std::chrono::milliseconds(500)));
  fault({"clear"});
}

// Last, as the delay lasts as long as the test bed: client2's link is slowed
// and cut while the write to it is on its way. Whatever it received, its
// files are whole, and the reply says whether it took the change.
TEST_F(SettingsOnTestbed, AComputerCutOffInTheMiddleOfAWriteKeepsWholeFiles) {
  TESTBED_REQUIRE("keelhubd");
  const testbed::Computer& client2 = bed().computer("client2");
  // A fatal assertion inside a helper returns only from the helper. The macro passes the stop on
  // to the test, which would otherwise go on without knowing all computers.
  ASSERT_NO_FATAL_FAILURE(wait_for_discovery());
  // Gives client2 a known file while its link is still good, so that the old and the new contents
  // can be told apart at the end.
  const Value before = write(Dictionary{{"SANInfo", Dictionary{{"name", "Before"}}}});
  ASSERT_EQ(number(before, "writeStatus"), 0) << before.describe();
  const Value old_info = plist::read_file(client2.root + kConfig + "saninfo.plist").value_or(Value());
  ASSERT_EQ(old_info, Value(Dictionary{{"name", "Before"}}));
  bed().delay("client2", 300);
  // The write blocks until all computers have answered or failed, so it runs on a thread of its
  // own while this one cuts the link. std::launch::async is needed: a deferred call would start
  // only at get, after the cut.
  auto pending = std::async(std::launch::async, [&] {
    return write(Dictionary{{"SANInfo", Dictionary{{"name", "Mid"}}}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  bed().cut("client2");
  // The reply is awaited before the link is restored, so the write has to finish with client2
  // still cut off.
  const Value reply = pending.get();
  bed().reconnect("client2");

  bool took = false, reported = false;
  ASSERT_TRUE(reply.get_array("writeResults")) << reply.describe();
  for (const Value& r : *reply.get_array("writeResults")) {
    if (r.get("ipAddress")->string_or() == client2.address) {
      took = number(r, "status") == 0;
      // Either outcome is allowed for client2, but not silence: it took the change, or its result
      // has a session status.
      reported = took || (r.get("sessionStatus") && !r.get("sessionStatus")->string_or().empty());
    } else {
      EXPECT_EQ(number(r, "status"), 0) << r.describe();
    }
  }
  EXPECT_TRUE(reported) << reply.describe();
  // Ties the overall status to client2's outcome: the write is 0 exactly when client2 took the
  // change, since the others must have succeeded.
  EXPECT_EQ(number(reply, "writeStatus") == 0, took) << reply.describe();
  const std::optional<Value> info = plist::read_file(client2.root + kConfig + "saninfo.plist");
  // A file cut off in the middle of writing would not parse as a dictionary, which is how this
  // check finds half a file.
  ASSERT_TRUE(info && info->is_dictionary()) << "client2's saninfo.plist is not whole";
  if (took) {
    EXPECT_EQ(info->get("name")->string_or(), "Mid");
  } else {
    // A failure in the reply leaves both contents possible: the change may have arrived and only
    // the answer been lost.
    EXPECT_TRUE(*info == old_info || info->get("name")->string_or() == "Mid") << info->describe();
  }
  for (const testbed::Computer& c : bed().computers()) {
    if (c.name == "client2") continue;
    const Value other = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    EXPECT_EQ(other.get("name") ? other.get("name")->string_or() : "", "Mid") << c.name;
  }
}

// --- writes that never destroy a volume or report a failure as success ----

// The files of the configuration directory that a write replaces, per
// computer: name -> contents.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

// Reads the files straight from each computer's root, so no request is involved. Files outside the
// list are not compared; the label file kzlabels is one, and a test that cares about it has to
// check it separately.
Snapshot snapshot(const std::vector<testbed::Computer>& computers) {
  Snapshot all;
  for (const testbed::Computer& c : computers) {
    // Creates the computer's entry even if no file is found, so the later lookups with at always
    // find it.
    std::map<std::string, std::string>& files = all[c.name];
    std::error_code ec;
    // With the error code, a directory that doesn't exist gives an empty set of files instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(c.root + kConfig, ec)) {
      const std::string name = e.path().filename().string();
      // The size check keeps the subtraction below from wrapping around and leaves out a file
      // called just ".cfg". For "vol1.cfg" the comparison starts at 8 - 4 = 4.
      const bool listed = name == "fsnameservers" || name == "fsmlist" || name == "role.plist" ||
                          name == "saninfo.plist" || name == "notifications.plist" || name == ".auth_secret" ||
                          (name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0);
      if (listed) files[name] = read_file(e.path().string());
    }
  }
  return all;
}

// The names of the files that differ between two snapshots of a computer.
std::vector<std::string> changed_files(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  // Finds new and changed files; the second loop adds the ones that are gone. A name can't be
  // entered twice, as the second loop takes only names missing from after.
  for (const auto& [name, text] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != text) out.push_back(name);
  }
  for (const auto& [name, text] : before) {
    if (!after.count(name)) out.push_back(name);
  }
  // Removed files are appended after the changed ones, so the list is not in order yet: a changed
  // vol1.cfg and a removed fsmlist would stand in that sequence. Callers compare it with a sorted
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds what is needed to show that a write did or did not touch anything: a marker file in the
// volume's data, requests with a chosen list of computers or none, and lookups in the reply's plan
// and results. The tests take a snapshot, send a write and compare the files, the marker and the
// reply.
class WritesOnTestbed : public SettingsOnTestbed {
 protected:
  // The example SAN, with a file in vol1's data.
  void configure_with_data() {
    const Value configured = configure_from_example();
    ASSERT_EQ(number(configured, "writeStatus"), 0) << configured.describe();
    // The marker shows whether the volume was made anew: a remake empties the data and removes it,
    // while the other writes leave it in place.
    data_file_ = bed().dir() + "/san/volumes/vol1/data/keep.txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is checked.
    std::ofstream(data_file_) << "kept";
    ASSERT_TRUE(fs::exists(data_file_)) << data_file_;
    // Each controller's own directory of the volume (its logs).
    for (const testbed::Computer& c : bed().computers()) {
      // Created here so that the tests can check that a refused write does not remove them.
      if (c.controller()) fs::create_directories(c.root + "/Library/Filesystems/Vorn/data/vol1/log");
    }
  }
  Value write_without_computers(const Dictionary& configuration) {
    // Here the request has no "Computers" key at all, which is a different case from an empty
    // list.
    return send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", configuration}});
  }
  Value write_with(const Dictionary& configuration, const Array& computers) {
    Dictionary full = configuration;
    full.set("Computers", computers);
    return send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", full}});
  }
  // Finds a volume in the reply's "plan", which says what the write does with it. As with
  // volume_named, the pointer is valid only as long as the reply.
  static const Value* planned(const Value& reply, const std::string& volume) {
    const Value* plan = reply.get("plan");
    const Array* volumes = plan ? plan->get_array("volumes") : nullptr;
    if (volumes) {
      for (const Value& v : *volumes) {
        if (v.string_at("name") == volume) return &v;
      }
    }
    return nullptr;
  }
  const Value* result_of(const Value& reply, const std::string& address) {
    if (const Array* results = reply.get_array("writeResults")) {
      for (const Value& r : *results) {
        if (r.string_at("ipAddress") == address) return &r;
      }
    }
    return nullptr;
  }
  // Also returns when vol1 no longer exists, so it can be called after a delete. Running out of
  // time is not reported here; the next check in the test has to show it.
  void wait_for_no_growth() {
    testbed::wait_until(
        [&] {
          const Value now = read();
          const Value* vol = volume_named(now, "vol1");
          return !vol || !vol->get("updateProgressionStatus");
        },
        std::chrono::seconds(90), std::chrono::milliseconds(500));
  }

  std::string data_file_;
};

// A remake without delivery, a dotted name, a "new" volume over vol1 and a
// write without "SANInfo" or "Notifications" beside unreadable files leave
// vol1's data and every computer's files as they were.
TEST_F(WritesOnTestbed, WritesThatWouldDestroyOrMisdirectChangeNothing) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  ASSERT_NO_FATAL_FAILURE(configure_with_data());
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const Value read_now = read();
  const Value* vol1 = volume_named(read_now, "vol1");
  ASSERT_TRUE(vol1) << read_now.describe();
  // A complete copy of vol1 as it was read, marked as new. Changing only "_id_" in the second copy
  // leaves its "Name" as vol1, so both ways of naming a volume twice are tried.
  Dictionary renewed = *vol1->dict_if();
  renewed.set("_newid_", "YES");
  Dictionary misnamed = renewed;
  misnamed.set("_id_", "Volume_fresh");
  Array blind = computers();  // mdc1 itself sees no LUN
  // The first record is expected to be mdc1's; the assertion below makes sure of it, as the case
  // would otherwise blind another computer.
  blind[0].get_dict("properties")->set("visibleDisks", Array{});
  ASSERT_EQ(blind[0].string_at("ipAddress"), mdc1.address);
  // A different FsBlockSize can't be applied to the volume as it stands and makes the write a
  // remake, the action that would destroy the data.
  const Value remake = Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}};

  struct Case {
    const char* what;
    Dictionary configuration;
    std::optional<Array> computers;  // none: the configuration has no "Computers"
    int status;
  } cases[] = {
      {"a remake without computers", Dictionary{{"Volumes", Array{remake}}}, std::nullopt, 100009},
      {"a remake while this computer sees no LUN", Dictionary{{"Volumes", Array{remake}}}, blind, 100009},
      {"deleting vol1.v2",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_vol1.v2"}, {"_obsoleteid_", "YES"}}}}}, computers(), 0},
      {"changing vol1.v2",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "vol1.v2"}, {"Globals", Dictionary{{"MaxLogs", 3}}}}}}},
       computers(), 100004},
      {"a new volume named vol1", Dictionary{{"Volumes", Array{renewed}}}, computers(), 100002},
      {"a new volume whose Name is vol1", Dictionary{{"Volumes", Array{misnamed}}}, computers(), 100002},
      {"no SANInfo, no Notifications", Dictionary{}, computers(), 0},
  };
  // This computer's own SAN description missing, its notification settings
  // unreadable: neither is sent to the others.
  fs::remove(mdc1.root + kConfig + "saninfo.plist");
  // The array is left open, so the file exists but can't be parsed.
  std::ofstream(mdc1.root + kConfig + "notifications.plist") << "<plist><array>";
  // Taken after the damage, so that the missing and the broken file belong to the expected state.
  // A write that put either of them back on mdc1 would show up as a change.
  const Snapshot before = snapshot(bed().computers());
  // The expected statuses differ with the request. Deleting vol1.v2, which doesn't exist, is 0
  // because there is nothing to do, while changing it is 100004; in neither case may the dot lead
  // to vol1. A remake that can't be delivered gives 100009, and a new volume that takes vol1's id
  // or name gives 100002. Whatever the status, no file may change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value reply =
        c.computers ? write_with(c.configuration, *c.computers) : write_without_computers(c.configuration);
    EXPECT_EQ(number(reply, "writeStatus"), c.status) << reply.describe();
    const Snapshot after = snapshot(bed().computers());
    for (const testbed::Computer& computer : bed().computers()) {
      EXPECT_EQ(changed_files(before.at(computer.name), after.at(computer.name)), std::vector<std::string>{})
          << computer.name;
    }
    EXPECT_TRUE(fs::exists(data_file_)) << "vol1's data";
    for (const testbed::Computer* controller : {&mdc1, &bed().computer("mdc2")}) {
      EXPECT_TRUE(exists(*controller, "/Library/Filesystems/Vorn/data/vol1")) << controller->name;
    }
  }
}

// One computer cut off and one answering with an error: the write fails,
// and its results say why for each of them.
TEST_F(WritesOnTestbed, AComputerCutOffAndOneRefusingFailTheWriteWithTheirReasons) {
  TESTBED_REQUIRE("keelhubd");
  ASSERT_NO_FATAL_FAILURE(wait_for_discovery());
  const testbed::Computer& client1 = bed().computer("client1");
  const testbed::Computer& client2 = bed().computer("client2");
  // A user of client1 who is not an administrator: client1 answers
  // "NOT_ENOUGH_PRIVS_ERR".
  const std::string password_file = bed().dir() + "/viewer.password";
  {
    std::ofstream out(password_file);
    out << "viewer-password\n";
  }
  ::chmod(password_file.c_str(), 0600);
  // The user is added straight to client1's own root with group staff, so the account exists on
  // that computer only.
  testbed::Result added = bed().exec("client1", {"keelhubd", "--root", client1.root, "--add-user", "viewer",
                                                 "--password-file", password_file, "--group", "staff"});
  ASSERT_TRUE(added.ok()) << added.err;
  Array sent = computers();
  // The elements are changed in place, hence the reference. Only client1's credentials are
  // swapped; the other three stay those of the administrator.
  for (Value& c : sent) {
    if (c.string_at("ipAddress") == client1.address) {
      c.dict_if()->set("userName", "viewer");
      c.dict_if()->set("password", "viewer-password");
    }
  }
  bed().cut("client2");
  const Value reply = write_with(Dictionary{{"SANInfo", Dictionary{{"name", "Partly"}}}}, sent);
  bed().reconnect("client2");
  EXPECT_NE(number(reply, "writeStatus"), 0) << reply.describe();
  const Value* refused = result_of(reply, client1.address);
  const Value* cut = result_of(reply, client2.address);
  // Both results must be there before they are used: a failed computer keeps its entry in the
  // list.
  ASSERT_TRUE(refused && cut) << reply.describe();
  EXPECT_EQ(refused->string_at("reason"), "NOT_ENOUGH_PRIVS_ERR") << reply.describe();
  EXPECT_EQ(cut->string_at("reason"), "UNREACHABLE_HOST") << reply.describe();
  // The failures on the clients don't hold back the controllers, and a successful result has no
  // "reason" at all.
  for (const char* name : {"mdc1", "mdc2"}) {
    const Value* r = result_of(reply, bed().computer(name).address);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(number(*r, "status"), 0) << r->describe();
    EXPECT_EQ(r->get("reason"), nullptr);
  }
  // Relies on client1 having had no such file before, which is why the test only waits for
  // discovery and doesn't write the example first.
  EXPECT_FALSE(exists(client1, kConfig + "saninfo.plist")) << "client1 refused the write";
}

// readSettings sent back as writeSettings: status 0, no volume remade or
// grown, no label written, every computer's files as they were.
TEST_F(WritesOnTestbed, AReadSentBackAnswersZeroAndRemakesNothing) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  ASSERT_NO_FATAL_FAILURE(configure_with_data());
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const Value read_now = read();
  const Value* configuration = read_now.get("configuration");
  ASSERT_TRUE(configuration) << read_now.describe();
  const std::string labels = file(mdc1, "kzlabels");
  const Snapshot before = snapshot(bed().computers());
  // Uses send because write would put its own list over the "Computers" that were read. The
  // configuration goes back exactly as it came, without credentials.
  const Value reply = send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", *configuration}});
  EXPECT_EQ(number(reply, "writeStatus"), 0) << reply.describe();
  const Value* vol1 = planned(reply, "vol1");
  ASSERT_TRUE(vol1) << reply.describe();
  // The volume is still listed in the plan although nothing happens to it; its action is then
  // "none".
  EXPECT_EQ(vol1->string_at("action"), "none");
  EXPECT_TRUE(fs::exists(data_file_));
  // The snapshot doesn't cover the label file, so it is compared by itself.
  EXPECT_EQ(file(mdc1, "kzlabels"), labels);
  const Snapshot after = snapshot(bed().computers());
  for (const testbed::Computer& c : bed().computers()) {
    EXPECT_EQ(changed_files(before.at(c.name), after.at(c.name)), std::vector<std::string>{}) << c.name;
  }
  // The version must stay the same when nothing has changed, so that a client holding the earlier
  // one can still write with it.
  EXPECT_EQ(reply.string_at("settingsVersion"), read_now.string_at("settingsVersion"));
}

// Two writes at once, both made against the version just read: exactly one
// is applied, the other refused with 100055.
TEST_F(WritesOnTestbed, TwoWritesAgainstOneVersionApplyExactlyOne) {
  TESTBED_REQUIRE("keelhubd");
  ASSERT_NO_FATAL_FAILURE(wait_for_discovery());
  const std::string version = read().string_at("settingsVersion");
  ASSERT_EQ(version.size(), 64u);
  // Writes each request to a file of its own, since the fixed name used by send would let one
  // request overwrite the other. Both files are finished before the first thread starts.
  auto versioned = [&](const std::string& name, const std::string& file_name) {
    const std::string path = bed().dir() + "/" + file_name;
    Dictionary request{
        {"command", "writeSettings"},
        {"ifSettingsVersion", Value(version)},
        {"configuration", Dictionary{{"SANInfo", Dictionary{{"name", Value(name)}}}, {"Computers", computers()}}}};
    EXPECT_TRUE(plist::write_file(path, Value(request), 077));
    return path;
  };
  const std::string first_file = versioned("First", "first.plist");
  const std::string second_file = versioned("Second", "second.plist");
  // Started with std::launch::async so that the two commands really overlap; deferred calls would
  // run one after the other in get.
  auto first = std::async(std::launch::async, [&] {
    return ctl("mdc1", {"--request", first_file, "keelhub_talmofss"});
  });
  auto second = std::async(std::launch::async, [&] {
    return ctl("mdc1", {"--request", second_file, "keelhub_talmofss"});
  });
  const Value a = first.get(), b = second.get();
  const int sa = number(a, "writeStatus"), sb = number(b, "writeStatus");
  // Which of the two wins is open. The smaller status must be 0 and the larger 100055, so two
  // successes, two refusals and a missing status (-1) all fail.
  EXPECT_EQ(std::min(sa, sb), 0) << a.describe() << b.describe();
  EXPECT_EQ(std::max(sa, sb), 100055) << a.describe() << b.describe();
  const std::string winner = sa == 0 ? "First" : "Second";
  for (const testbed::Computer& c : bed().computers()) {
    const Value info = plist::read_file(c.root + kConfig + "saninfo.plist").value_or(Value());
    // The winner's name on every computer also shows that the refused write reached none of them.
    EXPECT_EQ(info.string_at("name"), winner) << c.name;
  }
}

// The dry run's plan is what the write then does: per volume the action,
// per computer the files that change; the dry run itself changes nothing.
TEST_F(WritesOnTestbed, ADryRunPlansWhatTheWriteThenDoes) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  ASSERT_NO_FATAL_FAILURE(configure_with_data());
  struct Case {
    const char* what;
    Dictionary configuration;
    const char* action;
  } cases[] = {
      {"update",
       Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"MaxLogs", 6}}}}}}},
       "update"},
      {"growth", growth("More"), "grow"},
      {"remake",
       Dictionary{
           {"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}}}}},
       "remake"},
      {"delete", Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"_obsoleteid_", "YES"}}}}},
       "delete"},
  };
  // The cases act on the same volume one after another, and each starts from the result of the
  // last. The delete has to stay at the end, as there is no vol1 after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A growth still running would have the next request refused, and could change files between
    // the snapshots.
    wait_for_no_growth();
    // Written anew for each case, because the remake removes it and the case after that needs it
    // again.
    std::ofstream(data_file_) << "kept";
    Dictionary full = c.configuration;
    full.set("Computers", computers());
    const Snapshot before = snapshot(bed().computers());
    const Value dry = send("mdc1", Dictionary{{"command", "writeSettings"}, {"dryRun", true}, {"configuration", full}});
    EXPECT_EQ(number(dry, "writeStatus"), 0) << dry.describe();
    EXPECT_TRUE(plist::truth_of(dry.get("dryRun"))) << dry.describe();
    const Snapshot unchanged = snapshot(bed().computers());
    for (const testbed::Computer& computer : bed().computers()) {
      // Compared before the real write is sent, so a change found here can only come from the dry
      // run.
      EXPECT_EQ(changed_files(before.at(computer.name), unchanged.at(computer.name)), std::vector<std::string>{})
          << computer.name << " after the dry run";
    }
    EXPECT_TRUE(fs::exists(data_file_));
    const Value* vol1 = planned(dry, "vol1");
    ASSERT_TRUE(vol1) << dry.describe();
    EXPECT_EQ(vol1->string_at("action"), c.action);

    const Value done = send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", full}});
    EXPECT_EQ(number(done, "writeStatus"), number(dry, "writeStatus")) << done.describe();
    ASSERT_TRUE(done.get("plan") && dry.get("plan"));
    // Both replies must plan the same for the volumes. Only that part of the plan is compared,
    // while the files per computer are checked against what really changed.
    EXPECT_EQ(*done.get("plan")->get("volumes"), *dry.get("plan")->get("volumes"));
    // The write answers before the growth is finished, so the files are compared only once it has
    // ended.
    if (std::string(c.action) == "grow") wait_for_no_growth();
    const Snapshot after = snapshot(bed().computers());
    const Array* planned_computers = dry.get("plan")->get_array("computers");
    ASSERT_TRUE(planned_computers) << dry.describe();
    for (const testbed::Computer& computer : bed().computers()) {
      std::vector<std::string> planned_files;
      for (const Value& p : *planned_computers) {
        // A computer without an entry in the plan ends up with an empty list and must then have no
        // changed files.
        if (p.string_at("ipAddress") != computer.address) continue;
        ASSERT_TRUE(p.get_array("files")) << p.describe();
        for (const Value& f : *p.get_array("files")) planned_files.push_back(f.string_or());
      }
      // Brought into the same order as the result of changed_files, so that the order in the plan
      // doesn't matter.
      std::sort(planned_files.begin(), planned_files.end());
      EXPECT_EQ(changed_files(before.at(computer.name), after.at(computer.name)), planned_files) << computer.name;
    }
    // The remake alone removes the marker. A delete leaves it in the volume's shared data, even
    // though the volume itself is gone from the configuration.
    EXPECT_EQ(fs::exists(data_file_), std::string(c.action) != "remake") << "vol1's data";
  }
}

// A remake that reaches this computer but not the other controller is not
// made: the data stays, and the file this computer took is put back.
TEST_F(WritesOnTestbed, ARemakeThatMissesAControllerIsNotMadeAndItsFileIsPutBack) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  ASSERT_NO_FATAL_FAILURE(configure_with_data());
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  const testbed::Computer& mdc2 = bed().computer("mdc2");
  const std::string before = file(mdc1, "vol1.cfg");
  ASSERT_EQ(file(mdc2, "vol1.cfg"), before);
  // mdc2 stays cut off for the whole write, so mdc1 is the only controller that can receive the
  // new file.
  bed().cut("mdc2");
  const Value reply = write(Dictionary{
      {"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}}}}});
  bed().reconnect("mdc2");
  EXPECT_EQ(number(reply, "writeStatus"), 100009) << reply.describe();
  const Value* vol1 = planned(reply, "vol1");
  ASSERT_TRUE(vol1) << reply.describe();
  // The plan goes on naming the intended action, though it was not carried out. The volume's own
  // status and reason next to it tell that it failed.
  EXPECT_EQ(vol1->string_at("action"), "remake");
  EXPECT_EQ(number(*vol1, "status"), 100009);
  EXPECT_EQ(vol1->string_at("reason"), "its new file did not reach every controller that serves it");
  EXPECT_TRUE(fs::exists(data_file_)) << "vol1 was not made anew";
  // With both files back to the old text, the controllers agree again on a volume whose data was
  // never touched.
  EXPECT_EQ(file(mdc1, "vol1.cfg"), before);
  EXPECT_EQ(file(mdc2, "vol1.cfg"), before);
}

// A remake or a delete of a volume that runs is refused, in the dry run's
// plan and in the write, before any computer's file changes; once the
// volume is stopped the same remake goes through.
TEST_F(WritesOnTestbed, AVolumeThatRunsIsNeitherRemadeNorDeleted) {
  TESTBED_REQUIRE("keelhubd");
  TESTBED_REQUIRE("fsmpm");
  ASSERT_NO_FATAL_FAILURE(configure_with_data());
  // The volume has to be started here, as the refusal depends on its running; after the example
  // write alone a remake goes through, as in the dry run test.
  Value state = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=START"});
  ASSERT_EQ(number(state, "status"), 0) << state.describe();
  const Value remake = Dictionary{
      {"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"Globals", Dictionary{{"FsBlockSize", 8192}}}}}}};
  struct Case {
    const char* what;
    Dictionary configuration;
  } cases[] = {
      {"remake", *remake.dict_if()},
      {"delete", Dictionary{{"Volumes", Array{Dictionary{{"_id_", "Volume_vol1"}, {"_obsoleteid_", "YES"}}}}}},
  };
  const Snapshot before = snapshot(bed().computers());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary full = c.configuration;
    full.set("Computers", computers());
    const Value dry = send("mdc1", Dictionary{{"command", "writeSettings"}, {"dryRun", true}, {"configuration", full}});
    const Value* planned_vol1 = planned(dry, "vol1");
    ASSERT_TRUE(planned_vol1) << dry.describe();
    // The refusal shows in two places, at the volume in the plan and as the status of the whole
    // request, and the dry run must already give the same code as the write.
    EXPECT_EQ(number(*planned_vol1, "status"), 100056) << dry.describe();
    EXPECT_EQ(number(dry, "writeStatus"), 100056) << dry.describe();

    const Value done = send("mdc1", Dictionary{{"command", "writeSettings"}, {"configuration", full}});
    EXPECT_EQ(number(done, "writeStatus"), 100056) << done.describe();
    const Value* done_vol1 = planned(done, "vol1");
    ASSERT_TRUE(done_vol1) << done.describe();
    // The end of the message depends on the action, "remade" or "deleted", so the expected text is
    // put together from the name of the case.
    EXPECT_EQ(done_vol1->string_at("reason"), std::string("it is running; stop it before it is ") +
                                                  (std::string(c.what) == "remake" ? "remade" : "deleted"));
    const Snapshot after = snapshot(bed().computers());
    for (const testbed::Computer& computer : bed().computers()) {
      EXPECT_EQ(changed_files(before.at(computer.name), after.at(computer.name)), std::vector<std::string>{})
          << computer.name;
    }
    EXPECT_TRUE(fs::exists(data_file_)) << "vol1's data";
  }

  state = ctl("mdc1", {"keelhub_talmovol", "setState", "name=vol1", "state=STOP"});
  ASSERT_EQ(number(state, "status"), 0) << state.describe();
  // The same request as the refused one, so that only the stop can account for the different
  // answer.
  const Value done = write(*remake.dict_if());
  EXPECT_EQ(number(done, "writeStatus"), 0) << done.describe();
  EXPECT_FALSE(fs::exists(data_file_)) << "vol1 was made anew once stopped";
}

}  // namespace
