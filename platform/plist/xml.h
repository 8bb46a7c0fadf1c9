// XML property-list reading and writing. Readers never guess: a damaged
// document or a malformed value (an integer that is not a number or out of
// range, a bad date, bad base64) yields no value and a reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/plist/value.h"

namespace plist {

std::optional<Value> parse_xml(std::string_view text, std::string* reason = nullptr);

// The XML document for a value; none (with a reason) when the tree holds a
// null value or a date outside the years 0001-9999 (date.h), which property
// lists cannot express.
std::optional<std::string> to_xml(const Value& value, std::string* reason = nullptr);

// Whole-file helpers. write_file replaces the file atomically; the new file's
// permissions are 0666 with the bits of `mask` cleared.
std::optional<Value> read_file(const std::string& path, std::string* reason = nullptr);
bool write_file(const std::string& path, const Value& value, mode_t mask, std::string* reason = nullptr);

}  // namespace plist
