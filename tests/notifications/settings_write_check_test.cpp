// The notification settings of a "writeSettings" are checked as the write
// would leave them (the request's dictionary merged into the file's) and
// refused with 100042 and the reason before anything is written.
#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_settings.h"
#include "tests/email/mail_standins.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Points the platform root at a temporary directory, so settings_file() names a path below that
// directory. SetUp has to run before any settings call, or the code would look under whatever root
// was set before.
class NotificationSettingsWrite : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_root(root_.path()); }
  void TearDown() override { platform::set_root(""); }
  std::string settings_file() const { return root_.path() + "/Library/Filesystems/Vorn/config/notifications.plist"; }

  mailtest::MailRoot root_;
};

TEST_F(NotificationSettingsWrite, CheckedAsTheWriteWouldLeaveThem) {
  const Value valid = mailtest::valid_settings();
  Value stored_150 = valid;
  // Changes the copy alone; valid keeps its own threshold, since copies of a Value are deep.
  stored_150.get_dict("Conditions")->set("FreeSpaceThreshold", 150);
  struct Case {
    const char* name;
    Value on_disk;  // null: no file
    Value sent;
    const char* reason;  // a text of the reason, or null when accepted
  };
  // What counts is the merged result, not the request alone. With 150 stored, sending only
  // ServerAddress is still refused over FreeSpaceThreshold, while sending 15 is accepted because
  // it replaces the 150.
  const Case cases[] = {
      {"whole and valid, no file", Value(), valid, nullptr},
      {"whole with threshold 150, no file", Value(), stored_150, "FreeSpaceThreshold"},
      {"threshold 150 merged into a valid file", valid,
       Dictionary{{"Conditions", Dictionary{{"FreeSpaceThreshold", 150}}}}, "FreeSpaceThreshold"},
      {"a change that fixes the stored threshold", stored_150,
       Dictionary{{"Conditions", Dictionary{{"FreeSpaceThreshold", 15}}}}, nullptr},
      {"a change elsewhere leaves the stored threshold wrong", stored_150,
       Dictionary{{"ServerSettings", Dictionary{{"ServerAddress", "mail.example.com"}}}}, "FreeSpaceThreshold"},
      {"a switch of 7", valid, Dictionary{{"Conditions", Dictionary{{"FibreFailure", 7}}}}, "FibreFailure"},
      {"an address with a space", valid, Dictionary{{"Addresses", Array{Dictionary{{"email", "a b@example.com"}}}}},
       "Addresses[0]/email"},
      {"nothing configured", Value(), Dictionary{}, nullptr},
      {"partial without a file", Value(), Dictionary{{"Addresses", Array{Dictionary{{"email", "ops@example.com"}}}}},
       nullptr},
      {"a partial dictionary replacing a stored one", valid, Dictionary{{"Conditions", "none"}}, "Conditions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the file of the case before has to go first; otherwise a case
    // with a null on_disk would be merged into it. The result is ignored because there may be
    // nothing to remove.
    std::remove(settings_file().c_str());
    if (!c.on_disk.is_null()) {
      ASSERT_TRUE(plist::write_file(settings_file(), c.on_disk, 022));
    }
    std::string why;
    const int status = talmofss::check_settings_configuration(Dictionary{{"Notifications", c.sent}}, &why);
    if (c.reason == nullptr) {
      EXPECT_EQ(status, 0) << why;
    } else {
      EXPECT_EQ(status, 100042);
      // Looks for a part of the reason, so the wording around the setting's name may change
      // freely.
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

TEST_F(NotificationSettingsWrite, ARefusedWriteSaysWhyAndWritesNothing) {
  ASSERT_TRUE(plist::write_file(settings_file(), mailtest::valid_settings(), 022));
  // Taken after the valid file is written and before the request, for the byte-for-byte comparison
  // at the end.
  const std::string before = mailtest::read_text(settings_file());
  Value reply;
  const Value request =
      Dictionary{{"configuration",
                  Dictionary{{"Notifications", Dictionary{{"Conditions", Dictionary{{"FreeSpaceThreshold", 150}}}}}}}};
  // The refusal travels in the reply, as writeStatus and writeReason; the return value itself is
  // empty.
  EXPECT_EQ(write_settings(request, &reply), std::nullopt);
  ASSERT_NE(reply.get_number("writeStatus"), nullptr) << reply.describe();
  EXPECT_EQ(reply.get_number("writeStatus")->int_or(), 100042);
  EXPECT_NE(reply.string_at("writeReason").find("FreeSpaceThreshold"), std::string::npos) << reply.describe();
  EXPECT_EQ(mailtest::read_text(settings_file()), before);
}

}  // namespace
