#include <gtest/gtest.h>

#include <limits>

#include "platform/plist/xml.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

std::string doc(const std::string& body) { return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>"; }

}  // namespace

TEST(PlistXml, RoundTripKeepsEveryType) {
  Value v(Dictionary{
      {"bool", Value(true)},
      {"false", Value(false)},
      {"min", Value(std::numeric_limits<std::int64_t>::min())},
      {"max", Value(std::numeric_limits<std::int64_t>::max())},
      {"umax", Value(std::numeric_limits<std::uint64_t>::max())},
      {"u63", Value(std::uint64_t{1} << 63)},
      {"real", Value(0.1)},
      {"text", Value("a < b & c > d \"q\" 'x'\n\ttab \r cr \x01 ctl ünï")},
      {"spaces", Value("   ")},
      {"empty", Value("")},
      {"data", Value(plist::Data{{0, 1, 2, 250, 251, 252, 253}})},
      {"date", Value(plist::Date{1700000000.25})},
      {"nested", Value(Array{Value(Dictionary{{"k", Value(Array{})}}), Value(Dictionary{})})},
  });
  std::string reason;
  auto xml = plist::to_xml(v, &reason);
  ASSERT_TRUE(xml) << reason;
  auto back = plist::parse_xml(*xml, &reason);
  ASSERT_TRUE(back) << reason << "\n" << *xml;
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(back->get("u63")->is_unsigned());
  EXPECT_EQ(back->dict_if()->keys(), v.dict_if()->keys());
}

TEST(PlistXml, MalformedInputGivesNoValueWithAReason) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not xml", "hello"},
      {"truncated", "<plist><dict><key>a</key><string>x</str"},
      {"integer letters", doc("<integer>abc</integer>")},
      {"integer trailing junk", doc("<integer>12x</integer>")},
      {"integer empty", doc("<integer></integer>")},
      {"integer too big", doc("<integer>18446744073709551616</integer>")},
      {"integer too small", doc("<integer>-9223372036854775809</integer>")},
      {"real junk", doc("<real>1.5e</real>")},
      {"bad date", doc("<date>2024-13-01T00:00:00Z</date>")},
      {"date without zone", doc("<date>2024-01-01T00:00:00</date>")},
      {"bad base64", doc("<data>@@@@</data>")},
      {"key without value", doc("<dict><key>a</key></dict>")},
      {"value without key", doc("<dict><string>a</string></dict>")},
      {"unknown element", doc("<blob/>")},
      {"empty plist", "<plist/>"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(plist::parse_xml(c.text, &reason)) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
  }
}

TEST(PlistXml, ReadsIntegerFormsAndBoundaryValues) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"<integer>42</integer>", Value(42)},
      {"<integer> -7 </integer>", Value(-7)},
      {"<integer>-9223372036854775808</integer>", Value(std::numeric_limits<std::int64_t>::min())},
      {"<integer>18446744073709551615</integer>", Value(std::numeric_limits<std::uint64_t>::max())},
      {"<integer>0x1F</integer>", Value(31)},
      {"<real>2.5</real>", Value(2.5)},
      {"<date>1970-01-01T00:00:01.5Z</date>", Value(plist::Date{1.5})},
      {"<string><![CDATA[a<b]]></string>", Value("a<b")},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto v = plist::parse_xml(doc(c.text), &reason);
    ASSERT_TRUE(v) << c.text << ": " << reason;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(PlistXml, NullCannotBeWritten) {
  std::string reason;
  EXPECT_FALSE(plist::to_xml(Value(Array{Value(1), Value()}), &reason));
  EXPECT_FALSE(reason.empty());
}

TEST(PlistXml, DeepNestingIsRefusedNotACrash) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<array>";
  for (int i = 0; i < 5000; ++i) text += "</array>";
  EXPECT_FALSE(plist::parse_xml(doc(text)));
}
