// One controller of the simulated file system with the volume Media (quotas
// on) active on it: a real fsmpm registered with the namespace's rpcbind,
// under a private root, in the private network of
// tests/tqadmin/in_private_net.sh. Tests without that network skip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/talmo_brov_interface.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/paths.h"
#include "tests/support/media_san.h"

namespace one_controller {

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
    FsConnection ns = FsConnection::local();
    ASSERT_TRUE(ns);
    TQAdminFSMListRecord record{};
    ASSERT_TRUE(start_active_media(ns.get(), &record));
  }

  // fssim san ... on the SAN directory.
  int fssim_san(const std::string& words) { return run(bin_ + "/fssim san " + words); }
};

}  // namespace one_controller
