// The JSON form of property-list values, both ways, for every console
// (keelhubd's JSON requests and replies, keelhubctl --json, the web console).
//
// The mapping loses nothing in either direction, even through a JavaScript
// engine, whose numbers are doubles:
//   dictionary  object, keys in order
//   array       array
//   boolean     true / false
//   string      string
//   integer     a number while |n| <= 2^53 - 1 (exact in JavaScript);
//               beyond, signed or unsigned, {"$integer": "<decimal digits>"}
//   real        a number written with a fraction or an exponent ("1.0");
//               NaN and the infinities as {"$real": "nan" | "inf" | "-inf"}.
//               {"$real": <number>} is also read, so a page whose own JSON
//               writer prints 1.0 as 1 can still send a real.
//   data        {"$data": "<base64, standard alphabet, padded>"}
//   date        {"$date": "YYYY-MM-DDTHH:MM:SS[.ffffff]Z"}, UTC, fraction
//               to the microsecond when there is one, years 0001-9999
//               (date.h); a date outside them, which only code can make,
//               is written as null, so it is refused when read back
// An object with exactly one member whose key is one of "$integer",
// "$real", "$data", "$date" or "$dictionary" is a tagged value; a property
// list dictionary of that shape is written {"$dictionary": {...}}, whose
// members are read as they are. JSON null is refused: a property list has
// no null. Plain JSON numbers are read as integers when they have no
// fraction or exponent (any signed or unsigned 64-bit value), else as reals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace plist {

// Indented (two spaces) unless compact. Unrepresentable bytes in strings
// and keys (not UTF-8) are replaced by U+FFFD; keys that differ only in such
// bytes become one member, the later value in the earlier's place (what a
// JSON reader would make of a repeated name). A null value is written as
// JSON null.
std::string to_json(const Value& value, bool compact = false);
// None, with *reason set, when text is not JSON, holds a null or a bad
// tagged value.
std::optional<Value> from_json(std::string_view text, std::string* reason = nullptr);

// The text of a date as the JSON form writes it; for a date outside the
// years 0001-9999, "(date outside the years 0001-9999)".
std::string date_json_text(const Date& date);

}  // namespace plist
