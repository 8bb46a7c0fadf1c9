// The sleep policy against a private D-Bus daemon with a stand-in logind:
// the inhibitor a controller takes and a client drops, the will-sleep notice,
// and the runs without logind or without a bus at all.
#include "talmofss/power_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "support.h"

namespace {

// A dbus-daemon of its own, listening under the sandbox, reached as the
// system bus by everything in this process.
class PrivateBus {
 public:
  // Writes the configuration, starts the daemon and waits for it before pointing the process at
  // it. The wait is bounded, so a daemon that fails to start does not hang the constructor; tests
  // therefore assert ready() first.
  explicit PrivateBus(const std::string& directory) : socket_(directory + "/bus") {
    const std::string config = directory + "/bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><listen>unix:path="
                          << socket_
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    pid_ = fork();
    if (pid_ == 0) {
      // With --nofork the daemon stays the process in pid_, so the destructor's signal and waitpid
      // reach it.
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork", "--nopidfile",
             static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stream buffers the
      // child copied from the test process.
      _exit(127);
    }
    // Ready once the socket accepts a client.
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
  }
  ~PrivateBus() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    kill(pid_, SIGTERM);
    // Reaps the daemon so that no zombie is left, and tries again when a signal interrupts the
    // wait.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string address() const { return "unix:path=" + socket_; }
  // Opens a connection of its own and closes it again, so it can be asked repeatedly without
  // leaving anything behind.
  bool ready() const {
    sd_bus* bus = connect(address());
    if (!bus) return false;
    sd_bus_flush_close_unref(bus);
    return true;
  }
  static sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Being a bus client makes sd-bus register with the daemon and get a unique name, which owning
    // a name later needs. It has to be set before the connection starts.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// org.freedesktop.login1 as far as the policy uses it: Inhibit, answered
// with the write end of a pipe (released when every copy is closed), and
// the PrepareForSleep signal.
class FakeLogind {
 public:
  // Without a connection the object stays idle: no thread is started and the destructor has
  // nothing to join. Otherwise the name is already requested when the constructor returns, so a
  // policy started afterwards can find it.
  explicit FakeLogind(const std::string& address, bool refuse_inhibit = false) : refuse_(refuse_inhibit) {
    bus_ = PrivateBus::connect(address);
    if (!bus_) return;
    // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    // The object is added before the name is requested, so whoever sees the name finds Inhibit in
    // place. Passing this as user data is how the static callback gets back to the object.
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable, this);
    sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mutex_);
          // Handles queued messages until none is left. The lock is released between rounds so
          // that the test's thread can emit signals and read the records.
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
        }
        // sd-bus is not thread-safe, so no blocking wait beside prepare_for_sleep().
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    // The thread uses both the bus and held_, so it has to end before either is closed.
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  void prepare_for_sleep(bool going) {
    std::lock_guard lock(mutex_);
    // The D-Bus type "b" is read from the variable arguments as an int, hence the cast.
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       static_cast<int>(going));
    sd_bus_flush(bus_);
  }

  std::vector<std::string> inhibit_calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Whether the last inhibitor handed out is still held by someone.
  bool last_inhibitor_held() {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return false;
    pollfd p{held_.back(), POLLIN, 0};
    // Nothing is ever written to the pipe, so a result of 0 means that a write end is still open
    // somewhere.
    return poll(&p, 1, 0) == 0;  // EOF (POLLHUP) once released
  }

  // Whether the last inhibitor handed out is released within ms: the bus
  // daemon may still hold a copy of the descriptor for a moment.
  bool last_inhibitor_released_within(int ms) {
    // The descriptor is copied out under the lock and polled without it, so the serving thread can
    // go on working during the wait.
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return true;
      fd = held_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

 private:
  // Runs inside sd_bus_process() on the serving thread, which already holds mutex_. It therefore
  // changes calls_ and held_ without locking; taking the mutex again here would deadlock.
  static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    // Recorded before the refusal is decided, so refused calls show up too. The reason is read but
    // left out: a call appears as "sleep:idle|keelhubd|block".
    self->calls_.push_back(std::string(what) + "|" + who + "|" + mode);
    if (self->refuse_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "no");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    self->held_.push_back(ends[0]);
    int r = sd_bus_reply_method_return(m, "h", ends[1]);
    // The reply carries a duplicate of the descriptor. If this copy stayed open, the read end
    // would never report a hang-up and the inhibitor would look held forever.
    close(ends[1]);
    return r;
  }

  bool refuse_;
  sd_bus* bus_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::string> calls_;
  // Read ends of the pipes, newest last; they stay open until the destructor so that a release can
  // still be observed.
  std::vector<int> held_;
};

class Power : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.enable_tracing(); }

  // Runs the loop until `done` or a few seconds passed.
  template <typename F>
  bool pump_until(F done) {
    // At most 300 slices of 10 ms, about three seconds. The condition is tested once more
    // afterwards, so a change in the last slice still counts.
    for (int i = 0; i < 300 && !done(); ++i) loop_.run_for(std::chrono::milliseconds(10));
    return done();
  }

  // A private bus with a stand-in logind on it, and the policy started there.
  void start_with_logind(bool refuse_inhibit = false) {
    bus_ = std::make_unique<PrivateBus>(sandbox_.root());
    ASSERT_TRUE(bus_->ready());
    logind_ = std::make_unique<FakeLogind>(bus_->address(), refuse_inhibit);
    policy_ = std::make_unique<talmofss::PowerPolicy>();
    ASSERT_TRUE(policy_->start(loop_));
  }

  talmofss_test::Sandbox sandbox_;
  platform::RunLoop loop_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLogind> logind_;
  std::unique_ptr<talmofss::PowerPolicy> policy_;
};

TEST_F(Power, NoBusMeansNoSleepControl) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sandbox_.root() + "/no-such-bus").c_str(), 1);
  talmofss::PowerPolicy policy;
  EXPECT_FALSE(policy.start(loop_));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_TRUE(sandbox_.logged(talmofss::kNoLogindLine));
  EXPECT_FALSE(sandbox_.logged("ERROR"));
  // Taking the controller role after a failed start must neither hold an inhibitor nor log that it
  // does.
  policy.apply_role("CONTROLLER");
  EXPECT_FALSE(policy.inhibiting());
  EXPECT_FALSE(sandbox_.logged("Cancelling system idle sleep on Controller."));
}

TEST_F(Power, BusWithoutLogindIsNoRegistration) {
  PrivateBus bus(sandbox_.root());
  ASSERT_TRUE(bus.ready());
  talmofss::PowerPolicy policy;
  // The bus answers here but nobody owns the logind name, and the outcome is the same as without a
  // bus.
  EXPECT_FALSE(policy.start(loop_));
  EXPECT_TRUE(sandbox_.logged(talmofss::kNoLogindLine));
  EXPECT_FALSE(sandbox_.logged("ERROR"));
}

TEST_F(Power, ControllerHoldsInhibitorAndClientReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(start_with_logind());

  policy_->apply_role("CONTROLLER");
  EXPECT_TRUE(policy_->inhibiting());
  EXPECT_TRUE(logind_->last_inhibitor_held());
  EXPECT_EQ(logind_->inhibit_calls(), std::vector<std::string>{"sleep:idle|keelhubd|block"});
  EXPECT_TRUE(sandbox_.logged("Cancelling system idle sleep on Controller."));

  // The same role again changes nothing.
  policy_->apply_role("CONTROLLER");
  EXPECT_EQ(logind_->inhibit_calls().size(), 1u);

  policy_->apply_role("CLIENT");
  EXPECT_FALSE(policy_->inhibiting());
  EXPECT_TRUE(logind_->last_inhibitor_released_within(5000));
  EXPECT_TRUE(sandbox_.logged("Allowing system idle sleep on Client."));
}

TEST_F(Power, WillSleepNoticeIsLoggedOnControllerOnly) {
  ASSERT_NO_FATAL_FAILURE(start_with_logind());
  const std::string notice = "ERROR: WARNING: Controller system is about to sleep!";

  policy_->apply_role("CLIENT");
  logind_->prepare_for_sleep(true);
  ASSERT_TRUE(pump_until([&] { return policy_->sleep_notices() == 1; }));
  EXPECT_FALSE(sandbox_.logged(notice));

  policy_->apply_role("CONTROLLER");
  logind_->prepare_for_sleep(false);  // the wake-up is no notice
  ASSERT_TRUE(pump_until([&] { return policy_->sleep_notices() == 2; }));
  EXPECT_FALSE(sandbox_.logged(notice));
  logind_->prepare_for_sleep(true);
  ASSERT_TRUE(pump_until([&] { return policy_->sleep_notices() == 3; }));
  EXPECT_TRUE(sandbox_.logged(notice));
}

TEST_F(Power, RefusedInhibitorIsLogged) {
  ASSERT_NO_FATAL_FAILURE(start_with_logind(/*refuse_inhibit=*/true));
  policy_->apply_role("CONTROLLER");
  EXPECT_FALSE(policy_->inhibiting());
  EXPECT_TRUE(sandbox_.logged("WARNING: Unable to cancel system idle sleep on Controller!"));
}

}  // namespace
