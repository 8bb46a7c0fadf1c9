// Real mail on the test bed: the console sends "testEmailNotifications" to
// keelhubd on mdc1; the SAN plug-in runs the real postconf and bsd-mailx,
// and a postfix instance of this test on mdc1 relays the messages over the
// test bed's bridge to postfix's smtp-sink in the console namespace
// (tests/email/real_mail_relay.h). Everything the test starts runs in the
// test bed's namespaces.
#include <filesystem>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/email/real_mail_relay.h"
#include "tests/support/members.h"
#include "tests/testbed/testbed.h"

using namespace std::chrono_literals;

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using realmail::header;
using realmail::kSinkAddress;
using realmail::Received;

class RealMail : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 1, .controllers = 1}; }

  void SetUp() override {
    if (const std::string missing = realmail::missing_program(); !missing.empty()) {
      GTEST_SKIP() << missing << " is not installed";
    }
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");
    relay_.start(bed(), "mdc1");
  }

  void TearDown() override {
    // The test bed's teardown ends whatever is left in its namespaces and
    // removes its folder, this test's included.
    relay_.stop();
    TestbedTest::TearDown();
  }

  // Sends "testEmailNotifications" from the console; the reply dictionary.
  Value test_email(const std::string& subject, const std::string& body, const Value& info) {
    const std::string file = relay_.dir() + "/request.plist";
    const Value request =
        Dictionary{{"command", "testEmailNotifications"}, {"subject", subject}, {"body", body}, {"info", info}};
    EXPECT_TRUE(plist::write_file(file, request, 022));
    testbed::Result r = bed().ctl("mdc1", {"--request", file, "keelhub_talmofss"});
    std::optional<Value> reply = plist::parse_xml(r.out);
    EXPECT_TRUE(reply) << r.err;
    if (reply) {
      EXPECT_EQ(r.status, test_support::ctl_status_for(*reply)) << r.err;
    }
    return reply ? *reply : Value();
  }

  std::vector<Received> wait_for_messages(std::size_t count) { return relay_.wait_for(count); }

  realmail::Relay relay_;
};

Value settings(const Array& addresses) {
  return Dictionary{
      {"ServerSettings", Dictionary{{"ServerAddress", kSinkAddress}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", addresses},
      {"Conditions",
       Dictionary{
           {"FreeSpaceThreshold", 10}, {"ExceededSoftQuota", 0}, {"FibreFailure", 0}, {"ControllerFailover", 1}}},
  };
}

TEST_F(RealMail, MessagesArriveAtTheRelayWithSubjectBodyAndRecipients) {
  const std::string subject = "Vorn: Media failed over";
  const std::string body = "Volume Media failed over; it is now served by mdc2.\n" + std::string(150, 'x') + "\n";
  const Array addresses = {Dictionary{{"email", "admin@example.com"}},
                           Dictionary{{"email", "pager@example.net"}, {"page", "YES"}},
                           Dictionary{{"email", "ops@example.org"}, {"page", 0}}};
  EXPECT_EQ(test_email(subject, body, settings(addresses)), Value(Dictionary{{"status", 0}}));

  const std::string relay =
      bed().exec("mdc1", {"/usr/sbin/postconf", "-c", relay_.dir() + "/etc", "-h", "relayhost"}).out;
  EXPECT_EQ(relay, std::string("[") + kSinkAddress + "]\n");

  const std::vector<Received> received = wait_for_messages(2);
  ASSERT_EQ(received.size(), 2u) << relay_.maillog();
  const bool email_first = received[0].recipients.size() == 2;
  const Received& email = received[email_first ? 0 : 1];
  const Received& pager = received[email_first ? 1 : 0];

  EXPECT_EQ(email.recipients, (std::vector<std::string>{"admin@example.com", "ops@example.org"}));
  EXPECT_EQ(email.sender, "vorn@example.com");
  EXPECT_EQ(header(email, "From"), "vorn@example.com");
  EXPECT_EQ(header(email, "Subject"), subject);
  EXPECT_EQ(email.body, body);

  EXPECT_EQ(pager.recipients, std::vector<std::string>{"pager@example.net"});
  EXPECT_EQ(header(pager, "Subject"), subject);
  EXPECT_EQ(pager.body, body.substr(0, 157) + "...\n");

  // A refused address still lets the other one get the message; the status
  // tells the console.
  const Array with_refused = {Dictionary{{"email", "-oQ/tmp/x@example.com"}}, Dictionary{{"email", "c@example.com"}}};
  EXPECT_EQ(test_email("Second", "Only c.\n", settings(with_refused)),
            Value(Dictionary{{"status", 100042},
                             {"reason", "recipient '-oQ/tmp/x@example.com' refused: not one mail address"}}));
  const std::vector<Received> all = wait_for_messages(3);
  ASSERT_EQ(all.size(), 3u) << relay_.maillog();
  EXPECT_EQ(all[2].recipients, std::vector<std::string>{"c@example.com"});
  EXPECT_EQ(header(all[2], "Subject"), "Second");
}

}  // namespace
