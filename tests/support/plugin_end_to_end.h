// What the plug-ins' end-to-end tests share: a keelhubd of the test's own
// with plug-in bundles copied into its root and NLog tracing on, started
// without logind (for the SAN plug-in's sleep policy, whatever this machine
// has), and asked through keelhubctl as the administrator or the guest.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/value.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/plugin_sandbox.h"

namespace test_support {

// Requests go to `plugin`; the bundle directories are copied into the
// daemon's bundle folder. Outside a private PID namespace another test's
// fsmpm would answer for ours: the test is skipped then.
class PluginEndToEnd : public ::testing::Test {
 protected:
  PluginEndToEnd(std::string plugin, std::vector<std::string> bundle_dirs)
      : plugin_(std::move(plugin)), bundle_dirs_(std::move(bundle_dirs)) {}
  // The bundles installed and NLog tracing on, the daemon not yet started.
  void SetUp() override;
  // Starts the daemon with idle calls every 0.1 seconds.
  void start_daemon();

  // The reply keelhubctl printed, or null when there was none.
  static plist::Value reply_of(const DaemonFixture::Result& r);
  plist::Value admin(const std::vector<std::string>& args);
  plist::Value guest(std::vector<std::string> args);
  // `request` as a file, handed to the plug-in as the administrator.
  plist::Value admin_request(const plist::Value& request);

  // How often the daemon's log holds `text`.
  int log_count(const std::string& text) const;
  // Polls the daemon's log (the daemon's own timing, not ours, is under test).
  bool wait_for_log(const std::string& text, int times = 1) const;

  const std::string plugin_;
  const std::vector<std::string> bundle_dirs_;
  // Outlives the daemon, so no idle call of its last moments waits for it.
  std::unique_ptr<FakeFsmpm> fsmpm_;
  DaemonFixture daemon_;
  const plist::Value kUnexpected = plist::Dictionary{{"error", "UNEXPECTED_COMMAND"}};
};

}  // namespace test_support
