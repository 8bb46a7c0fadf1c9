// This computer's role file (missing, damaged and odd contents), its SAN
// interface address and the volume list of the configuration directory.
#include <filesystem>

#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

using RoleFile = RegistryTest;

// The result of to_xml is dereferenced unchecked, so v must be a value that can be written as XML.
std::string xml(const Value& v) { return *plist::to_xml(v); }

// The two accessors fall back independently: a role that is absent or not a string reads as
// "CLIENT", an interface name likewise as nullopt. The row "no role key" shows it, with "CLIENT"
// next to "eth1". A role text is passed on as it stands, even "DEMOTED".
TEST_F(RoleFile, AccessorsFallBackOnMissingOrDamagedFiles) {
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // none: no file
    std::string role;
    std::optional<std::string> interface_name;
  } cases[] = {
      {"no file", std::nullopt, "CLIENT", std::nullopt},
      {"empty file", "", "CLIENT", std::nullopt},
      {"damaged", "<?xml version=\"1.0\"?><plist><dict><key>role", "CLIENT", std::nullopt},
      {"an array", xml(Array{"CONTROLLER"}), "CLIENT", std::nullopt},
      {"no role key", xml(Dictionary{{"interfaceName", "eth1"}}), "CLIENT", "eth1"},
      {"role not a string", xml(Dictionary{{"role", 1}, {"interfaceName", 7}}), "CLIENT", std::nullopt},
      {"controller", xml(Dictionary{{"role", "CONTROLLER"}, {"interfaceName", "eth1"}}), "CONTROLLER", "eth1"},
      {"another text", xml(Dictionary{{"role", "DEMOTED"}}), "DEMOTED", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one path, so the previous row's file has to go first; otherwise "no file"
    // would depend on its place in the table. Removing a file that does not exist is no error.
    std::filesystem::remove(path(std::string(kConfigDir) + "role.plist"));
    // An engaged but empty string still writes a file, which keeps "empty file" apart from "no
    // file".
    if (c.contents) write(std::string(kConfigDir) + "role.plist", *c.contents);
    EXPECT_EQ(get_role(), c.role);
    EXPECT_EQ(get_role_interface_name(), c.interface_name);
  }
}

TEST(SanInterface, FirstNameServerAddressElseLastPrimary) {
  // The flag is taken as a Value so that the rows can mix the texts "YES" and "NO" with numbers.
  auto iface = [](const char* ip, Value primary) {
    return Value(Dictionary{{"ipAddress", ip}, {"name", "en"}, {"isPrimaryIPv4Interface", std::move(primary)}});
  };
  const Array interfaces{iface("10.0.0.1", "YES"), iface("10.0.1.1", "NO"), iface("10.0.2.1", 1),
                         iface("10.0.3.1", "NO"),  Value("not a record"),   Dictionary{{"ipAddress", 5}}};
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"10.0.3.1", "10.0.1.1", ""}, "10.0.1.1"},  // the first interface listed, not the first line
      {{"10.0.3.1"}, "10.0.3.1"},
      {{" 10.0.1.1", "10.0.1.1 "}, "10.0.2.1"},  // only whole lines count; else the last primary
      {{}, "10.0.2.1"},
  };
  for (const Case& c : cases) {
    auto record = talmo::san_interface_record(interfaces, c.lines);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->get("ipAddress")->string_or(), *c.chosen);
  }
  // "NO" and 0 both mean not primary, so with no matching line nothing is left to choose.
  const Array no_primary{iface("10.0.0.1", "NO"), iface("10.0.1.1", 0)};
  EXPECT_EQ(talmo::san_interface_record(no_primary, {"10.9.9.9"}), std::nullopt);
  EXPECT_EQ(talmo::san_interface_record({}, {"10.9.9.9"}), std::nullopt);
}

// The sources are tried in order: a string "interfaceIP", then an own address listed in
// fsnameservers, then the primary interface. The number 5 in the second role file counts as no
// "interfaceIP" and lets the search go on.
TEST_F(RoleFile, InterfaceAddressFromRoleFileThenNameServers) {
  write(std::string(kConfigDir) + "role.plist", xml(Dictionary{{"role", "CONTROLLER"}, {"interfaceIP", "10.7.7.7"}}));
  EXPECT_EQ(get_role_interface_ip(), "10.7.7.7");

  // Without "interfaceIP": the computer's own interface named in fsnameservers.
  const Array interfaces = get_interfaces_info(0);
  // From here on the expected values come from the real interfaces of the computer that runs the
  // test, so without one there is nothing to compare.
  if (interfaces.empty()) GTEST_SKIP() << "this computer has no IPv4 interface";
  const std::string last = interfaces.back().get("ipAddress")->string_or();
  write(std::string(kConfigDir) + "role.plist", xml(Dictionary{{"role", "CONTROLLER"}, {"interfaceIP", 5}}));
  // The first line is from a range reserved for documentation, so it should match no interface and
  // must be passed over in favour of the second.
  write(std::string(kConfigDir) + "fsnameservers", "198.51.100.200\n" + last + "\n");
  EXPECT_EQ(get_role_interface_ip(), last);

  // Name servers that are not this computer: the primary interface, if any.
  write(std::string(kConfigDir) + "fsnameservers", "198.51.100.200\n");
  // The loop below overwrites, so the last primary wins, as in san_interface_record. With no
  // primary this stays nullopt, which is then the expected answer.
  std::optional<std::string> primary;
  for (const Value& i : interfaces)
    if (i.get("isPrimaryIPv4Interface")->truth()) primary = i.get("ipAddress")->string_or();
  EXPECT_EQ(get_role_interface_ip(), primary);
}

class Volumes : public RegistryTest {
 protected:
  // A file that cannot be opened gives "", which the test using this has to rule out itself.
  static std::string valid_configuration() {
    std::ifstream in(std::string(CFG_FIXTURES_DIR) + "/Lab.cfg", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Volumes, ConfigurationFilesThatParseInNameOrder) {
  const std::string valid = valid_configuration();
  ASSERT_FALSE(valid.empty());
  const std::string dir = kConfigDir;
  // Zeta is written before Alpha so that the order of creation cannot pass for the order of names.
  write(dir + "Zeta.cfg", valid);
  write(dir + "Alpha.cfg", valid);
  write(dir + "Broken.cfg", "this is no volume\n");  // does not parse
  write(dir + "Upper.CFG", valid);                   // the extension is exactly "cfg"
  write(dir + "Alpha.cfg.backup", valid);
  write(dir + "cfg", valid);
  write(dir + "notes.txt", valid);
  write(dir + ".Hidden.cfg.0123.tmp", valid);  // an atomic writer's temporary
  // A directory with the right extension must not be listed as a volume.
  std::filesystem::create_directories(path(dir + "Folder.cfg"));
  write(dir + "role.plist", xml(Dictionary{{"role", "CONTROLLER"}}));

  EXPECT_EQ(get_list_of_volumes_flat(), (std::vector<std::string>{"Alpha", "Zeta"}));
  EXPECT_EQ(Value(get_list_of_volumes()), Value(Array{Dictionary{{"name", "Alpha"}}, Dictionary{{"name", "Zeta"}}}));
}

TEST_F(Volumes, NoConfigurationDirectoryMeansNoVolumes) {
  // The directory itself goes, not just its files, so the listings must cope with a path that
  // cannot be opened.
  std::filesystem::remove_all(path(kConfigDir));
  EXPECT_TRUE(get_list_of_volumes_flat().empty());
  EXPECT_TRUE(get_list_of_volumes().empty());
}

}  // namespace
}  // namespace registry_test
