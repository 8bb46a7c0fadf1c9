// Reading replies in tests: a missing member or element, or one of another
// type, fails the test with the whole value shown, and the test goes on with
// an empty value instead of dereferencing null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace test_support {

// The member key of a dictionary value.
const plist::Value& member(const plist::Value& v, std::string_view key);
// Element i of an array value.
const plist::Value& element(const plist::Value& v, std::size_t i);

// Typed members: the test fails when the member is missing or of another
// type; the result is then "", 0 or an empty array/dictionary.
std::string string_member(const plist::Value& v, std::string_view key);
std::int64_t int_member(const plist::Value& v, std::string_view key);
const plist::Array& array_member(const plist::Value& v, std::string_view key);
const plist::Dictionary& dict_member(const plist::Value& v, std::string_view key);

// The exit status keelhubctl gives for a reply it printed: 1 when the
// reply carries "error" or a non-zero "status", else 0.
int ctl_status_for(const plist::Value& reply);

// The reply keelhubctl printed (`out`, XML) with its exit status, or null
// when there was none: the test fails when `out` does not parse, or when the
// status is not ctl_status_for the reply.
plist::Value ctl_reply(const std::string& out, const std::string& err, int status);

}  // namespace test_support
