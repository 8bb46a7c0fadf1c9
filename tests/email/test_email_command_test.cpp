// "testEmailNotifications" through the SAN plug-in's dispatcher: the request's
// settings ("info") are used, and the sender's result comes back as "status".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/talmo_logging.h"
#include "keelhub/context.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "tests/email/mail_standins.h"

namespace {

using plist::Dictionary;
using plist::Value;

// Sends requests straight to the dispatcher as alice, whom the users file written in SetUp lists
// under staff and admin, and compares the whole reply. The mail runs recorded under the temporary
// root add up from call to call, so the sender's work can be checked beside its status. The root
// must be set before the users file is written, and it is cleared at the end so that later tests
// do not inherit it.
class TestEmailCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_root(root_.path());
    platform::set_log_file(root_.log_path());
    std::filesystem::create_directories(root_.path() + "/var/keelhubd");
    std::ofstream(root_.path() + "/var/keelhubd/users") << "alice:x:staff,admin\n";
    admin_.user = "alice";
  }
  void TearDown() override {
    platform::set_log_file("");
    platform::set_root("");
  }
  Value request(const Value& info) const {
    return Dictionary{{"command", "testEmailNotifications"}, {"subject", "Test"}, {"body", "Hello"}, {"info", info}};
  }

  mailtest::MailRoot root_;
  keelhub::Context admin_;
  int lock_fd_ = -1;
};

TEST_F(TestEmailCommand, RepliesWithTheSendersStatus) {
  // A settings file that must not be used: the request carries its own.
  Value file_settings = mailtest::valid_settings();
  (*file_settings.get("Addresses")->array_if())[0] = Dictionary{{"email", "from-file@example.com"}};
  root_.write_settings(file_settings);

  EXPECT_EQ(talmofss::doProcessInput(request(mailtest::valid_settings()), &admin_, &lock_fd_),
            Value(Dictionary{{"status", 0}}));
  auto mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].args, (std::vector<std::string>{"-s", "Test", "admin@example.com", "-r", "vorn@example.com"}));
  EXPECT_EQ(mail[0].input, "Hello");

  root_.set_behaviour("mail", 0, "warning\n");
  EXPECT_EQ(talmofss::doProcessInput(request(mailtest::valid_settings()), &admin_, &lock_fd_),
            Value(Dictionary{{"status", 100053}}));

  Value no_addresses = mailtest::valid_settings();
  no_addresses.dict_if()->set("Addresses", plist::Array{});
  EXPECT_EQ(talmofss::doProcessInput(request(no_addresses), &admin_, &lock_fd_), Value(Dictionary{{"status", 100042}}));
  // The count covers all three requests: the first two each ran mail, and the one with the empty
  // address list got its status without a run.
  EXPECT_EQ(root_.runs("mail").size(), 2u);
}

}  // namespace
