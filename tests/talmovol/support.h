// Fixtures shared by the volume plug-in's tests: a private root with a users
// file and a captured log, and the plug-in's handler table emptied for the
// test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/plist/value.h"
#include "talmovol/talmovol_handlers.h"
#include "tests/support/plist_print.h"
#include "tests/support/plugin_sandbox.h"

namespace talmovol_test {

// The shared plug-in sandbox with the handler table emptied for the test,
// and volume configurations.
class Sandbox : public test_support::TableSandbox<talmovol::Handlers, talmovol::handlers> {
 public:
  Sandbox() : TableSandbox("talmovol-test") {}

  // Writes the configuration file of a volume whose storage pools are
  // `pools`, each {name, affinity key or ""}.
  void add_volume(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& pools = {{"Data", ""}}) const;
};

// The stand-in fsmpm writes no pid file.
using FakeFsmpm = test_support::FakeFsmpmWith<test_support::FsmpmPidFile::none>;
using FsmpmStartingClock = test_support::FsmpmStartingClock<test_support::FsmpmPidFile::none>;
using test_support::foreign_fsmpm_running;

}  // namespace talmovol_test
