// Fixtures shared by the SAN plug-in's frame tests: a private root with a
// users file, a captured log, and a stand-in fsmpm process.
#pragma once

#include <string>

#include "talmofss/talmofss_handlers.h"
#include "tests/support/plugin_sandbox.h"

namespace talmofss_test {

// The shared plug-in sandbox with the handler table emptied for the test.
class Sandbox : public test_support::TableSandbox<talmofss::Handlers, talmofss::handlers> {
 public:
  Sandbox() : TableSandbox("talmofss-test") {}
};

// The plug-in finds fsmpm through its pid file: the stand-in writes one.
using FakeFsmpm = test_support::FakeFsmpmWith<test_support::FsmpmPidFile::written>;
using FsmpmStartingClock = test_support::FsmpmStartingClock<test_support::FsmpmPidFile::written>;
using test_support::foreign_fsmpm_running;

}  // namespace talmofss_test
