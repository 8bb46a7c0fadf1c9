// Shared set-up of the admin client tests: a private root and file system
// root, the library initialised, the RPC port lookup pointed at a fake port
// mapper, the library's own log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/subr.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "tests/tqadmin/fake_peer.h"

namespace tqtest {

inline std::atomic<std::uint16_t> g_pm_port{0};
inline std::atomic<in_addr_t> g_looked_up{0};  // the address of the last lookup
inline std::uint16_t fake_lookup(const sockaddr_in* address, std::uint32_t program, std::uint32_t version) {
  g_looked_up = address->sin_addr.s_addr;
  return program == 0x4B5A4653 && version == 47 ? g_pm_port.load() : 0;
}

inline std::mutex g_lines_mutex;
inline std::vector<std::string> g_library_lines;
inline void capture_line(int, const char* line) {
  std::lock_guard g(g_lines_mutex);
  g_library_lines.emplace_back(line);
}

// Waits (up to ten seconds) for something another thread does.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class TQAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tqadmin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fsroot_ = root_ + "/fs";
    std::filesystem::create_directories(fsroot_ + "/config");
    std::filesystem::create_directories(root_ + "/var/run");
    ::setenv("KZFSROOT", fsroot_.c_str(), 1);
    ::unsetenv("TIMEDWAIT_VALUE");
    platform::set_root(root_);
    platform::set_log_file(root_ + "/log");
    tqadmin::set_port_lookup(fake_lookup);
    tqadmin::set_log_sink(capture_line);
    {
      std::lock_guard g(g_lines_mutex);
      g_library_lines.clear();
    }
    g_pm_port = 0;
    TQAdmin_Init();
    TQAdmin_privileged = 1;
  }

  void TearDown() override {
    TQAdmin_Teardown();
    pm_.reset();
    fsm_.reset();
    tqadmin::set_port_lookup(nullptr);
    tqadmin::set_log_sink(nullptr);
    platform::set_log_file("");
    platform::set_root("");
    ::unsetenv("KZFSROOT");
    ::unsetenv("TIMEDWAIT_VALUE");
    std::filesystem::remove_all(root_);
  }

  // A port mapper answering with respond; the port lookup finds it.
  FakePeer& port_mapper(FakePeer::Responder respond) {
    pm_ = std::make_unique<FakePeer>(FakePeer::Answering{std::move(respond)});
    g_pm_port = pm_->port();
    return *pm_;
  }
  FakePeer& port_mapper_raw(FakePeer::Handler handler) {
    pm_ = std::make_unique<FakePeer>(std::move(handler));
    g_pm_port = pm_->port();
    return *pm_;
  }
  FakePeer& fsm(FakePeer::Responder respond) {
    fsm_ = std::make_unique<FakePeer>(FakePeer::Answering{std::move(respond)});
    return *fsm_;
  }

  // Opens a name-service connection to the fake port mapper.
  int connect_ns(const char* host = "127.0.0.1") {
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    int handle = TQAdmin_NSConnect(host, text);
    EXPECT_GE(handle, 0) << text;
    return handle;
  }

  void write_secret(const std::string& secret) { std::ofstream(fsroot_ + "/config/.auth_secret") << secret << "\n"; }

  std::vector<std::string> library_lines() {
    std::lock_guard g(g_lines_mutex);
    return g_library_lines;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(root_ + "/log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string root_;
  std::string fsroot_;
  std::unique_ptr<FakePeer> pm_;
  std::unique_ptr<FakePeer> fsm_;
};

// A port mapper list reply.
inline Bytes list_reply(std::uint16_t status, std::uint16_t port, std::uint16_t flags, const char* address,
                        std::uint32_t pid, const std::string& name) {
  Bytes b = pm(3, status);
  be16(b, 26, port);
  be16(b, 30, flags);
  ipv4(b, 32, address);
  be32(b, 36, pid);
  text(b, 40, name);
  return b;
}

// A locate reply pointing at 127.0.0.1:port.
inline Bytes locate_reply(std::uint16_t status, std::uint16_t port) {
  Bytes b = pm(12, status);
  be16(b, 26, port);
  ipv4(b, 32, "127.0.0.1");
  return b;
}

// What body wrote and how its child process ended: body runs in a child
// (forked from this thread alone), whose text comes back through a pipe.
struct ChildOutcome {
  bool exited_zero = false;
  std::string ended;  // "exit status N" or "signal N"
  std::string text;   // body's result
};
inline ChildOutcome in_child(const std::function<std::string()>& body) {
  ChildOutcome outcome;
  int out[2];
  if (::pipe(out) != 0) return outcome;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return outcome;
  }
  if (child == 0) {
    ::close(out[0]);
    const std::string text = body();
    ssize_t ignored = ::write(out[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    outcome.text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return outcome;
  outcome.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.ended = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
  return outcome;
}

}  // namespace tqtest
