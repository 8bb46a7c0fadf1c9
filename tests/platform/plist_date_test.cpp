/*
 * Checks that dates survive the trips between XML, values and JSON, and that dates outside the
 * years 0001-9999 are refused both when read and when written. One table of edge dates is run
 * under several time zones, so a conversion that leaned on local time would show up. XML text
 * carries whole seconds while JSON keeps a fraction to the microsecond, which is why the tests
 * compare against a floored date after every pass through XML. The refusal tests also look at the
 * reason text, and at a file on disk that a failed write must leave as it was.
 */
#include "platform/plist/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/plist/json.h"
#include "platform/plist/xml.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

using plist::Date;
using plist::Value;

namespace {

std::string xml_doc(const std::string& date_text) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><date>" + date_text + "</date></plist>";
}

// Builds the tagged form by hand, so the expected text does not come from the writer being tested.
// The result is compact JSON, which lets it be compared directly with to_json(value, true).
std::string json_doc(const std::string& date_text) { return R"({"$date":")" + date_text + "\"}"; }

// The text between <date> and </date> of a written document, or "".
std::string written_xml_date(const Value& v) {
  // A failed write and a missing element both give "", so the caller's comparison with a real date
  // fails instead of substr running with npos.
  auto xml = plist::to_xml(v);
  if (!xml) return "";
  const auto open = xml->find("<date>");
  const auto close = xml->find("</date>");
  if (open == std::string::npos || close == std::string::npos) return "";
  // 6 is the length of "<date>". With the tag at 50 and "</date>" at 76, this takes the 20
  // characters from 56, the length of a date such as 1970-01-01T00:00:00Z.
  return xml->substr(open + 6, close - open - 6);
}

// Sets TZ for as long as it lives; the old setting comes back afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The text is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old value once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    // An unset TZ and a TZ with a value are different states, so the variable is removed again if
    // it was not there before. The tzset that follows makes the C library take up the restored
    // zone.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would put TZ back a second time, possibly while another zone is meant to be in force.
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Seconds since 1970 worked out apart from the code under test.
struct Edge {
  const char* name;
  double seconds;
  // The second at or before the instant, also ahead of 1970: -0.000001 floors to -1 and reads
  // 23:59:59, not 00:00:00.
  const char* xml;   // whole seconds
  const char* json;  // fraction to the microsecond
  const char* text;  // for people and logs
};

// The fractions .5, .25 and .125 are powers of two, so they add no decimal rounding of their own
// to the expected JSON. Pairs such as the last second of 999 and the first of 1000 sit on either
// side of a change in the number of digits, where zero padding matters.
const Edge kEdges[] = {
    {"first instant of year 1", -62135596800.0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
     "0001-01-01 00:00:00 +0000"},
    {"year 1 with a fraction", -62135596800.0 + 0.5, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.5Z",
     "0001-01-01 00:00:00 +0000"},
    {"three-digit year", -46199278555.0 + 0.25, "0506-01-02T03:04:05Z", "0506-01-02T03:04:05.25Z",
     "0506-01-02 03:04:05 +0000"},
    {"last second of 999", -30610224001.0, "0999-12-31T23:59:59Z", "0999-12-31T23:59:59Z", "0999-12-31 23:59:59 +0000"},
    {"first second of 1000", -30610224000.0, "1000-01-01T00:00:00Z", "1000-01-01T00:00:00Z",
     "1000-01-01 00:00:00 +0000"},
    {"a microsecond before 1970", -0.000001, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999Z",
     "1969-12-31 23:59:59 +0000"},
    {"last second of 1969", -1.0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000"},
    {"1970", 0.0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000"},
    {"leap day", 951825600.0, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z", "2000-02-29 12:00:00 +0000"},
    {"last second of 32-bit time", 2147483647.0, "2038-01-19T03:14:07Z", "2038-01-19T03:14:07Z",
     "2038-01-19 03:14:07 +0000"},
    {"past 32-bit time with a fraction", 2147483648.125, "2038-01-19T03:14:08Z", "2038-01-19T03:14:08.125Z",
     "2038-01-19 03:14:08 +0000"},
    {"last second of 9999", 253402300799.0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z",
     "9999-12-31 23:59:59 +0000"},
    {"last second of 9999 with a fraction", 253402300799.5, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.5Z",
     "9999-12-31 23:59:59 +0000"},
};

// One zone at UTC, one behind it, one ahead by a number of hours that is not whole, and one 14
// hours ahead. Near the first and last day of the range, a local shift would even change the year.
const char* const kZones[] = {"UTC", "America/Los_Angeles", "Asia/Kathmandu", "Pacific/Kiritimati"};

}  // namespace

TEST(PlistDate, EdgesOfTheYearsGoXmlToValueToJsonAndBack) {
  for (const char* zone : kZones) {
    TimeZone tz(zone);
    for (const Edge& e : kEdges) {
      SCOPED_TRACE(std::string(e.name) + " in " + zone);
      const Value value{Date{e.seconds}};
      // floor, not a cast: truncation would turn -0.000001 into 0 and expect the wrong day.
      const Value whole{Date{std::floor(e.seconds)}};

      // Written forms.
      EXPECT_EQ(written_xml_date(value), e.xml);
      EXPECT_EQ(plist::to_json(value, /*compact=*/true), json_doc(e.json));
      EXPECT_EQ(value.describe(), e.text);

      // XML -> value -> JSON -> value -> XML.
      std::string reason;
      auto from_xml = plist::parse_xml(xml_doc(e.xml), &reason);
      ASSERT_TRUE(from_xml) << reason;
      EXPECT_EQ(*from_xml, whole);
      auto through_json = plist::from_json(plist::to_json(*from_xml), &reason);
      ASSERT_TRUE(through_json) << reason;
      EXPECT_EQ(*through_json, whole);
      EXPECT_EQ(written_xml_date(*through_json), e.xml);

      // JSON -> value -> XML -> value -> JSON: the fraction stays in JSON,
      // XML keeps the whole second.
      auto from_json = plist::from_json(json_doc(e.json), &reason);
      ASSERT_TRUE(from_json) << reason;
      ASSERT_TRUE(from_json->is_date());
      // The JSON text has six decimals at most, so the value read back may differ from the table
      // by up to that step.
      EXPECT_NEAR(from_json->date_if()->seconds_since_1970, e.seconds, 1e-6);
      EXPECT_EQ(plist::to_json(*from_json, true), json_doc(e.json));
      auto xml = plist::to_xml(*from_json, &reason);
      ASSERT_TRUE(xml) << reason;
      auto through_xml = plist::parse_xml(*xml, &reason);
      ASSERT_TRUE(through_xml) << reason;
      EXPECT_EQ(*through_xml, whole);
      // Going through XML dropped the fraction, so the JSON now has to match that of the whole
      // second and no longer e.json.
      EXPECT_EQ(plist::to_json(*through_xml, true), plist::to_json(whole, true));
    }
  }
}

// The reader keeps more digits than the JSON writer gives out, as 0.0000001 shows. Second 60 is
// counted on into the next minute: 2016-12-31T23:59:60Z gives the same 1483228800 as
// 2017-01-01T00:00:00Z.
TEST(PlistDate, ReaderTakesFractionsOfAnyLengthAndALeapSecond) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0.0},           {"1970-01-01T00:00:01.5Z", 1.5},
      {"1970-01-01T00:00:00.0000001Z", 0.0000001}, {"2026-01-02T03:04:05.25000000000000000000000Z", 1767323045.25},
      {"2016-12-31T23:59:60Z", 1483228800.0},  // the next minute's 0
  };
  for (const auto& c : cases) {
    std::string reason;
    auto d = plist::parse_date(c.text, &reason);
    ASSERT_TRUE(d) << c.text << ": " << reason;
    EXPECT_EQ(d->seconds_since_1970, c.seconds) << c.text;
  }
}

TEST(PlistDate, TheLastInstantOf9999StaysIn9999) {
  // Doubles this far from 1970 are 2^-15 s apart: a fraction close enough
  // to the next second rounds to 10000-01-01 unless held back.
  std::string reason;
  // The text lies 1e-7 s before the end, far less than half a step of 2^-15 s, so the nearest
  // double is the end itself. The reader must return a smaller one.
  auto d = plist::parse_date("9999-12-31T23:59:59.9999999Z", &reason);
  ASSERT_TRUE(d) << reason;
  EXPECT_LT(d->seconds_since_1970, plist::kEndOfDatesSeconds);
  const std::string json = plist::to_json(Value(*d), true);
  // Compares the start only, since the digits after the first 9 depend on which double the reader
  // settled on.
  EXPECT_EQ(json.rfind(R"({"$date":"9999-12-31T23:59:59.9)", 0), 0u) << json;
  auto back = plist::from_json(json, &reason);
  ASSERT_TRUE(back) << reason;
  EXPECT_EQ(*back, Value(*d));
  EXPECT_EQ(written_xml_date(*back), "9999-12-31T23:59:59Z");

  // The largest double below the end lies 2^-15 s, about 0.0000305, before it. Its fraction is
  // .99996948, hence the six digits .999969.
  const Date last{std::nextafter(plist::kEndOfDatesSeconds, 0.0)};
  EXPECT_EQ(plist::format_date(last, plist::DateStyle::Json), "9999-12-31T23:59:59.999969Z");
}

TEST(PlistDate, ReadersRefuseWhatCannotBeWrittenBackWithAReason) {
  // why is a part of the reason. The leap second at the end of 9999 is refused because counting it
  // on would land in the year 10000, and 1900-02-29 because a century year not divisible by 400
  // has no leap day.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"0000-01-01T00:00:00Z", "the year 0000 is outside the years 0001-9999"},
      {"0000-12-31T23:59:59.5Z", "outside the years 0001-9999"},
      {"10000-01-01T00:00:00Z", "the year 10000 is outside the years 0001-9999"},
      {"-0001-01-01T00:00:00Z", "the year -0001 is outside the years 0001-9999"},
      {"+2026-01-02T03:04:05Z", "outside the years 0001-9999"},
      {"9999-12-31T23:59:60Z", "outside the years 0001-9999"},
      {"506-01-02T03:04:05Z", "the year 506 is not written with four digits"},
      {"0-01-01T00:00:00Z", "outside the years 0001-9999"},
      {"02026-01-02T03:04:05Z", "not written with four digits"},
      {"2026-01-02T03:04:05+01:00", "time zone offset; only Z (UTC) is read"},
      {"2026-01-02T03:04:05-08:00", "time zone offset"},
      {"2026-01-02T03:04:05.5+05:45", "time zone offset"},
      {"2026-01-02T03:04:05", "no time zone"},
      {"2026-01-02T03:04:05z", "not YYYY-MM-DDTHH:MM:SS[.fraction]Z"},
      {"2026-01-02t03:04:05Z", "not YYYY-MM-DD"},
      {"2026-01-02 03:04:05Z", "not YYYY-MM-DD"},
      {"2026-1-02T03:04:05Z", "not YYYY-MM-DD"},
      {"2026- 1-02T03:04:05Z", "not YYYY-MM-DD"},
      {"2026-+1-02T03:04:05Z", "not YYYY-MM-DD"},
      {"2026-01-02T 3:04:05Z", "not YYYY-MM-DD"},
      {"2026-01-02T03:04:05 Z", "not YYYY-MM-DD"},
      {"2026-01-02T03:04:05.Z", "not YYYY-MM-DD"},
      {"2026-01-02T03:04:05ZZ", "not YYYY-MM-DD"},
      {"2026-01-02T03:04Z", "not YYYY-MM-DD"},
      {"", "not YYYY-MM-DD"},
      {"2024-13-01T00:00:00Z", "no month 13"},
      {"2024-00-01T00:00:00Z", "no month 0"},
      {"2023-02-29T00:00:00Z", "no day 29 in 2023-02"},
      {"1900-02-29T00:00:00Z", "no day 29 in 1900-02"},
      {"2024-04-31T00:00:00Z", "no day 31 in 2024-04"},
      {"2024-01-00T00:00:00Z", "no day 0 in 2024-01"},
      {"2024-01-01T24:00:00Z", "no such time of day"},
      {"2024-01-01T23:60:00Z", "no such time of day"},
      {"2024-01-01T23:59:61Z", "no such time of day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    EXPECT_FALSE(plist::parse_xml(xml_doc(c.text), &reason));
    // The reason has to begin with the refused text itself, so someone reading a log can find it
    // in the document.
    EXPECT_EQ(reason.rfind(std::string("bad <date>: ") + c.text + " (", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.why), std::string::npos) << reason;

    // Cleared so that the text left by the XML reader cannot satisfy the JSON checks. The date
    // sits below "when" to show that the reason gives the path to it.
    reason.clear();
    EXPECT_FALSE(plist::from_json(R"({"when":{"$date":")" + std::string(c.text) + "\"}}", &reason));
    EXPECT_EQ(reason.rfind(std::string("bad date at top.when.$date: ") + c.text + " (", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
  }
}

TEST(PlistDate, ADateMadeInCodeOutsideTheYearsIsNeverWritten) {
  // The first entries lie just outside the two bounds. NaN needs its own entry because it compares
  // false with everything, so a check for "below the first or at the end" would let it pass.
  const double cases[] = {
      plist::kFirstDateSeconds - 1,
      std::nextafter(plist::kFirstDateSeconds, -1e300),
      plist::kEndOfDatesSeconds,
      -62167219200.0,  // 0000-01-01
      1e300,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
  };
  test_support::TempDir dir;
  const std::string path = dir / "kept.plist";
  // A good file has to exist first; the refused writes below are then shown to leave its content
  // alone, rather than empty or half replaced.
  ASSERT_TRUE(plist::write_file(path, Value(plist::Dictionary{{"k", 1}}), 022));
  const std::string before = test_support::read_text(path);
  for (double seconds : cases) {
    SCOPED_TRACE(seconds);
    const Date date{seconds};
    EXPECT_FALSE(plist::is_writable(date));
    for (auto style : {plist::DateStyle::Xml, plist::DateStyle::Json, plist::DateStyle::Text}) {
      EXPECT_FALSE(plist::format_date(date, style));
    }
    const Value value(plist::Dictionary{{"when", date}});

    std::string reason;
    EXPECT_FALSE(plist::to_xml(value, &reason));
    EXPECT_NE(reason.find("a date outside the years 0001-9999 cannot be written"), std::string::npos) << reason;
    reason.clear();
    EXPECT_FALSE(plist::write_file(path, value, 022, &reason));
    EXPECT_NE(reason.find("outside the years 0001-9999"), std::string::npos) << reason;
    EXPECT_EQ(test_support::read_text(path), before);

    const std::string json = plist::to_json(value, true);
    // to_json returns text even for such a date and puts null in its place. from_json refuses
    // null, so the loss is noticed on reading and does not come back as some other date.
    EXPECT_EQ(json, R"({"when":null})");
    EXPECT_FALSE(plist::from_json(json));

    EXPECT_EQ(plist::date_json_text(date), "(date outside the years 0001-9999)");
    EXPECT_NE(value.describe().find("(date outside the years 0001-9999)"), std::string::npos) << value.describe();
  }
  // The lower bound belongs to the range and the upper one does not: kFirstDateSeconds can be
  // written, kEndOfDatesSeconds cannot, and half a second before it can.
  for (double seconds : {plist::kFirstDateSeconds, plist::kEndOfDatesSeconds - 0.5}) {
    EXPECT_TRUE(plist::is_writable(Date{seconds})) << seconds;
    EXPECT_TRUE(plist::to_xml(Value(Date{seconds}))) << seconds;
  }
}
