// The volume Media of the simulated file system for the suites that talk to
// a real fsmpm: a new SAN of three LUNs, the volume's configuration under a
// private root, and the fsmpm serving it at the address of the private
// network of tests/tqadmin/in_private_net.sh. Tests without that network
// skip. The suite links fssim_test_util and defines FSSIM_BIN_DIR.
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

#include "common/tqadmin/tqadminlib.h"
#include "platform/paths.h"
#include "tests/fssim/fssim_test_util.h"
#include "tests/support/eventually.h"

extern char** environ;

namespace test_support {

class MediaSanTest : public ::testing::Test {
 protected:
  // A shell command's exit status, its output dropped (-1: no exit).
  static int run(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // The SAN, then Media made on it under `root`, which becomes the system
  // root; the fsmpm's environment is cleared of overrides. Skips without
  // the private network; the caller checks IsSkipped().
  void make_media(const std::string& root, const std::vector<std::string>& directories = {}) {
    const char* address = std::getenv("VORN_PRIVATE_NET");
    if (address == nullptr || *address == '\0') GTEST_SKIP() << "needs the private network of in_private_net.sh";
    address_ = address;
    root_ = root;
    san_ = tmp_.path() + "/san";
    config_ = root_ + "/Library/Filesystems/Vorn/config";
    ASSERT_EQ(run(bin_ + "/fssim san create " + san_ + " --luns 3 --size 2097152 --label LUN"), 0);
    std::filesystem::create_directories(config_);
    for (const std::string& d : directories) std::filesystem::create_directories(root_ + d);
    fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2"));
    fssim_test::write_file(config_ + "/fsmlist", "Media " + address_ + " 2\n");
    ASSERT_EQ(run(bin_ + "/fssim tool --root " + root_ + " --san " + san_ + " kzmkfs -F Media"), 0);
    platform::set_root(root_);
    ::unsetenv("KZFSROOT");
    ::unsetenv("TIMEDWAIT_VALUE");
    ::unsetenv("FSSIM_FSMPM_PORT");
  }

  // Starts fsmpm (its messages in fsmpm.log) and waits for its port file.
  void start_fsmpm() {
    std::filesystem::remove(root_ + "/var/run/fsmpm.port");
    std::vector<std::string> args = {bin_ + "/fsmpm", "--root", root_, "--san", san_, "--address", address_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = tmp_.path() + "/fsmpm.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(::posix_spawn(&fsmpm_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool started = false;
    for (int i = 0; i <= 500 && !started; ++i) {
      started = !fssim_test::read_file(root_ + "/var/run/fsmpm.port").empty();
      if (!started && i < 500) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << fssim_test::read_file(log);
  }

  void stop_fsmpm() {
    if (fsmpm_ <= 0) return;
    ::kill(fsmpm_, SIGTERM);
    ::waitpid(fsmpm_, nullptr, 0);
    fsmpm_ = -1;
  }

  // Starts Media on this computer through the port mapper connection `ns`
  // and activates it: whether it became active (up to ten seconds), its
  // record in *record.
  bool start_active_media(int ns, TQAdminFSMListRecord* record) {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    EXPECT_EQ(TQAdmin_FSMStart(ns, "Media", address_.c_str(), text), 0) << text;
    EXPECT_EQ(TQAdmin_FSMActivate(ns, "Media", address_.c_str(), text), 0) << text;
    return eventually([&] { return TQAdmin_NSListFsm(ns, 0, record, text) == 0 && record->state == STATE_ACTIVE; },
                      std::chrono::seconds(10), std::chrono::milliseconds(20));
  }

  fssim_test::TempDir tmp_;
  std::string bin_ = FSSIM_BIN_DIR;
  std::string address_, root_, san_, config_;
  pid_t fsmpm_ = -1;
};

}  // namespace test_support
