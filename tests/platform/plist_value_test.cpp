#include <gtest/gtest.h>

#include "platform/plist/value.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

TEST(PlistValue, TruthRuleAcceptsYesStringAndTrueNumbersOnly) {
  struct Case {
    Value value;
    bool expected;
  } cases[] = {
      {Value("YES"), true},  {Value("yes"), false}, {Value("NO"), false},     {Value(""), false},
      {Value(true), true},   {Value(false), false}, {Value(1), true},         {Value(0), false},
      {Value(-3), true},     {Value(0.5), true},    {Value(0.0), false},      {Value(std::uint64_t{1} << 63), true},
      {Value(), false},      {Value(Array{}), false}, {Value(Dictionary{}), false},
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
  d.set("a", 20);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*d.find("a"), Value(20));
  EXPECT_TRUE(d.erase("b"));
  EXPECT_FALSE(d.erase("b"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "c"}));
}

TEST(PlistValue, DeepEqualityIgnoresKeyOrderAndIntegerSignedness) {
  Value a(Dictionary{{"x", Value(Array{Value(1), Value("s")})}, {"y", Value(std::uint64_t{5})}});
  Value b(Dictionary{{"y", Value(std::int64_t{5})}, {"x", Value(Array{Value(1), Value("s")})}});
  EXPECT_EQ(a, b);
  b.dict_if()->find("x")->array_if()->push_back(Value(2));
  EXPECT_NE(a, b);
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(PlistValue, CopiesAreDeep) {
  Value a(Dictionary{{"inner", Value(Dictionary{{"k", Value("v")}})}});
  Value b = a;
  b.get("inner")->dict_if()->set("k", "changed");
  EXPECT_EQ(a.get("inner")->get("k")->string_or(), "v");
}

TEST(PlistValue, NumericViewsRefuseOutOfRange) {
  EXPECT_FALSE(Value(std::uint64_t{1} << 63).as_int64());
  EXPECT_EQ(Value(std::uint64_t{1} << 63).as_uint64(), std::uint64_t{1} << 63);
  EXPECT_FALSE(Value(-1).as_uint64());
  EXPECT_FALSE(Value(1e30).as_int64());
  EXPECT_EQ(Value(-2.7).as_int64(), -2);
  EXPECT_FALSE(Value("12").as_int64());
}

TEST(PlistValue, DescribeRendersNestedContainersReadably) {
  Value v(Dictionary{{"name", Value("vol 1")}, {"sizes", Value(Array{Value(1), Value(2.5)})}, {"on", Value(true)}});
  EXPECT_EQ(v.describe(), "{\n    name = \"vol 1\";\n    sizes = (\n        1,\n        2.5\n    );\n    on = 1;\n}");
  EXPECT_EQ(Value().describe(), "(null)");
}
