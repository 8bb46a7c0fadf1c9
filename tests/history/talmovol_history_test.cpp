// The volume plug-in's history and logs on this computer: the FSM sampler
// against a fake /proc on a fake clock, zeros where no FSM runs, the store
// per volume, keys and log paths of the controllers only, and the tail of a
// volume's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/history.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmovol/talmovol_handlers.h"
#include "talmovol/talmovol_history.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A made-up process number that also names the FSM's directory under the fake /proc.
constexpr int kPid = 4242;

// Replaces the /proc directory, the lookup of an FSM's process and the log file, which are
// settings of the whole process, and puts them back at the end of each test.
class VolumeHistory : public ::testing::Test {
 protected:
  VolumeHistory() {
    talmovol::set_proc_directory(root_ / "proc");
    // vol1 has an FSM and any other volume has none, which is told by -1. The tests use vol2 for
    // that second case.
    talmovol::set_fsm_pid_source([](const std::string& volume) { return volume == "vol1" ? kPid : -1; });
    // Log lines go to a file in the temporary root so that log() can look for errors in them.
    platform::set_log_file(root_ / "log");
    talmo::logging::reset_for_tests();
    fs::create_directories(root_ / "var/run");
  }
  ~VolumeHistory() override {
    talmovol::set_proc_directory("/proc");
    talmovol::set_fsm_pid_source(nullptr);
    platform::set_log_file("");
    talmo::logging::reset_for_tests();
    keelhub::history::close_store();
  }
  void write(const std::string& absolute, const std::string& text) {
    fs::create_directories(fs::path(root_ / absolute.substr(1)).parent_path());
    std::ofstream(root_ / absolute.substr(1)) << text;
  }
  // The FSM with processor time in clock ticks and sizes in pages.
  void fsm(std::uint64_t user_ticks, std::uint64_t system_ticks, std::uint64_t pages, std::uint64_t resident) {
    // User and system time are fields 14 and 15 of the line. The process name holds a space on
    // purpose: a reader that splits the whole line at spaces would be one field off, so fields
    // must be counted from after the closing bracket.
    write("/proc/" + std::to_string(kPid) + "/stat", std::to_string(kPid) + " (fsm vol1) S 1 1 1 0 -1 0 0 0 0 0 " +
                                                         std::to_string(user_ticks) + " " +
                                                         std::to_string(system_ticks) + " 0 0 20 0 1 0\n");
    // The first number is the whole size and the second the resident part, both in pages.
    write("/proc/" + std::to_string(kPid) + "/statm", std::to_string(pages) + " " + std::to_string(resident) + " 0\n");
  }
  std::string log() {
    std::ifstream in(root_ / "log");
    // If nothing was logged and the file does not exist, this gives an empty text, so a search in
    // it simply finds nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempRoot root_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

// The processor share comes from the difference to the time stored in the context under the
// volume's name, while the sizes are read afresh each time and need no earlier sample.
TEST_F(VolumeHistory, FsmShareOfTheProcessorAndItsSizes) {
  // Ticks per second and page size are asked of the system, so the expected numbers hold whatever
  // values it uses.
  const std::uint64_t hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  Value context = Dictionary{};
  Value cpu, rsize, vsize;
  fsm(10 * hz, 5 * hz, 1000, 200);
  talmovol::get_fsm_process_stats("vol1", &cpu, &rsize, &vsize, context);
  EXPECT_EQ(cpu, Value(std::uint64_t{0}));  // no earlier sample
  EXPECT_EQ(rsize, Value(200 * page));
  EXPECT_EQ(vsize, Value(1000 * page));

  // 60 seconds later it has used 3 more seconds: 5.00 percent.
  clock_.advance(60s);
  // The total goes from 10 + 5 = 15 to 12 + 6 = 18 seconds, and 3 of 60 seconds is 5 percent, or
  // 500 hundredths.
  fsm(12 * hz, 6 * hz, 1000, 300);
  talmovol::get_fsm_process_stats("vol1", &cpu, &rsize, &vsize, context);
  EXPECT_EQ(cpu, Value(std::uint64_t{500}));
  EXPECT_EQ(rsize, Value(300 * page));
  const Dictionary* store = context.get_dict("vol1Store");
  ASSERT_TRUE(store);
  // The stored total is in microseconds and not ticks: 18 seconds are 18000000.
  EXPECT_EQ(*store->find("proc_info_p_total_time"), Value(18 * std::uint64_t{1000000}));

  // A lost entry starts again from 0.
  context.dict_if()->erase("vol1Store");
  clock_.advance(60s);
  fsm(20 * hz, 6 * hz, 1000, 300);
  talmovol::get_fsm_process_stats("vol1", &cpu, &rsize, &vsize, context);
  EXPECT_EQ(cpu, Value(std::uint64_t{0}));
}

TEST_F(VolumeHistory, AnFsmMissingIsAnErrorOnAControllerOnly) {
  struct Case {
    const char* role;
    bool error;
  };
  for (const Case& c : {Case{"CONTROLLER", true}, Case{"CLIENT", false}}) {
    // The log is removed for each role, or the error from the controller's round would still be
    // found in the client's.
    fs::remove(root_ / "log");
    fs::create_directories(fs::path(vorn::config_file("role.plist")).parent_path());
    ASSERT_TRUE(plist::write_file(vorn::config_file("role.plist"), Value(Dictionary{{"role", c.role}}), 022));
    Value context = Dictionary{};
    Value cpu, rsize, vsize;
    talmovol::get_fsm_process_stats("vol2", &cpu, &rsize, &vsize, context);
    EXPECT_EQ(cpu, Value(std::uint64_t{0})) << c.role;
    // The two sides must agree, so this checks that a controller logs the error and also that a
    // client does not.
    EXPECT_EQ(log().find("ERROR: get_fsm_process_stats(vol2): Unable to find pid of fsm") != std::string::npos, c.error)
        << c.role << ": " << log();
  }
}

// Both volumes are updated through one context, yet each keeps its own samples. A volume without
// an FSM still gets a row every time, filled with zeros, so its history has no gaps.
TEST_F(VolumeHistory, SamplesPerVolumeWithZerosWhereNoFsmRuns) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  Value dictionary = Dictionary{};
  keelhub::Context context;
  context.dictionary = &dictionary;
  for (int i = 0; i < 3; ++i) {
    fsm(i, 0, 100, 10);
    ASSERT_FALSE(talmovol::update_named_history_data("vol1", &context));
    ASSERT_FALSE(talmovol::update_named_history_data("vol2", &context));
    // Samples are ten seconds apart, so the three lie well within the 600 seconds asked for.
    clock_.advance(10s);
  }
  // This computer is a client (no role file): no FSM runs here, so that is
  // no error.
  EXPECT_EQ(log().find("ERROR: get_fsm_process_stats(vol2)"), std::string::npos) << log();

  const Dictionary request{{"command", "getHistory"}, {"name", "vol1"}, {"timeScale", 600}};
  const Value variant("file://localhost/v2+file://localhost/v3");
  Value reply;
  ASSERT_FALSE(talmovol::get_named_history_data("vol1", &variant, Value(600), &reply, nullptr, Value(request)));
  ASSERT_EQ(reply.get_array("samplesArray")->size(), 3u);
  // Index 1 is the first name asked for, here v2, so it holds the resident size of 10 pages and
  // not the processor share.
  EXPECT_EQ(reply.get_array("samplesArray")->at(2).array_if()->at(1), Value(static_cast<std::int64_t>(10 * page)));
  EXPECT_EQ(*reply.get("v2Legend"), Value("RSIZE_USAGE"));
  EXPECT_EQ(*reply.get("v3Legend"), Value("VSIZE_USAGE"));
  // The factor for v1 is in the reply although just v2 and v3 were asked for.
  EXPECT_EQ(*reply.get("v1Factor"), Value(0.01));

  Value zeros;
  const Value all("v1+v2+v3");
  // The request still names vol1, but the volume argument decides: the answer is vol2's zeros,
  // where vol1's size at index 3 would be 100 pages.
  ASSERT_FALSE(talmovol::get_named_history_data("vol2", &all, Value(600), &zeros, nullptr, Value(request)));
  ASSERT_EQ(zeros.get_array("samplesArray")->size(), 3u);
  for (const Value& s : *zeros.get_array("samplesArray")) {
    EXPECT_EQ(s.array_if()->at(1), Value(0));
    EXPECT_EQ(s.array_if()->at(3), Value(0));
  }

  // Another controller without a proxied session: refused, nobody contacted.
  const Value remote("file://192.0.2.77/v1");
  Value none;
  EXPECT_EQ(talmovol::get_named_history_data("vol1", &remote, Value(600), &none, nullptr, Value(request)),
            "NOT_ENOUGH_PRIVS_ERR");
}

// This computer is listed whatever its role, and of the owned systems the controllers follow, so
// client4 is expected in neither the keys nor the log paths.
TEST_F(VolumeHistory, KeysAndLogPathsListControllersOnlyAndTheLogIsTailed) {
  write("/etc/machine-info", "PRETTY_HOSTNAME=client9\n");
  const Array owned{
      Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"computerName", "mdc2"}, {"role", "CONTROLLER"}}),
      Value(Dictionary{{"ipAddress", "10.0.0.4"}, {"computerName", "client4"}, {"role", "CLIENT"}}),
  };
  ASSERT_TRUE(plist::write_file(platform::system_path("/var/run/vorn_owned_systems_cache.plist"), Value(owned), 022));
  const std::string role = get_role();
  Value keys;
  ASSERT_FALSE(talmovol::get_named_history_keys("vol1", &keys));
  EXPECT_EQ(keys, Value(Dictionary{{"CPU_USAGE@client9@" + role, "file://localhost/v1"},
                                   {"RSIZE_USAGE@client9@" + role, "file://localhost/v2"},
                                   {"VSIZE_USAGE@client9@" + role, "file://localhost/v3"},
                                   {"CPU_USAGE@mdc2@CONTROLLER", "file://10.0.0.2/v1"},
                                   {"RSIZE_USAGE@mdc2@CONTROLLER", "file://10.0.0.2/v2"},
                                   {"VSIZE_USAGE@mdc2@CONTROLLER", "file://10.0.0.2/v3"}}));
  Value paths;
  ASSERT_FALSE(talmovol::handlers().get_log_paths("vol1", &paths));
  // The log has the same path on each computer; the address in front tells which one to ask.
  const std::string log = "/Library/Filesystems/Vorn/data/vol1/log/kzlog";
  EXPECT_EQ(paths, Value(Dictionary{{"talmoVolLog@client9@" + role, "file://localhost" + log},
                                    {"talmoVolLog@mdc2@CONTROLLER", "file://10.0.0.2" + log}}));

  // The log of a volume of the SAN is read; other volumes' are not.
  write("/Library/Filesystems/Vorn/config/vol1.cfg",
        "GlobalSuperUser Yes\nFsBlockSize 4K\n\n[DiskType DataType]\nSectors 1M\nSectorSize 512\n\n"
        "[Disk LUN1]\nStatus Up\nType DataType\n\n[StripeGroup data]\nStatus Up\nRead Enabled\nWrite Enabled\n"
        "StripeBreadth 16\nNode LUN1 0\n");
  write(log, "fsm started\n");
  // This file exists but its volume has no configuration here, so the refusal below is not caused
  // by a missing file.
  write("/Library/Filesystems/Vorn/data/other/log/kzlog", "secret\n");
  auto tail = [](const std::string& path, Value* contents) {
    Value offset(0), amount(100);
    const Dictionary request{{"command", "tailFile"}, {"name", "vol1"}, {"path", path}};
    // The volume is vol1 in each call, whatever the path says. A path to another volume's log
    // therefore has to be refused even though it has the right form.
    return talmovol::handlers().get_tail_contents("vol1", path, &offset, &amount, contents, nullptr, Value(request));
  };
  Value contents;
  ASSERT_FALSE(tail("file://localhost" + log, &contents));
  EXPECT_EQ(contents, Value("fsm started\n"));
  EXPECT_EQ(tail("/Library/Filesystems/Vorn/data/other/log/kzlog", &contents), "FILE_NOT_FOUND_ERR");
  // The path is a valid one, so it is the other computer's address that brings the different
  // error.
  EXPECT_EQ(tail("file://192.0.2.77" + log, &contents), "NOT_ENOUGH_PRIVS_ERR");
}

}  // namespace
