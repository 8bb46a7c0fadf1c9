/*
 * Checks the XML form of property lists: a full trip for every type, the inputs that must be
 * refused with a reason, and the exact shape of what is written. It also guards three properties
 * that a trip of small values would not reveal: very deep nesting is refused, reading time grows
 * in step with the number of keys, and a NUL is reported instead of cutting a text short. One test
 * looks at the source tree itself rather than at the code. Most bodies are wrapped by doc(), whose
 * length enters the expected offsets of the NUL test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "platform/plist/xml.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The text before body is 42 characters long, 21 for each of the two tags. Changing it shifts the
// offsets expected by the NUL test.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

}  // namespace

TEST(PlistXml, RoundTripKeepsEveryType) {
  // The text mixes markup characters with controls that need care: an XML parser turns a bare
  // carriage return into a newline, so "\r" survives only if written in another way. A string of
  // blanks must not be taken for mere layout, and 2^63 fits only an unsigned integer.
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
      {"date", Value(plist::Date{1700000000})},
      {"nested", Value(Array{Value(Dictionary{{"k", Value(Array{})}}), Value(Dictionary{})})},
  });
  std::string reason;
  auto xml = plist::to_xml(v, &reason);
  ASSERT_TRUE(xml) << reason;
  auto back = plist::parse_xml(*xml, &reason);
  ASSERT_TRUE(back) << reason << "\n" << *xml;
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(back->get("u63")->is_unsigned());
  // Equality ignores key order, so the order is compared on its own.
  EXPECT_EQ(back->dict_if()->keys(), v.dict_if()->keys());
}

TEST(PlistXml, MalformedInputGivesNoValueWithAReason) {
  // Covers broken XML as well as good XML whose content is no property list. Numbers have to be
  // used up to the last character, so "12x" is refused rather than read as 12, and the integers
  // one past either limit are refused rather than wrapped.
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
    // Asks only that some reason is given; the wording is left open here.
    EXPECT_FALSE(reason.empty()) << c.name;
  }
}

TEST(PlistXml, ReadsIntegerFormsAndBoundaryValues) {
  // Blanks around an integer are allowed and hexadecimal is read, so 0x1F gives 31. Above the
  // signed range the value becomes unsigned, and the fraction of a date is kept on reading
  // although the writer drops it.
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

TEST(PlistXml, DatesAreWrittenInWholeSeconds) {
  // The fraction is dropped toward the past and not rounded: 1.999999 gives second 1, and -0.25
  // gives -1, the last second of 1969.
  struct Case {
    double seconds;
    const char* written;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},        {1.5, "1970-01-01T00:00:01Z"},
      {1.999999, "1970-01-01T00:00:01Z"}, {1797617701.123456, "2026-12-18T18:15:01Z"},
      {-0.25, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto xml = plist::to_xml(Value(plist::Date{c.seconds}));
    ASSERT_TRUE(xml) << c.seconds;
    EXPECT_NE(xml->find(std::string("<date>") + c.written + "</date>"), std::string::npos) << *xml;
    auto back = plist::parse_xml(*xml);
    ASSERT_TRUE(back) << *xml;
    EXPECT_EQ(back->date_if()->seconds_since_1970, std::floor(c.seconds)) << c.seconds;
  }
}

TEST(PlistXml, DocumentsCarryNoDoctypeAndAreReadWithOrWithoutOne) {
  auto xml = plist::to_xml(Value(Dictionary{{"k", 1}}));
  ASSERT_TRUE(xml);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // document and nothing further on.
  EXPECT_EQ(xml->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>", 0), 0u) << *xml;
  EXPECT_EQ(xml->find("DOCTYPE"), std::string::npos) << *xml;

  const std::string body = "<plist version=\"1.0\"><dict><key>k</key><integer>1</integer></dict></plist>";
  // The last prologue names a DTD below /nonexistent, so a reader that insisted on loading it
  // would fail here.
  for (const std::string& prologue : {
           std::string(),
           std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"),
           std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
                       "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"),
           std::string("<!DOCTYPE plist SYSTEM \"file:///nonexistent/plist.dtd\">"),
       }) {
    std::string reason;
    auto v = plist::parse_xml(prologue + body, &reason);
    ASSERT_TRUE(v) << prologue << reason;
    EXPECT_EQ(*v, (Value(Dictionary{{"k", 1}}))) << prologue;
  }
}

// Property lists kept in the tree (bundle tables, test bed files, fuzz
// corpora) follow the writer: no document type pointing at an outside site.
TEST(PlistXml, NoPropertyListInTheTreeCarriesADoctype) {
  namespace fs = std::filesystem;
  // A macro that the build has to supply as a string with the path of the source tree.
  const fs::path root = SOURCE_ROOT;
  // This source holds the very texts it searches for, so it has to pass over itself. The
  // comparison uses the file name alone, so the directory does not matter.
  const fs::path self = fs::path(__FILE__).filename();
  std::vector<std::string> offenders;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Leaves out version control data and build output. The match is on the beginning of the name,
    // so "build-debug" is passed over too; without disable_recursion_pending the iterator would
    // still go down into the directory.
    if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().filename() == self) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Either text is enough: the first is part of the public identifier, the second the end of the
    // address in a document type. File extensions are not looked at, so lists embedded in other
    // files are found as well.
    if (text.find("DTD PLIST") != std::string::npos || text.find("PropertyList-1.0.dtd") != std::string::npos) {
      offenders.push_back(fs::relative(it->path(), root).string());
    }
  }
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

TEST(PlistXml, NullCannotBeWritten) {
  std::string reason;
  // The null sits inside an array, so the refusal has to come from below the top level and still
  // reach the caller.
  EXPECT_FALSE(plist::to_xml(Value(Array{Value(1), Value()}), &reason));
  EXPECT_FALSE(reason.empty());
}

TEST(PlistXml, DeepNestingIsRefusedNotACrash) {
  std::string text;
  // 5000 levels, which a reader calling itself for each level without a limit could pay for with
  // its stack. The tags are balanced, so depth is what the reader has to object to.
  for (int i = 0; i < 5000; ++i) text += "<array>";
  for (int i = 0; i < 5000; ++i) text += "</array>";
  EXPECT_FALSE(plist::parse_xml(doc(text)));
}

TEST(PlistXml, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  auto v =
      plist::parse_xml(doc("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                           "<key>a</key><integer>3</integer></dict>"));
  ASSERT_TRUE(v);
  // The same rule as setting a key twice on a Dictionary: a stays first and ends up as 3.
  EXPECT_EQ(v->dict_if()->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v->get("a")->int_or(), 3);
}

// Reading is linear in the number of keys: ten times the keys take about ten
// times as long (a lookup per key over the keys read so far would make it a
// hundred), and 100,000 keys take under a second in an optimised build.
TEST(PlistXml, HundredThousandKeysReadInLinearTimeAndInOrder) {
  // Key number i is "k" followed by i and has the value i, so both order and content can be
  // checked later by counting.
  auto document = [](int keys) {
    std::string body = "<dict>";
    for (int i = 0; i < keys; ++i) {
      body += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    }
    return doc(body + "</dict>");
  };
  // The quickest of three reads, so a busy machine disturbs the figure less.
  auto read = [](const std::string& xml, std::optional<Value>* out) {
    // Starts at the largest duration, so the first round replaces it in any case.
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      auto start = std::chrono::steady_clock::now();
      *out = plist::parse_xml(xml);
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  constexpr int kKeys = 100000;
  std::optional<Value> small, v;
  auto small_took = read(document(kKeys / 10), &small);
  auto took = read(document(kKeys), &v);
  ASSERT_TRUE(small && v);
  ASSERT_EQ(v->dict_if()->size(), static_cast<std::size_t>(kKeys));
  // 30 lies between the factor of about 10 for linear reading and about 100 for quadratic, which
  // leaves room for noise without letting the slow form pass.
  EXPECT_LT(took, small_took * 30) << "10,000 keys: " << small_took.count() << " ns, 100,000: " << took.count();
#ifdef NDEBUG
  // The absolute limit applies to builds with NDEBUG only; others are slower and rely on the ratio
  // above.
  EXPECT_LT(took, std::chrono::seconds(1));
#endif
  int expected = 0;
  for (const auto& [key, value] : *v->dict_if()) {
    EXPECT_EQ(key, std::string("k").append(std::to_string(expected)));
    EXPECT_EQ(value.int_or(), expected);
    // Stops at the first wrong entry instead of reporting up to 100,000. HasFailure covers the
    // whole test, so a failed time check above also ends the loop after one entry.
    if (::testing::Test::HasFailure()) break;
    ++expected;
  }
}

TEST(PlistXml, ANulCharacterIsRefusedInsteadOfEndingTheText) {
  struct Case {
    const char* name;
    std::string text;
    // Counted from the start of the whole document to the NUL or to the "&" of its reference. In a
    // string that is 42 + 8 for "<string>" + 1 for "a" = 51; in a key it is 42 + 6 + 5 + 1 = 54.
    std::size_t offset;
  } cases[] = {
      // doc() puts 42 characters before the body.
      {"decimal reference", doc("<string>a&#0;b</string>"), 51},
      {"padded reference", doc("<string>a&#000;b</string>"), 51},
      {"hex reference", doc("<string>a&#x00;b</string>"), 51},
      {"in a key", doc("<dict><key>k&#X0;k</key><true/></dict>"), 54},
      {"a byte", doc(std::string("<string>a\0b</string>", 20)), 51},
  };
  // The last case passes the length 20 explicitly, because a string built from the literal alone
  // would end at the NUL and test nothing.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(plist::parse_xml(c.text, &reason)) << c.name;
    EXPECT_EQ(reason, "a NUL character at offset " + std::to_string(c.offset) + " (a property list cannot hold it)")
        << c.name;
  }
  // Other references stay as they were.
  auto v = plist::parse_xml(doc("<string>&#10;&#x30;&#1000;</string>"));
  ASSERT_TRUE(v);
  // &#10; is a newline, &#x30; is the digit 0 and &#1000; is U+03E8, which is CF A8 in UTF-8.
  // References that merely contain zeros must not be mistaken for a NUL.
  EXPECT_EQ(*v, Value("\n0\xcf\xa8"));

  // The length is given for the same reason as above: without it the string would be just "a".
  const std::string nul("a\0b", 3);
  // Tries the NUL as the whole value, as a key and inside an array; all three give the same
  // reason.
  for (const Value& written : {Value(nul), Value(Dictionary{{nul, 1}}), Value(Array{Value("x"), Value(nul)})}) {
    std::string reason;
    EXPECT_FALSE(plist::to_xml(written, &reason)) << written.describe();
    EXPECT_EQ(reason, "a string holding a NUL character cannot be written");
  }
}
