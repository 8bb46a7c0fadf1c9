// Calendar text of property-list dates: days to civil dates and back
// (proleptic Gregorian, after Howard Hinnant's days_from_civil and
// civil_from_days), the three written styles and the one strict reader.
#include "platform/plist/date.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace plist {
namespace {

// Converts between seconds since 1970 and calendar text by its own arithmetic. format_date floors
// the seconds, splits them into a day number and a second of the day, and has civil_from_days name
// the day. parse_date checks the shape, then the zone, the year and the calendar, and goes back
// through days_from_civil. Both directions keep to the same range of dates, and a refusal in
// parse_date goes through refuse, which fills in the reason if the caller wants one.
constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its shifted year and needs no case of its own.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which keeps year_of_era
  // within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 61 for May.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on day 146096, the leap
  // day that closes an era: 145999 / 365 gives year 399, where 146000 would give 400.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table; parse_date checks it before calling.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The two-digit number at text[at], or -1.
int two_digits(std::string_view text, std::size_t at) {
  // A position past the end also gives -1, so parse_date can ask for every field before it has
  // checked the length.
  if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

std::optional<Date> refuse(std::string* reason, std::string why) {
  if (reason) *reason = std::move(why);
  return std::nullopt;
}

}  // namespace

bool is_writable(const Date& date) {
  // NaN fails both comparisons.
  return date.seconds_since_1970 >= kFirstDateSeconds && date.seconds_since_1970 < kEndOfDatesSeconds;
}

std::optional<std::string> format_date(const Date& date, DateStyle style) {
  if (!is_writable(date)) return std::nullopt;
  double whole = std::floor(date.seconds_since_1970);
  long long micros = 0;
  if (style == DateStyle::Json) {
    // Rounding can reach a full second: a fraction of 0.9999996 gives 1000000, which six digits
    // cannot show.
    micros = std::llround((date.seconds_since_1970 - whole) * 1e6);
    if (micros >= 1000000) {
      // Rounded up into the next second, unless that second is past the
      // last writable one.
      if (whole + 1 < kEndOfDatesSeconds) {
        whole += 1;
        micros = 0;
      } else {
        micros = 999999;
      }
    }
  }
  const auto seconds = static_cast<std::int64_t>(whole);
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t in_day = seconds % kSecondsPerDay;
  // Before 1970 the remainder is negative: -1 second gives day 0 and -1, which becomes second
  // 86399 of day -1, or 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  const char* const pattern = style == DateStyle::Text ? "%04lld-%02u-%02u %02lld:%02lld:%02lld +0000"
                                                       : "%04lld-%02u-%02uT%02lld:%02lld:%02lld";
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, static_cast<long long>(c.year), c.month, c.day,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  std::string text(buf);
  if (style == DateStyle::Text) return text;
  // As micros is above 0, the loop that strips zeros meets another digit before the point: .250000
  // becomes .25.
  if (micros > 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", micros);
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + "Z";
}

std::string display_date(const Date& date, DateStyle style) {
  return format_date(date, style).value_or(std::string("(date ") + kDateRangeText + ")");
}

std::optional<Date> parse_date(std::string_view text, std::string* reason) {
  static constexpr const char* kShape = "not YYYY-MM-DDTHH:MM:SS[.fraction]Z";
  // The year first, as a run of digits of any length, so that a year of
  // another width is told apart from text of another shape.
  std::size_t p = 0;
  const bool signed_year = !text.empty() && (text[0] == '-' || text[0] == '+');
  if (signed_year) ++p;
  const std::size_t year_start = p;
  while (p < text.size() && is_digit(text[p])) ++p;
  const std::string_view year_text = text.substr(year_start, p - year_start);
  // -MM-DDTHH:MM:SS
  const int month = two_digits(text, p + 1);
  const int day = two_digits(text, p + 4);
  const int hour = two_digits(text, p + 7);
  const int minute = two_digits(text, p + 10);
  const int second = two_digits(text, p + 13);
  // The length is tested before text[p] and the separators are read, which keeps those reads
  // inside the text.
  if (year_text.empty() || p + 15 > text.size() || text[p] != '-' || month < 0 || text[p + 3] != '-' || day < 0 ||
      text[p + 6] != 'T' || hour < 0 || text[p + 9] != ':' || minute < 0 || text[p + 12] != ':' || second < 0) {
    return refuse(reason, kShape);
  }
  p += 15;
  double fraction = 0;
  if (p < text.size() && text[p] == '.') {
    const std::size_t start = p++;
    while (p < text.size() && is_digit(text[p])) ++p;
    if (p == start + 1) return refuse(reason, kShape);
    // from_chars: the decimal point is '.' whatever the locale.
    const std::string digits = "0" + std::string(text.substr(start, p - start));
    std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
  }
  // Must come before the lines below, which read text[p].
  if (p == text.size()) return refuse(reason, "no time zone; only Z (UTC) is read");
  if (text[p] == '+' || text[p] == '-') return refuse(reason, "a time zone offset; only Z (UTC) is read");
  if (text[p] != 'Z' || p + 1 != text.size()) return refuse(reason, kShape);

  // The year is judged only once shape and zone are right. 02026 has the significant digits 2026
  // and is refused for its width, while 12026 and 0000 are refused as out of range.
  if (signed_year || year_text.size() != 4 || year_text == "0000") {
    // For a year of zeros alone find_first_not_of gives npos; min turns that into the size, so
    // substr returns an empty view instead of throwing.
    const std::string_view significant = year_text.substr(std::min(year_text.find_first_not_of('0'), year_text.size()));
    const std::string as_given(text.substr(0, year_start + year_text.size()));
    if (!signed_year && !significant.empty() && significant.size() <= 4) {
      return refuse(reason, "the year " + as_given + " is not written with four digits");
    }
    return refuse(reason, "the year " + as_given + " is " + kDateRangeText);
  }
  const std::int64_t year = std::strtoll(std::string(year_text).c_str(), nullptr, 10);
  if (month < 1 || month > 12) return refuse(reason, "no month " + std::to_string(month));
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    char month_text[32];
    std::snprintf(month_text, sizeof month_text, "%04lld-%02d", static_cast<long long>(year), month);
    return refuse(reason, "no day " + std::to_string(day) + " in " + month_text);
  }
  if (hour > 23 || minute > 59 || second > 60) return refuse(reason, "no such time of day");

  // Second 60 needs no special case: 23:59:60 gives 86400, which is 00:00:00 of the next day.
  const int in_day = hour * 3600 + minute * 60 + second;
  const std::int64_t whole =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + in_day;
  // Only 9999-12-31T23:59:60 gets here, as any other accepted time lies before the end of the
  // range.
  if (static_cast<double>(whole) >= kEndOfDatesSeconds) {
    return refuse(reason, std::string("a leap second into the year 10000, ") + kDateRangeText);
  }
  double seconds = static_cast<double>(whole) + fraction;
  // A fraction that rounds up to the year 10000 stays in the last second.
  if (seconds >= kEndOfDatesSeconds) seconds = std::nextafter(kEndOfDatesSeconds, 0.0);
  return Date{seconds};
}

}  // namespace plist
