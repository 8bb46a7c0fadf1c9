// kzfail as the file system runs it: a separate process under a temporary
// root with recording stand-ins of postconf and mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "keelhub/libkeelhubcommon.h"
#include "tests/email/mail_standins.h"

namespace {

using mailtest::MailRoot;
using plist::Dictionary;
using plist::Value;

struct Outcome {
  int status = -1;
  std::string output;
  std::string error;
};

class KzfailTest : public ::testing::Test {
 protected:
  // The child sees just these two variables and empty input, so nothing set in the test's own
  // environment can affect it.
  Outcome run(const std::vector<std::string>& arguments) {
    Outcome o;
    o.status = launch_task_with_input_and_environment(
        KZFAIL_PATH, arguments, "", {{"KEELHUB_ROOT", root_.path()}, {"KEELHUB_LOG_FILE", root_.log_path()}}, &o.output,
        &o.error);
    return o;
  }
  // Compares only the end of each line, since the start varies. The size check comes first because
  // the subtraction would wrap around for a line shorter than the text, and compare would throw.
  bool logged(const std::string& text) const {
    const auto lines = root_.log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    });
  }
  // Looks for the mark that follows the bracketed process and thread identity, so the word ERROR
  // inside a message does not count.
  bool any_error_line() const {
    const auto lines = root_.log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("] ERROR: ") != std::string::npos; });
  }

  MailRoot root_;
};

TEST_F(KzfailTest, AnyOtherArgumentCountDoesNothing) {
  // The settings are valid, so the argument count is the only reason left for doing nothing. None,
  // two and four are tried; three is the count that works.
  root_.write_settings(mailtest::valid_settings());
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{}, {"ctl1", "Media"}, {"ctl1", "x", "Media", "extra"}}) {
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, "");
  }
  EXPECT_TRUE(root_.runs("postconf").empty());
  EXPECT_TRUE(root_.runs("mail").empty());
}

TEST_F(KzfailTest, WithoutSettingsOnlyTheProgressLine) {
  // Tracing is on so that the reason for sending nothing can be read from the log.
  root_.enable_tracing();
  const Outcome o = run({"ctl1", "arg2", "Media"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "Handling failover notification e-mail for ctl1 arg2 Media...\n");
  EXPECT_TRUE(root_.runs("mail").empty());
  EXPECT_TRUE(logged("handle_failover_email_notification: No notification dictionary, no notification needed"));
}

// The file system calls kzfail PREVIOUS-CONTROLLER THIS-CONTROLLER VOLUME.
TEST_F(KzfailTest, FailoverMessageNamesThisControllerAndAFailingMailProgramStillExitsZero) {
  root_.write_settings(mailtest::valid_settings());
  root_.set_behaviour("mail", 75, "mail: cannot send message\n");
  const Outcome o = run({"192.0.2.77", "127.0.0.1", "Media"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "Handling failover notification e-mail for 192.0.2.77 127.0.0.1 Media...\n");
  const auto mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].args, (std::vector<std::string>{"-s", "Vorn volume Media failed over", "admin@example.com", "-r",
                                                    "vorn@example.com"}));
  // The text names the second argument, the controller now serving the volume, and not the first.
  EXPECT_EQ(mail[0].input, "The Vorn volume Media failed over and is now served by the metadata controller 127.0.0.1.");
}

TEST_F(KzfailTest, RestartOrFailoverFollowsThePreviousController) {
  root_.write_settings(mailtest::valid_settings());
  struct Case {
    std::vector<std::string> arguments;
    const char* subject;
  } cases[] = {
      {{"127.0.0.1", "127.0.0.1", "Media"}, "Vorn volume Media restarted"},
      {{"localhost", "127.0.0.1", "Media"}, "Vorn volume Media restarted"},
      {{"192.0.2.77", "127.0.0.1", "Media"}, "Vorn volume Media failed over"},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    EXPECT_EQ(run(c.arguments).status, 0);
    const auto mail = root_.runs("mail");
    // All rows share one root, so the count must grow by exactly one per row, and back() is the
    // newest mail.
    ASSERT_EQ(mail.size(), ++runs);
    // args[0] is "-s", so args[1] is the subject.
    EXPECT_EQ(mail.back().args[1], c.subject);
    EXPECT_NE(mail.back().input.find("127.0.0.1"), std::string::npos) << mail.back().input;
  }
}

TEST_F(KzfailTest, ControllerFailoverOffOnlyLogsIgnoring) {
  Value settings = mailtest::valid_settings();
  (*settings.get("Conditions")->dict_if())["ControllerFailover"] = false;
  root_.write_settings(settings);
  root_.enable_tracing();
  const Outcome o = run({"ctl1", "ctl2", "Media"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "Handling failover notification e-mail for ctl1 ctl2 Media...\n");
  // With the event switched off, not even the postconf query is made.
  EXPECT_TRUE(root_.runs("postconf").empty());
  EXPECT_TRUE(root_.runs("mail").empty());
  EXPECT_TRUE(
      logged("handle_failover_email_notification: Failover of volume Media onto controller ctl2.  Admin has "
             "not specified e-mail notification for this event.  Ignoring."));
}

// Invalid settings and refused addresses are NError lines in the plug-in;
// kzfail writes none of them, even with tracing on.
TEST_F(KzfailTest, ErrorLinesWriteNothing) {
  root_.enable_tracing();
  Value settings = mailtest::valid_settings();
  (*settings.get("Addresses")->array_if())[0] = Dictionary{{"email", "-bad"}};
  root_.write_settings(settings);
  EXPECT_EQ(run({"ctl1", "ctl2", "Media"}).status, 0);
  // The bad address is still in place, so the second run has both faults.
  settings.dict_if()->erase("Conditions");
  root_.write_settings(settings);
  EXPECT_EQ(run({"ctl1", "ctl2", "Media"}).status, 0);

  EXPECT_TRUE(
      logged("handle_failover_email_notification: Failover of volume Media onto controller ctl2.  Attempting "
             "to send e-mail."))
      << "tracing reaches the log";
  // The line found above proves that the log is being written; with an empty log this check would
  // pass without meaning anything.
  EXPECT_FALSE(any_error_line());
  // The count covers both runs: one got as far as postconf and the other stopped before it.
  EXPECT_EQ(root_.runs("postconf").size(), 1u);
  EXPECT_TRUE(root_.runs("mail").empty());
}

}  // namespace
