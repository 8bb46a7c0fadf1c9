// launch_task and friends: arguments reach the program unchanged (no shell),
// output and errors are captured, exit statuses come back, the environment
// is exactly the one given, and nothing of ours leaks into the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "keelhub/libkeelhubcommon.h"
#include "tests/support/temp_dir.h"

// Starts real system programs and judges the launch functions by what those programs print and how
// they end. The pid lookups are tested on copies of /bin/sleep, which run under a chosen name from
// a temporary directory until the test kills and reaps them. No fixture is shared: a test that
// changes descriptors or the SIGPIPE disposition puts them back itself, and the pid tests remove
// their own directories.
extern char** environ;

namespace {

TEST(LaunchTask, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> cases = {
      "plain",
      "two words",
      "'single quoted'",
      "\"double quoted\"",
      "$(echo injected)",
      "`uname`",
      "a;b|c&d",
      "back\\slash",
      "",
      "*",
      "new\nline",
  };
  // printf repeats its format until the arguments run out, so each case gets one line. The
  // brackets make the empty argument show up as [].
  std::vector<std::string> args = {"[%s]\n"};
  args.insert(args.end(), cases.begin(), cases.end());
  std::string out, err;
  ASSERT_EQ(launch_task("/usr/bin/printf", args, &out, &err), 0) << err;
  std::string expected;
  for (const auto& c : cases) expected += "[" + c + "]\n";
  EXPECT_EQ(out, expected);
}

TEST(LaunchTask, CapturesOutputErrorAndExitStatus) {
  struct Case {
    std::string script;
    int status;
    std::string out, err;
  };
  // 255 is the highest exit status and has to stay distinct from the -1 that reports a failure.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf partial; exit 3", 3, "partial", ""},
      {"exit 255", 255, "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale", err = "stale";  // replaced, not appended to
    EXPECT_EQ(launch_task("/bin/sh", {"-c", c.script}, &out, &err), c.status) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(err, c.err) << c.script;
  }
}

TEST(LaunchTask, FailuresAreMinusOne) {
  std::string out = "untouched";
  // When the program cannot be started, the caller's string keeps its old contents, unlike after a
  // run that succeeds.
  EXPECT_EQ(launch_task("/nonexistent/program", {}, &out, nullptr), -1);
  EXPECT_EQ(out, "untouched");
  // $$ is the shell's own pid, so the shell dies by a signal and has no exit status to return.
  EXPECT_EQ(launch_task("/bin/sh", {"-c", "kill -9 $$"}, nullptr, nullptr), -1);
}

TEST(LaunchTask, LargeOutputOnBothStreamsDoesNotDeadlock) {
  std::string out, err;
  // Both amounts exceed a default Linux pipe buffer (64 KiB), and the shell finishes stdout before
  // it starts on stderr. A parent that read stderr to its end first would wait forever on a child
  // blocked on stdout.
  ASSERT_EQ(launch_task("/bin/sh", {"-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"}, &out, &err), 0);
  EXPECT_EQ(out.size(), 1000000u);
  EXPECT_EQ(err.size(), 700000u);
}

TEST(LaunchTask, ChildGetsNoInputAndNoDescriptorsOfOurs) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // 57 is far above the descriptors ls opens itself, so seeing it in the listing means it was
  // inherited.
  ASSERT_EQ(dup2(fd, 57), 57);
  std::string out;
  // /proc/self is resolved by ls, so the listing shows the child's descriptors and not ours.
  EXPECT_EQ(launch_task("/bin/ls", {"/proc/self/fd"}, &out, nullptr), 0);
  close(57);
  close(fd);
  EXPECT_EQ(out.find("57"), std::string::npos) << out;
  std::string cat_out;
  EXPECT_EQ(launch_task("/bin/cat", {}, &cat_out, nullptr), 0);  // stdin is empty, not ours
  EXPECT_EQ(cat_out, "");
}

TEST(LaunchTaskWithInput, FeedsInputAndUsesExactlyTheEnvironment) {
  // cat writes back while its input is still arriving, so sending and reading must alternate once
  // the pipes fill. The tail shows that the last bytes arrive too.
  std::string input(300000, 'x');
  input += "end";
  std::string out;
  EXPECT_EQ(launch_task_with_input_and_environment("/bin/cat", {}, input, {}, &out, nullptr), 0);
  EXPECT_EQ(out, input);

  setenv("KEELHUB_TEST_SHOULD_NOT_LEAK", "1", 1);
  out.clear();
  EXPECT_EQ(
      launch_task_with_input_and_environment("/usr/bin/env", {}, "", {{"A", "1"}, {"B", "two words"}}, &out, nullptr),
      0);
  EXPECT_EQ(out, "A=1\nB=two words\n");
}

TEST(LaunchTaskWithInput, ChildThatIgnoresItsInputStillFinishes) {
  std::string out;
  // The shell exits without reading any of the 2 MiB (2 << 20 bytes). The broken pipe this causes
  // must neither kill the parent nor change the returned status.
  EXPECT_EQ(launch_task_with_input_and_environment("/bin/sh", {"-c", "echo done"}, std::string(2 << 20, 'y'),
                                                   {{"PATH", "/usr/bin:/bin"}}, &out, nullptr),
            0);
  EXPECT_EQ(out, "done\n");
}

TEST(LaunchTask, ChildStartsWithDefaultSignalsEvenWhenWeIgnoreSigpipe) {
  // Ignored signals stay ignored across exec, so the child would inherit this one unless the
  // launch resets it.
  auto old = signal(SIGPIPE, SIG_IGN);
  std::string out;
  EXPECT_EQ(launch_task("/bin/sh", {"-c", "grep SigIgn /proc/self/status"}, &out, nullptr), 0);
  signal(SIGPIPE, old);
  // SIGPIPE is signal 13: bit 12 of the ignored mask.
  auto hex = out.substr(out.find(':') + 1);
  // stoull skips the tab after the colon and reads the mask as hexadecimal; bit 12 is 0x1000.
  unsigned long long mask = std::stoull(hex, nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << out;
}

// A copy of sleep under a chosen name in a temporary directory, started as
// often as asked; copies still running at the end are killed and reaped.
class SleepingProgram {
 public:
  explicit SleepingProgram(const std::string& name) : path_(dir_ / name) {
    std::filesystem::copy_file("/bin/sleep", path_);
  }
  ~SleepingProgram() {
    while (!running_.empty()) stop(running_.back());
  }
  SleepingProgram(const SleepingProgram&) = delete;
  SleepingProgram& operator=(const SleepingProgram&) = delete;

  pid_t start() {
    pid_t pid = -1;
    char* argv[] = {path_.data(), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv, environ), 0);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }
  // Kills one started here (a zombie too) and reaps it.
  void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
  }
  // A file next to the program.
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  test_support::TempDir dir_{"pidtest"};
  std::string path_;
  std::vector<pid_t> running_;
};

TEST(PidForProcessNamed, FindsRunningProcessesByTheirKernelName) {
  EXPECT_LT(ec_pid_for_process_named("no-such-process-here"), 0);
  EXPECT_LT(ec_pid_for_process_named(""), 0);

  // A program whose name is longer than the kernel keeps (15 characters).
  SleepingProgram program("a_very_long_program_name");
  const pid_t pid = program.start();
  ASSERT_GT(pid, 0);
  int found = -1;
  for (int i = 0; i < 200 && found < 0; ++i) {
    found = ec_pid_for_process_named("a_very_long_program_name");
    if (found < 0) usleep(10000);
  }
  EXPECT_EQ(found, pid);
  program.stop(pid);
  EXPECT_LT(ec_pid_for_process_named("a_very_long_program_name"), 0);  // reaped: gone
}

// The pid file decides when it holds a pid; the scan answers only without one.
TEST(PidForProcessNamed, PidFileFirstStaleAndReusedPidsDoNotCount) {
  const std::string name = "kh_pidfile_prog";
  SleepingProgram program(name);
  // Two copies run; the scan would give the lower pid.
  pid_t first = program.start(), second = program.start();
  pid_t low = std::min(first, second), high = std::max(first, second);
  for (int i = 0; i < 200 && pid_for_process_named(name, "") != low; ++i) usleep(10000);
  ASSERT_EQ(pid_for_process_named(name, ""), low);
  pid_t gone = program.start();
  program.stop(gone);

  const std::string pid_file = program.file("prog.pid");
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // none: no file
    std::optional<int> from_file;
    int found;
  };
  const std::vector<Case> cases = {
      {"the file names the process", std::to_string(high) + "\n", high, high},
      {"a stale file", std::to_string(gone) + "\n", -1, -1},
      {"a pid reused by another program", std::to_string(getpid()), -1, -1},
      {"no file: the scan", std::nullopt, std::nullopt, low},
      {"an empty file: the scan", "", std::nullopt, low},
      {"not a number: the scan", "fsmpm\n", std::nullopt, low},
      {"zero: the scan", "0\n", std::nullopt, low},
      {"negative: the scan", "-1\n", std::nullopt, low},
      {"trailing junk: the scan", std::to_string(high) + "x\n", std::nullopt, low},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    if (c.contents) std::ofstream(pid_file) << *c.contents;
    EXPECT_EQ(pid_from_pid_file(name, pid_file), c.from_file) << c.what;
    EXPECT_EQ(pid_for_process_named(name, pid_file), c.found) << c.what;
  }
}

// Asked again and again, the pid file's answer follows its process at once:
// running, then exited (a zombie, not yet reaped), then reaped, then a pid
// file naming another program.
TEST(PidForProcessNamed, RepeatedAnswersFollowTheProcessAtOnce) {
  const std::string name = "kh_pidrepeat";
  SleepingProgram program(name);
  const pid_t pid = program.start();
  ASSERT_GT(pid, 0);
  const std::string pid_file = program.file("prog.pid");
  std::ofstream(pid_file) << pid << "\n";
  for (int i = 0; i < 200 && pid_from_pid_file(name, pid_file) != pid; ++i) usleep(10000);  // until exec'd

  for (int i = 0; i < 3; ++i) EXPECT_EQ(pid_from_pid_file(name, pid_file), pid) << "running, ask " << i;
  EXPECT_EQ(pid_from_pid_file("kh_otherprog", pid_file), -1);
  EXPECT_EQ(pid_from_pid_file(name, pid_file), pid);
  kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pid_from_pid_file(name, pid_file), -1) << "zombie, ask " << i;
  program.stop(pid);
  EXPECT_EQ(pid_from_pid_file(name, pid_file), -1) << "reaped";
  std::ofstream(pid_file) << getpid() << "\n";
  EXPECT_EQ(pid_from_pid_file(name, pid_file), -1) << "another program's pid";
  std::filesystem::remove(pid_file);
  EXPECT_EQ(pid_from_pid_file(name, pid_file), std::nullopt);
}

}  // namespace
