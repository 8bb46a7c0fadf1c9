// The choice of a reachable address for a computer with several addresses.
// Addresses are loopback ones (127.0.0.x); a real TCP listener on port 311
// decides whether one answers, and a closed port refuses at once. Port 311
// needs the private network namespace the test runs in (as root); elsewhere
// the tests skip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/talmo_brov_interface.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

// Accepts connections on address:311 (the kernel completes them from the
// backlog) for as long as it lives.
class Listener {
 public:
  // A failure at any step leaves fd_ at -1: if socket fails, bind on -1 fails too and close() is
  // called. Callers therefore learn the outcome from listening() and not from an exception.
  explicit Listener(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Tests open the same addresses one after another. Without this option a bind could fail while
    // connections of an earlier listener are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(311);
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 64) != 0) close();
  }
  ~Listener() { close(); }
  // The object owns its descriptor, and a copy would close it a second time, possibly after the
  // number had been reused.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return fd_ >= 0; }
  // May be called repeatedly: the descriptor is reset to -1, so the destructor does nothing after
  // a failed constructor has already closed it.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class Reachability : public RegistryTest {
 protected:
  // The base set-up comes first because TearDown runs even for a skipped test. A skip here leaves
  // this function, and the test body is then not run.
  void SetUp() override {
    RegistryTest::SetUp();
    if (std::getenv("VORN_PRIVATE_NET") == nullptr)
      GTEST_SKIP() << "needs a private network namespace (root) for port 311 on loopback";
    // A trial on an address that no test uses shows whether port 311 can be bound at all. The
    // probe closes at the end of this function.
    Listener probe("127.0.0.250");
    if (!probe.listening()) GTEST_SKIP() << "cannot listen on port 311";
  }
};

TEST_F(Reachability, LoopbackNamesAreReachableWithoutATest) {
  EXPECT_TRUE(is_address_reachable("localhost"));
  EXPECT_TRUE(is_address_reachable("127.0.0.1"));
  EXPECT_FALSE(is_address_reachable("127.0.0.2"));
  Listener up("127.0.0.2");
  EXPECT_TRUE(is_address_reachable("127.0.0.2"));
}

TEST_F(Reachability, AnsweringAddressIsUsedAsItIs) {
  Listener up("127.0.0.2");
  // Two addresses belong to one machine when their session files hold the same ID, here
  // "machine-one".
  save_session("127.0.0.2", "machine-one");
  save_session("127.0.0.3", "machine-one");
  Listener also_up("127.0.0.3");
  // Starts with the opposite of the expected value, so the check also shows that the function
  // writes it.
  bool answered = false;
  EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2", &answered), "127.0.0.2");
  EXPECT_TRUE(answered);
  // The address answered directly, so no detour is remembered even though the machine has a second
  // live address.
  EXPECT_EQ(mapped("127.0.0.2"), std::nullopt);
}

TEST_F(Reachability, DeadAddressWithoutSessionFileIsReturnedAfterAnError) {
  Listener other_machine("127.0.0.3");
  save_session("127.0.0.3", "machine-two");
  bool answered = true;
  EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2", &answered), "127.0.0.2");
  EXPECT_FALSE(answered);
  EXPECT_TRUE(
      logged("ERROR: most_likely_reachable_nic_for_ip(127.0.0.2): Host is unreachable and does not have a "
             "proxied session ID."));
  EXPECT_EQ(mapped("127.0.0.2"), std::nullopt);
}

TEST_F(Reachability, AnotherAddressOfTheSameMachineIsFoundAndRemembered) {
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) save_session(address, "machine-one");
  // This address answers but belongs to another machine, so choosing it would send the connection
  // to the wrong computer.
  save_session("127.0.0.6", "machine-two");
  Listener other_machine("127.0.0.6");
  Listener up("127.0.0.4");
  Listener also_up("127.0.0.5");

  bool answered = false;
  EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2", &answered), "127.0.0.4");  // .3 is dead too
  EXPECT_TRUE(answered);
  EXPECT_EQ(mapped("127.0.0.2"), Value("127.0.0.4"));
  EXPECT_TRUE(logged("most_likely_reachable_nic_for_ip(127.0.0.2): Potential proxy IP 127.0.0.4 is reachable"));

  // The mapping answers while the alternative does, even without the files.
  std::filesystem::remove_all(path(kProxiedSessions));
  // With the session files gone the alternative could not be worked out again, so this answer has
  // to come from the mapping. The call also leaves out the second argument.
  EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2"), "127.0.0.4");
}

TEST_F(Reachability, NoAddressOfTheMachineAnswers) {
  save_session("127.0.0.2", "machine-one");
  save_session("127.0.0.3", "machine-one");
  // Something on the network answers, but not under this machine's ID, so it must be passed over.
  Listener other_machine("127.0.0.6");
  save_session("127.0.0.6", "machine-two");
  // With no alternative the caller gets its own address back, and nothing is stored that would
  // hide a later recovery.
  EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2"), "127.0.0.2");
  EXPECT_TRUE(logged("Could not find any reachable alternative NICs, machine is probably not reachable"));
  EXPECT_EQ(mapped("127.0.0.2"), std::nullopt);
}

TEST_F(Reachability, MappedAddressThatStopsAnsweringIsForgotten) {
  save_session("127.0.0.2", "machine-one");
  save_session("127.0.0.3", "machine-one");
  save_session("127.0.0.4", "machine-one");
  // Held by pointer so that the test can shut this one listener down midway while the session
  // files stay as they are.
  auto alternative = std::make_unique<Listener>("127.0.0.3");
  ASSERT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2"), "127.0.0.3");
  alternative.reset();

  struct Case {
    const char* what;
    const char* listening;  // null: none of the machine's addresses
    const char* chosen;
    std::optional<Value> remembered;
  } cases[] = {
      {"the address asked for answers again", "127.0.0.2", "127.0.0.2", std::nullopt},
      {"a third address answers", "127.0.0.4", "127.0.0.4", Value("127.0.0.4")},
      {"nothing answers", nullptr, "127.0.0.2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadSafeDictionaryCache* mapping = CacheVendor::multiNICConnectionMappingCache();
    mapping->lock();
    mapping->dictionaryForEditing().set("127.0.0.2", Value("127.0.0.3"));
    mapping->unlock();
    // The listener lives for one round of the loop, so the next case starts with all of the
    // machine's addresses closed again.
    std::optional<Listener> up;
    if (c.listening) up.emplace(c.listening);
    EXPECT_EQ(most_likely_reachable_nic_for_ip("127.0.0.2"), c.chosen);
    // A fallback to the original address removes the mapping, while a third address that answers
    // replaces it.
    EXPECT_EQ(mapped("127.0.0.2"), c.remembered);
  }
  EXPECT_TRUE(
      logged("most_likely_reachable_nic_for_ip(127.0.0.2): Cached likely IP 127.0.0.3 failed, removing from "
             "cache, falling back to old IP 127.0.0.2"));
}

}  // namespace
}  // namespace registry_test
