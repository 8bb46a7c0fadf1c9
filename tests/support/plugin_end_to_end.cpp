#include "tests/support/plugin_end_to_end.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/plist/xml.h"
#include "tests/support/members.h"

namespace fs = std::filesystem;

namespace test_support {

void PluginEndToEnd::SetUp() {
  if (foreign_fsmpm_running()) GTEST_SKIP() << "another fsmpm runs outside a private PID namespace";
  for (const std::string& dir : bundle_dirs_) {
    fs::copy(dir, daemon_.root + "/usr/share/keelhubd/bundles/" + fs::path(dir).filename().string(),
             fs::copy_options::recursive);
  }
  fs::create_directories(daemon_.root + "/var/keelhubd");
  std::ofstream(daemon_.root + "/var/keelhubd/enable_vorn_logging");
}

void PluginEndToEnd::start_daemon() {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + daemon_.root + "/no-bus").c_str(), 1);
  daemon_.start({"--idle-interval", "0.1"});
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// keelhubctl exits 1 exactly for a reply with an error or a non-zero status.
plist::Value PluginEndToEnd::reply_of(const DaemonFixture::Result& r) { return ctl_reply(r.out, r.err, r.status); }

plist::Value PluginEndToEnd::admin(const std::vector<std::string>& args) { return reply_of(daemon_.admin(args)); }

plist::Value PluginEndToEnd::guest(std::vector<std::string> args) {
  args.insert(args.begin(), {"--user", "guest", "--password", daemon_.guest_password});
  return reply_of(daemon_.ctl(args));
}

plist::Value PluginEndToEnd::admin_request(const plist::Value& request) {
  const std::string file = daemon_.root + "/request.plist";
  EXPECT_TRUE(plist::write_file(file, request, 022));
  // Refused by the plug-in, not by keelhubctl's check of its table.
  return admin({"--no-check", plugin_, "--request", file});
}

int PluginEndToEnd::log_count(const std::string& text) const {
  int n = 0;
  const std::string log = daemon_.log();
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool PluginEndToEnd::wait_for_log(const std::string& text, int times) const {
  for (int i = 0; i < 600 && log_count(text) < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return log_count(text) >= times;
}

}  // namespace test_support
