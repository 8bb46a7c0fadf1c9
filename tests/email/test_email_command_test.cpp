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

  Value no_addresses = mailtest::valid_settings();
  no_addresses.dict_if()->set("Addresses", plist::Array{});
  EXPECT_EQ(talmofss::doProcessInput(request(no_addresses), &admin_, &lock_fd_),
            Value(Dictionary{{"status", 100042}, {"reason", "no recipients"}}));
  EXPECT_EQ(root_.runs("mail").size(), 1u);
}

// A message that did not go out as it should says why: the program, its exit
// status and the first line of its error output, or the refused address.
TEST_F(TestEmailCommand, TheReplyTellsWhy) {
  struct Case {
    const char* name;
    const char* program;  // the stand-in that misbehaves, or null
    int exit_status;
    const char* error_output;
    const char* bad_recipient;  // added beside the good one, or null
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"mail warns", "mail", 0, "send-mail: warning: queue slow\nmore\n", nullptr, 100053,
       "mail to the e-mail recipients admin@example.com warned: send-mail: warning: queue slow"},
      {"mail fails", "mail", 75, "\nsend-mail: fatal: no queue\n", nullptr, 75,
       "mail to the e-mail recipients admin@example.com exited with status 75: send-mail: fatal: no queue"},
      {"postconf fails", "postconf", 1, "postconf: fatal: open main.cf: No such file or directory\n", nullptr, 1,
       "postconf exited with status 1: postconf: fatal: open main.cf: No such file or directory"},
      {"a recipient refused", nullptr, 0, "", "-oQ/tmp/x", 100042,
       "recipient '-oQ/tmp/x' refused: not one mail address"},
      {"mail fails and a recipient refused", "mail", 2, "", "a,b@example.com", 2,
       "mail to the e-mail recipients admin@example.com exited with status 2; recipient 'a,b@example.com' refused: not "
       "one mail address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.set_behaviour("mail", 0, "");
    root_.set_behaviour("postconf", 0, "");
    if (c.program) root_.set_behaviour(c.program, c.exit_status, c.error_output);
    Value settings = mailtest::valid_settings();
    if (c.bad_recipient) settings.get_array("Addresses")->push_back(Dictionary{{"email", c.bad_recipient}});
    EXPECT_EQ(talmofss::doProcessInput(request(settings), &admin_, &lock_fd_),
              Value(Dictionary{{"status", c.status}, {"reason", c.reason}}));
  }
}

}  // namespace
