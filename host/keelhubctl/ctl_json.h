// The console's JSON form of property-list values, both ways.
//
// Out: dictionaries are objects (key order kept), arrays arrays, booleans
// and numbers (signed and unsigned 64-bit, reals) themselves, strings
// strings; data is its base64 text and a date its ISO 8601 UTC text
// ("2026-01-02T03:04:05Z"), both as strings.
// In: the same, except that a string stays a string (JSON cannot tell a
// date or data from text) and null is refused: a property list has no null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace keelhubctl {

std::string to_json(const plist::Value& value);
// none, with *reason set, when text is not JSON or holds a null.
std::optional<plist::Value> from_json(std::string_view text, std::string* reason);

}  // namespace keelhubctl
