// Registration names: building them with a live unprivileged session, reading
// their fields back, the masked form of session IDs and the microsecond clock.
#include <chrono>

#include "keelhub/session_store.h"
#include "platform/clock.h"
#include "tests/registry/registry_fixture.h"

namespace registry_test {
namespace {

using Names = RegistryTest;

TEST_F(Names, BuiltNameCarriesRoleLetterVersionSessionAndLunCount) {
  // The letter depends on the exact upper-case role: "controller", an empty role and "STANDBY" all
  // become "N". The LUN count is written as given, so -1 appears as "-1".
  struct Case {
    std::string role;
    std::int64_t luns;
    const char* letter;
  } cases[] = {
      {"CONTROLLER", 3, "S"}, {"CLIENT", 4, "C"}, {"controller", 0, "N"}, {"", 12, "N"}, {"STANDBY", -1, "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string name = build_registration_name(c.role, c.luns);
    const std::vector<std::string> fields = talmo::registration_name_fields(name);
    // A name such as "S:47:T0ken:3:" splits into five fields because the closing colon leaves an
    // empty last one. The count is asserted since the fields are indexed below.
    ASSERT_EQ(fields.size(), 5u) << name;
    EXPECT_EQ(fields[0], c.letter);
    EXPECT_EQ(fields[1], "47");
    EXPECT_FALSE(fields[2].empty());
    EXPECT_EQ(fields[2].find('@'), std::string::npos) << "\"nobody@\" is left out: " << name;
    EXPECT_EQ(fields[3], std::to_string(c.luns));
    EXPECT_EQ(fields[4], "");

    // The reader restores the whole ID, and this host accepts it as an
    // unprivileged session.
    const std::optional<std::string> id = get_sessionid_from_registered_name(name);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "nobody@" + fields[2]);
    // Building the name must have registered the session in the store, otherwise this lookup of
    // the restored ID would find nothing.
    const auto session = keelhub::sessions::lookup_session(*id);
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->unprivileged);
  }
}

TEST_F(Names, EveryNameAdvertisesAFreshSession) {
  // The arguments are the same, so a difference can come only from the session. Two names without
  // a session would compare equal and fail as well.
  EXPECT_NE(get_sessionid_from_registered_name(build_registration_name("CLIENT", 1)),
            get_sessionid_from_registered_name(build_registration_name("CLIENT", 1)));
}

TEST(RegisteredName, FieldsReadBack) {
  // The role is decided by the whole first field: "S" alone means controller, and anything else,
  // including "SC", "s" and an empty name, reads as client. So a name built with "N" does not give
  // its original role back. The session needs a third field that is not empty.
  struct Case {
    const char* name;
    std::optional<std::string> session;
    const char* role;
  } cases[] = {
      {"S:47:T0ken:3:", "nobody@T0ken", "CONTROLLER"},
      {"C:47:T0ken:4:", "nobody@T0ken", "CLIENT"},
      {"N:47:T0ken:0:", "nobody@T0ken", "CLIENT"},
      {"S:47:nobody@T0ken:3:", "nobody@T0ken", "CONTROLLER"},  // a whole ID stays as it is
      {"S:47:someone@else:3:", "someone@else", "CONTROLLER"},
      {"C:47:T0ken", "nobody@T0ken", "CLIENT"},  // three fields are enough
      {"S:47::3:", std::nullopt, "CONTROLLER"},  // no session advertised
      {"S:47", std::nullopt, "CONTROLLER"},
      {"S", std::nullopt, "CONTROLLER"},
      {"", std::nullopt, "CLIENT"},
      {"s:47:T0ken:1:", "nobody@T0ken", "CLIENT"},  // the letter is case-sensitive
      {"SC:47:T0ken:1:", "nobody@T0ken", "CLIENT"},
      {":::::::", std::nullopt, "CLIENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_sessionid_from_registered_name(c.name), c.session);
    EXPECT_EQ(get_role_from_registered_name(c.name), c.role);
    // None of these names carries addresses, however many fields it has.
    EXPECT_EQ(get_ip_addresses_from_registered_name(c.name), std::nullopt);
  }
}

// An ID without the "nobody@" prefix loses its first 18 characters. The first long case has
// "0123456789abcdefgh" in front, exactly 18, so what follows it is shown; an ID of 18 characters
// or fewer shows just the dots, whatever its length.
TEST(SessionMask, OnlyUnprivilegedIdsAreShownWhole) {
  struct Case {
    const char* id;
    const char* shown;
  } cases[] = {
      {"nobody@abcdef", "nobody@abcdef"},
      {"0123456789abcdefghSECRET-TAIL", "...SECRET-TAIL"},
      {"0123456789abcdefgh", "..."},  // 18 characters: nothing after the 18th
      {"short", "..."},
      {"", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(talmo::masked_session_id(c.id), c.shown) << c.id;
}

TEST(Timestamp, MicrosecondsOfTheInjectedClock) {
  // The clock is declared before the scope that installs it, so it is destroyed after that scope
  // has ended.
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  // The expected value is read from the injected clock itself, so the test assumes nothing about
  // where that clock starts.
  const auto expected = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(_timestamp(), static_cast<std::uint64_t>(expected));
  clock.advance(std::chrono::milliseconds(1500));
  // 1500 milliseconds are 1,500,000 microseconds; the difference confirms both the unit and that
  // the time is read anew on each call.
  EXPECT_EQ(_timestamp(), static_cast<std::uint64_t>(expected) + 1500000u);
}

}  // namespace
}  // namespace registry_test
