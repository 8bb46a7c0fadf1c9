// Real mail on the test bed: the console sends "testEmailNotifications" to
// keelhubd on mdc1; the SAN plug-in runs the real postconf and bsd-mailx,
// a postfix instance of this test running on mdc1 relays the messages over
// the test bed's bridge to postfix's smtp-sink in the console namespace.
//
//   console --HTTPS--> keelhubd (mdc1) --postconf, mail--> maildrop
//   master (mdc1, 10.77.0.1) --SMTP--> smtp-sink (console, 10.77.0.253:25)
//
// The machine's own postfix configuration is never touched: the programs
// under mdc1's root are wrappers that point the real ones at this test's
// configuration directory (MAIL_CONFIG); its queue and logs live in a temp
// folder. Everything the test starts runs in the test bed's namespaces.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/plist/value.h"
#include "platform/plist/xml.h"
#include "tests/support/members.h"
#include "tests/email/mail_standins.h"
#include "tests/testbed/testbed.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using mailtest::read_text;
using mailtest::write_text;

constexpr const char* kSinkAddress = "10.77.0.253";  // the console

// One transaction as smtp-sink dumps it.
struct Received {
  std::vector<std::string> recipients;  // X-Rcpt-Args addresses
  std::string sender;                   // X-Mail-Args address
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string header(const Received& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? "<missing>" : it->second;
}

std::vector<Received> parse_dump(const std::string& dump) {
  std::vector<Received> out;
  const std::string start = "X-Client-Addr:";
  std::size_t at = dump.find(start);
  while (at != std::string::npos) {
    const std::size_t next = dump.find("\n" + start, at);
    // Each transaction ends with an empty line of its own.
    std::string one = dump.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    if (one.ends_with("\n\n")) one.pop_back();
    at = next == std::string::npos ? next : next + 1;
    Received r;
    const std::size_t blank = one.find("\n\n");
    std::istringstream head(one.substr(0, blank));
    r.body = blank == std::string::npos ? "" : one.substr(blank + 2);
    auto address = [](const std::string& args) { return args.substr(1, args.find('>') - 1); };
    for (std::string line; std::getline(head, line);) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "X-Rcpt-Args") r.recipients.push_back(address(value));
      else if (name == "X-Mail-Args") r.sender = address(value);
      else r.headers[name] = value;
    }
    out.push_back(std::move(r));
  }
  return out;
}

class RealMail : public testbed::TestbedTest {
 protected:
  testbed::Options options() const override { return {.computers = 1, .controllers = 1}; }

  void SetUp() override {
    for (const char* p : {"/usr/sbin/postconf", "/usr/bin/mail", "/usr/sbin/smtp-sink", "/usr/sbin/postfix"}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    TestbedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTBED_REQUIRE("keelhubd");

    // postfix's daemons and smtp-sink (as nobody) reach into the folder.
    dir_ = bed().dir() + "/realmail";
    fs::create_directories(dir_ + "/sink");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ + "/sink", fs::perms::all);
    make_postfix_instance();
    if (HasFatalFailure()) return;
    point_root_at_instance(bed().computer("mdc1").root);

    testbed::Result sink = bed().console(
        {"sh", "-c", "/usr/sbin/smtp-sink -u nobody -D '" + dir_ + "/sink/dump' " + kSinkAddress +
                         ":25 10 </dev/null >'" + dir_ + "/sink.log' 2>&1 & echo $!"});
    ASSERT_TRUE(sink.ok()) << sink.err;
    sink_pid_ = std::stoi(sink.out);
    ASSERT_TRUE(testbed::wait_until(
        [&] { return !bed().console({"ss", "-Hltn", "sport = :25"}).out.empty(); }, 10s))
        << read_text(dir_ + "/sink.log");

    testbed::Result start = bed().exec("mdc1", {"/usr/sbin/postfix", "-c", dir_ + "/etc", "start"});
    ASSERT_TRUE(start.ok()) << start.err << read_text(dir_ + "/maillog");
  }

  void TearDown() override {
    if (!dir_.empty()) bed().exec("mdc1", {"/usr/sbin/postfix", "-c", dir_ + "/etc", "stop"});
    if (sink_pid_ > 0) kill(sink_pid_, SIGTERM);
    // The test bed's teardown ends whatever is left in its namespaces and
    // removes its folder, this test's included.
    TestbedTest::TearDown();
  }

  void make_postfix_instance() {
    fs::create_directories(dir_ + "/spool");
    fs::create_directories(dir_ + "/lib");
    const passwd* postfix = getpwnam("postfix");
    ASSERT_TRUE(postfix);
    ASSERT_EQ(chown((dir_ + "/lib").c_str(), postfix->pw_uid, static_cast<gid_t>(-1)), 0);
    write_text(dir_ + "/etc/main.cf",
               "compatibility_level = 3.6\n"
               "queue_directory = " + dir_ + "/spool\n"
               "data_directory = " + dir_ + "/lib\n"
               "myhostname = mdc1.vorn.test\n"
               "mydestination =\n"
               "inet_interfaces = loopback-only\n"
               "inet_protocols = ipv4\n"
               "alias_maps =\n"
               "alias_database =\n"
               "local_transport = error:local delivery is off\n"
               "relayhost = [192.0.2.1]\n"  // replaced by the plug-in's postconf run
               "maillog_file = " + dir_ + "/maillog\n"
               "maillog_file_prefixes = " + dir_ + "\n");
    // Only what local submission and relaying use; no listener, no chroot.
    std::string master;
    for (const char* line : {"pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup",
                             "qmgr unix n - n 300 1 qmgr", "rewrite unix - - n - - trivial-rewrite",
                             "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
                             "trace unix - - n - 0 bounce", "smtp unix - - n - - smtp", "error unix - - n - - error",
                             "retry unix - - n - - error", "postlog unix-dgram n - n - 1 postlogd"}) {
      master += std::string(line) + "\n";
    }
    write_text(dir_ + "/etc/master.cf", master);
  }

  void point_root_at_instance(const std::string& root) {
    for (const char* program : {"/usr/sbin/postconf", "/usr/bin/mail"}) {
      const fs::path p = root + program;
      write_text(p, "#!/bin/sh\nMAIL_CONFIG='" + dir_ + "/etc'\nexport MAIL_CONFIG\nexec " + program + " \"$@\"\n");
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
  }

  // Sends "testEmailNotifications" from the console; the reply dictionary.
  Value test_email(const std::string& subject, const std::string& body, const Value& info) {
    const std::string file = dir_ + "/request.plist";
    const Value request =
        Dictionary{{"command", "testEmailNotifications"}, {"subject", subject}, {"body", body}, {"info", info}};
    EXPECT_TRUE(plist::write_file(file, request, 022));
    testbed::Result r = bed().ctl("mdc1", {"--request", file, "keelhub_talmofss"});
    std::optional<Value> reply = plist::parse_xml(r.out);
    EXPECT_TRUE(reply) << r.err;
    if (reply) EXPECT_EQ(r.status, test_support::ctl_status_for(*reply)) << r.err;
    return reply ? *reply : Value();
  }

  std::vector<Received> wait_for_messages(std::size_t count) {
    std::vector<Received> received;
    testbed::wait_until(
        [&] {
          received = parse_dump(read_text(dir_ + "/sink/dump"));
          return received.size() >= count;
        },
        30s);
    return received;
  }

  std::string dir_;
  int sink_pid_ = -1;
};

Value settings(const Array& addresses) {
  return Dictionary{
      {"ServerSettings", Dictionary{{"ServerAddress", kSinkAddress}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", addresses},
      {"Conditions",
       Dictionary{{"FreeSpaceThreshold", 10}, {"ExceededSoftQuota", 0}, {"FibreFailure", 0}, {"ControllerFailover", 1}}},
  };
}

TEST_F(RealMail, MessagesArriveAtTheRelayWithSubjectBodyAndRecipients) {
  const std::string subject = "Vorn: Media failed over";
  const std::string body = "Volume Media failed over; it is now served by mdc2.\n" + std::string(150, 'x') + "\n";
  const Array addresses = {Dictionary{{"email", "admin@example.com"}},
                           Dictionary{{"email", "pager@example.net"}, {"page", "YES"}},
                           Dictionary{{"email", "ops@example.org"}, {"page", 0}}};
  EXPECT_EQ(test_email(subject, body, settings(addresses)), Value(Dictionary{{"status", 0}}));

  const std::string relay = bed().exec("mdc1", {"/usr/sbin/postconf", "-c", dir_ + "/etc", "-h", "relayhost"}).out;
  EXPECT_EQ(relay, std::string("[") + kSinkAddress + "]\n");

  const std::vector<Received> received = wait_for_messages(2);
  ASSERT_EQ(received.size(), 2u) << read_text(dir_ + "/maillog");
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
  EXPECT_EQ(test_email("Second", "Only c.\n", settings(with_refused)), Value(Dictionary{{"status", 100042}}));
  const std::vector<Received> all = wait_for_messages(3);
  ASSERT_EQ(all.size(), 3u) << read_text(dir_ + "/maillog");
  EXPECT_EQ(all[2].recipients, std::vector<std::string>{"c@example.com"});
  EXPECT_EQ(header(all[2], "Subject"), "Second");
}

}  // namespace
