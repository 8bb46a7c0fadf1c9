// The checked volume name: which names the check takes, and that the
// functions below the request handlers take nothing else.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "common/TalmoCFGParser.h"
#include "common/VolumeManager.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_volume_configs.h"
#include "common/volume_name.h"

namespace {

// Only the check makes one: no string, whatever its form, becomes a name
// without it, so an unchecked name does not compile where one is taken.
static_assert(!std::is_constructible_v<VolumeName, std::string>);
static_assert(!std::is_constructible_v<VolumeName, const char*>);
static_assert(!std::is_convertible_v<std::string, VolumeName>);
static_assert(!std::is_invocable_v<decltype(&update_volume_named), std::string>);
static_assert(!std::is_invocable_v<decltype(&initialize_volume_named), const char*>);
static_assert(!std::is_invocable_v<decltype(&stop_volume_on_specific_ip), std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&TalmoCFGParser::parserForVolumeNamed), std::string>);
// ... while a checked one is taken, and reads as its text.
static_assert(std::is_invocable_v<decltype(&update_volume_named), VolumeName>);
static_assert(std::is_invocable_v<decltype(&stop_volume_on_specific_ip), VolumeName, std::string>);
static_assert(std::is_convertible_v<VolumeName, const std::string&>);

TEST(VolumeName, TheCheckTakesNamesThatStayOneFileAndNoToolOption) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"Media", true},
      {"Media.v2", true},  // dots inside a name are kept
      {"Media.", true},
      {"Volume_Media", true},  // no prefix is taken off here
      {"a-b_c", true},
      {"two words", true},
      {std::string(VolumeName::kMaxLength, 'v'), true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"/", false},
      {"a/b", false},
      {"../Media", false},
      {"Media/", false},
      {"-rf", false},
      {"--help", false},
      {std::string("Me\0dia", 6), false},
      {std::string("Media\0", 6), false},
      {std::string(VolumeName::kMaxLength + 1, 'v'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::optional<VolumeName> name = VolumeName::from(c.text);
    EXPECT_EQ(name.has_value(), c.taken);
    EXPECT_EQ(VolumeName::checked("test", c.text).has_value(), c.taken);
    if (name) {
      EXPECT_EQ(name->str(), c.text);
    }
  }
}

TEST(VolumeName, NamesCompareAsTheirText) {
  const std::optional<VolumeName> a = VolumeName::from("Archive");
  const std::optional<VolumeName> m = VolumeName::from("Media");
  ASSERT_TRUE(a && m);
  EXPECT_EQ(*a, *VolumeName::from("Archive"));
  EXPECT_NE(*a, *m);
  EXPECT_LT(*a, *m);
  const std::string& text = *m;
  EXPECT_EQ(text, "Media");
}

}  // namespace
