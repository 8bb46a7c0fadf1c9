// The pieces of the properties dictionary that need no simulated computer:
// the version tool's output, the SAN interface choice and the version texts
// read from files under the root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/host_description.h"
#include "talmofss/talmofss_computerproperties.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// A revision is the text between its label and the next "Built", without the whitespace around it.
// In the first case "Build 427" does not end the server's text because the word differs, and the
// client's double space, tab and line break are dropped, leaving "1.4.1".
TEST(KzversionsOutput, ScansBothRevisionsUpToBuilt) {
  struct Case {
    const char* output;
    const char* server;
    const char* client;
  } cases[] = {
      {"Server Revision 1.4.2 Build 427\n Built for x\nClient Revision  1.4.1\t\n Built for y\n", "1.4.2 Build 427",
       "1.4.1"},
      // The client is looked for after the server's "Built".
      {"Client Revision 9 Built\nServer Revision 2 Built\n", "2", ""},
      {"Server Revision 3 without the word\nClient Revision 4\n", "", ""},
      {"Client Revision 5 Built\n", "", "5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Value v = talmofss::scan_kzversions_output(c.output, "/kzversions");
    // Both keys are always expected: a revision that is not found gives an empty string, not a
    // missing entry.
    EXPECT_EQ(v, (Dictionary{{"ServerVersion", c.server}, {"ClientVersion", c.client}})) << c.output;
  }
}

// The text is changed in place. A missing one becomes an empty string, so callers can use the
// value afterwards, and leading or inner blanks are kept.
TEST(KzversionsOutput, PruneTrailingWhitespace) {
  std::optional<std::string> missing;
  _prune_trailing_whitespace(&missing);
  EXPECT_EQ(missing, "");
  std::optional<std::string> text = " a b \t\n \n";
  _prune_trailing_whitespace(&text);
  EXPECT_EQ(text, " a b");
  std::optional<std::string> blank = "\t\n ";
  _prune_trailing_whitespace(&blank);
  EXPECT_EQ(blank, "");
}

// Three rules apply in turn: an interface whose address is a line of the name-server list, then
// the last interface marked primary, then an empty dictionary.
TEST(HostInterface, FirstNameServerMatchElseLastPrimaryElseEmpty) {
  // The primary flag is passed as a Value because both the string "YES" and the number 1 must
  // count as set.
  auto record = [](const char* address, Value primary) {
    return Value(Dictionary{
        {"ipAddress", address}, {"name", std::string("if-") + address}, {"isPrimaryIPv4Interface", primary}});
  };
  // The first and third records are primary, so the fallback is expected to be the third,
  // interfaces[2].
  const Array interfaces = {record("10.0.0.1", "YES"), record("10.0.0.2", "NO"), record("10.0.0.3", 1),
                            record("10.0.0.4", "NO")};
  struct Case {
    Array lines;
    Value expected;
  } cases[] = {
      {{"10.0.0.4", "10.0.0.2", ""}, interfaces[1]},  // the first in interface order
      {{"10.0.0.4"}, interfaces[3]},
      {{" 10.0.0.2", "10.0.0.9"}, interfaces[2]},  // whole lines only; the last primary
      {{}, interfaces[2]},
  };
  // In the first case the list names the fourth interface before the second, yet the second wins
  // because the interfaces are walked in their own order. In the third case the leading blank
  // spoils the match and the choice falls back to interfaces[2].
  for (const auto& c : cases) EXPECT_EQ(talmofss::choose_host_interface(interfaces, c.lines), c.expected);
  EXPECT_EQ(talmofss::choose_host_interface({record("10.0.0.5", "NO")}, {}), Value(Dictionary{}));
}

// Redirects the platform's root to a fresh temporary directory, so the absolute system paths read
// by the version functions resolve to files the test has put there.
class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place and returns a pointer into the same buffer, so the
    // pattern must be writable and is copied into root_ before it goes out of scope.
    std::string pattern = (std::filesystem::temp_directory_path() / "versionfiles-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    platform::set_root(root_);
  }
  // The root is reset before the directory is deleted, so it never names a directory that is gone.
  void TearDown() override {
    platform::set_root("");
    std::filesystem::remove_all(root_);
  }
  // The strings are joined by hand because the path operator / would drop root_ when its right
  // side is absolute.
  void put(const std::string& absolute, const Value& v) {
    std::filesystem::create_directories(std::filesystem::path(root_ + absolute).parent_path());
    ASSERT_TRUE(plist::write_file(root_ + absolute, v, 022));
  }
  std::string root_;
};

// The sources are added from the lowest precedence to the highest and none is removed, so each new
// text shows that the later file overrides those already present.
TEST_F(VersionFiles, ServerVersionFirstThenSystemVersionThenOsRelease) {
  const std::string server = "/System/Library/CoreServices/ServerVersion.plist";
  const std::string system = "/System/Library/CoreServices/SystemVersion.plist";
  std::filesystem::create_directories(root_ + "/etc");
  std::ofstream(root_ + "/etc/os-release") << "NAME=\"Vorn Linux\"\nVERSION_ID=3\nBUILD_ID=b7\n";
  EXPECT_EQ(talmofss::system_version_text(), "Vorn Linux 3 (Build b7)");

  // Without a ProductBuildVersion the bracketed build is left out altogether.
  put(system, Dictionary{{"ProductName", "Mac OS X"}, {"ProductVersion", "10.4.8"}});
  EXPECT_EQ(talmofss::system_version_text(), "Mac OS X 10.4.8");
  put(server,
      Dictionary{{"ProductName", "Mac OS X Server"}, {"ProductVersion", "10.4.8"}, {"ProductBuildVersion", "8L127"}});
  EXPECT_EQ(talmofss::system_version_text(), "Mac OS X Server 10.4.8 (Build 8L127)");
  // A server file that cannot be read makes the text unavailable.
  std::ofstream(root_ + server) << "<plist>damaged";
  // SystemVersion.plist and os-release are still readable here, so the missing text proves that a
  // damaged server file does not fall back to them.
  EXPECT_EQ(talmofss::system_version_text(), std::nullopt);
}

// Only the build number comes from the file; "Vorn 1.4.2" appears in the result although nothing
// here writes it. The number 427 gives no text, while the string "427" does.
TEST_F(VersionFiles, ProductVersionNeedsAStringBuild) {
  const std::string kext = "/System/Library/Filesystems/hvfs.fs/Contents/version.plist";
  EXPECT_EQ(talmofss::vorn_version_text(), std::nullopt);
  put(kext, Dictionary{{"ProductBuildVersion", 427}});
  EXPECT_EQ(talmofss::vorn_version_text(), std::nullopt);
  put(kext, Dictionary{{"ProductBuildVersion", "427"}});
  EXPECT_EQ(talmofss::vorn_version_text(), "Vorn 1.4.2 (Build 427)");
}

}  // namespace
