// Addresses of one computer told apart by their proxied session files: all
// addresses of a machine, the session saved for a set of addresses, and an
// alternative address among candidates.
#include <filesystem>

#include "keelhub/libkeelhubcommon.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

constexpr const char kLongId[] = "0123456789abcdefghSECRETTAIL";

class ProxiedSessions : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Saved the way the host library saves them.
    ASSERT_TRUE(save_session_id_multiple({"10.0.0.1", "10.0.1.1", "10.0.2.1"}, kLongId, 0));
    ASSERT_TRUE(save_session_id_multiple({"10.0.0.2"}, "other-machine-session-id-xyz", 0));
    save_session(".10.0.0.3.0123456789abcdef.tmp", kLongId);  // a temporary, not an address
    std::filesystem::create_directories(path(std::string(kProxiedSessions) + "10.0.0.4"));
    // Outside the directory, but with the same text.
    write("/var/keelhubd/10.0.0.5", kLongId);
  }
};

TEST_F(ProxiedSessions, AllAddressesWithTheSameSession) {
  struct Case {
    const char* address;
    std::vector<std::string> ips;
  } cases[] = {
      {"10.0.1.1", {"10.0.0.1", "10.0.1.1", "10.0.2.1"}},
      {"10.0.0.2", {"10.0.0.2"}},
      {"10.0.9.9", {"10.0.9.9"}},  // no file: just the address
      {"10.0.0.4", {"10.0.0.4"}},  // not a file
      {"../10.0.0.5", {"../10.0.0.5"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(all_previously_known_ips_for_machine_with_ip(c.address), c.ips) << c.address;
  EXPECT_TRUE(logged("all_previously_known_ips_for_machine_with_ip: Error reading file at path '" +
                     path(std::string(kProxiedSessions) + "10.0.0.4") + "'"));
}

TEST_F(ProxiedSessions, SessionSavedForOneOfTheAddresses) {
  EXPECT_EQ(existing_session_id_for_machine_with_nics({"10.0.9.9", "10.0.2.1"}), kLongId);
  EXPECT_TRUE(logged("*DEBUG* Found session ID from 10.0.2.1: ...SECRETTAIL"));
  EXPECT_FALSE(logged(kLongId)) << "the session ID is logged masked";
  EXPECT_EQ(existing_session_id_for_machine_with_nics({"10.0.0.2"}), "other-machine-session-id-xyz");
  EXPECT_EQ(existing_session_id_for_machine_with_nics({"10.0.9.9", "10.0.0.4", "../10.0.0.5"}), std::nullopt);
  EXPECT_EQ(existing_session_id_for_machine_with_nics({}), std::nullopt);
}

TEST_F(ProxiedSessions, AlternateAddressAmongCandidates) {
  struct Case {
    const char* address;
    std::vector<std::string> candidates;
    std::optional<std::string> alternate;
  } cases[] = {
      {"10.0.0.1", {"10.0.0.2", "10.0.2.1"}, "10.0.2.1"},
      {"10.0.0.1", {"10.0.0.2", "10.0.9.9"}, std::nullopt},
      {"10.0.0.1", {}, std::nullopt},
      {"10.0.9.9", {"10.0.0.1", "10.0.9.9"}, "10.0.9.9"},  // no file: only the address itself
      {"10.0.9.9", {"10.0.0.1"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(alternate_nic_of_ip_in_array(c.address, c.candidates), c.alternate) << c.address;
  EXPECT_TRUE(logged("alternate_nic_of_ip_in_array(10.0.0.1): Found IPs that are likely to be on the same machine"));
}

}  // namespace
}  // namespace registry_test
