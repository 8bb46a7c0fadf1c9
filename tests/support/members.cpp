#include "tests/support/members.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/plist/xml.h"

namespace test_support {

namespace {

// Function-local static, so the references handed out by member() and element() stay valid after
// they return.
const plist::Value& none() {
  static const plist::Value value;
  return value;
}

}  // namespace

const plist::Value& member(const plist::Value& v, std::string_view key) {
  const plist::Value* m = v.get(key);
  if (m == nullptr) ADD_FAILURE() << "no member \"" << key << "\" in " << v.describe();
  return m ? *m : none();
}

const plist::Value& element(const plist::Value& v, std::size_t i) {
  const plist::Array* a = v.array_if();
  if (a == nullptr || i >= a->size()) ADD_FAILURE() << "no element " << i << " in " << v.describe();
  // The bounds are tested again because the failure above does not stop execution.
  return a && i < a->size() ? (*a)[i] : none();
}

std::string string_member(const plist::Value& v, std::string_view key) {
  const plist::Value& m = member(v, key);
  // member() has already reported a missing key; returning here avoids a second failure about the
  // type.
  if (m.is_null()) return {};
  if (!m.is_string()) ADD_FAILURE() << "member \"" << key << "\" is not a string: " << m.describe();
  return m.string_or();
}

std::int64_t int_member(const plist::Value& v, std::string_view key) {
  const plist::Value& m = member(v, key);
  if (m.is_null()) return 0;
  auto n = m.as_int64();
  if (!n) ADD_FAILURE() << "member \"" << key << "\" is not an integer: " << m.describe();
  return n.value_or(0);
}

namespace {

// The member `key` of the kind `as` reads, or an empty one; a member of
// another kind is a failure.
template <class T>
const T& member_of_kind(const plist::Value& v, std::string_view key, const char* kind,
                        const T* (plist::Value::*as)() const) {
  static const T empty;
  const plist::Value& m = member(v, key);
  if (m.is_null()) return empty;
  const T* typed = (m.*as)();
  if (typed == nullptr) ADD_FAILURE() << "member \"" << key << "\" is not " << kind << ": " << m.describe();
  return typed ? *typed : empty;
}

}  // namespace

const plist::Array& array_member(const plist::Value& v, std::string_view key) {
  return member_of_kind(v, key, "an array", &plist::Value::array_if);
}

const plist::Dictionary& dict_member(const plist::Value& v, std::string_view key) {
  return member_of_kind(v, key, "a dictionary", &plist::Value::dict_if);
}

int ctl_status_for(const plist::Value& reply) {
  const plist::Value* status = reply.get("status");
  // The presence of "error" is enough, whatever its value; {"status": 3} gives 1 and {"status": 0}
  // gives 0.
  return reply.get("error") || (status && status->int_or(0) != 0) ? 1 : 0;
}

plist::Value ctl_reply(const std::string& out, const std::string& err, int status) {
  std::optional<plist::Value> v = plist::parse_xml(out);
  EXPECT_TRUE(v) << out << err;
  if (v) {
    EXPECT_EQ(status, ctl_status_for(*v)) << err;
  }
  return v ? *v : plist::Value();
}

}  // namespace test_support
