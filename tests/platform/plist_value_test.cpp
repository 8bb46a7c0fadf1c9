/*
 * Pins the behaviour of values and dictionaries in memory, without any file format: truth, number
 * views, equality, copying, typed member access and the readable description. Lookups that find
 * nothing, or something of another type, answer with a null pointer, an empty optional or a
 * fallback, so the tests try the wrong type as carefully as the right one. Some of these rules
 * matter to the format tests too, above all that equality looks past key order and integer
 * signedness.
 */
#include <gtest/gtest.h>

#include "platform/plist/value.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

TEST(PlistValue, TruthRuleAcceptsYesStringAndTrueNumbersOnly) {
  // Strings are true only as the exact "YES"; numbers are true when not zero, so 0.5 must not be
  // cut down to 0. 2^63 is there because it does not fit a signed 64-bit integer, where a test
  // through as_int64 would get no value.
  struct Case {
    Value value;
    bool expected;
  } cases[] = {
      {Value("YES"), true}, {Value("yes"), false},   {Value("NO"), false},
      {Value(""), false},   {Value(true), true},     {Value(false), false},
      {Value(1), true},     {Value(0), false},       {Value(-3), true},
      {Value(0.5), true},   {Value(0.0), false},     {Value(std::uint64_t{1} << 63), true},
      {Value(), false},     {Value(Array{}), false}, {Value(Dictionary{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.truth(), c.expected) << c.value.describe();
}

TEST(PlistValue, BooleansCountAsNumbers) {
  EXPECT_TRUE(Value(true).is_number());
  EXPECT_EQ(Value(true).as_int64(), 1);
  EXPECT_EQ(Value(false).as_double(), 0.0);
  EXPECT_FALSE(Value("1").is_number());
}

TEST(PlistValue, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("c", 3);
  // Setting a key again changes the value but not the position: a stays between b and c.
  d.set("a", 20);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*d.find("a"), Value(20));
  EXPECT_TRUE(d.erase("b"));
  // A second erase finds nothing and says so by returning false.
  EXPECT_FALSE(d.erase("b"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "c"}));
}

TEST(PlistValue, DeepEqualityIgnoresKeyOrderAndIntegerSignedness) {
  Value a(Dictionary{{"x", Value(Array{Value(1), Value("s")})}, {"y", Value(std::uint64_t{5})}});
  Value b(Dictionary{{"y", Value(std::int64_t{5})}, {"x", Value(Array{Value(1), Value("s")})}});
  EXPECT_EQ(a, b);
  // Adds to the array inside b to show that a difference deep in the tree is seen.
  b.dict_if()->find("x")->array_if()->push_back(Value(2));
  EXPECT_NE(a, b);
  // A boolean counts as a number when it is read, but it is not equal to one; integer and real are
  // kept apart in the same way.
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(PlistValue, CopiesAreDeep) {
  Value a(Dictionary{{"inner", Value(Dictionary{{"k", Value("v")}})}});
  Value b = a;
  // Changes a dictionary one level down, where a copy that shared its children would change a as
  // well.
  b.get("inner")->dict_if()->set("k", "changed");
  EXPECT_EQ(a.get("inner")->get("k")->string_or(), "v");
}

TEST(PlistValue, TypedMembersGiveContentsOnlyOfTheirType) {
  Value v = Dictionary{{"s", "text"}, {"d", Dictionary{{"k", 1}}}, {"a", Array{1, 2}}, {"n", 7}, {"b", true}};
  // The same object through a const reference, so the const lookups are the ones called; later
  // changes through v are visible here too.
  const Value& c = v;
  ASSERT_NE(c.get_string("s"), nullptr);
  EXPECT_EQ(*c.get_string("s"), "text");
  ASSERT_NE(c.get_dict("d"), nullptr);
  EXPECT_EQ(c.get_dict("d")->size(), 1u);
  ASSERT_NE(c.get_array("a"), nullptr);
  EXPECT_EQ(c.get_array("a")->size(), 2u);
  // Compares addresses: the typed lookup hands out the stored member and not a converted copy.
  EXPECT_EQ(c.get_number("n"), c.get("n"));
  EXPECT_EQ(c.get_number("b"), c.get("b"));  // booleans count as numbers
  // Another type, a missing key, or no dictionary at all: nothing.
  for (const char* key : {"s", "d", "a", "n", "missing"}) {
    // Leaves out the one key that does hold a string; the checks below do the same for their own
    // type.
    if (std::string_view(key) != "s") {
      EXPECT_EQ(c.get_string(key), nullptr) << key;
    }
    if (std::string_view(key) != "d") {
      EXPECT_EQ(c.get_dict(key), nullptr) << key;
    }
    if (std::string_view(key) != "a") {
      EXPECT_EQ(c.get_array(key), nullptr) << key;
    }
  }
  EXPECT_EQ(c.get_number("s"), nullptr);
  EXPECT_EQ(c.get_number("missing"), nullptr);
  for (const Value& other : {Value(), Value("s"), Value(Array{Value("s")})}) {
    EXPECT_EQ(other.get_string("s"), nullptr);
    EXPECT_EQ(other.get_dict("d"), nullptr);
    EXPECT_EQ(other.get_array("a"), nullptr);
    EXPECT_EQ(other.get_number("n"), nullptr);
  }
  // String members by value: the fallback or nullopt for anything else.
  EXPECT_EQ(c.string_at("s", "none"), "text");
  EXPECT_EQ(c.optional_string("s"), std::optional<std::string>("text"));
  for (const char* key : {"d", "n", "b", "missing"}) {
    EXPECT_EQ(c.string_at(key, "none"), "none") << key;
    EXPECT_EQ(c.string_at(key), "") << key;
    EXPECT_EQ(c.optional_string(key), std::nullopt) << key;
  }
  // A plain string has no members, so even asking it for "s" gives the fallback.
  EXPECT_EQ(Value("s").string_at("s", "none"), "none");
  // The mutable forms reach into the value itself.
  v.get_dict("d")->set("k", 2);
  v.get_array("a")->push_back(3);
  EXPECT_EQ(v.get("d")->get("k")->int_or(), 2);
  EXPECT_EQ(v.get_array("a")->size(), 3u);
  // The lookups on the dictionary must find the same objects as those on the value around it, so
  // addresses are compared again.
  const Dictionary& d = *v.dict_if();
  EXPECT_EQ(d.find_string("s"), c.get_string("s"));
  EXPECT_EQ(d.find_dict("d"), c.get_dict("d"));
  EXPECT_EQ(d.find_array("a"), c.get_array("a"));
  EXPECT_EQ(d.find_number("n"), c.get_number("n"));
  EXPECT_EQ(d.find_array("s"), nullptr);
}

TEST(PlistValue, NumericViewsRefuseOutOfRange) {
  // 2^63 is one more than the largest signed value, so the signed view is refused while the
  // unsigned one succeeds.
  EXPECT_FALSE(Value(std::uint64_t{1} << 63).as_int64());
  EXPECT_EQ(Value(std::uint64_t{1} << 63).as_uint64(), std::uint64_t{1} << 63);
  EXPECT_FALSE(Value(-1).as_uint64());
  EXPECT_FALSE(Value(1e30).as_int64());
  // Reals are cut toward zero: -2.7 gives -2, where floor would give -3.
  EXPECT_EQ(Value(-2.7).as_int64(), -2);
  EXPECT_FALSE(Value("12").as_int64());
}

TEST(PlistValue, DescribeRendersNestedContainersReadably) {
  Value v(Dictionary{{"name", Value("vol 1")}, {"sizes", Value(Array{Value(1), Value(2.5)})}, {"on", Value(true)}});
  // Dictionary entries end in ";", array elements are parted by "," with none after the last, and
  // true is shown as 1.
  EXPECT_EQ(v.describe(), "{\n    name = \"vol 1\";\n    sizes = (\n        1,\n        2.5\n    );\n    on = 1;\n}");
  EXPECT_EQ(Value().describe(), "(null)");
}
