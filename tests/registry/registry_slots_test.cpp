// The registry in the SAN plug-in: its slots are filled when the plug-in's
// code loads, and "getState" "withDetails" takes this computer's volumes and
// the discovered addresses from them.
#include "keelhub/context.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmofss_handlers.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

using Slots = RegistryTest;

TEST_F(Slots, RoleComesFromTheRoleFile) {
  // The slot is tested before it is called, since it is filled by code that runs at load time and
  // not by this test.
  const auto& get_role_slot = talmofss::handlers().get_role;
  ASSERT_TRUE(get_role_slot);
  // No role file exists in the fresh root, and a computer without one is a client.
  EXPECT_EQ(get_role_slot(), "CLIENT");
  write(std::string(kConfigDir) + "role.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>role</key><string>CONTROLLER</string></dict></plist>\n");
  // The file was written after the first call, so the role must be read again on each call and not
  // kept from the first.
  EXPECT_EQ(get_role_slot(), "CONTROLLER");
}

TEST_F(Slots, DetailedStateListsVolumesAndDiscoveredAddresses) {
  std::filesystem::copy_file(std::string(CFG_FIXTURES_DIR) + "/Lab.cfg", path(std::string(kConfigDir) + "Lab.cfg"));
  // The context below names the same user, "alice", whose entry here lists the groups "staff" and
  // "admin".
  write("/var/keelhubd/users", "alice:x:staff,admin\n");
  // "beta" has no "IPv4Addresses", so its single address is missing from the expected list.
  // "gamma" sees no LUN and is listed all the same.
  set_registry({
      computer("alpha", "198.51.100.10", {"198.51.100.10", "203.0.113.10"}, disks({"A"})),
      computer("beta", "198.51.100.20", {}, disks({"A"})),
      computer("gamma", "198.51.100.30", {"198.51.100.30"}, disks({})),
  });

  keelhub::Context context;
  context.user = "alice";
  const Value reply =
      talmofss::doProcessInput(Dictionary{{"command", "getState"}, {"variant", "withDetails"}}, &context, nullptr);
  ASSERT_TRUE(reply.is_dictionary()) << reply.describe();
  EXPECT_EQ(*reply.get("volumeNamesArray"), Value(Array{Dictionary{{"name", "Lab"}}}));
  // Addresses follow the order of the registry and, within a record, the order of its own list.
  EXPECT_EQ(*reply.get("discoveredIPAddressesArray"), Value(Array{"198.51.100.10", "203.0.113.10", "198.51.100.30"}))
      << reply.describe();
}

}  // namespace
}  // namespace registry_test
