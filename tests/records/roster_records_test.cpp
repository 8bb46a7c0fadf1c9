// Directory records: the match rules of the request and the NSS search
// behind them, asked for the user running the test and its groups.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keelhub/directory.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_directoryservices.h"
#include "tests/support/private_accounts.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// The result of getpwuid is followed unchecked, so the user running the test needs an account
// entry. The name is copied into a string because a later lookup may overwrite the library's
// static buffer.
std::string me() { return getpwuid(getuid())->pw_name; }
// This is the group of the running process; like the user, it needs an entry in the group
// database.
std::string my_group() { return getgrgid(getgid())->gr_name; }

TEST(RosterRecords, NameFiltersChooseTheMatch) {
  const std::string user = me();
  // Takes the name without its first and last characters: "alice" gives "lic". A name of two
  // characters gives its second one, and a name of one character gives an empty string, because
  // substr accepts a start equal to the size.
  const std::string middle = user.substr(1, user.size() > 2 ? user.size() - 2 : 1);
  // The rows fix the order of precedence. The same text as start and end finds that name, "*" as
  // the start gives way to "containsName", and a real start wins over an end that nothing matches.
  // An end on its own does filter.
  struct Case {
    Dictionary request;
    bool finds;
  } cases[] = {
      {{{"startsWithName", user}, {"endsWithName", user}}, true},
      {{{"startsWithName", "*"}, {"containsName", middle}}, true},
      {{{"startsWithName", user.substr(0, 1)}, {"endsWithName", "no-such-end"}}, true},
      {{{"endsWithName", "no-such-end"}}, false},
      // Its own patternKey wins over the name filters.
      {{{"patternKey", "nameIs"}, {"patternText", "no-such-user-x"}, {"startsWithName", user}}, false},
      {{{"patternKey", "nameIs"}, {"patternText", user}, {"endsWithName", "no-such-end"}}, true},
  };
  // The loop takes the cases by reference because it completes their requests. The high limit
  // keeps the user from being cut off by the default page size on a computer with many accounts.
  for (Case& c : cases) {
    c.request.set("recordTypesArray", Array{Value("dsRecTypeStandard:Users")});
    c.request.set("maxRecords", 1000);
    Value reply;
    // An empty result means success, since the function returns an error name when it fails; the
    // request is printed to identify the case.
    ASSERT_FALSE(talmofss::get_roster_records(Value(c.request), &reply)) << Value(c.request).describe();
    bool found = false;
    for (const Value& r : *reply.get_array("recordsArray"))
      found |= r.get_string("RecordName") && *r.get_string("RecordName") == user;
    EXPECT_EQ(found, c.finds) << Value(c.request).describe();
  }
}

// Giving the same name as start and end selects exactly one user, which lets the test count the
// records and then look at the first.
TEST(RosterRecords, AUserWithItsGroupsAndAGroupWithItsMembers) {
  Value reply;
  ASSERT_FALSE(talmofss::get_roster_records(
      Dictionary{{"startsWithName", me()}, {"endsWithName", me()}, {"recordTypesArray", Array{Value("Users")}}},
      &reply));
  // The count is asserted, not just expected, because the next line indexes the array.
  ASSERT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{1}));
  const Value& user = reply.get_array("recordsArray")->at(0);
  // The record type comes back in its short form, "Users".
  EXPECT_EQ(*user.get("recordType"), Value("Users"));
  EXPECT_EQ(*user.get("UniqueID"), Value(static_cast<std::int64_t>(getuid())));
  const Array& groups = *user.get_array("GroupMembership");
  ASSERT_FALSE(groups.empty());
  // The primary group leads the list. The comparison uses the group of the process, so the test
  // has to run under the user's own login group.
  EXPECT_EQ(groups.front(), Value(my_group()));
  // This request named no node, so the reply carries the default search path.
  EXPECT_EQ(*reply.get("nodePath"), Value("/Search"));

  // Only the attributes asked for; a group by its exact name.
  ASSERT_FALSE(talmofss::get_roster_records(
      Dictionary{{"patternKey", "nameIs"},
                 {"patternText", my_group()},
                 {"nodePath", "/Local/Default"},
                 {"recordTypesArray", Array{Value("Groups")}},
                 {"attributeTypesArray", Array{Value("dsAttrTypeStandard:PrimaryGroupID")}}},
      &reply));
  ASSERT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{1}));
  // The whole record is compared, so an attribute nobody asked for, such as "RecordName", would
  // fail here. "recordType" is present without being requested, and the "dsAttrTypeStandard:"
  // prefix is gone from the attribute's key.
  EXPECT_EQ(reply.get_array("recordsArray")->at(0),
            Value(Dictionary{{"recordType", "Groups"}, {"PrimaryGroupID", static_cast<std::int64_t>(getgid())}}));
  // A node path given in the request is repeated in the reply in place of the default.
  EXPECT_EQ(*reply.get("nodePath"), Value("/Local/Default"));
}

// A directory with a group of thousands: found by name with every member,
// the walk of the groups goes on past it, and a user's groups include it.
TEST(RosterRecords, AGroupOfThousandsIsFoundWholeAndTheWalkGoesPastIt) {
  const test_support::Accounts a = test_support::large_group_accounts();
  const Array groups{Value("dsRecTypeStandard:Groups")};
  // The rows cover both ways to reach the large group: a lookup by its exact name and walks over
  // the groups. In the walks "zzafter" matters most, since it stands behind "sanadmins" and
  // appears only if the walk survives the large entry.
  struct Row {
    const char* name;
    Dictionary request;
    std::vector<std::string> records;  // names found, in order
  } rows[] = {
      {"the group by name", {{"startsWithName", "sanadmins"}, {"endsWithName", "sanadmins"}}, {"sanadmins"}},
      {"a walk of every group",
       {{"maxRecords", 1000}},
       {"root", "daemon", "nogroup", "bigadmin", "outsider", "sanadmins", "zzafter"}},
      {"a walk matching past it", {{"startsWithName", "zz"}}, {"zzafter"}},
      {"a walk matching it", {{"containsName", "ADMIN"}}, {"bigadmin", "sanadmins"}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.request.set("recordTypesArray", groups);
    std::string reason;
    // The lookup runs against the prepared account files and its result comes out as text, so the
    // reply is carried as XML and parsed again below. A failure becomes "error" and its name,
    // which is no reply and is printed by the assertion that follows the parse.
    auto out = test_support::with_accounts(
        a.passwd, a.group,
        [&] {
          Value reply;
          if (auto error = talmofss::get_roster_records(Value(r.request), &reply)) return "error " + *error;
          return plist::to_xml(reply).value_or("unwritable");
        },
        &reason);
    ASSERT_TRUE(out) << reason;
    auto reply = plist::parse_xml(*out);
    ASSERT_TRUE(reply && reply->get_array("recordsArray")) << *out;
    std::vector<std::string> found;
    for (const Value& record : *reply->get_array("recordsArray")) {
      found.push_back(record.get("RecordName")->string_or());
      // The other groups are checked by name alone; the member checks below apply to the large
      // group.
      if (found.back() != "sanadmins") continue;
      const Array& members = *record.get_array("GroupMembership");
      // The extra member is "bigadmin", who follows the numbered ones. Checking the count together
      // with the first and last names shows that the list was cut at neither end.
      ASSERT_EQ(members.size(), test_support::kLargeGroupMembers + 1);
      EXPECT_EQ(members.front(), Value("member0001"));
      EXPECT_EQ(members.back(), Value("bigadmin"));
    }
    // The order counts too: the names must come in the order of the walk.
    EXPECT_EQ(found, r.records);
    EXPECT_EQ(*reply->get("moreRecords"), Value(false));
  }

  // The user's groups: its own, the large one and the one after it.
  std::string reason;
  // This asks the opposite question, from the user to the groups, again inside the prepared
  // accounts.
  auto out = test_support::with_accounts(
      a.passwd, a.group,
      [&] {
        Value reply;
        Dictionary request{{"patternKey", "nameIs"},
                           {"patternText", "bigadmin"},
                           {"recordTypesArray", Array{Value("Users")}},
                           {"attributeTypesArray", Array{Value("GroupMembership")}}};
        if (auto error = talmofss::get_roster_records(Value(request), &reply)) return "error " + *error;
        return plist::to_xml(reply).value_or("unwritable");
      },
      &reason);
  ASSERT_TRUE(out) << reason;
  auto reply = plist::parse_xml(*out);
  ASSERT_TRUE(reply && reply->get_array("recordsArray") && reply->get_array("recordsArray")->size() == 1) << *out;
  // The exact list also shows that "outsider", a group present in the same accounts, is left out.
  EXPECT_EQ(*reply->get_array("recordsArray")->at(0).get("GroupMembership"),
            Value(Array{Value("bigadmin"), Value("sanadmins"), Value("zzafter")}));
}

TEST(RosterRecords, CountsAreBoundedAndBadArgumentsGiveNothing) {
  Value reply;
  // With no record types and no pattern the request is still valid. A limit of one both stops the
  // reply at one record and reports that others exist.
  ASSERT_FALSE(talmofss::get_roster_records(Dictionary{{"maxRecords", 1}}, &reply));
  EXPECT_EQ(*reply.get("nbRecords"), Value(std::uint64_t{1}));
  EXPECT_EQ(*reply.get("moreRecords"), Value(true));
  // A count given as a string is ignored (the default applies).
  ASSERT_FALSE(talmofss::get_roster_records(Dictionary{{"maxRecords", "1"}}, &reply));
  EXPECT_LE(reply.get_array("recordsArray")->size(), static_cast<std::size_t>(kDirectoryDefaultRecords));
  // More than one record shows that the string "1" was not taken as a limit. This relies on the
  // computer having at least two directory records.
  EXPECT_GT(reply.get_array("recordsArray")->size(), 1u);

  // An unknown record type and an unknown pattern key are told to the caller by the same error
  // name.
  EXPECT_EQ(talmofss::get_roster_records(Dictionary{{"recordTypesArray", Array{Value("Printers")}}}, &reply),
            "CANNOT_MALLOC_ERR");
  EXPECT_EQ(talmofss::get_roster_records(Dictionary{{"patternKey", "nameLike"}, {"patternText", "a"}}, &reply),
            "CANNOT_MALLOC_ERR");
  // Null for all the arguments is accepted and gives a result, whereas a second argument that is
  // present but not an array, as below, gives none.
  EXPECT_FALSE(DSGetValueMatchedListOfRecords(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               std::nullopt);
  const Value not_array("Users");
  EXPECT_EQ(DSGetValueMatchedListOfRecords(nullptr, &not_array, nullptr, nullptr, nullptr, nullptr, nullptr),
            std::nullopt);
}

}  // namespace
