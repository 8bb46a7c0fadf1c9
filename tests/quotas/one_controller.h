// One controller of the simulated file system with the volume Media (quotas
// on) active on it: a real fsmpm registered with the namespace's rpcbind,
// under a private root, in the private network of
// tests/tqadmin/in_private_net.sh. Tests without that network skip.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/talmo_brov_interface.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/paths.h"
#include "tests/support/media_san.h"

namespace one_controller {

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class OneController : public test_support::MediaSanTest {
 protected:
  void SetUp() override {
    make_media(root_path(), {"/var/run", "/var/keelhubd"});
    if (IsSkipped() || HasFatalFailure()) return;
    start_fsmpm();
    TQAdmin_Init();
    activate_media();
  }

  void TearDown() override {
    TQAdmin_Teardown();
    stop_fsmpm();
    platform::set_root("");
  }

  // The computer's root (made here when missing).
  virtual std::string root_path() { return tmp_.path() + "/root"; }

  void activate_media() {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    FsConnection ns = FsConnection::local();
    ASSERT_TRUE(ns);
    ASSERT_EQ(TQAdmin_FSMStart(ns.get(), "Media", address_.c_str(), text), 0) << text;
    ASSERT_EQ(TQAdmin_FSMActivate(ns.get(), "Media", address_.c_str(), text), 0) << text;
    TQAdminFSMListRecord record{};
    ASSERT_TRUE(
        eventually([&] { return TQAdmin_NSListFsm(ns.get(), 0, &record, text) == 0 && record.state == STATE_ACTIVE; }));
  }

  // fssim san ... on the SAN directory.
  int fssim_san(const std::string& words) { return run(bin_ + "/fssim san " + words); }
};

}  // namespace one_controller
