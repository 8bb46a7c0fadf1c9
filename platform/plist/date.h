// Calendar text of property-list dates, in UTC, one grammar for every form
// (XML, JSON, the readable text of logs and consoles):
//   YYYY-MM-DDTHH:MM:SS[.fraction]Z
// with a four-digit year from 0001 to 9999. That is the range every
// property-list reader takes, so a date outside it is refused where it is
// read and is never written: whatever is written reads back. Both ways the
// arithmetic is our own (proleptic Gregorian calendar), free of time_t, the
// C library's year formatting and the process's time zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace plist {

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since 1970.
inline constexpr double kFirstDateSeconds = -62135596800.0;
inline constexpr double kEndOfDatesSeconds = 253402300800.0;

// How a refused date is described, in readers' reasons and writers' texts.
inline constexpr const char* kDateRangeText = "outside the years 0001-9999";

// A finite date from kFirstDateSeconds up to, not including, kEndOfDatesSeconds.
bool is_writable(const Date& date);

enum class DateStyle {
  Xml,   // 2026-01-02T03:04:05Z    whole seconds; a fraction is dropped (toward the earlier second)
  Json,  // 2026-01-02T03:04:05.25Z a fraction to the microsecond when there is one
  Text,  // 2026-01-02 03:04:05 +0000  whole seconds, for people and logs
};

// The date's text, or none when it is not writable.
std::optional<std::string> format_date(const Date& date, DateStyle style);
// As format_date, for text that is only read by people (logs, tables): a date
// that is not writable gives "(date outside the years 0001-9999)".
std::string display_date(const Date& date, DateStyle style);

// Reads the grammar above strictly: fixed digit positions (no sign, space or
// other width), a real month, day of that month, hour, minute and second
// (60 counts as the next minute's 0), any number of fraction digits, and the
// zone "Z" only. None, with *reason set, otherwise.
std::optional<Date> parse_date(std::string_view text, std::string* reason = nullptr);

}  // namespace plist
