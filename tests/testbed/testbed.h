// The test bed for end-to-end tests: a simulated SAN of several computers on
// this machine (testbed/testbed, see testbed/README.md), started for a test
// and torn down after it.
//
//   class MySanTest : public testbed::TestbedTest {
//    protected:
//     testbed::Options options() const override { return {.computers = 3}; }
//   };
//   TEST_F(MySanTest, ClientSeesController) {
//     TESTBED_REQUIRE("keelhubd");
//     auto r = bed().ctl("mdc1", {"keelhub_talmofss", "getState"}, "client1");
//     ASSERT_TRUE(r.ok()) << r.err;
//   }
//
// Without root the fixture skips the test by name (GTEST_SKIP); it never
// passes it. A test bed that fails to start fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

struct Options {
  int computers = 3;
  int controllers = 1;  // the first `controllers` computers: mdc1, mdc2, ...
  int luns = 4;         // LUNs of the shared SAN directory (fssim)
  bool second_network = false;
  std::vector<std::string> without = {};        // daemons not to start ("keelhubd", "fsmpm")
  int timeout_seconds = 60;                     // for the whole start
  std::vector<std::string> keelhubd_args = {};  // e.g. {"--idle-interval", "1"}
  bool test_service = false;                    // avahi also publishes _kbtbtest._tcp per computer
  int mdns_split = 0;  // > 0: no multicast DNS between the first mdns_split computers and the others
};

struct Computer {
  std::string name;  // mdc1.. for controllers, client1.. for clients
  std::string address;
  std::string root;      // its KEELHUB_ROOT, seen from the machine and from it alike
  std::string role;      // "CONTROLLER" or "CLIENT"
  std::string address2;  // with second_network only
  bool controller() const { return role == "CONTROLLER"; }
};

struct Result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs argv[0] with argv (no shell), capturing both outputs; a command that
// runs longer than `timeout` is killed and gets status 128 + SIGKILL.
Result run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120));

bool have_root();

// Path of the `testbed` program and of the build the test was built in.
std::string program();
std::string build_dir();

class Testbed {
 public:
  // Starts a test bed; throws std::runtime_error with testbed's own words
  // when it does not come up. It is torn down with this object, and by a
  // watcher when this process dies first.
  explicit Testbed(const Options& options = {});
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  const std::string& id() const { return id_; }
  std::string dir() const;  // its folder, /tmp/kbtb/<id>
  const std::vector<Computer>& computers() const { return computers_; }
  const Computer& computer(std::string_view name) const;  // throws for an unknown name
  std::vector<Computer> controllers() const;
  std::vector<Computer> clients() const;
  const std::string& admin_user() const { return admin_user_; }
  const std::string& admin_password() const { return admin_password_; }
  std::string admin_password_file() const;

  // Whether every computer started `daemon` ("keelhubd", "fsmpm", ...): it
  // is started only when it is built.
  bool has(std::string_view daemon) const;

  // A command inside one computer (its namespaces, KEELHUB_ROOT set, the
  // build's bin/ first on PATH).
  Result exec(std::string_view name, const std::vector<std::string>& argv) const;
  // A command in the console namespace on the bridge, killed after timeout.
  Result console(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120)) const;
  // keelhubctl to computer `target` as the test administrator, from the
  // console or from computer `from`: args are keelhubctl's after --host.
  Result ctl(std::string_view target, const std::vector<std::string>& args, std::string_view from = {}) const;

  // Fault tools; each throws std::runtime_error when testbed refuses.
  void cut(std::string_view name, int network = 0);  // 0: every network
  void reconnect(std::string_view name, int network = 0);
  // Every packet on the computer's first network waits `milliseconds` (give
  // or take `jitter`) each way; lasts as long as the test bed.
  void delay(std::string_view name, int milliseconds, int jitter = 0);
  // Static neighbour entries between every two computers and the console.
  void pin_arp();
  void stop(std::string_view name, std::string_view daemon);
  void start(std::string_view name, std::string_view daemon);
  void restart(std::string_view name, std::string_view daemon);

  // Host PIDs of every process of the test bed.
  std::vector<int> pids() const;

  // Tears the test bed down now (the destructor does it otherwise).
  Result down();

 private:
  Result testbed(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(120)) const;
  void checked(std::vector<std::string> args);

  std::string id_;
  std::vector<Computer> computers_;
  std::string admin_user_;
  std::string admin_password_;
  bool up_ = false;
};

// While it lives, the calling thread (and threads it starts) is in the
// console's network namespace, so the test's own code can connect to the
// computers' addresses.
class ConsoleNetwork {
 public:
  explicit ConsoleNetwork(const Testbed& bed);
  ~ConsoleNetwork();
  ConsoleNetwork(const ConsoleNetwork&) = delete;
  ConsoleNetwork& operator=(const ConsoleNetwork&) = delete;

 private:
  int saved_ = -1;
};

// Polls `done` every `step` until it holds or `timeout` passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(100));

// A fresh test bed for each test.
class TestbedTest : public ::testing::Test {
 protected:
  virtual Options options() const { return {}; }
  void SetUp() override;
  void TearDown() override { bed_.reset(); }
  Testbed& bed() { return *bed_; }

 private:
  std::unique_ptr<Testbed> bed_;
};

// One test bed for all tests of a suite: `Derived` may define
// `static testbed::Options options()`.
template <class Derived>
class TestbedSuite : public ::testing::Test {
 public:
  static Options options() { return {}; }
  static void SetUpTestSuite() {
    if (!have_root()) return;
    try {
      bed_ = std::make_unique<Testbed>(Derived::options());
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  static void TearDownTestSuite() { bed_.reset(); }

 protected:
  void SetUp() override {
    if (!have_root()) GTEST_SKIP() << "needs root (network namespaces, mounts)";
    ASSERT_TRUE(bed_) << "test bed did not start: " << error_;
  }
  static Testbed& bed() { return *bed_; }

 private:
  static inline std::unique_ptr<Testbed> bed_;
  static inline std::string error_;
};

}  // namespace testbed

// Skips the rest of the test, by name, when the test bed's computers do not
// run `daemon` because it is not built yet.
#define TESTBED_REQUIRE(daemon)                                                    \
  do {                                                                             \
    if (!bed().has(daemon)) GTEST_SKIP() << daemon << " is not built: not tested"; \
  } while (0)
