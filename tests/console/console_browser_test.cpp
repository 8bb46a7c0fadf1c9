// The web console in headless Chromium against keelhubd on the test bed, as
// an administrator and a user outside the administrators would use it
// (console_browser.mjs drives the browser from the console namespace): a SAN
// of CONSOLE_COMPUTERS computers (4; two controllers) with one volume, the
// test message of the notification page caught by smtp-sink through a real
// mail relay on mdc1, and mdc1's keelhubd stopped mid-session on the
// script's request, client2 cut off on its request, the mail system broken
// and the volume filled on its request (a notification that reaches nobody);
// an error line written to client1's keelhubd log. Screenshots of every page
// go to <build>/test-artifacts/console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/email/real_mail_relay.h"
#include "tests/testbed/testbed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int computers() {
  const char* n = std::getenv("CONSOLE_COMPUTERS");
  return n && std::atoi(n) >= 2 ? std::atoi(n) : 4;
}

const char* kVolumeConfig =
    "GlobalSuperUser Yes\nFsBlockSize 4K\n\n"
    "[DiskType MetaType]\nSectors 64K\nSectorSize 512\n"
    "[DiskType DataType]\nSectors 64K\nSectorSize 512\n\n"
    "[Disk LUN1]\nStatus Up\nType MetaType\n"
    "[Disk LUN2]\nStatus Up\nType DataType\n"
    "[Disk LUN3]\nStatus Up\nType DataType\n\n"
    "[StripeGroup MetadataAndJournal]\nStatus Up\nExclusive Yes\nMetadata Yes\nJournal Yes\n"
    "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode LUN1 0\n"
    "[StripeGroup Fast]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode LUN2 0\n"
    "[StripeGroup Archive]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode LUN3 0\n";

class ConsoleInABrowser : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = computers(), .controllers = 2, .luns = 5}; }

  void SetUp() override {
    if (!testbed::have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
    if (testbed::run({"sh", "-c", "command -v chromium"}).status != 0) {
      GTEST_SKIP() << "no chromium (scripts/setup installs it)";
    }
    if (!fs::exists(kModules + "/playwright-core") || !fs::exists(kWebroot + "/index.html")) {
      GTEST_SKIP() << "the web console is not built (node and npm)";
    }
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
  }

  void TearDown() override {
    relay_.stop();
    TestbedTest::TearDown();
  }

  void run_ok(const std::string& computer, const std::string& command) {
    testbed::Result r = bed().exec(computer, {"sh", "-c", command});
    ASSERT_TRUE(r.ok()) << command << ": " << r.err << r.out;
  }

  // One volume of LUN1 to LUN3, made with the file system's own tools (LUN4
  // and LUN5 are labeled and left free); its name.
  std::string make_volume() {
    const testbed::Computer& mdc1 = bed().computer("mdc1");
    std::ofstream(mdc1.root + "/labels")
        << "LUN1 /dev/disk2\nLUN2 /dev/disk3\nLUN3 /dev/disk4\nLUN4 /dev/disk5\nLUN5 /dev/disk6\n";
    run_ok("mdc1", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzlabel -f $KEELHUB_ROOT/labels");
    for (const auto& c : bed().computers()) {
      std::ofstream(c.root + "/Library/Filesystems/Vorn/config/vol1.cfg") << kVolumeConfig;
    }
    for (const auto& c : bed().controllers()) {
      std::ofstream(c.root + "/Library/Filesystems/Vorn/config/fsmlist") << "vol1\n";
    }
    run_ok("mdc1", "$KEELHUB_ROOT/Library/Filesystems/Vorn/bin/kzmkfs -F vol1");
    for (const auto& c : bed().controllers()) run_ok(c.name, "kill -HUP $(cat $KEELHUB_ROOT/var/run/fsmpm.pid)");
    return "vol1";
  }

  const std::string kModules = TESTBED_BUILD_DIR "/web-build/node_modules";
  const std::string kWebroot = TESTBED_BUILD_DIR "/webroot";
  realmail::Relay relay_;
};

TEST_F(ConsoleInABrowser, EveryPageAsAnAdministratorAndAUserWouldUseIt) {
  const testbed::Computer& mdc1 = bed().computer("mdc1");
  // The console looks the computers' names up in the bed's hosts file, at once.
  for (const auto& c : bed().computers()) {
    const auto asked = std::chrono::steady_clock::now();
    // The whole session, well inside the test's own time-out.
    testbed::Result r = bed().console({"getent", "hosts", c.name});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find_first_of(" \t")), c.address) << r.out;
    EXPECT_LT(took, 2s) << "looking up " << c.name << " from the console";
  }
  const std::string artifacts = TESTBED_BUILD_DIR "/test-artifacts/console";
  fs::remove_all(artifacts);
  fs::create_directories(artifacts);

  std::string volume;
  if (bed().has("fsmpm")) {
    volume = make_volume();
    ASSERT_FALSE(HasFatalFailure());
  }
  // A user outside the administrators' group, on mdc1; a system log there.
  std::ofstream(bed().dir() + "/guest.password") << "guest pass\n";
  run_ok("mdc1", "keelhubd --root $KEELHUB_ROOT --add-user guest --password-file " + bed().dir() + "/guest.password");
  std::ofstream(mdc1.root + "/var/log/system.log", std::ios::app).flush();

  const bool mail = realmail::missing_program().empty();
  if (mail) {
    relay_.start(bed(), "mdc1");
    ASSERT_FALSE(HasFatalFailure());
  } else {
    std::cout << "not tested: the test message at smtp-sink (" << realmail::missing_program() << " missing)\n";
  }

  // The mail system can take nothing (the relay's configuration is gone;
  // without a relay there is no mail program at all) and the volume is full:
  // its low-space message reaches nobody.
  const std::string main_cf = relay_.dir() + "/etc/main.cf";
  auto break_mail = [&] {
    if (mail) fs::rename(main_cf, main_cf + ".away");
    testbed::Result r = bed().exec("mdc1", {"fssim", "san", "set-free", bed().dir() + "/san", volume, "0"});
    if (!r.ok()) std::cout << "filling " << volume << ": " << r.err << r.out << "\n";
  };

  // The runner's half of "the computer goes down".
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished) {
      if (fs::exists(artifacts + "/cut.request") && !fs::exists(artifacts + "/cut.done")) {
        try {
          bed().cut("client2");
        } catch (const std::exception& e) {
          std::cout << "cutting client2 off: " << e.what() << "\n";
        }
        std::ofstream(artifacts + "/cut.done").flush();
      }
      if (fs::exists(artifacts + "/mailbreak.request") && !fs::exists(artifacts + "/mailbreak.done")) {
        try {
          break_mail();
        } catch (const std::exception& e) {
          std::cout << "breaking the mail system: " << e.what() << "\n";
        }
        std::ofstream(artifacts + "/mailbreak.done").flush();
      }
      if (fs::exists(artifacts + "/down.request")) {
        try {
          bed().stop("mdc1", "keelhubd");
        } catch (const std::exception& e) {
          std::cout << "stopping keelhubd of mdc1: " << e.what() << "\n";
        }
        std::ofstream(artifacts + "/down.done").flush();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // The whole session, well inside the test's own time-out.
  testbed::Result r = bed().console(
      {
          "env",
          "CONSOLE_URL=https://" + mdc1.address + ":311/",
          "CONSOLE_USER=" + bed().admin_user(),
          "CONSOLE_PASSWORD=" + bed().admin_password(),
          "CONSOLE_COMPUTERS=" + std::to_string(computers()),
          "CONSOLE_ROOT=" + mdc1.root,
          "CONSOLE_ARTIFACTS=" + artifacts,
          "CONSOLE_VOLUME=" + volume,
          "CONSOLE_MOUNT_ON=" + (volume.empty() ? std::string() : bed().computer("client1").address),
          "CONSOLE_RELAY=" + std::string(mail ? realmail::kSinkAddress : ""),
          "CONSOLE_GUEST=guest",
          "CONSOLE_CUT_ADDRESS=" + bed().computer("client2").address,
          "CONSOLE_CONTROLLER_ROOTS=" + bed().computer("mdc1").root + ":" + bed().computer("mdc2").root,
          "CONSOLE_SPARE_LUNS=" + std::string(volume.empty() ? "" : "LUN4,LUN5"),
          "CONSOLE_ERROR_LOG=client1=" + bed().dir() + "/client1/log/keelhubd.log",
          "CONSOLE_GUEST_PASSWORD=guest pass",
          "CONSOLE_MODULES=" + kModules,
          "node",
          CONSOLE_SCRIPT,
      },
      std::chrono::seconds(330));
  finished = true;
  watcher.join();
  if (mail && fs::exists(main_cf + ".away")) fs::rename(main_cf + ".away", main_cf);
  std::cout << r.out << "screenshots: " << artifacts << "\n";
  EXPECT_TRUE(r.ok()) << r.out << r.err;

  if (mail) {
    // The test message of the notifications page, at the sink.
    std::vector<realmail::Received> got = relay_.wait_for(1);
    ASSERT_EQ(got.size(), 1u) << relay_.maillog();
    EXPECT_EQ(realmail::header(got[0], "Subject"), "Vorn SAN test message");
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"ops@example.com"});
  }
}

// keelhubctl status on the same SAN, as a script would run it after each
// change: 0 only while every computer answers and the volume runs with its
// standbys, else 1 with what is wrong on standard error.
TEST_F(ConsoleInABrowser, KeelhubctlStatusExitsOneNamingWhatIsWrong) {
  if (!bed().has("fsmpm")) GTEST_SKIP() << "no fssim fsmpm on this test bed";
  const std::string volume = make_volume();
  ASSERT_FALSE(HasFatalFailure());
  auto set_state = [&](const std::string& state) {
    testbed::Result r =
        bed().ctl("mdc1", {"--timeout", "120", "keelhub_talmovol", "setState", "name=" + volume, "state=" + state});
    ASSERT_TRUE(r.ok()) << state << ": " << r.err << r.out;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    int status;
    std::string err;  // a line standard error must hold ("" for none at all)
  };
  const std::vector<Step> steps = {
      {"the volume started", [&] { set_state("START"); }, 0, ""},
      {"the volume stopped", [&] { set_state("STOP"); }, 1, "keelhubctl: volume vol1 is STOPPED"},
      {"started again", [&] { set_state("START"); }, 0, ""},
      {"keelhubd of mdc2 stopped", [&] { bed().stop("mdc2", "keelhubd"); }, 1,
       "keelhubctl: computer " + bed().computer("mdc2").address + " does not answer"},
      {"mdc2 back, client2 cut off",
       [&] {
         bed().start("mdc2", "keelhubd");
         bed().cut("client2");
       },
       1, "keelhubctl: computer " + bed().computer("client2").address + " does not answer"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    if (HasFatalFailure()) return;
    testbed::Result r;
    // The file system settles within a few seconds of a change.
    for (int i = 0; i < 20; ++i) {
      r = bed().ctl("mdc1", {"--timeout", "60", "--output", "json", "status"});
      if (r.status == step.status && r.err.find(step.err) != std::string::npos) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(r.status, step.status) << r.err << r.out;
    // The first call to each computer pins its certificate and says so.
    std::string said;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("pinned the certificate") == std::string::npos) said += line + "\n";
    }
    if (step.err.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find("\"volumeStates\""), std::string::npos) << r.out;
  }
}

}  // namespace
