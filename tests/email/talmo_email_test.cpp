// The e-mail module against recording stand-ins of postconf and mail under a
// temporary root.
#include "common/talmo_email.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>

#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "tests/email/mail_standins.h"

namespace {

using mailtest::MailRoot;
using mailtest::MailRun;
using plist::Array;
using plist::Dictionary;
using plist::Value;

// Checks the e-mail module by calling its functions and then reading what the recording programs
// and the log file under a temporary root have kept. The fixture redirects the platform root and
// the log there, and the settings of a case are usually the valid dictionary with one change
// applied. Recorded runs add up within a test, so a loop expects i + 1 runs after case i and looks
// at run i. The log adds up too, so loops that compare exact errors delete it before each case. A
// few tests at the end of their sections need no fixture and check plain functions or the shipped
// string table.
class EmailTest : public ::testing::Test {
 protected:
  // Root and log file are settings of the whole process, so they must point into root_ before a
  // test calls the module. Tracing is switched on because many tests look for traced messages as
  // well as errors.
  void SetUp() override {
    platform::set_root(root_.path());
    platform::set_log_file(root_.log_path());
    root_.enable_tracing();
    talmo::logging::reset_for_tests();
  }
  // root_ is destroyed after TearDown(), so the process settings are put back while the folder
  // still exists, and the next test starts from the defaults.
  void TearDown() override {
    platform::set_log_file("");
    platform::set_root("");
    talmo::logging::reset_for_tests();
  }

  // The messages of the log lines (the text after "vorn: [pid/thread] ").
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : root_.log_lines()) {
      const auto end = line.find("] ");
      // For "vorn: [12/34] ERROR: x" this keeps "ERROR: x". A line without the prefix is left out,
      // and the first "] " ends the prefix even when the message contains another.
      if (line.rfind("vorn: [", 0) == 0 && end != std::string::npos) out.push_back(line.substr(end + 2));
    }
    return out;
  }
  bool logged(const std::string& message) const {
    // The message must equal a whole entry; a part of it is not enough.
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const std::string& m : messages()) {
      // 7 is the length of "ERROR: ", so the texts returned start with the name of the reporting
      // function.
      if (m.rfind("ERROR: ", 0) == 0) out.push_back(m.substr(7));
    }
    return out;
  }

  // Builds a fresh valid dictionary on each call, so the change made for one case cannot leak into
  // the next.
  static Value settings_with(const std::function<void(Dictionary&)>& change) {
    Value s = mailtest::valid_settings();
    change(*s.dict_if());
    return s;
  }
  // Both accessors dereference dict_if() unchecked, so a change may use them only while that
  // section is still a dictionary.
  static Dictionary& server(Dictionary& s) { return *s["ServerSettings"].dict_if(); }
  static Dictionary& conditions(Dictionary& s) { return *s["Conditions"].dict_if(); }

  MailRoot root_;
};

// Must equal the EmailAddress of mailtest::valid_settings(), because the expected arguments are
// built from it while the module takes the sender from the settings.
const std::string kSender = "vorn@example.com";

// The expected argument list of one run: the recipients are a single argument joined by commas
// without spaces, and the sender option follows them. The comparison is exact, so a change of
// order in the module fails the tests.
std::vector<std::string> mail_args(const std::string& subject, const std::string& recipients) {
  return {"-s", subject, recipients, "-r", kSender};
}

// --- validation ---------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  std::function<void(Dictionary&)> change;
  const char* error;  // the one NError message, or null when valid
};

TEST_F(EmailTest, ValidationChecksInOrderAndStopsAtTheFirstFailure) {
  // The error text starts with the name of the checking function, which the table leaves out.
  const std::string fn = "validate_notifications_dict: ";
  // The order pinned here is ServerSettings before Addresses, and the condition numbers before the
  // strings of ServerSettings. Cases with a single fault show which kind each key needs, and the
  // two cases with a double fault show which one is reported.
  const std::vector<ValidationCase> cases = {
      {"valid", [](Dictionary&) {}, nullptr},
      {"extra keys are fine", [](Dictionary& s) { s.set("Other", 1); }, nullptr},
      {"boolean conditions count as numbers", [](Dictionary& s) { conditions(s).set("FibreFailure", false); }, nullptr},
      {"no ServerSettings", [](Dictionary& s) { s.erase("ServerSettings"); },
       "ServerSettings is not a dictionary in the notifications config file"},
      {"ServerSettings first, though Addresses is bad too",
       [](Dictionary& s) {
         // Both sections are wrong, yet only the first is expected in the log, which shows that
         // the check stops there.
         s.set("ServerSettings", Array{});
         s.set("Addresses", "x");
       },
       "ServerSettings is not a dictionary in the notifications config file"},
      {"Addresses a dictionary", [](Dictionary& s) { s.set("Addresses", Dictionary{}); },
       "Addresses is not an array in the notifications config file"},
      {"no Conditions", [](Dictionary& s) { s.erase("Conditions"); },
       "Conditions is not a dictionary in the notifications config file"},
      {"FreeSpaceThreshold a string", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", "20"); },
       "FreeSpaceThreshold is not a number in the notifications config file"},
      {"no ExceededSoftQuota", [](Dictionary& s) { conditions(s).erase("ExceededSoftQuota"); },
       "ExceededSoftQuota is not a number in the notifications config file"},
      {"FibreFailure \"YES\" is not a number", [](Dictionary& s) { conditions(s).set("FibreFailure", "YES"); },
       "FibreFailure is not a number in the notifications config file"},
      {"conditions before server keys",
       [](Dictionary& s) {
         // ServerAddress is missing as well, but the missing condition is reported because
         // conditions are looked at first.
         conditions(s).erase("ControllerFailover");
         server(s).erase("ServerAddress");
       },
       "ControllerFailover is not a number in the notifications config file"},
      {"ServerAddress a number", [](Dictionary& s) { server(s).set("ServerAddress", 25); },
       "ServerAddress is not a string in the notifications config file"},
      {"no EmailAddress", [](Dictionary& s) { server(s).erase("EmailAddress"); },
       "EmailAddress is not a string in the notifications config file"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the errors of earlier cases would still be in the file, and the exact
    // comparison below would fail from the second error on.
    std::filesystem::remove(root_.log_path());
    const Value settings = settings_with(c.change);
    const int result = validate_notifications_dict(&settings);
    if (c.error) {
      EXPECT_EQ(result, kStatusNotificationSettingsInvalid);
      // Comparing the whole list, not searching it, also catches a second error after the first.
      EXPECT_EQ(errors(), std::vector<std::string>{fn + c.error});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(errors().empty());
    }
  }
}

// The check of settings a console writes: each case changes the valid
// settings once; the reason names the offending key.
TEST_F(EmailTest, SettingsOfAWriteAreCheckedWithAReason) {
  struct Case {
    const char* name;
    std::function<void(Dictionary&)> change;
    const char* reason;  // a text the reason contains, or null when valid
  };
  // This check differs from validate_notifications_dict() in both directions. Missing sections and
  // switches are accepted here, but values are checked more closely: the threshold must be a
  // number from 0 to 100 and not a boolean, and a switch must be a boolean, 0 or 1. The limits are
  // tried on both sides, as with 100 against 100.5.
  const std::vector<Case> cases = {
      {"valid", [](Dictionary&) {}, nullptr},
      {"threshold 0", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", 0); }, nullptr},
      {"threshold 100", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", 100); }, nullptr},
      {"threshold 12.5", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", 12.5); }, nullptr},
      {"threshold 150", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", 150); }, "FreeSpaceThreshold"},
      {"threshold -1", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", -1); }, "FreeSpaceThreshold"},
      {"threshold 100.5", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", 100.5); }, "FreeSpaceThreshold"},
      {"threshold NaN", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", std::nan("")); },
       "FreeSpaceThreshold"},
      {"threshold a boolean", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", true); },
       "FreeSpaceThreshold"},
      {"threshold text", [](Dictionary& s) { conditions(s).set("FreeSpaceThreshold", "20"); }, "FreeSpaceThreshold"},
      {"switch true", [](Dictionary& s) { conditions(s).set("FibreFailure", true); }, nullptr},
      {"switch 1.0", [](Dictionary& s) { conditions(s).set("ControllerFailover", 1.0); }, nullptr},
      {"switch 2", [](Dictionary& s) { conditions(s).set("ExceededSoftQuota", 2); }, "ExceededSoftQuota"},
      {"switch -1", [](Dictionary& s) { conditions(s).set("FibreFailure", -1); }, "FibreFailure"},
      {"switch missing", [](Dictionary& s) { conditions(s).erase("ControllerFailover"); }, nullptr},
      {"switch YES", [](Dictionary& s) { conditions(s).set("ControllerFailover", "YES"); }, "ControllerFailover"},
      {"no Addresses", [](Dictionary& s) { s.erase("Addresses"); }, nullptr},
      {"Addresses a dictionary", [](Dictionary& s) { s.set("Addresses", Dictionary{}); }, "Addresses is not an array"},
      {"ServerSettings an array", [](Dictionary& s) { s.set("ServerSettings", Array{}); }, "ServerSettings"},
      {"Conditions a string", [](Dictionary& s) { s.set("Conditions", "x"); }, "Conditions"},
      {"relay a number", [](Dictionary& s) { server(s).set("ServerAddress", 5); }, "ServerAddress"},
      {"address with a space",
       [](Dictionary& s) {
         // A reason names the element by its index from zero and then the key, so a console can
         // point to the row.
         s.set("Addresses", Array{Dictionary{{"email", "a b@example.com"}}});
       },
       "Addresses[0]/email"},
      {"address an option",
       [](Dictionary& s) {
         // An address with a leading dash would reach mail as an option instead of a recipient.
         s.set("Addresses", Array{Dictionary{{"email", "-oQ/tmp"}}});
       },
       "Addresses[0]/email"},
      {"two addresses in one",
       [](Dictionary& s) {
         // The first element is good and the second holds two addresses, so the expected index 1
         // shows that the reason names the faulty element and not simply the first.
         s.set("Addresses", Array{Dictionary{{"email", "a@example.com"}}, Dictionary{{"email", "b@x,c@y"}}});
       },
       "Addresses[1]/email"},
      {"address a number",
       [](Dictionary& s) {
         s.set("Addresses", Array{Dictionary{{"email", 5}}});
       },
       "Addresses[0]/email"},
      {"element not a dictionary", [](Dictionary& s) { s.set("Addresses", Array{"a@example.com"}); },
       "Addresses[0] is not a dictionary"},
      {"blank row without an address",
       [](Dictionary& s) {
         // A row that has only a uid is accepted, in line with sending, which skips such a row.
         s.set("Addresses", Array{Dictionary{{"uid", "x"}}});
       },
       nullptr},
      {"page YES",
       [](Dictionary& s) {
         // The page flag may be the text "YES" or the number 1, as this case and the next show;
         // another text such as "maybe" is a fault.
         s.set("Addresses", Array{Dictionary{{"email", "a@x"}, {"page", "YES"}}});
       },
       nullptr},
      {"page 1",
       [](Dictionary& s) {
         s.set("Addresses", Array{Dictionary{{"email", "a@x"}, {"page", 1}}});
       },
       nullptr},
      {"page maybe",
       [](Dictionary& s) {
         s.set("Addresses", Array{Dictionary{{"email", "a@x"}, {"page", "maybe"}}});
       },
       "Addresses[0]/page"},
      {"relay empty", [](Dictionary& s) { server(s).set("ServerAddress", ""); }, nullptr},
      {"relay with a newline", [](Dictionary& s) { server(s).set("ServerAddress", "smtp\nmydestination=x"); },
       "ServerAddress"},
      {"relay IPv6", [](Dictionary& s) { server(s).set("ServerAddress", "fd00::25"); }, nullptr},
      {"sender empty", [](Dictionary& s) { server(s).set("EmailAddress", ""); }, nullptr},
      {"sender two words", [](Dictionary& s) { server(s).set("EmailAddress", "a b"); }, "EmailAddress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> problem = talmo::email::notification_settings_problem(settings_with(c.change));
    if (c.reason == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      // Only a part of the reason is compared, so its wording may change as long as the key or
      // path stays in it.
      EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
    }
  }
  // A value that is no dictionary is a problem, whereas an empty dictionary is accepted as a
  // configuration with nothing set up.
  EXPECT_TRUE(talmo::email::notification_settings_problem(Value("text")).has_value());
  EXPECT_EQ(talmo::email::notification_settings_problem(Value(Dictionary{})), std::nullopt) << "nothing configured";
}

TEST_F(EmailTest, NoSettingsIsInvalidButOnlyTraced) {
  const Value not_a_dictionary = Array{};
  // The cast gives both list elements the same type; a bare nullptr next to a pointer would not
  // let the compiler deduce the list. A null pointer and a value of the wrong kind must be treated
  // alike.
  for (const Value* settings : {static_cast<const Value*>(nullptr), &not_a_dictionary}) {
    EXPECT_EQ(validate_notifications_dict(settings), kStatusNotificationSettingsInvalid);
  }
  // The caller gets the failure status, but no ERROR line may appear, since a computer without
  // notification settings is a normal state.
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(
      logged("validate_notifications_dict: No notifications file.  This is OK if there are no settings, "
             "otherwise it's an error."));
}

TEST_F(EmailTest, NotificationsDictionaryReadsTheSettingsFile) {
  // The first call comes before the file exists, so the second one also shows that a missing file
  // is not remembered.
  EXPECT_FALSE(notifications_dictionary());
  EXPECT_TRUE(logged("notifications_dictionary: No notifications dictionary."));
  root_.write_settings(mailtest::valid_settings());
  const auto read = notifications_dictionary();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, mailtest::valid_settings());
}

// --- recipients, relay host and the mail runs ----------------------------------------

TEST_F(EmailTest, PagerAndEmailRecipientsGoOutInOneRunEach) {
  // The flags "YES" and true put a and b into the pager group. c has no flag and d has "yes" in
  // lower case, which does not count, so both get ordinary e-mail. The uid row has no address and
  // is skipped without making the result a failure.
  const Value settings = settings_with([](Dictionary& s) {
    s.set("Addresses", Array{Dictionary{{"email", "a@example.com"}, {"page", "YES"}},
                             Dictionary{{"email", "b@example.com"}, {"page", true}}, Dictionary{{"uid", "blank"}},
                             Dictionary{{"email", "c@example.com"}},
                             Dictionary{{"email", "d@example.com"}, {"page", "yes"}, {"name", "ignored"}}});
  });
  EXPECT_EQ(send_notification_email_with_info("Subject", "Body text\n", &settings), 0);

  const std::vector<MailRun> mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 2u);
  // The e-mail run comes first and the pager run second, although the pager addresses stand first
  // in the settings. Within a run the order of Addresses is kept.
  EXPECT_EQ(mail[0].args, mail_args("Subject", "c@example.com,d@example.com"));
  EXPECT_EQ(mail[1].args, mail_args("Subject", "a@example.com,b@example.com"));
  for (const MailRun& run : mail) {
    EXPECT_EQ(run.input, "Body text\n");
    // The home directory comes from the password database, with /root when there is no entry.
    // Comparing the whole map shows that nothing else from the test's own environment is handed to
    // mail.
    const passwd* pw = getpwnam("root");
    const std::map<std::string, std::string> environment = {
        {"HOME", pw ? pw->pw_dir : "/root"}, {"SHELL", "/bin/sh"}, {"MAIL", "/var/mail/root"}};
    EXPECT_EQ(run.environment, environment);
  }
  EXPECT_TRUE(logged("send_notification_email_with_info: No email address, skipping.  Must be blank uid only entry"));
  ASSERT_EQ(root_.runs("postconf").size(), 1u);
  // The relay is set once for both mail runs. Square brackets make postfix connect to the named
  // host itself instead of looking up its MX records.
  EXPECT_EQ(root_.runs("postconf")[0].args, (std::vector<std::string>{"-e", "relayhost=[smtp.example.com]"}));
}

TEST_F(EmailTest, SubjectsAndBodiesPassAsTheyAre) {
  // The text holds a leading dash, quotes, a command substitution and shell operators. It must
  // arrive as the one argument after -s, unchanged, which it would not if a shell put the command
  // line together.
  const std::string subject = "-x $(touch pwned) 'quoted' `id` ; | > <";
  // In an interactive session mail may take "~!" as an escape and a lone "." as the end of the
  // message; here the test expects both on standard input byte for byte.
  const std::string body = "~! touch pwned\n$HOME\n.\n";
  const Value settings = mailtest::valid_settings();
  EXPECT_EQ(send_notification_email_with_info(subject, body, &settings), 0);
  const std::vector<MailRun> mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].args, mail_args(subject, "admin@example.com"));
  EXPECT_EQ(mail[0].input, body);
}

TEST_F(EmailTest, PagerBodiesAreCutAfter160Characters) {
  struct Case {
    const char* name;
    bool page;
    std::string body;
    std::string sent;
  };
  const std::string b157(157, 'b');
  // The limit counts the dots: 161 characters become 157 plus "...", which is 160 again, while a
  // text of exactly 160 stays whole. The 400 characters show that ordinary e-mail is not cut.
  const std::vector<Case> cases = {
      {"161 characters paged", true, std::string(161, 'p'), std::string(157, 'p') + "..."},
      {"160 characters paged", true, std::string(160, 'p'), std::string(160, 'p')},
      {"long e-mail", false, std::string(400, 'e'), std::string(400, 'e')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value settings = settings_with([&](Dictionary& s) {
      s.set("Addresses", Array{Dictionary{{"email", "p@example.com"}, {"page", c.page}}});
    });
    EXPECT_EQ(send_notification_email_with_info("S", c.body, &settings), 0);
    const std::vector<MailRun> mail = root_.runs("mail");
    // Runs are not cleared between cases, so after case i there must be i + 1 of them, and run i
    // belongs to this case.
    ASSERT_EQ(mail.size(), i + 1);
    EXPECT_EQ(mail[i].input, c.sent);
  }
}

TEST(PagerBody, CountsCharactersNotBytes) {
  std::string long_text;
  // Each character takes two bytes, so the text has 161 characters in 322 bytes. Cutting by bytes
  // would leave far fewer characters and could split one in the middle.
  for (int i = 0; i < 161; ++i) long_text += "\xc3\xa9";  // é
  std::string cut;
  for (int i = 0; i < 157; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(talmo::email::pager_body(long_text), cut + "...");
  // Dropping the last two bytes removes one whole character and leaves 160, the longest text that
  // passes uncut, although it is 320 bytes long.
  const std::string exactly(long_text.begin(), long_text.end() - 2);
  EXPECT_EQ(talmo::email::pager_body(exactly), exactly);
}

TEST_F(EmailTest, RelayHostIsSetOrCleared) {
  // A name, a name with an underscore or a final dot, and addresses of both IP versions are put
  // into brackets as they are. Without a server address the setting is written with nothing after
  // the equals sign, which removes an earlier relay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "relayhost="},
      {"smtp.example.com", "relayhost=[smtp.example.com]"},
      {"mail_relay-2", "relayhost=[mail_relay-2]"},
      {"smtp.example.com.", "relayhost=[smtp.example.com.]"},
      {"192.0.2.10", "relayhost=[192.0.2.10]"},
      {"2001:db8::25", "relayhost=[2001:db8::25]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const Value settings = settings_with([&](Dictionary& s) { server(s).set("ServerAddress", cases[i].first); });
    EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), 0);
    const std::vector<MailRun> postconf = root_.runs("postconf");
    ASSERT_EQ(postconf.size(), i + 1);
    // The setting is one argument after -e, so the comparison also fixes that name and value are
    // not passed separately.
    EXPECT_EQ(postconf[i].args, (std::vector<std::string>{"-e", cases[i].second}));
  }
}

TEST_F(EmailTest, RelayHostThatIsNotAHostNameOrAddressIsRefused) {
  // The value ends up in postfix's configuration, where a line break would start another setting
  // and a bracket would end the host early. Ports, empty labels, labels that begin or end with a
  // dash, and a label of 64 characters, one above the DNS limit of 63, are refused too.
  const std::vector<std::string> refused = {" smtp.example.com",
                                            "smtp example.com",
                                            "smtp.example.com\nmydestination=evil.example",
                                            "relay=x",
                                            "[smtp.example.com]",
                                            "smtp]example",
                                            "smtp.example.com:587",
                                            "-e",
                                            ".",
                                            "smtp..example.com",
                                            "smtp.example.com..",
                                            "-smtp.example.com",
                                            "smtp-.example.com",
                                            "::1]\nrelayhost=[evil",
                                            "smtp\texample",
                                            std::string(64, 'a') + ".example.com"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    std::filesystem::remove(root_.log_path());
    const Value settings = settings_with([&](Dictionary& s) { server(s).set("ServerAddress", refused[i]); });
    EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), kStatusNotificationSettingsInvalid);
    // The list stays empty through the whole loop: a refused server address leads to no postconf
    // run, so the relay keeps the value it had.
    EXPECT_TRUE(root_.runs("postconf").empty());
    EXPECT_EQ(root_.runs("mail").size(), i + 1) << "the message still goes out";
    const std::vector<std::string> e = errors();
    ASSERT_EQ(e.size(), 1u);
    // rfind() with position 0 tests for a prefix. Only the start is compared because the refused
    // value follows, and some of these values contain line breaks.
    EXPECT_EQ(e[0].rfind("send_notification_email_with_info: Refusing server address '", 0), 0u) << e[0];
  }
}

TEST_F(EmailTest, AddressesThatMailCouldMisreadAreRefusedAndTheOthersStillGetTheMessage) {
  // A leading dash would be taken as an option, a comma would turn one entry into two recipients,
  // and blanks or control characters could break the argument or a mail header.
  const std::vector<std::string> refused = {"-oQ/tmp/x@example.com",
                                            "-r",
                                            "two@example.com,three@example.com",
                                            "sp ace@example.com",
                                            "line\n@example.com",
                                            "tab\t@example.com",
                                            "ctl\x01@example.com",
                                            "del\x7f@example.com",
                                            ""};
  Array addresses;
  for (const std::string& a : refused) addresses.push_back(Dictionary{{"email", a}});
  addresses.push_back(Dictionary{{"email", "good@example.com"}});
  // A refused pager address between the good ones shows that the same check applies to both
  // groups.
  addresses.push_back(Dictionary{{"email", "-pager@example.com"}, {"page", true}});
  addresses.push_back(Dictionary{{"email", "pager@example.com"}, {"page", true}});
  const Value settings = settings_with([&](Dictionary& s) { s.set("Addresses", addresses); });

  // The status reports the refused entries even though both runs below succeed, so a nonzero
  // status does not mean that nothing was sent.
  EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), kStatusNotificationSettingsInvalid);
  const std::vector<MailRun> mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].args, mail_args("S", "good@example.com"));
  EXPECT_EQ(mail[1].args, mail_args("S", "pager@example.com"));
  const std::vector<std::string> e = errors();
  // One error is expected for each refused entry, the extra one being the pager address: nine in
  // the list and one more make ten.
  EXPECT_EQ(e.size(), refused.size() + 1);
  EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](const std::string& m) {
    return m.rfind("send_notification_email_with_info: Refusing address '", 0) == 0;
  }));
}

TEST_F(EmailTest, SenderThatMailCouldMisreadIsDroppedAndAnEmptyOneLeavesMailItsDefault) {
  struct Case {
    std::string sender;
    int result;
  };
  // An unusable sender changes the status but does not stop the message. The last case leaves the
  // sender out by choice, so its status stays 0.
  const std::vector<Case> cases = {{"-oQ/tmp", kStatusNotificationSettingsInvalid},
                                   {"a@example.com b@example.com", kStatusNotificationSettingsInvalid},
                                   {"", 0}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sender);
    const Value settings = settings_with([&](Dictionary& s) { server(s).set("EmailAddress", cases[i].sender); });
    EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), cases[i].result);
    const std::vector<MailRun> mail = root_.runs("mail");
    ASSERT_EQ(mail.size(), i + 1);
    // The -r option is missing as a whole; passing it without a value would make mail take
    // something else as the sender.
    EXPECT_EQ(mail[i].args, (std::vector<std::string>{"-s", "S", "admin@example.com"}));
  }
}

// --- results -----------------------------------------------------------------------------

TEST_F(EmailTest, ResultIsTheFirstFailureOfRelayEmailAndPager) {
  struct Case {
    const char* name;
    int postconf_status;
    int mail_status;
    std::string mail_error;
    int result;
  };
  // A mail run that exits with 0 but writes to its error output gets a status of its own. In the
  // last case postconf gives 7 and mail gives 3, and the result is 7 because the relay is set
  // first and its failure is kept.
  const std::vector<Case> cases = {
      {"all well", 0, 0, "", 0},
      {"mail exits 0 but complains", 0, 0, "mail: warning\n", kStatusMailProgramComplained},
      {"mail fails", 0, 3, "mail: cannot send\n", 3},
      {"relay fails, mail sent", 7, 0, "", 7},
      {"relay status first", 7, 3, "", 7},
  };
  const Value settings = settings_with([](Dictionary& s) {
    // One e-mail and one pager recipient make two mail runs in each case.
    s.set("Addresses",
          Array{Dictionary{{"email", "e@example.com"}}, Dictionary{{"email", "p@example.com"}, {"page", 1}}});
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    root_.set_behaviour("postconf", c.postconf_status, "");
    root_.set_behaviour("mail", c.mail_status, c.mail_error);
    EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), c.result);
    // Two runs per case: after the third case, for example, six must be recorded, although mail
    // failed in that one.
    EXPECT_EQ(root_.runs("mail").size(), 2 * (i + 1)) << "both runs happen whatever fails";
  }
}

// Whether the message reached anyone decides whether it is sent again, so
// every partial failure must count as reached and only a complete one not.
TEST_F(EmailTest, APartialFailureStillReachedSomeone) {
  struct Case {
    const char* name;
    int postconf_status;
    int mail_status;
    const char* mail_error;
    const char* refused_run;  // the mail runs naming this fail
    Array addresses;
    const char* sender;
    int status;
    bool reached;
  };
  // The four lists give two runs, one run, one run with an entry left out, and no usable
  // recipient.
  const Array both = {Dictionary{{"email", "e@example.com"}}, Dictionary{{"email", "p@example.com"}, {"page", 1}}};
  const Array one = {Dictionary{{"email", "e@example.com"}}};
  const Array one_refused = {Dictionary{{"email", "-oQ/tmp/x"}}, Dictionary{{"email", "e@example.com"}}};
  const Array all_refused = {Dictionary{{"email", "-oQ/tmp/x"}}};
  const Array none_with_address = {Dictionary{{"page", 1}}};
  // Status and reached are independent. postconf failing with 5 still counts as reached because
  // mail delivered, and with two groups it is enough that one run exits with 0. Reached is false
  // only when each mail run fails or no run takes place, as with status 75 for both groups or a
  // list without a usable address.
  const std::vector<Case> cases = {
      {"all well", 0, 0, "", nullptr, both, "vorn@example.com", 0, true},
      {"mail warns", 0, 0, "mail: warning\n", nullptr, one, "vorn@example.com", kStatusMailProgramComplained, true},
      {"postconf fails", 5, 0, "", nullptr, one, "vorn@example.com", 5, true},
      {"one recipient refused", 0, 0, "", nullptr, one_refused, "vorn@example.com", kStatusNotificationSettingsInvalid,
       true},
      {"sender refused", 0, 0, "", nullptr, one, "-f x", kStatusNotificationSettingsInvalid, true},
      {"pager fails after the e-mail went", 0, 0, "", "p@example.com", both, "vorn@example.com", 67, true},
      {"e-mail fails, pager went", 0, 0, "", "e@example.com", both, "vorn@example.com", 67, true},
      {"mail fails", 0, 75, "", nullptr, both, "vorn@example.com", 75, false},
      {"every recipient refused", 0, 0, "", nullptr, all_refused, "vorn@example.com",
       kStatusNotificationSettingsInvalid, false},
      {"no element has an address", 0, 0, "", nullptr, none_with_address, "vorn@example.com",
       kStatusNotificationSettingsInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.set_behaviour("postconf", c.postconf_status, "");
    root_.set_behaviour("mail", c.mail_status, c.mail_error);
    root_.refuse_runs_naming("mail", c.refused_run ? c.refused_run : "");
    const Value settings = settings_with([&](Dictionary& s) {
      s.set("Addresses", c.addresses);
      server(s).set("EmailAddress", c.sender);
    });
    const talmo::email::SendOutcome sent = talmo::email::send_with_info("S", "B", &settings);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.reached, c.reached);
    // A reason must be present exactly when the status is not 0, even if the message reached
    // someone.
    EXPECT_EQ(sent.reason.empty(), c.status == 0) << sent.reason;
  }
}

TEST_F(EmailTest, OneRunReportsTheMailProgramsResult) {
  // The program exits with 0 here, so only the text on its error output can produce the expected
  // status.
  root_.set_behaviour("mail", 0, "Null message body; hope that's ok\n");
  EXPECT_EQ(_send_notification_email("S", "x@example.com", nullptr, "", false), kStatusMailProgramComplained);
  root_.set_behaviour("mail", 0, "");
  EXPECT_EQ(_send_notification_email("S", "x@example.com", nullptr, "B", false), 0);
  // With the program gone there is no exit status to pass on; the test asks only for a nonzero
  // result and leaves the value open.
  std::filesystem::remove(root_.path() + "/usr/bin/mail");
  EXPECT_NE(_send_notification_email("S", "x@example.com", nullptr, "B", false), 0) << "no mail program";
}

TEST_F(EmailTest, NoAddressesIsAnError) {
  const Value settings = settings_with([](Dictionary& s) { s.set("Addresses", Array{}); });
  EXPECT_EQ(send_notification_email_with_info("S", "B", &settings), kStatusNotificationSettingsInvalid);
  // The relay is set before the recipients are looked at, so postconf has run once even though
  // there is nobody to write to.
  EXPECT_EQ(root_.runs("postconf").size(), 1u);
  EXPECT_TRUE(root_.runs("mail").empty());
  EXPECT_EQ(errors(), std::vector<std::string>{"send_notification_email_with_info: No e-mail addresses?"});
}

TEST_F(EmailTest, SendingWithoutASettingsFileClearsTheRelayAndFails) {
  // Without a file there is no server address either, so the relay setting is cleared before the
  // call fails for want of recipients.
  EXPECT_EQ(send_notification_email("S", "B"), kStatusNotificationSettingsInvalid);
  ASSERT_EQ(root_.runs("postconf").size(), 1u);
  EXPECT_EQ(root_.runs("postconf")[0].args, (std::vector<std::string>{"-e", "relayhost="}));
  EXPECT_TRUE(root_.runs("mail").empty());

  root_.write_settings(mailtest::valid_settings());
  // The same call now succeeds, which shows that the file is read at each sending.
  EXPECT_EQ(send_notification_email("From file", "B"), 0);
  ASSERT_EQ(root_.runs("mail").size(), 1u);
  EXPECT_EQ(root_.runs("mail")[0].args, mail_args("From file", "admin@example.com"));
}

// --- failover -----------------------------------------------------------------------------

TEST_F(EmailTest, FailoverFromThisComputerBackOntoItIsARestart) {
  root_.write_settings(mailtest::valid_settings());
  // These names must be recognised as this computer: loopback, localhost in either case, each
  // address of its interfaces, and the host name with and without ".local".
  std::vector<std::string> own = {"127.0.0.1", "localhost", "LOCALHOST"};
  for (const std::string& ip : get_host_ips()) own.push_back(ip);
  // The buffer starts zeroed and gethostname() gets one byte less than its size, so the name is
  // terminated even if it was cut short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    own.push_back(host);
    own.push_back(std::string(host) + ".local");
  }

  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i]);
    // Old and new controller are the same, which makes this a restart and not a failover, so the
    // restart texts are expected.
    EXPECT_EQ(handle_failover_email_notification(own[i].c_str(), own[i].c_str(), "Media"), 0);
    const std::vector<MailRun> mail = root_.runs("mail");
    ASSERT_EQ(mail.size(), i + 1);
    EXPECT_EQ(mail[i].args, mail_args("Vorn volume Media restarted", "admin@example.com"));
    // The body repeats the controller as the caller wrote it, so "LOCALHOST" stays in capitals.
    EXPECT_EQ(mail[i].input, "The Vorn volume Media restarted on the same metadata controller, " + own[i] + ".");
  }
}

TEST_F(EmailTest, FailoverFromAnotherComputerNamesThisOne) {
  root_.write_settings(mailtest::valid_settings());
  // The first argument is the old controller, taken from an address range reserved for
  // documentation and so not expected on this machine. The second is this computer, which the
  // message names as the new one.
  EXPECT_EQ(handle_failover_email_notification("192.0.2.77", "127.0.0.1", "Media"), 0);
  const std::vector<MailRun> mail = root_.runs("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].args, mail_args("Vorn volume Media failed over", "admin@example.com"));
  EXPECT_EQ(mail[0].input, "The Vorn volume Media failed over and is now served by the metadata controller 127.0.0.1.");
  EXPECT_TRUE(
      logged("handle_failover_email_notification: Failover of volume Media onto controller 127.0.0.1.  "
             "Attempting to send e-mail."));
}

TEST_F(EmailTest, FailoverSendsNothingUnlessAsked) {
  struct Case {
    const char* name;
    // An empty optional means that no file is written for the case, which is different from a file
    // with wrong contents.
    std::optional<Value> settings;
    int result;
    const char* message;
  };
  // A missing file and a switched-off condition are both normal and return 0, each with its own
  // traced message. Only settings that fail validation return an error status.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, 0,
       "handle_failover_email_notification: No notification dictionary, no notification needed"},
      {"ControllerFailover false", settings_with([](Dictionary& s) { conditions(s).set("ControllerFailover", 0); }), 0,
       "handle_failover_email_notification: Failover of volume Media onto controller 192.0.2.77.  Admin has not "
       "specified e-mail notification for this event.  Ignoring."},
      {"invalid settings", settings_with([](Dictionary& s) { s.erase("Conditions"); }),
       kStatusNotificationSettingsInvalid,
       "ERROR: handle_failover_email_notification: Dictionary is missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case would otherwise still be there; removing it also creates the
    // state that the first case needs.
    std::filesystem::remove(root_.path() + "/Library/Filesystems/Vorn/config/notifications.plist");
    if (c.settings) root_.write_settings(*c.settings);
    EXPECT_EQ(handle_failover_email_notification("192.0.2.9", "192.0.2.77", "Media"), c.result);
    EXPECT_TRUE(logged(c.message));
  }
  // Checked once after the loop, since runs add up: not one of the cases may have touched the
  // relay or sent mail.
  EXPECT_TRUE(root_.runs("postconf").empty());
  EXPECT_TRUE(root_.runs("mail").empty());
}

// --- localized texts -------------------------------------------------------------------

TEST_F(EmailTest, LocalizedStringsComeFromTheBundleTable) {
  // The lookup returns the text with its placeholder unfilled, and a key that is not in the table
  // comes back as it is, so a caller always has something to print.
  EXPECT_EQ(GetBackendLocalizedString("kVolumeFailoverSubjectString"), "Vorn volume %s failed over");
  EXPECT_EQ(GetBackendLocalizedString("kNoSuchKey"), "kNoSuchKey");
  // The string fills the first placeholder and 20 the second; the percent sign after it comes from
  // a doubled one in the text.
  EXPECT_EQ(FormatBackendLocalizedString("kVolumeLowOnSpaceBodyString", "Media", 20),
            "The Vorn volume Media has less than 20% of its space free.");

  // A second root without the table must give the key itself. The lookup above found the text
  // under the first root, so this also shows that the table is not kept when the root changes.
  MailRoot bare;
  std::filesystem::remove_all(bare.path() + "/usr/share");
  platform::set_root(bare.path());
  EXPECT_EQ(GetBackendLocalizedString("kVolumeFailoverSubjectString"), "kVolumeFailoverSubjectString");
}

// The callers fill each text with fixed values in a fixed order: a text that
// gains, loses or reorders a placeholder would print stand-ins.
TEST(StringTable, EveryTextHasExactlyItsPlaceholders) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"kVolumeFailoverSubjectString", {"%s"}},
      {"kVolumeFailoverBodyString", {"%s", "%s"}},
      {"kVolumeRestartSubjectString", {"%s"}},
      {"kVolumeRestartBodyString", {"%s", "%s"}},
      {"kVolumeLowOnSpaceSubjectString", {"%@"}},
      {"kVolumeLowOnSpaceBodyString", {"%@", "%d"}},
      {"kAboveQuotaSubjectString", {"%@"}},
      {"kAboveQuotaBodyString", {"%@", "%@", "%@"}},
      {"kFibreChannelSubjectString", {"%s"}},
      {"kFibreNotificationsIntroString", {}},
      {"Path", {}},
      {"LUN", {}},
      {"Loss", {}},
  };
  std::string reason;
  const auto table = plist::read_file(VORN_SOURCE_DIR "/talmofss/Resources/Localizable.plist", &reason);
  ASSERT_TRUE(table && table->is_dictionary()) << reason;
  // The loop below visits only the expected keys; the size makes a text added without an entry
  // here fail as well.
  EXPECT_EQ(table->dict_if()->size(), expected.size());
  // The doubled sign is the first alternative so that it is consumed as a pair. Otherwise the
  // second sign in "%% of" would match as a placeholder "% o", since a blank is a valid flag. The
  // rest takes flags, width, precision, length and one conversion letter or @.
  const std::regex placeholder("%(%|[-+ #0]*[0-9]*(\\.[0-9]+)?[hlqLjzt]*[a-zA-Z@])");
  for (const auto& [key, placeholders] : expected) {
    SCOPED_TRACE(key);
    const Value* text = table->get(key);
    ASSERT_TRUE(text && text->is_string());
    std::vector<std::string> found;
    const std::string& s = *text->string_if();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it) {
      // A doubled sign prints a plain percent sign and takes no value, so it does not count.
      if (it->str() != "%%") found.push_back(it->str());
    }
    EXPECT_EQ(found, placeholders);
  }
}

// --- checks -------------------------------------------------------------------------------

TEST(Checks, SingleMailAddress) {
  // A local name without a domain is accepted, as are a plus sign and an apostrophe.
  for (const char* ok : {"a@example.com", "first.last+tag@example.com", "root", "o'brien@example.com"}) {
    EXPECT_TRUE(talmo::email::is_single_mail_address(ok)) << ok;
  }
  // One text for each reason to refuse: a leading dash, a comma between two addresses, a blank
  // inside, and line breaks or a tab.
  for (const char* bad : {"", "-f", "a@x.com,b@x.com", "a b", "a\r\n", "\t"}) {
    EXPECT_FALSE(talmo::email::is_single_mail_address(bad)) << bad;
  }
}

}  // namespace
