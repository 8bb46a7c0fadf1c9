// A console's request names the computers it reaches by address: anything
// but a dotted IPv4 address is refused before it becomes a connection
// target or the name of a proxied session file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/talmo_logging.h"
#include "platform/log_sink.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// Each test logs to a file under its own temporary root, so that a refusal can be checked by its
// message as well as by its error code.
class RemoteAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/var/keelhubd/proxied_sessions");
    std::ofstream(root_.path() + "/var/keelhubd/enable_vorn_logging");
    talmo::logging::reset_for_tests();
    platform::set_log_file(root_.path() + "/log");
  }
  // The log sink outlives the fixture, so it is detached before root_ and the log file in it go
  // away.
  void TearDown() override { platform::set_log_file(""); }
  std::string log() const { return test_support::read_text(root_.path() + "/log"); }
  TempRoot root_;
};

TEST_F(RemoteAddresses, RequestsNamingAComputerOtherwiseThanByDottedIPv4AreRefused) {
  const talmofss::Handlers& h = talmofss::handlers();
  // The handlers are looked up in a table, so each entry is checked before it is called.
  ASSERT_TRUE(h.get_remote_properties && h.set_remote_properties && h.get_computers_properties &&
              h.set_computers_properties);
  // In turn: a path, a valid address followed by a path, a host name, an address with only three
  // parts, and an empty string.
  for (const char* address : {"../../../etc/passwd", "10.0.0.1/../../x", "mdc1.example", "10.0.0", ""}) {
    SCOPED_TRACE(address);
    std::optional<std::string> session;
    Value reply;
    EXPECT_EQ(h.get_remote_properties(address, std::string("admin"), std::string("pw"), false, &session, &reply, false),
              std::optional<std::string>("UNREACHABLE_HOST_ERR"));
    EXPECT_EQ(h.set_remote_properties(address, std::string("admin"), std::string("pw"), false, &session,
                                      Value(Dictionary{}), &reply),
              std::optional<std::string>("UNREACHABLE_HOST_ERR"));
    // A single bad entry is enough to have the whole list refused.
    const Value entries(Array{Dictionary{{"ipAddress", address}, {"properties", Dictionary{}}}});
    EXPECT_EQ(h.get_computers_properties(&entries, &reply), std::optional<std::string>("UNREACHABLE_HOST_ERR"));
    EXPECT_EQ(h.set_computers_properties(entries, &reply), std::optional<std::string>("UNREACHABLE_HOST_ERR"));
    // The log grows over the loop, so the quoted address ties the message to this pass; for the
    // empty address that is a pair of quotes.
    EXPECT_NE(log().find(std::string("Refusing the address '") + address + "'"), std::string::npos) << log();
  }
}

}  // namespace
