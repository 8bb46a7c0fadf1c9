/*
 * Checks the JSON form of property list values in both directions: what to_json writes, what
 * from_json accepts, and what it refuses with which reason. Types that JSON lacks travel as a
 * dictionary with a single "$" key, and a real dictionary of that shape is wrapped in
 * "$dictionary" so the two cannot be confused. The round-trip tests show that nothing is lost,
 * while the tables pin the exact text and the accepted variants separately, since a writer and
 * reader could be wrong in the same way.
 */
#include "platform/plist/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using plist::Array;
using plist::Data;
using plist::Date;
using plist::Dictionary;
using plist::Value;

namespace {

// Uses EXPECT because ASSERT needs a function returning void. On failure it reports the reason
// with the JSON text and returns a null Value, so the caller's own comparison fails as well.
Value round_trip(const Value& v) {
  std::string reason;
  auto back = plist::from_json(plist::to_json(v), &reason);
  EXPECT_TRUE(back) << reason << "\n" << plist::to_json(v);
  return back ? *back : Value();
}

}  // namespace

TEST(PlistJson, EveryTypeComesBackAsItWent) {
  // The entries surround the points where a type could be lost: 2^53 - 1 is the last integer of
  // the run a double holds exactly and 2^53 + 1 the first it cannot hold, 3.0 could turn into an
  // integer, and a string that looks like a date must stay a string.
  const Value v(Dictionary{
      {"bool", true},
      {"int", std::int64_t{-42}},
      {"largest exact", std::int64_t{(1LL << 53) - 1}},
      {"beyond exact", std::int64_t{(1LL << 53) + 1}},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"uint max", std::numeric_limits<std::uint64_t>::max()},
      {"real", 2.5},
      {"integral real", 3.0},
      {"tiny real", 1e-300},
      {"string", "text \"with\" quotes and é"},
      {"looks like a date", "2026-01-02T03:04:05Z"},
      {"data", Data{{0, 1, 2, 255, 10}}},
      {"empty data", Data{}},
      {"date", Date{1767323045.0}},
      {"date with fraction", Date{1767323045.25}},
      {"array", Array{Value(1), Value("two"), Value(Array{})}},
      {"tag-shaped dictionary", Dictionary{{"$date", "not a date"}}},
      {"two keys with a tag", Dictionary{{"$data", "x"}, {"y", 1}}},
      {"empty dictionary", Dictionary{}},
  });
  const Value back = round_trip(v);
  EXPECT_EQ(back, v);
  for (const auto& [key, child] : *v.dict_if()) {
    const Value* b = back.get(key);
    // ASSERT, because the next line follows the pointer.
    ASSERT_TRUE(b) << key;
    EXPECT_EQ(b->type(), child.type()) << key;
  }
  // Equality does not tell signed from unsigned, so this has to be asked separately.
  EXPECT_TRUE(back.get("uint max")->is_unsigned());
  EXPECT_TRUE(back.get("integral real")->is_real());
}

TEST(PlistJson, NonFiniteRealsAreTagged) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(round_trip(Value(d)), Value(d));
  }
  auto nan = round_trip(Value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(nan.is_real());
  // NaN is unequal to itself, so the comparison used for the infinities would fail here even after
  // a correct trip.
  EXPECT_TRUE(std::isnan(*nan.as_double()));
}

TEST(PlistJson, WrittenFormsAreTheDocumentedOnes) {
  struct Case {
    const char* name;
    Value value;
    const char* json;
  };
  // Integers are plain up to 9007199254740991 and tagged as text from 9007199254740992 on, since a
  // reader that keeps numbers as doubles would round larger ones. 1.0 keeps its ".0" so that it
  // reads back as a real and not as the integer 1.
  const Case cases[] = {
      {"small integer", Value(7), "7"},
      {"exact limit", Value(std::int64_t{(1LL << 53) - 1}), "9007199254740991"},
      {"beyond exact", Value(std::int64_t{1LL << 53}), R"({"$integer":"9007199254740992"})"},
      {"negative beyond", Value(-(std::int64_t{1} << 60)), R"({"$integer":"-1152921504606846976"})"},
      {"unsigned", Value(std::numeric_limits<std::uint64_t>::max()), R"({"$integer":"18446744073709551615"})"},
      {"integral real", Value(1.0), "1.0"},
      {"nan", Value(std::numeric_limits<double>::quiet_NaN()), R"({"$real":"nan"})"},
      {"data", Value(Data{{'h', 'i'}}), R"({"$data":"aGk="})"},
      {"date", Value(Date{0}), R"({"$date":"1970-01-01T00:00:00Z"})"},
      {"date fraction", Value(Date{1.5}), R"({"$date":"1970-01-01T00:00:01.5Z"})"},
      {"date micro", Value(Date{-0.000001}), R"({"$date":"1969-12-31T23:59:59.999999Z"})"},
      {"tag-shaped", Value(Dictionary{{"$real", 1}}), R"({"$dictionary":{"$real":1}})"},
      {"order kept", Value(Dictionary{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(plist::to_json(c.value, /*compact=*/true), c.json) << c.name;
}

TEST(PlistJson, ReadingTakesPlainAndTaggedForms) {
  struct Case {
    const char* name;
    const char* json;
    Value expected;
  };
  // The reader takes more than the writer gives: large integers may be plain, small ones tagged,
  // and {"$real":1} gives 1.0. Inside "$dictionary" the outer key is taken literally, yet the
  // values below it are still decoded, so the inner "$date" becomes a Date.
  const Case cases[] = {
      {"plain unsigned", "18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"plain negative", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"tagged integer", R"({"$integer":"123"})", Value(123)},
      {"real from a page", R"({"$real":1})", Value(1.0)},
      {"fraction is real", "1.5", Value(1.5)},
      {"string stays string", R"("2026-01-02T03:04:05Z")", Value("2026-01-02T03:04:05Z")},
      {"date", R"({"$date":"2026-01-02T03:04:05Z"})", Value(Date{1767323045.0})},
      {"tag inside dictionary wrapper", R"({"$dictionary":{"$date":{"$date":"1970-01-01T00:00:00Z"}}})",
       Value(Dictionary{{"$date", Date{0}}})},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto v = plist::from_json(c.json, &reason);
    ASSERT_TRUE(v) << c.name << ": " << reason;
    EXPECT_EQ(*v, c.expected) << c.name;
    // The type is compared too, so a table entry also pins which kind of value a form gives.
    EXPECT_EQ(v->type(), c.expected.type()) << c.name;
  }
}

TEST(PlistJson, BadInputIsRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string json;
    const char* reason;
  };
  // The two integers out of range are one past the limits: 2^64 and -2^63 - 1. For a NUL in a key,
  // the reason gives the path of the dictionary holding it, top.a, whereas for a string it leads
  // to the string itself, top.a[0].
  const Case cases[] = {
      {"not json", "{\"a\":", "not JSON"},
      {"null", R"({"a":[1,null]})", "null at top.a[1]"},
      {"bad base64", R"({"$data":"!!"})", "bad base64"},
      {"data not text", R"({"$data":5})", "not a string"},
      {"bad date", R"({"$date":"yesterday"})", "bad date"},
      {"date smuggling markup", R"({"$date":"</date><string>x</string><date>"})", "bad date"},
      {"integer text", R"({"$integer":"12a"})", "not a decimal integer"},
      {"integer too big", R"({"$integer":"18446744073709551616"})", "out of range"},
      {"negative too big", R"({"$integer":"-9223372036854775809"})", "out of range"},
      {"real word", R"({"$real":"lots"})", "not a number"},
      {"dictionary wrapper not object", R"({"$dictionary":[]})", "not an object"},
      {"too deep", std::string(300, '[') + std::string(300, ']'), "nested deeper"},
      {"NUL in a string", R"({"a":["x\u0000y"]})", "a NUL character at top.a[0] (a property list cannot hold it)"},
      {"NUL in a key", R"({"a":{"k\u0000":1}})", "a NUL character at top.a"},
  };
  for (const auto& c : cases) {
    // Starts with a text that no case expects, so a refusal that forgets to fill in the reason
    // fails.
    std::string reason = "untouched";
    EXPECT_FALSE(plist::from_json(c.json, &reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST(PlistJson, KeysThatAreNotUtf8AreWrittenOnceAndReadBackAsWritten) {
  struct Case {
    const char* name;
    Value value;
    std::string json;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte that is not part of valid UTF-8 becomes one U+FFFD, so the three bytes of the
  // surrogate give three. "a\xff" and "a\xfe" then become the same key; it is written once, at the
  // place of the first and with the value of the last, which puts 3 before "b".
  const Case cases[] = {
      {"two keys apart only in stray bytes", Value(Dictionary{{"a\xff", 1}, {"b", 2}, {"a\xfe", 3}}),
       "{\"a" + fffd + "\":3,\"b\":2}"},
      {"truncated sequence", Value(Dictionary{{"x\xc3", 1}}), "{\"x" + fffd + "\":1}"},
      {"overlong slash", Value(Dictionary{{"\xc0\xaf", 1}}), "{\"" + fffd + fffd + "\":1}"},
      {"surrogate", Value(Dictionary{{"\xed\xa0\x80", 1}}), "{\"" + fffd + fffd + fffd + "\":1}"},
      {"beyond U+10FFFF", Value(Dictionary{{"\xf4\x90\x80\x80", 1}}), "{\"" + fffd + fffd + fffd + fffd + "\":1}"},
      {"UTF-8 kept", Value(Dictionary{{"\xc3\xa9t\xc3\xa9", 1}, {"\xf0\x9f\x98\x80", 2}}),
       "{\"\xc3\xa9t\xc3\xa9\":1,\"\xf0\x9f\x98\x80\":2}"},
  };
  for (const auto& c : cases) {
    const std::string json = plist::to_json(c.value, /*compact=*/true);
    EXPECT_EQ(json, c.json) << c.name;
    std::string reason;
    auto back = plist::from_json(json, &reason);
    ASSERT_TRUE(back) << c.name << ": " << reason;
    // The replaced keys differ from those in c.value, so the check is that a second writing
    // changes nothing more.
    EXPECT_EQ(plist::to_json(*back, true), json) << c.name;
  }
}
