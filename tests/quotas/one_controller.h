// One controller of the simulated file system with the volume Media (quotas
// on) active on it: a real fsmpm registered with the namespace's rpcbind,
// under a private root, in the private network of
// tests/tqadmin/in_private_net.sh. Tests without that network skip.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/paths.h"
#include "tests/fssim/fssim_test_util.h"

// POSIX leaves it to the program to declare this; start_fsmpm hands it to the child as its
// environment.
extern char** environ;

namespace one_controller {

// Returns the exit code, or -1 when the shell didn't exit normally or couldn't be started. The
// output is thrown away, so a failing check shows only the code.
inline int run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Tries up to 500 times with 20 ms between, so about ten seconds plus the time pred itself takes,
// and once more after the last sleep.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class OneController : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("VORN_PRIVATE_NET");
    if (address == nullptr || *address == '\0') GTEST_SKIP() << "needs the private network of in_private_net.sh";
    address_ = address;
    // Called from SetUp and not from a constructor, so that an override in a derived fixture takes
    // effect.
    root_ = root_path();
    san_ = tmp_.path() + "/san";
    config_ = root_ + "/Library/Filesystems/Vorn/config";
    ASSERT_EQ(run(bin_ + "/fssim san create " + san_ + " --luns 3 --size 2097152 --label LUN"), 0);
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(root_ + "/var/run");
    std::filesystem::create_directories(root_ + "/var/keelhubd");
    fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
    fssim_test::write_file(config_ + "/fsmlist", "Media " + address_ + " 2\n");
    ASSERT_EQ(run(bin_ + "/fssim tool --root " + root_ + " --san " + san_ + " kzmkfs -F Media"), 0);
    // The test process must look under the same root that fsmpm gets with --root. The variables
    // are unset before the start, since fsmpm inherits this environment.
    platform::set_root(root_);
    ::unsetenv("KZFSROOT");
    ::unsetenv("TIMEDWAIT_VALUE");
    ::unsetenv("FSSIM_FSMPM_PORT");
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

  // The port file is the sign of readiness. It is removed first because one left by an earlier run
  // under the same root would end the wait at once.
  void start_fsmpm() {
    std::filesystem::remove(root_ + "/var/run/fsmpm.port");
    std::vector<std::string> args = {bin_ + "/fsmpm", "--root", root_, "--san", san_, "--address", address_};
    std::vector<char*> argv;
    // The pointers reach into the strings of args, which must therefore stay unchanged until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = tmp_.path() + "/fsmpm.log";
    // Standard error is appended to the log, so a restart within a test keeps the earlier output;
    // the log is printed if the port never appears.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawn(&fsmpm_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return !fssim_test::read_file(root_ + "/var/run/fsmpm.port").empty(); }))
        << fssim_test::read_file(log);
  }

  void stop_fsmpm() {
    // May be called again after a test has stopped fsmpm itself. The guard matters: kill with -1
    // would signal every process the user may signal.
    if (fsmpm_ <= 0) return;
    ::kill(fsmpm_, SIGTERM);
    ::waitpid(fsmpm_, nullptr, 0);
    fsmpm_ = -1;
  }

  void activate_media() {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    FsConnection ns = FsConnection::local();
    ASSERT_TRUE(ns);
    ASSERT_EQ(TQAdmin_FSMStart(ns.get(), "Media", address_.c_str(), text), 0) << text;
    ASSERT_EQ(TQAdmin_FSMActivate(ns.get(), "Media", address_.c_str(), text), 0) << text;
    TQAdminFSMListRecord record{};
    // Success of the activation call isn't taken as the end of it; the record is polled until it
    // reads active. Index 0 is Media, the only line in fsmlist.
    ASSERT_TRUE(
        eventually([&] { return TQAdmin_NSListFsm(ns.get(), 0, &record, text) == 0 && record.state == STATE_ACTIVE; }));
  }

  // fssim san ... on the SAN directory.
  int fssim_san(const std::string& words) { return run(bin_ + "/fssim san " + words); }

  fssim_test::TempDir tmp_;
  std::string bin_ = FSSIM_BIN_DIR;
  std::string address_, root_, san_, config_;
  pid_t fsmpm_ = -1;
};

}  // namespace one_controller
